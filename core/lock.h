// Record, file and index locks between processes, on POSIX byte-range locks.
// Positions are formed as record-lock base OR offset, never as a sum.
#pragma once
#include <cstdint>

struct FCB;

struct LockNode {
  LockNode* next;
  uint32_t posLow, posHigh;  // record position, low word first
  uint32_t length;
};

// Commands of LockFH/LockFHe/LockFHs: try once, or wait.
constexpr int32_t kLockNoWait = 0;
constexpr int32_t kLockWait = 1;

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
}
