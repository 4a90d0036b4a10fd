// The AAM engine routines shared by the open, read and write statements and
// the file lists: index sector and bit I/O, candidate maps, query parsing and
// the comparison of candidates with their data records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/prologue.h"
#include "index/aam/aam_desc.h"

namespace zad::aam {

// ---- Index I/O (aam_index.cpp) -------------------------------------------
// 256 bytes at sector * 256. 0, the shortfall as a negative number, or -1
// when the seek or the read fails.
int AAMReadSec(AamDescriptor* d, uint64_t sector, uint8_t* buf);
// Writes only buf[d->curByte] at its place in the sector.
int AAMWriteSecOneByte(AamDescriptor* d, uint64_t sector, const uint8_t* buf);
// The error of a failed index read or write: I45, or I27 when a transaction
// refused it.
uint16_t IndexIoErr();
// Current record from a record number: base sector, byte index and mask.
void SetCurrentRecord(AamDescriptor* d, uint64_t r);
// Reads the record map of the block at the base sector into d->sector; a
// block that does not exist yet is written (zeroed) at its own offset first.
uint16_t AAMReadNextBlock(AamDescriptor* d);
// Set or clear the current record's bit in the sector of hash h.
uint16_t AddKeyBit(AamDescriptor* d, int h);
void DelKeyBit(AamDescriptor* d, int h);
// Every h in 1..255 whose signature byte satisfies (byte & mask) == value.
uint16_t AddKeys(AamDescriptor* d, uint8_t mask, uint8_t value);
void DelKeys(AamDescriptor* d, uint8_t mask, uint8_t value, bool keepMap);
// Sets the current record's bit in the record map (read, set, write one byte).
uint16_t SetMapBit(AamDescriptor* d);
// Size of the index file in bytes, or -1.
int64_t IndexFileSize(AamDescriptor* d);

// ---- Block and record caches (aam_cache.cpp) -----------------------------
// A sector of a block through the cache: *served tells whether the cache
// answered (the result then as AAMReadSec's); when not, the caller reads the
// file.
int CacheReadSec(AamDescriptor* d, uint64_t sector, uint8_t* buf, bool* served);
// The byte at `byte` of sector `sector` in a cached block, the block read
// first; null when the cache is not in use (*failed: the block could not be
// read). A change is reported with CacheByteChanged.
uint8_t* CacheByte(AamDescriptor* d, uint64_t sector, uint32_t byte, bool* failed);
void CacheByteChanged(AamDescriptor* d, uint64_t sector, uint32_t byte);
// A new, zeroed block in the cache (written back with the rest), its record
// map copied to map; *served false when the cache is not in use.
int CacheNewBlock(AamDescriptor* d, uint64_t block, uint8_t* map, bool* served);
// The index file's size counting the blocks not yet written back; -2 when
// the cache is not in use, -1 on failure.
int64_t CacheIndexSize(AamDescriptor* d);
// Writes every changed block back; false when a write failed.
bool FlushIndexCache(AamDescriptor* d);
// A Share write statement keeps the blocks it changes until its end, which
// writes them (I45 when that fails).
void AamCacheStatementStart(AamDescriptor* d);
uint16_t AamCacheStatementEnd(AamDescriptor* d);
// Close: the changed blocks written (unless the files are deleted) and the
// cache freed.
uint16_t AamCacheClose(AamDescriptor* d, bool write);
void AamCacheFree(AamDescriptor* d);
// Up to n data-file bytes at pos from the window of a Share read statement:
// the count (short at the end of the file), -1 when the file cannot be read,
// -2 when no window serves.
int32_t CacheReadData(FCB* f, AamDescriptor* d, uint64_t pos, uint8_t* out, uint32_t n);
// A Share read statement's candidates share window reads of the data file
// from the open to the close.
void AamWindowOpen(AamDescriptor* d);
void AamWindowClose(AamDescriptor* d);
// Room for a whole block, kept with the descriptor's cache, that a search
// reads runs of sectors into; null when it cannot be had.
uint8_t* CacheRunBuffer(AamDescriptor* d);
// How many index blocks (64 KiB each) one descriptor keeps at most; 1024
// unless set.
void AamCacheLimit(uint32_t blocks);

// ---- Candidate maps (aam_index.cpp) --------------------------------------
// 0: a block with candidates is in the map; 1: none left (OVER set).
int GetNextAAMBlock(FCB* f, AamDescriptor* d);
int GetPriorAAMBlock(FCB* f, AamDescriptor* d);
// 1: a candidate bit is selected; 0: none left, or aborted. f may be null
// (no abort polling).
int GetNextAAMBitEx(FCB* f, AamDescriptor* d);
int GetPriorAAMBit(FCB* f, AamDescriptor* d);
// The first set bit of a candidate map at bit `from` or above, and the last
// one in bits [from, to]; kSectorSize * 8 when there is none. Bit k of a map
// is bit k % 8 of its byte k / 8.
uint32_t MapNextBit(const uint8_t* map, uint32_t from);
uint32_t MapPriorBit(const uint8_t* map, uint32_t from, uint32_t to);
// Starts the abort polling of a search.
void AamStartIoTimer(FCB* f);
// Record number of the selected candidate.
inline uint64_t CandidateRecord(const AamDescriptor* d) {
  return (d->baseSector + d->mapByte) * 8 + d->mapBit;
}

// ---- Data records of candidates (aam_read.cpp) ---------------------------
// The last byte of the end-of-record mark.
uint8_t LastEor(const FCB* f);
// Reads the slot of a variable-length record at slotPos into data: two block
// lengths from the byte before the slot, so that the record boundary before
// its first byte is visible (at position 0 the mark stands in for it); bytes
// past the end of the file read as 0. *valid counts the file bytes from the
// slot's first byte. data must have two bytes before it (the mark of a
// two-byte end of record) and 2 block lengths.
uint16_t ReadSlotWindow(FCB* f, uint64_t slotPos, uint8_t* data, uint32_t* valid);
// The next record that starts in a slot, scanning on from p (a record start,
// or the byte before the slot): a record starts behind the mark byte L of
// the one before it, NUL bytes (deleted records, fill) are passed over. Null
// when none starts before end; winEnd bounds the scan.
const uint8_t* NextSlotRecord(const uint8_t* p, const uint8_t* end, const uint8_t* winEnd,
                              uint8_t L);
// Reads candidate record r into the FCB's buffer: the record of a fixed-length
// file, the slot window of a variable-length one (the scan set to its start,
// or its end for a backward search).
uint16_t ReadAamSlot(FCB* f, AamDescriptor* d, uint64_t r, bool forward);

// ---- Queries (aam_query.cpp) ---------------------------------------------
// Copies a key text into the descriptor (U09 when the copy cannot grow).
uint16_t StoreKeyText(AamDescriptor* d, const char* text);
// Key number of an entry: number - 1, or 0xFFFF.
uint16_t GetField(const char* p);
// Parses d->keyText into the query table and the query bits of the
// signature. loneCr is set for a key text of exactly one CR. letterFirst: the
// kind letter is checked before the length rule (reads), else after it
// (reposition). 0 or I42, I43, I54.
uint16_t ParseKeyText(FCB* f, AamDescriptor* d, bool letterFirst, bool* loneCr);
// The record at rec (avail bytes readable) matches every query entry.
bool CheckTxtRecord(FCB* f, AamDescriptor* d, const uint8_t* rec, size_t avail);
// Fixed-length records: the primary selection on the stored characters.
bool SelectFixed(const AamDescriptor* d, const uint8_t* rec, size_t avail);
// The primary selection of a header on a record (true: indexed); a
// variable-length record is walked by column up to its mark end.
bool SelectByHeader(const AamHeader& h, bool variable, uint8_t end, const uint8_t* rec,
                    size_t avail);
// The header's primary selection on a record (1: indexed).
bool FhSelectRecord(FCB* f, const AamDescriptor* d, const uint8_t* rec, size_t avail);

// ---- Transactions (aam_trans.cpp) ----------------------------------------
// Makes the FCB snapshots of a transaction copy the AAM descriptor (done at
// the first open or prepare of an AAM file).
void InstallTransOps();

// ---- Statement entry (aam_open.cpp) --------------------------------------
// The prologue of every AAM statement. A local FCB kept by a keep-open close
// gets its data file and its index file back before any I/O; when either
// cannot be opened the descriptor and the FCB are freed and the I/O error is
// the statement's result.
Route AamPrologue(FCB* f, Stmt kind, uint16_t* err);

}  // namespace zad::aam
