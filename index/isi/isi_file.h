// The statements on ISI indexed files: a text data file opened through its
// index. Prepare, open and close; read by key, next and prior key, the data
// record in file order; count keys; the current key; write, insert, update
// and delete. Each runs the statement prologue, takes the whole-file and
// index locks of a shared file, calls the B-tree engine and moves the data
// record through the text record engine. Also the building of keys from key
// specifications and records.
#pragma once
#include <cstdint>

#include "index/isi/isi_desc.h"

struct FCB;

// Open and prepare options (bits of the options argument).
constexpr uint32_t kIsiOptModeMask = 0x70;
constexpr uint32_t kIsiOptBlockAlloc = 0x100;
constexpr uint32_t kIsiOptNoRedirect = 0x200;
constexpr uint32_t kIsiOptKeepData = 0x400;
constexpr uint32_t kIsiOptOs2 = 0x800;
constexpr uint32_t kIsiOptNoTrans = 0x1000;
constexpr uint32_t kIsiOpt87 = 0x2000;
constexpr uint32_t kIsiOpt87B = 0x4000;
constexpr uint32_t kIsiOptCompactOn = 0x8000, kIsiOptCompactOff = 0x10000;
constexpr uint32_t kIsiOptBit20 = 0x100000;
constexpr uint32_t kIsiOptSqlFlag = 0x200000;
constexpr uint32_t kIsiOptEofOnce = 0x400000;

// FhDeleteI flags.
constexpr uint32_t kIsiDelCurrent = 1, kIsiDelKeyOnly = 2;

extern "C" {
// Compaction when an open or prepare asks for neither or both modes: 1 on.
extern uint8_t gDefaultIsiCompactMode;

uint16_t FhPrepIEx(FCB* fcb, char* dataName, char* indexName, const char* keySpecs,
                   uint32_t options, uint16_t keyLength);
uint16_t FhPrepI(FCB* fcb, char* dataName, char* indexName, uint32_t options,
                 uint16_t keyLength);
uint16_t FhOpenI(FCB* fcb, char* indexName, uint32_t options);
uint16_t FhCloseI(FCB* fcb, uint32_t mode);
uint16_t FhReadI(FCB* fcb, void* list, uint8_t sequential, uint8_t wait, const uint8_t* key,
                 uint16_t keyLength);
uint16_t FhReadKS(FCB* fcb, void* list, uint8_t wait);
uint16_t FhReadKP(FCB* fcb, void* list, uint8_t wait);
uint16_t FhCountI(FCB* fcb, const uint8_t* lower, uint16_t lowerLength, const uint8_t* upper,
                  uint16_t upperLength, uint32_t* count);
uint16_t FhReadKeyI(FCB* fcb, char** text, uint16_t* length);
uint16_t FhWriteI(FCB* fcb, const uint8_t* key, uint16_t keyLength, void* list);
uint16_t FhInsertI(FCB* fcb, const uint8_t* key, uint16_t keyLength);
uint16_t FhUpdateI(FCB* fcb, void* list);
uint16_t FhDeleteI(FCB* fcb, const uint8_t* key, uint16_t keyLength, uint32_t flags);
uint16_t FhBasicWriteI(FCB* fcb, const uint8_t* key, uint16_t keyLength, void* list,
                       uint32_t select);
uint16_t FhBasicInsertI(FCB* fcb, const uint8_t* key, uint16_t keyLength, uint32_t select);
void IsiFree(IsiDescriptor* d);
uint16_t ReadIsiData(FCB* fcb, void* list);

// Keys: Prev.key from the record in the FCB's buffer (0 when the record ends
// before the first segment); the header's key segments and criteria from a
// key specification (the key length, or 0 with a detail in the host's error
// number); the key specification kept in the header's command text; the record
// selection criteria (1 selected, 0 not); the option letters u, w and n.
uint16_t FetchIsiKeyFromBuf(FCB* fcb, IsiDescriptor* d);
uint16_t FhBuildIsiKeySpecsFromBuffer(FCB* fcb, const char* text, uint32_t length);
int32_t FhFetchKeySpecsFromCmdLineI(FCB* fcb);
uint32_t FhSelectRecordI(FCB* fcb);
void FhBuildIsiOptionsFromBuffer(FCB* fcb, const char* text, uint32_t length);

// The host's SQL file layer for ISI files it claimed at open or prepare.
uint16_t FhSqlOpenI(FCB* fcb, char* name, uint32_t options);
uint16_t FhSqlPrepIEx(FCB* fcb, char* sqlName, char* dataName, const char* keySpecs,
                      uint32_t options, uint16_t keyLength);
uint16_t FhSqlCloseI(FCB* fcb, uint32_t mode);
uint16_t FhSqlReadI(FCB* fcb, void* list, uint8_t sequential, uint8_t wait, const uint8_t* key,
                    uint16_t keyLength);
uint16_t FhSqlReadKS(FCB* fcb, void* list, uint8_t wait);
uint16_t FhSqlReadKP(FCB* fcb, void* list, uint8_t wait);
uint16_t FhSqlCountI(FCB* fcb, const uint8_t* lower, uint16_t lowerLength, const uint8_t* upper,
                     uint16_t upperLength, uint32_t* count);
uint16_t FhSqlReadKeyI(FCB* fcb, char** text, uint16_t* length);
uint16_t FhSqlWriteI(FCB* fcb, void* list, const uint8_t* key, uint16_t keyLength);
uint16_t FhSqlInsertI(FCB* fcb, const uint8_t* key, uint16_t keyLength);
uint16_t FhSqlUpdateI(FCB* fcb, void* list);
uint16_t FhSqlDeleteI(FCB* fcb, const uint8_t* key, uint16_t keyLength, uint32_t flags);
}

namespace zad {
// Makes the FCB snapshots of a transaction copy the ISI descriptor and the
// flush of an FCB write its changed control area (done at every open and
// prepare of an ISI file; installing again changes nothing).
void IsiInstallTransOps();
}  // namespace zad
