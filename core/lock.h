// Record, file and index locks between processes, on POSIX byte-range locks.
// Positions are formed as record-lock base OR offset, never as a sum.
//
//   open-mode marker   1 byte at 0x7FFFFFFFFFFFFFFF, shared or exclusive
//   whole-file lock    write, file-lock start / file-lock length of the FCB
//   index lock         2 bytes at base OR index-lock offset
//   record lock        base OR position, 1 byte or the given length
//
// POSIX locks belong to the process, and closing any descriptor of a file
// drops every lock the process holds on it. Every descriptor of a data or
// index file is therefore closed through zad::CloseDescriptor, which defers
// the close while another descriptor of the same file holds locks.
#pragma once
#include <cstdint>

struct FCB;
struct UserData;

struct LockNode {
  LockNode* next;
  uint32_t posLow, posHigh;  // record position, low word first
  uint32_t length;
};

// A block of the per-user lock-node pool (UserData::lockPool, newest first);
// the nodes follow the header.
struct LockNodeBlock {
  LockNodeBlock* next;
  uint32_t nodeSize;
  uint32_t byteSize;
  uint8_t* end;        // first byte behind the block
  LockNode* freeList;
};

constexpr uint32_t kLockPoolNodes = 1000;
constexpr uint64_t kMarkerOffset = 0x7FFFFFFFFFFFFFFFull;
// The value a record read returns when ReLockSeqPos met a record locked by
// another process: no character has it, so it ends the read.
constexpr uint32_t kLockedChar = 0x0800;

inline uint64_t LockNodePos(const LockNode* n) {
  return n->posLow | (static_cast<uint64_t>(n->posHigh) << 32);
}

namespace zad {
// A node from the pool, position and length cleared; null when memory ran out.
LockNode* LockNodeAlloc();
// 0; -1 the pool has no block; -2 no block holds the node.
int32_t LockNodeFree(LockNode* n);
// Gives the pool's blocks back to the host and empties the pool (the library
// never does so itself; for a host that drops a per-user block, and tests).
void LockPoolRelease(UserData* u);
// Closes a descriptor of a data or index file (0, or -1 with errno). While
// another descriptor of the same file (device and inode) in this process
// holds a lock, the descriptor stays open and is closed with the last one.
int32_t CloseDescriptor(int32_t fd);
// Descriptors whose close is deferred (for tests and diagnostics).
uint32_t DeferredCloses();
// Whether the descriptor, which holds a lock, is the only descriptor of its
// file that this process has told the lock table about.
bool SoleDescriptor(int32_t fd);
// Ends the record caches of every other descriptor of the descriptor's file
// (a descriptor the lock table does not track, whose writes would pass them).
void EndOtherRecordCaches(int32_t fd);
// Whether another process holds a lock over the record byte at the position
// (base OR position): 1 it does, 0 it does not, -1 the question failed (no
// descriptor, or the system refused it). Takes and releases nothing, so it
// needs no write access and leaves every lock of this process as it is.
int32_t RecordLockedElsewhere(const FCB* f, uint64_t position);
// The whole-file lock of a statement: LockFH and UnlockFH (results as
// theirs) that leave the descriptor where it is, since every transfer of
// the engines names its own position.
int32_t LockStatementFile(FCB* f, int32_t command);
int32_t UnlockStatementFile(FCB* f);
}  // namespace zad

// Commands of LockFH/LockFHe/LockFHs: try once, or wait. The platform's own
// F_SETLK/F_SETLKW and the interface's numbers for them (13, 14) are taken
// as well.
constexpr int32_t kLockNoWait = 0;
constexpr int32_t kLockWait = 1;
constexpr int32_t kLockCmdNoWait = 13;
constexpr int32_t kLockCmdWait = 14;

extern "C" {
extern int32_t diagnostic;  // -errno of the last failed whole-file/marker lock

int32_t LockFH(FCB* f, int32_t command, uint64_t position, int32_t origin);
int32_t UnlockFH(FCB* f, uint64_t position, int32_t origin);
int32_t LockFHe(FCB* f, int32_t command, uint64_t position, int32_t origin);
int32_t LockFHs(FCB* f, int32_t command, uint64_t position, int32_t origin);
int32_t LockRecord_Nowait(FCB* f, uint64_t position, uint64_t length);
int32_t LockRecord_Timed(FCB* f, uint64_t position, uint64_t length, uint32_t seconds);
int32_t UnLockOneRecord(FCB* f, uint64_t position, uint64_t length);
int32_t Enqueue(FCB* f, uint64_t offset, uint8_t writeFlag);
int32_t LockOneRecord(FCB* f, uint64_t position, uint64_t length, uint8_t wait, uint32_t seconds);

LockNode* CheckFileRecords(FCB* f, uint64_t position);
int32_t LockFileRecord(FCB* f, uint64_t position, uint32_t length);
int32_t LockFileRecordForQorRepeat(FCB* f, uint64_t position, uint32_t length);
int32_t LockFileRecordWithIORepeated(FCB* f, uint64_t position, uint32_t length);
int32_t LockTransRecord(FCB* f, uint64_t position, uint32_t length);
int32_t UnLockOneFcbRecord(FCB* f, uint64_t position);
int32_t UnLockRecordsAfterPos(FCB* f, uint64_t position);
int32_t UnLockFileRecords(FCB* f);
int32_t LockRecordTemporary(FCB* f, uint64_t position);
int32_t LockRecordTemporaryForQorRepeat(FCB* f, uint64_t position);
int32_t LockRecordTemporaryWithIORepeat(FCB* f, uint64_t position);
int32_t UnlockIfTemporary(FCB* f);
int32_t UnlockIfActiveSingle(FCB* f);
int32_t UnlockIfCurrentSingle(FCB* f);
int32_t UnLockFileRecordsIfNeeded(FCB* f);
uint32_t FhUnLockFileRecordsIfNeeded(FCB* f);
uint32_t FhUnlockIfActiveSingle(FCB* f);
uint32_t ReLockSeqPos(FCB* f, uint64_t position);
uint32_t CheckManualLocking(FCB* f);

int32_t LockIsi(FCB* f, uint8_t writeFlag);
int32_t LockIsiWaitLoop(FCB* f, uint8_t writeFlag);
int32_t UnLockIsi(FCB* f);
int32_t LockAam(FCB* f, uint8_t writeFlag);
int32_t UnLockAam(FCB* f);

// The host's SQL layer for SQL-routed FCBs.
uint32_t FhSqlUnLockFRIN(FCB* f);
uint32_t FhSqlUnLockIAS(FCB* f);
}
