// The data-manager side of the file statements: when an FCB holds a
// data-manager connection, the statement's common prologue hands its
// arguments to one of these, which builds the request, runs the round trip
// and puts the reply's results where the local statement would have put them.
#pragma once
#include <cstdint>

#include "core/dmname.h"
#include "core/fcb.h"
#include "core/global.h"

extern "C" {
// Text files.
uint16_t FhManOpenD(FCB* f, FmanagerInfo* rec, uint32_t options);
uint16_t FhManPrepD(FCB* f, FmanagerInfo* rec, uint32_t options);
uint16_t FhManCloseD(FCB* f, uint32_t arg);
uint16_t FhManReadD(FCB* f, IoWord* list, uint8_t flag);
uint16_t FhManWriteD(FCB* f, IoWord* list, uint8_t writab);
uint16_t FhManUpdateD(FCB* f, IoWord* list, uint8_t flag);
uint16_t FhManDeleteD(FCB* f, uint8_t flag, uint32_t word1, uint32_t word2);
uint16_t FhManWeofD(FCB* f, uint32_t word1, uint32_t word2);
uint16_t FhManPositEofD(FCB* f);
uint16_t FhManFpositD(FCB* f, uint32_t word1, uint32_t word2, uint64_t* position, uint64_t* second);
uint16_t FhManRepositD(FCB* f, uint32_t word1, uint32_t word2, uint32_t word3);
uint16_t FhManFlushD(FCB* f);
uint32_t FhManUnlockD(FCB* f);
// AAM files.
uint16_t FhManOpenA(FCB* f, FmanagerInfo* rec, uint8_t arg, uint32_t options);
// Prepares the AAM file of the address record over the data file: the header
// of the new file is the one the FCB's descriptor holds.
uint16_t FhManPrepA(FCB* f, FmanagerInfo* rec, const char* dataName, uint32_t options);
uint16_t FhManCloseA(FCB* f, uint32_t arg);
uint16_t FhManReadA(FCB* f, IoWord* list, uint8_t flag1, uint8_t flag2);
uint16_t FhManReadKG(FCB* f, IoWord* list, uint8_t flag, uint8_t forward);
uint16_t FhManWriteA(FCB* f, IoWord* list);
uint16_t FhManUpdateA(FCB* f, IoWord* list);
uint16_t FhManInsertA(FCB* f);
uint16_t FhManDeleteA(FCB* f, uint32_t arg);
uint16_t FhManFpositA(FCB* f, uint8_t* buffer, uint32_t size, uint32_t* length);
uint16_t FhManRepositA(FCB* f, const uint8_t* position, uint32_t length);
// ISI files.
uint16_t FhManOpenI(FCB* f, FmanagerInfo* rec, uint32_t options);
// Prepares the ISI file of the address record over the data file, with the
// key description the FCB's descriptor holds; logs on unless a connection
// is given.
uint16_t FhManPrepI(FileManagerConn* c, FCB* f, FmanagerInfo* rec, const char* dataName,
                    uint32_t options, uint16_t keyLength);
// As FhManPrepI, with the key text when the caller gives one and the server
// takes it; otherwise the plain prepare goes out on the same connection.
uint16_t FhManPrepIEx(FCB* f, FmanagerInfo* rec, const char* dataName, const char* keyText,
                      uint32_t options, uint16_t keyLength);
uint16_t FhManCloseI(FCB* f, uint32_t arg);
uint16_t FhManReadI(FCB* f, IoWord* list, uint8_t flag1, uint8_t flag2, const uint8_t* key,
                    uint16_t keyLength);
uint16_t FhManReadKS(FCB* f, IoWord* list, uint8_t flag, uint8_t next);
uint16_t FhManWriteI(FCB* f, IoWord* list, const uint8_t* key, uint16_t keyLength);
uint16_t FhManUpdateI(FCB* f, IoWord* list);
uint16_t FhManInsertI(FCB* f, const uint8_t* key, uint16_t keyLength);
uint16_t FhManDeleteI(FCB* f, const uint8_t* key, uint16_t keyLength, uint8_t mode);
uint16_t FhManCountI(FCB* f, uint16_t length1, const uint8_t* key1, uint16_t length2,
                     const uint8_t* key2, uint32_t* count);
// File lists: the FCB and the members that follow it, at most 30.
uint16_t FhManWriteF(FCB* f, IoWord* list, uint8_t writeFlag);
uint16_t FhManDelF(FCB* f);
// Any kind of file.
uint16_t FhManSetEor(FCB* f, uint32_t mode);
// The information goes into the global block's name buffer, NUL-terminated
// at *length.
uint16_t FhManGetFileInfo(FCB* f, uint32_t code, uint32_t* length);
uint16_t FhManSetFileInfo(FCB* f, uint32_t word1, uint32_t word2);
uint32_t FhManUnLockFRIN(FCB* f);
uint32_t FhManUnLockIAS(FCB* f);
uint16_t FhManOpenTheFile(FCB* f);
// Logs off without a CLOSE request: the FCB lets go of its connection.
void FhManDropConnection(FCB* f);
}

namespace zad::remote {
// Opcodes of the text family and their replies.
constexpr uint32_t kOpTxtOpen = 0x5050, kOpTxtClose = 0x5051, kOpTxtRead = 0x5052,
                   kOpTxtWrite = 0x5053, kOpTxtUpdate = 0x5054, kOpTxtDelete = 0x5055,
                   kOpTxtWeof = 0x5056, kOpTxtPositEof = 0x5057, kOpTxtFposit = 0x5058,
                   kOpTxtReposit = 0x5059, kOpTxtFlush = 0x505A, kOpTxtUnlock = 0x505B,
                   kOpTxtPrep = 0x505C, kOpReopen = 0x5079;
constexpr uint32_t kOpSetEor = 0x5060, kOpGetInfo = 0x5061, kOpUnlockIfNeeded = 0x5062,
                   kOpUnlockIfSingle = 0x5063, kOpSetInfo = 0x506C;
constexpr uint32_t kOpInfoValue = 0x5160, kOpInfoText = 0x5161, kOpInfoStats = 0x5163,
                   kOpInfoBytes = 0x5164;
constexpr uint32_t kOpListWrite = 0x5070, kOpListUpdate = 0x5071, kOpListDelete = 0x5072;
constexpr uint32_t kManListMax = 30;
constexpr uint32_t kOpAamOpen = 0x5030, kOpAamClose = 0x5031, kOpAamRead = 0x5032,
                   kOpAamReadKG = 0x5033, kOpAamReadKGP = 0x5034, kOpAamWrite = 0x5035,
                   kOpAamUpdate = 0x5036, kOpAamInsert = 0x5037, kOpAamDelete = 0x5038;
constexpr uint32_t kOpAamFposit = 0x503A, kOpAamReposit = 0x503B;
constexpr uint32_t kOpAamOpenReply = 0x5130, kOpAamFpositReply = 0x5133;
constexpr uint32_t kOpIsiOpen = 0x5040, kOpIsiClose = 0x5041, kOpIsiRead = 0x5042,
                   kOpIsiReadKS = 0x5043, kOpIsiReadKP = 0x5044, kOpIsiWrite = 0x5045,
                   kOpIsiUpdate = 0x5046, kOpIsiInsert = 0x5047, kOpIsiDelete = 0x5048,
                   kOpIsiCount = 0x504B;
constexpr uint32_t kOpIsiOpenReply = 0x5140, kOpIsiCountReply = 0x5143;
constexpr uint32_t kOpTxtOpenReply = 0x5150, kOpTxtPrepReply = 0x5153, kOpTxtFpositReply = 0x5152,
                   kOpTxtEofReply = 0x5154;
// Server flag: CLOSEs are batched.
constexpr uint32_t kSrvBatchClose = 0x400000;
// How long an ISI or text read waits for its reply when the host asks it to.
constexpr uint32_t kReadWaitSeconds = 60;
}  // namespace zad::remote
