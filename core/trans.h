// The transaction I/O layer: the replacements of read, write and seek through
// which every record and sector transfer of the data and index files goes.
// While no transaction is open they are the plain system calls; while one is
// open every write is held in memory in extents per file and level, and reads
// see those bytes laid over the disk. The commit and rollback are built on the
// records and entry points declared in namespace zad below.
#pragma once
#include <cstdint>

struct FCB;

extern "C" {
// Bytes placed in the buffer, 0 at or beyond the (virtual) end of file, -1 on
// failure (the system's errno, or a status number in the host error cell).
int32_t TransRead(int32_t fd, void* buffer, uint32_t n);
// n, or -1 on failure.
int32_t TransWrite(int32_t fd, const void* buffer, uint32_t n);
// whence 0 start, 1 current, 2 end; the new position or -1.
int64_t TransLseek(int32_t fd, int64_t offset, int32_t whence);
// Positioned transfers: as TransRead and TransWrite, at `position`. Outside
// a transaction they are one pread or pwrite and leave the descriptor's own
// file position where it is; inside one the position is the file record's.
// A failure leaves errno as the transfer set it (EBADF for a handle that
// went bad), or a status in the host error cell.
int32_t TransReadAt(int32_t fd, void* buffer, uint32_t n, uint64_t position);
int32_t TransWriteAt(int32_t fd, const void* buffer, uint32_t n, uint64_t position);
// The end of the file as the transaction sees it (outside one, the size in
// the file status), or -1. No position moves.
int64_t TransFileEnd(int32_t fd);
// Releases the compare buffer.
void FhTransCleanup(void);
// Makes an FCB take part in the open transaction: 0 or a status.
uint32_t FhTransAddFcb(FCB* f);
// The host's SQL layer for an SQL-routed FCB.
uint32_t FhSqlTransAddFcb(FCB* f);
}

// The records of an open transaction. All of them come from the private
// pool (TransPoolAlloc); the bytes of an image follow its header.
struct TransLevelImage {
  TransLevelImage* next;
  TransLevelImage* prev;
  uint32_t length;  // meaningful leading bytes; beyond them the base holds
  uint8_t level;
};

struct TransExtent {
  TransExtent* next;
  TransExtent* prev;
  uint64_t offset;
  uint32_t capacity;  // room of the base and of each image, a multiple of 256
  uint32_t length;    // bytes from the offset that the extent covers
  TransLevelImage* images;  // oldest level first; the last is the content
  // The base image (the disk's bytes when the extent was made or widened;
  // zeros where the disk had none) follows the header.
};

struct TransReadImage {
  TransReadImage* next;
  TransReadImage* prev;
  uint64_t offset;
  uint32_t capacity;
  uint32_t length;
  uint8_t level;
};

struct TransFcbSnapshot {
  TransFcbSnapshot* next;  // the older one
  uint32_t size;           // all of it, header included
  uint8_t level;
  // Then a copy of the FCB, of its block buffer (bufferCap bytes) and of the
  // index descriptor that hangs on it (see TransContextOps).
};

struct TransFileRec {
  TransFileRec* next;
  TransFileRec* prev;
  TransFileRec* master;        // holds the shared state of the file; itself for the first
  TransExtent* extents;        // master only: ascending offsets, no overlap
  TransReadImage* readImages;  // master only
  TransFcbSnapshot* snapshots; // kind 0 only: newest first
  FCB* fcb;
  uint32_t inode;              // low 32 bits of the inode number
  int32_t descriptor;          // the FCB's for kind 0, the index file's for 1 and 2
  uint64_t position;           // virtual position
  uint64_t virtualEnd;         // master only
  uint64_t knownEnd;           // master only: the real end as last read
  uint8_t kind;                // 0 data, 1 ISI index, 2 AAM index
  uint8_t joinLevel;
  uint8_t watch;
  uint8_t commitLock;
  uint64_t device;             // device and full inode identify the file
  uint64_t fullInode;
};

namespace zad {

// Transaction status numbers (the host error cell; FhTransaction results).
constexpr int32_t kTransNoMemory = 101;
constexpr int32_t kTransJoinEnd = 102;
constexpr int32_t kTransLengthChanged = 103;
constexpr int32_t kTransLockTimeout = 104;
constexpr int32_t kTransChanged = 105;
constexpr int32_t kTransWriteFailed = 106;
constexpr int32_t kTransOverlap = 107;
constexpr int32_t kTransJoinFlush = 108;

constexpr uint8_t kTransKindData = 0, kTransKindIsi = 1, kTransKindAam = 2;

// Writes all n bytes, at pos (pos < 0: at the descriptor's own position),
// going on after EINTR and short writes: n, or -1 (errno; ENOSPC for a
// write that stops short without an error).
int32_t WriteAll(int32_t fd, const uint8_t* buf, uint32_t n, int64_t pos);

// The private first-fit pool of the layer; memory is never given back.
void* TransPoolAlloc(uint32_t n);
void TransPoolFree(void* p);
// Tests: the n-th pool allocation from now (1 = the next one) fails; 0 off.
void TransPoolFailAt(uint64_t n);

inline uint8_t* ImageBytes(TransLevelImage* i) { return reinterpret_cast<uint8_t*>(i + 1); }
inline uint8_t* BaseBytes(TransExtent* e) { return reinterpret_cast<uint8_t*>(e + 1); }
inline uint8_t* ReadImageBytes(TransReadImage* r) { return reinterpret_cast<uint8_t*>(r + 1); }
inline const uint8_t* ImageBytes(const TransLevelImage* i) {
  return reinterpret_cast<const uint8_t*>(i + 1);
}
inline const uint8_t* BaseBytes(const TransExtent* e) {
  return reinterpret_cast<const uint8_t*>(e + 1);
}
TransLevelImage* NewestImage(const TransExtent* e);
// Frees an extent (not in a list any more) with its images.
void TransFreeExtent(TransExtent* e);
// The extent's current content over [from, from + n) of its length: the
// newest image where it has bytes, the base image behind them.
void ExtentContent(const TransExtent* e, uint32_t from, uint32_t n, uint8_t* out);

// How a snapshot copies the descriptor that an index file hangs on its FCB.
// The index engines install theirs for their kind word (0x080 ISI, 0x100
// AAM); the core knows nothing of their layouts. Without one, a snapshot
// holds the FCB and its buffer only.
struct TransContextOps {
  uint32_t (*size)(const FCB* f);                 // bytes of the copy
  void (*save)(const FCB* f, uint8_t* to);
  void (*restore)(FCB* f, const uint8_t* from);
  // Writes what the descriptor holds changed in memory (for ISI the header,
  // root and deleted-record sectors); false when that fails. May be null.
  bool (*flush)(FCB* f);
};
void TransSetContextOps(uint16_t kind, const TransContextOps* ops);

// Writes the FCB's dirty block buffer and what its index descriptor holds
// changed; false when a write failed.
bool TransFlushFcb(FCB* f);
// The first record with this descriptor, or null.
TransFileRec* TransFindRecord(int32_t fd);
// Makes the record of one kind for an FCB: 0, 101 or 102. *watched is the
// caller's watch flag; it becomes 0 when the file's master is unwatched.
int32_t TransAddFileRecord(FCB* f, uint8_t kind, uint8_t* watched);
// A snapshot of the record's FCB at the current level; false without memory.
bool TransSnapshotFcb(TransFileRec* r);
// Brings the FCB back to its snapshot of the oldest level above `level`
// (level 0: its oldest snapshot), dropping the newer ones.
void TransRestoreFcb(TransFileRec* r, uint8_t level);
// Whether the disk still holds the extent's base bytes over [offset,
// offset + n) (cut at the known end and the extent's end): 0 yes, 105 no
// (status in the error cell), -1 a failed read or no memory (101).
int32_t TransVerifyExtent(TransFileRec* r, TransExtent* e, uint64_t offset, uint32_t n);
// Whether the disk holds these len bytes at offset: 0, 105 or -1 (as above).
int32_t TransVerifyBytes(TransFileRec* r, uint64_t offset, const uint8_t* expect, uint32_t len);
// Restore to a savepoint level: FCBs of data records go back to their
// snapshots, records that joined above the level go, and everything written
// or read above it is dropped; the level becomes `level`.
void TransRestoreRecords(uint8_t level);
// The end of a transaction: every record goes with all it holds; with
// restore set (a rollback or failed commit) the FCBs of data records first go
// back to their oldest snapshots. The level is the caller's.
void TransFreeAllRecords(bool restore);
// Unlinks one record and frees it with its extents, images and snapshots.
void TransFreeRecord(TransFileRec* r);

// Whether the FCB is in the open transaction's list.
bool TransHasFcb(const FCB* f);
// Before an FCB closes: the open transaction's records point at the FCB and
// use its descriptors at the commit. An FCB outside the transaction may
// close (0). One in it whose files the transaction holds nothing for (no
// pending writes, no bytes read for the commit's checks, no other FCB's
// record sharing its file state) leaves the transaction and may close (0).
// Otherwise the close is refused (I27) and the FCB stays as it was: the
// caller commits or rolls back first. Data-manager and SQL FCBs, whose
// transaction lives elsewhere, are always refused while in it.
uint16_t TransLeaveForClose(FCB* f);
// Takes the FCB out of the open transaction's list (it must hold none of
// the transaction's file records any more).
void TransDropFcb(FCB* f);

}  // namespace zad
