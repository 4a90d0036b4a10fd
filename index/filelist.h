// File lists: one data file with all of its ISI and AAM indexes, each index
// opened as its own FCB over the same data file. The host chains the FCBs
// (primary first, each member's primary link naming the primary, next links
// from the primary through the members) and sets the role bits; the library
// only reads the links. WRITE, UPDATE and DELETE through the list change the
// data record once and every index with it; when one index fails, what this
// statement already did to the others is taken back.
//
// Reads go through any single FCB of the list with the ordinary ISI and AAM
// read statements; they tell the list which FCB read last, and the list
// statements then work on the record that FCB holds, after checking that
// nobody changed it on disk since it was read.
#pragma once
#include <cstdint>

struct FCB;

namespace zad {

// Details of the list statements (host error cell) beside I23, I57 and I99.
constexpr int32_t kListDetTooBig = 31, kListDetBlockLen = 32, kListDetNotVariable = 33,
                  kListDetNotFixed = 34, kListDetShortRecord = 35, kListDetNoKey = 36,
                  kListDetOtherData = 39, kListDetNoUpdate = 40, kListDet87 = 42,
                  kListDetTwice = 43;
constexpr int32_t kListDetBeyondEof = 21, kListDetChanged = 22, kListDetDeleted = 99;

// I57: the current record of the list is gone or changed on disk.
constexpr uint16_t kErrListRecord = 0x4957;

// The saved sequential record of a list FCB: where the record that the last
// sequential read delivered starts and a copy of its bytes as they were read.
// One allocation: the copy follows the head.
struct ListSavedRecord {
  uint64_t blockBase;
  uint64_t recordStart;
  uint8_t* copy;
  uint32_t capacity;  // room of the copy
  uint32_t length;    // bytes in the copy
};

}  // namespace zad

extern "C" {
// The three statements: 16-bit codes. list is the record writer's list with
// the new record.
uint16_t FhWriteF(FCB* primary, void* list);
uint16_t FhUpdateF(FCB* primary, void* list);
uint16_t FhDeleteF(FCB* primary);
// The write and its undo, without prologue and locks.
uint16_t FhBasicWriteF(FCB* primary, void* list);
// Called by the ISI and AAM read statements: a primary forgets the member that
// read last; a member becomes the one that read last.
void SetPrimarySync(FCB* f);
// Called after a sequential read of a list FCB delivered a record: keeps the
// record's position and bytes for a following list statement. Nothing while
// no statement ran since the open. U09 when the copy cannot be allocated.
uint16_t SaveFileListBufferForSeq(FCB* f);
// The record length becomes the offset of the first end-of-record mark in the
// record buffer (or the bytes held when none is there).
void FindEorInBuffer(FCB* f);

// The host's SQL layer for a list whose primary it claimed: write 1 WRITE,
// 0 UPDATE.
uint16_t FhSqlWriteF(FCB* primary, void* list, uint32_t write);
uint16_t FhSqlDelF(FCB* primary);
}
