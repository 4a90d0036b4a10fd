// The AAM file statements: open, prepare and close of an index with its data
// file, reads by key fragments with saved and restored search positions, and
// the writes, inserts, updates and deletes that keep the index in step.
// Every statement takes the data file's FCB, whose context word points at the
// caller's zeroed AamDescriptor.
#pragma once
#include <cstdint>

#include "core/fcb.h"
#include "core/global.h"
#include "index/aam/aam_desc.h"

namespace zad::aam {

// Open options read by the AAM open and prepare.
constexpr uint32_t kAoModeMask = 0x70;
constexpr uint32_t kAoNoRedirect = 0x200;
constexpr uint32_t kAoKeepData = 0x400;
constexpr uint32_t kAoOsType2 = 0x800;
constexpr uint32_t kAoNoTrans = 0x1000;
constexpr uint32_t kAoPrep87 = 0x2000;
constexpr uint32_t kAo87B = 0x4000;
constexpr uint32_t kAoDescBit = 0x100000;
constexpr uint32_t kAoSqlFlag = 0x200000;
constexpr uint32_t kAoEofOnce = 0x400000;

// Detail numbers of the AAM statements (host error cell).
constexpr int32_t kDetNameNoComponent = 20, kDetNameTooLong = 21, kDetEor = 30,
                  kDetListMember = 38, kDetPosNoKey = 40, kDetPosShort = 41,
                  kDetPosLoneCr = 42, kDetPosNoText = 43, kDetPosTextShort = 44,
                  kDetPosInconsistent = 45, kDetSameFileOpen = 97, kDetSameFilePrep = 99,
                  kDetInsertLen = 103, kDetInsertRoom = 104;

// Size of the fixed head of an AamPositionRecord.
constexpr uint32_t kPosRecHead = 24;

// Hashes the FCB's current record over every key into the mask bit of the
// descriptor's KeySignature.
void CalcKeys(FCB* f, AamDescriptor* d, uint8_t mask);

}  // namespace zad::aam

extern "C" {
uint16_t FhOpenA(FCB* f, char* name, uint8_t dontCare, uint32_t options);
uint16_t FhPrepA(FCB* f, char* dataName, char* indexName, uint32_t options);
uint16_t FhCloseA(FCB* f, uint32_t mode);
int32_t AamFree(AamDescriptor* d);

// list: a record list whose first word is the read mode (2 first, else last)
// for keyed reads; key null reuses the stored key text. 0 (OVER when nothing
// was found), -2 to repeat the statement, or an error code.
int32_t FhReadA(FCB* f, IoWord* list, uint8_t sequential, uint8_t manualLock, const char* key);
int32_t FhReadKG(FCB* f, IoWord* list, uint8_t manualLock);
int32_t FhReadKGP(FCB* f, IoWord* list, uint8_t manualLock);
uint16_t FhFpositA(FCB* f, uint8_t* buffer, uint32_t* size);
uint16_t FhRepositA(FCB* f, char* key, const uint8_t* record, uint32_t size);

uint16_t FhWriteA(FCB* f, IoWord* list);
uint16_t FhInsertA(FCB* f);
uint16_t FhUpdateA(FCB* f, IoWord* list);
uint16_t FhDeleteA(FCB* f, uint8_t deleteData);
uint16_t FhBasicWriteA(FCB* f, IoWord* list);
uint16_t FhBasicInsertA(FCB* f, uint8_t select);
uint32_t FhSelectRecordA(FCB* f, AamDescriptor* d);

// The host's SQL file layer for AAM files it claimed at open.
uint16_t FhSqlOpenA(FCB* f, char* name, uint8_t dontCare, uint32_t options);
uint16_t FhSqlPrepA(FCB* f, char* indexName, char* dataName, uint32_t options);
uint16_t FhSqlCloseA(FCB* f, uint32_t mode);
int32_t FhSqlReadA(FCB* f, IoWord* list, uint8_t sequential, uint8_t manualLock,
                   const char* key, uint8_t keyWasEmpty);
int32_t FhSqlReadKG(FCB* f, IoWord* list, uint8_t manualLock, uint8_t next);
uint16_t FhSqlRepositA(FCB* f, char* key, const uint8_t* record, uint32_t size);
uint16_t FhSqlFpositA(FCB* f, uint8_t* buffer, uint32_t* size);
uint16_t FhSqlWriteA(FCB* f, IoWord* list);
uint16_t FhSqlInsertA(FCB* f);
uint16_t FhSqlUpdateA(FCB* f, IoWord* list);
uint16_t FhSqlDeleteA(FCB* f, uint8_t deleteData);
}
