// The text file statements: READ, WRITE, WRITAB, UPDATE, DELETE, WEOF,
// POSITEOF, FPOSIT, REPOSIT, FLUSH and SETBUF, each through the statement
// prologue and then the record engine.
#include <unistd.h>

#include <cstring>

#include "core/lock.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "remote/man_file.h"

namespace zad {
namespace {

constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kTopOffset = 0x7FFFFFFFFFFFFFFFull;  // the open-mode marker
// How long WEOF waits for the region it cuts off when the FCB sets no limit.
constexpr uint32_t kRegionWaitSeconds = 30;

inline bool Sequential(int64_t n) { return n < 0 && n >= kRecPrev; }

// The two 32-bit words a record number or position travels in.
inline uint32_t Lo(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
inline uint32_t Hi(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }

// target := n x block length, refusing numbers out of range.
bool NumberTarget(FCB* f, int64_t n, uint64_t* target) {
  if (n < 0) return false;
  uint64_t bl = f->blockLen ? f->blockLen : 1;
  if (static_cast<uint64_t>(n) > (kTopOffset - 1) / bl) return false;
  *target = static_cast<uint64_t>(n) * bl;
  return true;
}

uint16_t EndShare(FCB* f) { return ShareOutsideFilepi(f) ? ShareCls(f, 0) : 0; }

// Result of a statement whose own work gave r: the release at its end counts
// only when the work succeeded; on success the last-error FCB is cleared.
uint16_t Finish(FCB* f, uint16_t r, uint16_t s) {
  if (r) return r;
  pGlobalU->lastErrFcb = s ? f : nullptr;
  return s;
}

void ClearWriteBits(FCB* f) {
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsA &= static_cast<uint8_t>(~kFaRecCompressed);
  f->flagsC &= static_cast<uint8_t>(~(kFcNoStatement | kFcPreparedUntouched));
}

void SetLockThis(FCB* f, bool on) {
  if (on)
    f->flagsG |= kFgLockThis;
  else
    f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
}

// A write in single-lock mode to a record this FCB has not locked releases
// the locks it holds and takes none.
void ReleaseIfElsewhere(FCB* f, uint64_t pos) {
  if ((f->flagsG & kFgLockThis) && (f->flagsH & kFhSingle) && CheckFileRecords(f, pos) == nullptr) {
    UnLockFileRecords(f);
    SetLockThis(f, false);
  }
}

// The length of the lock region from p to the end of the FCB's lock range
// (the open-mode marker stays outside); 0 when p lies behind it.
uint64_t RegionLength(const FCB* f, uint64_t p) {
  uint64_t from = f->recordLockBase | p;
  uint64_t end = f->fileLockLen >= kTopOffset - f->fileLockStart ? kTopOffset
                                                                  : f->fileLockStart + f->fileLockLen;
  return from < end ? end - from : 0;
}

// Appends of several processes to one Share file serialise on a lock of the
// region from the end of file they saw: a block write of an append moves the
// end before the record is complete, so the whole region stays locked until
// the statement ends. After the lock is granted the end is looked at again;
// when another process moved it meanwhile the lock moves with it.
uint16_t LockAppendPoint(FCB* f, uint64_t* held, uint64_t* heldLen) {
  for (;;) {
    if (uint16_t r = PositEOF(f)) return r;
    // The end PositEOF placed us at; the file may have grown since.
    uint64_t at = f->curPos;
    uint64_t len = RegionLength(f, at);
    if (len == 0) return kErrIo;
    // Waits while another append holds the region; a lock that cannot be
    // had at all (a descriptor open for reading only) ends the statement.
    if (LockOneRecord(f, at, len, 1, 0xFFFFFFFFu) != 0) return kErrLockFailed;
    int64_t size = TextFileSize(f);
    if (size < 0) {
      UnLockOneRecord(f, at, len);
      return TextIoFail();
    }
    if (static_cast<uint64_t>(size) == at) {
      *held = at;
      *heldLen = len;
      return 0;
    }
    UnLockOneRecord(f, at, len);
  }
}

// A sequential write goes at the current position, inside the block that
// holds it. Only the bytes written reach the disk (the whole block for fixed
// records), so a write that starts a block needs no read of it; one that
// starts inside a block not in the buffer reads it first, so that the buffer
// never claims bytes it does not hold.
uint16_t PlaceSequentialWrite(FCB* f) {
  const bool fixed = f->flagsB & kFbFixed;
  const bool inside = f->curPos >= f->blockBase && f->curPos <= f->blockBase + f->blockLen;
  if (!inside || !(f->flagsB & kFbBufferValid)) {
    if (f->flagsB & kFbDirty) {
      if (uint16_t r = BufferWrite(f, f->bufferOffset)) return r;
    }
    if (!inside) f->blockBase = f->curPos - f->curPos % f->blockLen;
    if (f->curPos == f->blockBase) {
      f->validLen = 0;
      f->firstDirty = 0xFFFF;
      f->dirtyEnd = 0;
      memset(f->recordData, fixed ? ' ' : 0, f->blockLen);
    } else {
      if (uint16_t r = ReadUSectorWithMode(f, 0)) return r;
      if (f->validLen < f->blockLen)
        memset(f->recordData + f->validLen, fixed ? ' ' : 0, f->blockLen - f->validLen);
    }
  }
  f->bufferOffset = static_cast<uint16_t>(f->curPos - f->blockBase);
  return 0;
}

// A record written at the end of a file whose last record has no mark of its
// own would run on into that record: the old record gets its mark first. A
// record that a write left open is continued as it is; behind a record that
// the statement before ended (ended) nothing needs a look.
uint16_t MarkUnendedLastRecord(FCB* f, bool ended) {
  if (ended || (f->flagsB & kFbFixed) || f->context != nullptr || !(f->flagsE & kFeRefPos) ||
      f->curPos == 0 || f->curPos != f->endOfFile)
    return 0;
  const uint32_t want = f->curPos >= 2 ? 2 : 1;
  uint8_t tail[2] = {0, 0};
  uint8_t* last = tail + 2 - want;
  if ((f->flagsB & kFbBufferValid) && f->curPos >= f->blockBase + want &&
      f->curPos <= f->blockBase + f->validLen) {
    memcpy(last, f->recordData + (f->curPos - f->blockBase - want), want);
  } else {
    TextForgetPos(f);
    if (TransLseek(f->descriptor, static_cast<int64_t>(f->curPos - want), SEEK_SET) < 0 ||
        TransRead(f->descriptor, last, want) != static_cast<int32_t>(want))
      return TextIoFail();
  }
  if (tail[1] == 0) return 0;  // NUL fill behind a record written by number
  if (f->eorLen == 1 ? tail[1] == f->eorBytes[0]
                     : tail[1] == f->eorBytes[1] && tail[0] == f->eorBytes[0] && want == 2)
    return 0;
  for (uint8_t i = 0; i < f->eorLen; ++i)
    if (uint16_t r = FhFlushChar(f, f->eorBytes[i])) return r;
  f->column = 0;
  f->recordStart = f->curPos;
  return 0;
}

uint16_t WriteByNumber(FCB* f, void* list, bool writab) {
  UserData* u = pGlobalU;
  uint64_t target;
  if (!NumberTarget(f, f->recordNumber, &target)) {
    UnlockIfCurrentSingle(f);
    return kErrDeleteRange;
  }
  f->targetPos = target;
  bool noRead = true;
  if (CheckNewRN(f)) {
    ReleaseIfElsewhere(f, target);
    if (f->flagsB & kFbDirty) {
      uint16_t r = BufferWrite(f, f->bufferOffset);
      if (r) {
        if (writab) UnlockIfCurrentSingle(f);
        return r;
      }
    }
    f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
    if (writab) {
      // A variable record fills its whole slot (the rest with NUL bytes), so
      // the old one need not be read; left behind its mark, the old record's
      // tail would read as a record of its own.
      noRead = !(f->flagsB & kFbFixed);
    } else if ((f->flagsB & kFbFixed) && !u->recordMode) {
      noRead = pGlobalFhData->optNoRead != 0;
      if (noRead) TxtFillRecord(f, ' ', 1);
    }
  }
  if (noRead)
    f->flagsC |= kFcNoReadOld;
  else
    f->flagsC &= static_cast<uint8_t>(~kFcNoReadOld);
  f->column = 0;
  return TxtWriteAtPosition(f, list);
}

}  // namespace
}  // namespace zad

using namespace zad;

extern "C" {

uint16_t FhTextRead(FCB* f, void* list, uint8_t lock) {
  UserData* u = pGlobalU;
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Read, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManReadD(f, static_cast<IoWord*>(list), lock);
    case Route::Sql: return FhSqlReadD(f, list, lock);
    case Route::Local: break;
  }
  if ((err = TextEnsureOpen(f)) != 0) return err;
  f->lastRecPos = kNone;
  SetLockThis(f, false);
  if (lock) {
    if (uint32_t r = CheckManualLocking(f)) return static_cast<uint16_t>(r);
  } else {
    f->tempLockMode = 0;
    if (ShareOutsideFilepi(f) && RecLockMode(f)) {
      if (f->flagsH & kFhTempMode)
        f->tempLockMode = 1;
      else
        SetLockThis(f, true);
    }
  }
  f->flagsH &= static_cast<uint8_t>(~kFhRecLockTaken);
  SETIO(f);
  FhSetupIoAbort(f);
  if (!(f->mode & kModeExclusive) && f->eofRefresh < 2) {
    int64_t size = TextFileSize(f);
    if (size < 0) return TextIoFail();
    if (static_cast<uint64_t>(size) != f->endOfFile) {
      f->endOfFile = static_cast<uint64_t>(size);
      f->flagsB &= static_cast<uint8_t>(~kFbEof);
    }
    if (f->eofRefresh == 1) f->eofRefresh = 2;
  }
  u->over = 0;
  uint16_t r = TxtReadRecord(f, list);
  uint16_t s = EndShare(f);
  if (RecLockMode(f) && u->locked) return r ? r : s;
  f->lastRecPos = (r || u->over) ? kNone : f->recordStart;
  return r ? r : s;
}

uint16_t TxtWriteAtPosition(FCB* f, void* list) {
  f->flagsB |= kFbWriting;
  f->flagsA &= static_cast<uint8_t>(~kFaRecCompressed);
  if (CheckNewRN(f)) {
    f->blockBase = f->curPos = f->targetPos;
    if (f->flagsC & kFcNoReadOld) {
      f->bufferOffset = 0;
      f->validLen = 0;
      f->firstDirty = 0xFFFF;
      f->dirtyEnd = 0;
    } else {
      uint16_t r = BufferReadWithOverUnchanged(f);
      if (r) return r;
      if (f->validLen < f->blockLen)
        memset(f->recordData + f->validLen, (f->flagsB & kFbFixed) ? ' ' : 0,
               f->blockLen - f->validLen);
    }
    f->flagsB |= kFbBufferValid;
  } else {
    f->curPos = f->blockBase;
    f->bufferOffset = 0;
  }
  f->recordStart = f->curPos;
  f->flagsE |= kFeRefPos;
  FhListFn wr = pGlobalFhData->recordWriter;
  return wr ? static_cast<uint16_t>(wr(f, list)) : kErrOther;
}

uint16_t FhWriteD(FCB* f, void* list) {
  UserData* u = pGlobalU;
  uint16_t err;
  const bool ended = f != nullptr && (f->flagsE & kFeEnded) && f->context == nullptr;
  const uint64_t endedAt = ended ? f->curPos : 0;
  TextStatementStart(f);
  Route route = Prologue(f, Stmt::Write, &err);
  if (route == Route::Error) return err;
  if (route == Route::Remote) return FhManWriteD(f, static_cast<IoWord*>(list), 0);
  ClearWriteBits(f);
  f->lastRecPos = kNone;
  u->ioStatus = 0;
  if (route == Route::Sql) return FhSqlWriteD(f, list, 0);
  if ((err = TextEnsureOpen(f)) != 0) return err;
  SetLockThis(f, RecLockMode(f));
  uint16_t r = 0;
  uint64_t appendLock = kNone, appendLen = 0;
  int64_t n = f->recordNumber;
  if (Sequential(n)) {
    if (n == kRecEof) {
      r = ShareOutsideFilepi(f) ? LockAppendPoint(f, &appendLock, &appendLen) : PositEOF(f);
      u->over = 0;
    }
    if (r == 0) r = PlaceSequentialWrite(f);
    if (r == 0) r = MarkUnendedLastRecord(f, ended && f->curPos == endedAt);
    if (r == 0) {
      f->flagsB |= kFbBufferValid;
      f->flagsC &= static_cast<uint8_t>(~kFcNoReadOld);
      ReleaseIfElsewhere(f, (f->flagsE & kFeRefPos) ? f->curPos : f->recordStart);
      FhListFn wr = pGlobalFhData->recordWriter;
      r = wr ? static_cast<uint16_t>(wr(f, list)) : kErrOther;
    }
  } else {
    r = WriteByNumber(f, list, false);
  }
  UnlockIfCurrentSingle(f);
  uint16_t s = EndShare(f);
  if (appendLock != kNone) UnLockOneRecord(f, appendLock, appendLen);
  f->lastRecPos = r ? kNone : f->recordStart;
  return Finish(f, r, s);
}

uint16_t FhWritabD(FCB* f, void* list) {
  UserData* u = pGlobalU;
  uint16_t err;
  TextStatementStart(f);
  Route route = Prologue(f, Stmt::Write, &err);
  if (route == Route::Error) return err;
  if (route == Route::Remote) return FhManWriteD(f, static_cast<IoWord*>(list), 1);
  f->column = 0;
  u->ioStatus = 0;
  ClearWriteBits(f);
  f->lastRecPos = kNone;
  if (f->recordNumber < 0) {
    UnLockFileRecordsIfNeeded(f);
    return kErrWritabNoRecord;
  }
  if (route == Route::Sql) return FhSqlWriteD(f, list, 1);
  if ((err = TextEnsureOpen(f)) != 0) return err;
  SetLockThis(f, RecLockMode(f));
  uint16_t r = WriteByNumber(f, list, true);
  UnlockIfCurrentSingle(f);
  uint16_t s = EndShare(f);
  f->lastRecPos = r ? kNone : f->recordStart;
  return Finish(f, r, s);
}

uint16_t FhUpdateD(FCB* f, void* list, uint8_t mode) {
  UserData* u = pGlobalU;
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Write, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManUpdateD(f, static_cast<IoWord*>(list), mode);
    case Route::Sql: return FhSqlUpdateD(f, list, mode);
    case Route::Local: break;
  }
  if ((err = TextEnsureOpen(f)) != 0) return err;
  SetLockThis(f, ShareOutsideFilepi(f) && RecLockMode(f));
  if (f->lastRecPos == kNone) {
    UnlockIfCurrentSingle(f);
    return kErrNoCurrentRecord;
  }
  if (f->flagsA & kFaFileCompressed) {
    UnlockIfCurrentSingle(f);
    return kErrUpdateCompressed;
  }
  if ((f->flagsG & kFgLockThis) && CheckFileRecords(f, f->lastRecPos) == nullptr) {
    uint8_t waitBit = f->flagsH & kFhWait;
    uint32_t wait = f->recordLockWait;
    f->flagsH &= static_cast<uint8_t>(~kFhWait);
    f->recordLockWait = 0;
    int32_t lr = LockFileRecord(f, f->lastRecPos, 1);
    f->flagsH |= waitBit;
    f->recordLockWait = wait;
    if (lr == -2) return kErrLockFailed;
    if (lr == -1) {
      UnlockIfCurrentSingle(f);
      return kErrUpdateLocked;
    }
  }
  if (u->recordMode || !(f->flagsB & kFbFixed))
    f->flagsF |= kFfUpdateStopsAtEnd;
  else
    f->flagsF &= static_cast<uint8_t>(~kFfUpdateStopsAtEnd);
  if (mode != 1)
    f->flagsE |= kFeUpdateNoEnd;
  else
    f->flagsE &= static_cast<uint8_t>(~kFeUpdateNoEnd);
  f->targetPos = f->curPos = f->lastRecPos;
  f->flagsB |= kFbWriting;
  f->updateMode = mode;
  u->ioStatus = 0;
  uint16_t r = Text_UPD_X(f, list, 1);
  if (r == 0 && (f->flagsG & kFgLockThis) && (f->flagsH & kFhSingle)) UnLockFileRecords(f);
  f->flagsE &= static_cast<uint8_t>(~kFeUpdateNoEnd);
  f->flagsF &= static_cast<uint8_t>(~kFfUpdateStopsAtEnd);
  f->updateMode = 0;
  f->flagsE |= kFeRefPos;
  uint16_t s = EndShare(f);
  f->lastRecPos = r ? kNone : f->recordStart;
  return Finish(f, r, s);
}

int32_t FhDeleteD(FCB* f, uint8_t atCurrent, int64_t n) {
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Write, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManDeleteD(f, atCurrent, Lo(n), Hi(n));
    case Route::Sql: return FhSqlDeleteD(f, atCurrent, n);
    case Route::Local: break;
  }
  if ((err = TextEnsureOpen(f)) != 0) return err;
  SetLockThis(f, ShareOutsideFilepi(f) && RecLockMode(f));
  f->lastRecPos = kNone;
  if (!(f->flagsB & kFbFixed)) {
    UnlockIfCurrentSingle(f);
    return kErrDeleteNotFixed;
  }
  if (f->flagsB & kFbDirty) {
    uint16_t r = BufferWrite(f, f->bufferOffset);
    if (r) {
      UnlockIfCurrentSingle(f);
      return r;
    }
  }
  uint64_t target;
  if (atCurrent) {
    target = f->curPos - f->curPos % f->blockLen;
  } else if (!NumberTarget(f, n, &target)) {
    UnlockIfCurrentSingle(f);
    return kErrDeleteRange;
  }
  // Another process may have appended the record meanwhile.
  if (!(f->mode & kModeExclusive) && target >= f->endOfFile) {
    if (uint16_t r = UpdateEofForFCB(f)) {
      UnlockIfCurrentSingle(f);
      return r;
    }
  }
  if (target >= f->endOfFile) {
    UnlockIfCurrentSingle(f);
    return kErrDeleteRange;
  }
  f->targetPos = target;
  if ((f->flagsG & kFgLockThis) && CheckFileRecords(f, target) == nullptr) {
    if (LockRecord_Nowait(f, target, 1) != 0) {
      f->tempLockMode = 0;
      return kErrLockFailed;
    }
    f->tempLockPos = target;
    f->tempLockMode = 1;
  }
  f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  f->bufferOffset = 0;
  f->flagsC &= static_cast<uint8_t>(~(kFcNoStatement | kFcPreparedUntouched));
  uint16_t r = DelText(f);
  if (r == 0) {
    f->blockBase = f->curPos - f->curPos % f->blockLen;
    r = ReadUSectorWithMode(f, 0);
    f->bufferOffset = static_cast<uint16_t>(f->curPos - f->blockBase);
    if (r == 0) f->flagsB |= kFbBufferValid;
  }
  UnlockIfTemporary(f);
  UnlockIfCurrentSingle(f);
  uint16_t s = EndShare(f);
  return Finish(f, r, s);
}

uint16_t TxtLockRecordWait(FCB* f, uint64_t p) {
  if (f->flagsA & kFaFilepi) return 0;
  uint64_t len = RegionLength(f, p);
  if (len == 0) return 0;
  if (LockRecord_Nowait(f, p, len) == 0) return 0;
  if (RecLockMode(f)) UnLockRecordsAfterPos(f, p);
  uint32_t secs = f->recordLockWait;
  if (secs == 0 || secs == 0xFFFFFFFFu) secs = kRegionWaitSeconds;
  return LockRecord_Timed(f, p, len, secs) == 0 ? 0 : kErrLockFailed;
}

uint16_t TxtUnlockRecordRegion(FCB* f, uint64_t p) {
  if (f->flagsA & kFaFilepi) return 0;
  if (uint64_t len = RegionLength(f, p)) UnLockOneRecord(f, p, len);
  return 0;
}

int32_t FhWeofD(FCB* f, int64_t n) {
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Change, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManWeofD(f, Lo(n), Hi(n));
    case Route::Sql:
      ClearWriteBits(f);
      return FhSqlWeofD(f, n);
    case Route::Local: break;
  }
  f->lastRecPos = kNone;
  if (f->mode & kModeRead) return kErrReadOnly;
  // A truncation cannot be held back until commit, nor undone by a rollback.
  if (pGlobalFhData->transLevel != 0 && !(f->flagsG & kFgNoTrans)) return kErrTransaction;
  if ((err = TextEnsureOpen(f)) != 0) return err;
  ClearWriteBits(f);
  if (ShareOutsideFilepi(f)) {
    if (uint16_t r = ShareOpen(f, 0)) return r;
  }
  uint64_t newEnd;
  if (Sequential(n)) {
    if (f->flagsB & kFbDirty) {
      if (f->dirtyEnd > f->bufferOffset) f->dirtyEnd = f->bufferOffset;
      if (f->validLen > f->bufferOffset) f->validLen = f->bufferOffset;
      uint16_t r = BufferWrite(f, f->bufferOffset);
      if (r) {
        EndShare(f);
        return r;
      }
    }
    newEnd = f->curPos;
  } else {
    if (f->flagsB & kFbDirty) {
      uint16_t r = BufferWrite(f, f->bufferOffset);
      if (r) {
        EndShare(f);
        return r;
      }
    }
    if (!NumberTarget(f, n, &newEnd)) {
      EndShare(f);
      return kErrDeleteRange;
    }
    f->targetPos = f->blockBase = newEnd;
    f->bufferOffset = 0;
  }
  f->validLen = f->bufferOffset;
  if (newEnd < f->endOfFile) {
    uint16_t r = TxtLockRecordWait(f, newEnd);
    if (r == 0) {
      r = ShortenFile(f, newEnd);
      TxtUnlockRecordRegion(f, newEnd);
    }
    if (r) {
      EndShare(f);
      return r;
    }
    f->endOfFile = f->curPos = newEnd;
    f->flagsB &= 0x07;
    f->flagsC &= static_cast<uint8_t>(~0x07);
  } else {
    // The file is not extended, so its end stays where it is.
    f->flagsB &= static_cast<uint8_t>(~(kFbDirty | kFbBufferValid));
  }
  if (f->curPos < f->blockBase || f->curPos > f->blockBase + f->blockLen) {
    f->blockBase = f->curPos - f->curPos % f->blockLen;
    f->validLen = 0;
    f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  }
  f->bufferOffset = static_cast<uint16_t>(f->curPos - f->blockBase);
  if (f->validLen > f->bufferOffset) f->validLen = f->bufferOffset;
  return Finish(f, 0, EndShare(f));
}

uint16_t FhPositEofD(FCB* f) {
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Read, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManPositEofD(f);
    case Route::Sql: return FhSqlPositEofD(f);
    case Route::Local: break;
  }
  if ((err = TextEnsureOpen(f)) != 0) return err;
  if (ShareOutsideFilepi(f)) {
    if (uint16_t r = ShareOpen(f, 3)) return r;
  }
  uint16_t r = PositEOF(f);
  return Finish(f, r, EndShare(f));
}

int32_t FhFpositD(FCB* f, uint32_t x, uint32_t mode, uint64_t* out, uint64_t* outOffset) {
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Read, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManFpositD(f, x, mode, out, outOffset);
    case Route::Sql: return FhSqlFpositD(f, x, mode, out, outOffset);
    case Route::Local: break;
  }
  uint64_t p = mode ? f->recordStart : f->curPos;
  uint64_t bl = f->blockLen ? f->blockLen : 1;
  if (outOffset != nullptr) {
    if (out) *out = p / bl;
    *outOffset = p % bl + 1;
  } else if (out) {
    *out = (mode == 2 && (f->flagsB & kFbFixed)) ? p / bl : p;
  }
  ClearWriteBits(f);
  pGlobalU->lastErrFcb = nullptr;
  return 0;
}

int32_t FhRepositD(FCB* f, uint64_t p, uint32_t mode) {
  UserData* u = pGlobalU;
  uint16_t err;
  TextStatementStart(f);
  switch (Prologue(f, Stmt::Read, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManRepositD(f, Lo(static_cast<int64_t>(p)), Hi(static_cast<int64_t>(p)), mode);
    case Route::Sql: return FhSqlRepositD(f, p, mode);
    case Route::Local: break;
  }
  if ((err = TextEnsureOpen(f)) != 0) return err;
  const uint64_t bl = f->blockLen ? f->blockLen : 1;
  if (mode == 2 && (f->flagsB & kFbFixed)) {
    if (p > (kTopOffset - 1) / bl) return kErrDeleteRange;
    p *= bl;
  }
  if (p >= kTopOffset) return kErrDeleteRange;
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsC &= static_cast<uint8_t>(~kFcPreparedUntouched);
  if (f->curPos > f->endOfFile) {
    if (!(f->flagsB & kFbDirty)) {
      int64_t size = TextFileSize(f);
      if (size < 0) {
        EndShare(f);
        return kErrOs;
      }
      f->endOfFile = static_cast<uint64_t>(size);
    } else {
      f->endOfFile = f->curPos;
    }
  }
  uint64_t target = p - p % bl;
  if (f->blockBase != target || !(f->mode & kModeExclusive) || (f->flagsC & kFcNoStatement) ||
      !(f->flagsB & kFbBufferValid)) {
    uint16_t r = (f->flagsB & kFbDirty) ? BufferWrite(f, f->bufferOffset) : 0;
    if (r == 0) {
      f->blockBase = target;
      r = ReadUSectorWithMode(f, 0);
    }
    if (r) {
      EndShare(f);
      return r;
    }
    f->flagsB |= kFbBufferValid;
  }
  if (RecLockMode(f)) {
    if (f->flagsB & kFbDirty) {
      if (uint16_t r = BufferWrite(f, f->bufferOffset)) {
        EndShare(f);
        return r;
      }
    }
    f->curPos = p;
    f->bufferOffset = static_cast<uint16_t>(p - f->blockBase);
    if (TxtScanPrevRecord(f, 0))
      f->recordStart = f->curPos;
    else
      f->recordStart = 0;
    if (f->blockBase != target) {
      f->blockBase = target;
      if (uint16_t r = ReadUSectorWithMode(f, 0)) {
        EndShare(f);
        return r;
      }
      f->flagsB |= kFbBufferValid;
    }
  } else if (p <= f->endOfFile) {
    f->recordStart = p;
  }
  f->lastRecPos = f->recordStart;
  f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  f->flagsC &= static_cast<uint8_t>(~(kFcNoReadOld | kFcNoStatement));
  f->flagsB &= static_cast<uint8_t>(~(kFbXmlBeforeFirst | kFbEof | kFbEndOfRecord));
  u->over = p == f->endOfFile;
  u->beyondEof = p > f->endOfFile;
  f->curPos = p;
  f->bufferOffset = static_cast<uint16_t>(p - f->blockBase);
  f->column = 0;
  return Finish(f, 0, EndShare(f));
}

uint16_t FhFlushD(FCB* f) {
  if (f == nullptr || f->descriptor == 0) return 0;
  if (f->mode & kModeRead) return 0;
  if ((f->mode & kModeShare) && !(f->mode & kModeShareNF) && !(f->flagsA & kFaFlushPassOn)) return 0;
  if (f->conn != nullptr) return FhManFlushD(f);
  if (f->mode & kModeSql) return FhSqlFlushD(f);
  if (f->mode & kModeReopenable) return 0;
  if (!(f->mode & kModeExclusive) || !(f->flagsB & kFbDirty)) return 0;
  return BufferWrite(f, f->bufferOffset);
}

uint16_t FhSetbufD(FCB* f, uint16_t length, uint8_t* data) {
  uint16_t err;
  if (Prologue(f, Stmt::NoTrans, &err) == Route::Error) return err;
  if (f->conn != nullptr) return 0;
  // A block must hold at least one end-of-record mark.
  if (length == 0 || length < f->eorLen) return kErrBlockTooLong;
  uint8_t* own = f->bufferAlloc ? f->bufferAlloc + 2 : nullptr;
  if (data == nullptr) {
    if (own == nullptr || length > f->bufferCap - 2u) return kErrBlockTooLong;
    data = own;
  }
  if (f->flagsB & kFbDirty) {
    if (uint16_t r = BufferWrite(f, f->bufferOffset)) return r;
  }
  f->blockLen = length;
  if (FcbKind(f) != kKindText || ((f->flagsB & kFbFixed) && !pGlobalU->recordMode))
    f->recordLen = static_cast<uint16_t>(length - f->eorLen);
  else
    f->recordLen = length;
  f->recordData = data;
  f->blockBase = f->curPos;
  f->bufferOffset = 0;
  f->validLen = 0;
  f->firstDirty = 0xFFFF;
  f->dirtyEnd = 0;
  f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  pGlobalU->lastErrFcb = nullptr;
  return 0;
}

}  // extern "C"
