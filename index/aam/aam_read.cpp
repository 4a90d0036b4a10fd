// AAM reads: first and last match of a key text, the next and prior match of
// the active query, sequential reads of the data file, and the saving and
// restoring of a search position. Candidates from the bit maps are always
// compared with their data records before one is delivered.
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "index/aam/aam.h"
#include "index/filelist.h"
#include "index/aam/aam_engine.h"
#include "remote/man_file.h"

namespace zad::aam {
namespace {

void ClearOnNoRecord(FCB* f, IoWord* list) {
  if (pGlobalU->clearOnOver && pGlobalFhData->clearOnOver) pGlobalFhData->clearOnOver(f, list);
}

// The end of every read statement: a temporary record lock and the
// per-statement share lock go.
uint16_t ReleaseRead(FCB* f) {
  UnlockIfTemporary(f);
  if (ShareOutsideFilepi(f)) return ShareCls(f, 1);
  return 0;
}

void SetLastRecord(FCB* f, uint64_t pos, uint32_t len) {
  UserData* u = pGlobalU;
  u->lastRecInode = f->inode;
  u->lastRecFcb = f;
  u->lastRecPos = pos;
  u->lastRecLen = len;
}

// A record reached the caller: neither OVER nor LOCKED and no error.
bool Delivered(int32_t r) { return r == 0 && !pGlobalU->over && !pGlobalU->locked; }

void LockSetUp(FCB* f) {
  f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  f->tempLockMode = 0;
  if (ShareOutsideFilepi(f) && RecLockMode(f)) {
    if (f->flagsH & kFhTempMode)
      f->tempLockMode = 1;
    else
      f->flagsG |= kFgLockThis;
  }
}

uint16_t ReadLocks(FCB* f, uint8_t manualLock) {
  if (manualLock) {
    if (uint32_t r = CheckManualLocking(f)) return static_cast<uint16_t>(r);
  } else {
    LockSetUp(f);
  }
  f->flagsH &= static_cast<uint8_t>(~kFhRecLockTaken);
  return 0;
}

bool AllNul(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

uint8_t LastEor(const FCB* f) { return f->eorBytes[f->eorLen ? f->eorLen - 1 : 0]; }

const uint8_t* NextSlotRecord(const uint8_t* p, const uint8_t* end, const uint8_t* winEnd,
                              uint8_t L) {
  if (*p != 0) {
    while (p < winEnd && *p != L) ++p;
    ++p;
  }
  while (p < end && *p == 0) ++p;
  return p < end ? p : nullptr;
}

uint16_t ReadSlotWindow(FCB* f, uint64_t slotPos, uint8_t* data, uint32_t* valid) {
  const uint32_t bl = f->blockLen;
  uint8_t* dst = data;
  uint64_t from = slotPos;
  uint32_t n = 2 * bl;
  if (slotPos > 0) {
    dst = data - 1;
    from = slotPos - 1;
  } else {
    data[-1] = LastEor(f);
    if (f->eorLen == 2) data[-2] = f->eorBytes[0];
    n = 2 * bl - 1;
  }
  int32_t got = CacheReadData(f, AamDesc(f), from, dst, n);
  if (got == -2) got = TransReadAt(f->descriptor, dst, n, from);
  if (got < 0) return TextIoFail();
  memset(dst + got, 0, n - static_cast<uint32_t>(got));
  uint32_t fromSlot = slotPos > 0 ? (got > 0 ? static_cast<uint32_t>(got) - 1 : 0)
                                  : static_cast<uint32_t>(got);
  *valid = fromSlot;
  return 0;
}

namespace {

// A fixed-length record at the block base into the FCB's buffer, as the text
// engine's block read leaves it: from the statement's window where it serves,
// else in one positioned read (which the transaction layer serves from its
// cache for an Exclusive file).
uint16_t ReadFixedRecord(FCB* f, AamDescriptor* d) {
  const uint32_t n = f->blockLen;
  if (n > BufferRoom(f)) return ReadUSectorWithMode(f, 0);
  int32_t got = CacheReadData(f, d, f->blockBase, f->recordData, n);
  if (got == -2) got = TransReadAt(f->descriptor, f->recordData, n, f->blockBase);
  if (got < 0) return TextIoFail();
  // Nothing where the file was known to go on: the engine's read finds out
  // whether it shrank.
  if (got == 0 && f->blockBase < f->endOfFile) return ReadUSectorWithMode(f, 0);
  f->firstDirty = 0xFFFF;
  f->dirtyEnd = 0;
  if (got == 0) f->flagsB |= kFbEof | kFbEndOfRecord;
  f->validLen = static_cast<uint16_t>(got);
  if (f->blockBase + static_cast<uint64_t>(got) > f->endOfFile)
    f->endOfFile = f->blockBase + static_cast<uint64_t>(got);
  SetErrCell(0);
  return 0;
}

}  // namespace

// The slot of the current candidate into the FCB's buffer (ReadAamSlot).
uint16_t ReadAamSlot(FCB* f, AamDescriptor* d, uint64_t r, bool forward) {
  if (uint16_t e = CHKPEND(f)) return e;
  f->recordData = d->recordBuf;
  f->blockBase = r * f->blockLen;
  if (f->flagsB & kFbFixed) {
    d->slotScan = nullptr;
    return ReadFixedRecord(f, d);
  }
  uint32_t valid = 0;
  if (uint16_t e = ReadSlotWindow(f, f->blockBase, f->recordData, &valid)) return e;
  // The buffer no longer holds a block of the text engine.
  f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  f->validLen = 0;
  d->slotValid = valid;
  d->slotPos = f->blockBase;
  d->slotEnd = d->recordBuf + f->blockLen;
  d->slotScan = forward ? d->recordBuf - 1 : d->slotEnd;
  return 0;
}

namespace {

// A variable-length record found at p inside the slot becomes the FCB's
// current record.
void TakeSlotRecord(FCB* f, AamDescriptor* d, uint8_t* p) {
  uint32_t off = static_cast<uint32_t>(p - d->recordBuf);
  f->recordData = p;
  f->blockBase = d->slotPos + off;
  uint32_t left = d->slotValid > off ? d->slotValid - off : 0;
  f->validLen = static_cast<uint16_t>(left < f->blockLen ? left : f->blockLen);
  f->bufferOffset = 0;
  f->flagsB |= kFbBufferValid;
}

size_t WindowLeft(const FCB* f, const AamDescriptor* d, const uint8_t* p) {
  const uint8_t* end = d->recordBuf + 2 * f->blockLen;
  return p < end ? static_cast<size_t>(end - p) : 0;
}

// 1 when the candidate holds a matching record (GetNextRecord and
// GetPriorRecord), 0 when not, or an error code above 1.
uint32_t TestCandidate(FCB* f, AamDescriptor* d, bool forward) {
  const uint64_t r = CandidateRecord(d);
  if (d->slotScan == nullptr) {
    if (uint16_t e = ReadAamSlot(f, d, r, forward)) return e;
  }
  if (f->flagsB & kFbFixed) {
    d->slotScan = nullptr;
    size_t n = f->validLen;
    if (n == 0 || AllNul(f->recordData, n)) return 0;  // missing or deleted
    return CheckTxtRecord(f, d, f->recordData, n) ? 1 : 0;
  }
  const uint8_t L = LastEor(f);
  uint8_t* const first = d->recordBuf;
  uint8_t* const end = d->slotEnd;
  uint8_t* const winEnd = d->recordBuf + 2 * f->blockLen;
  uint8_t* p = d->slotScan;
  if (forward) {
    for (;;) {
      p = const_cast<uint8_t*>(NextSlotRecord(p, end, winEnd, L));
      if (p == nullptr) {
        d->slotScan = nullptr;
        return 0;
      }
      d->slotScan = p;
      if (CheckTxtRecord(f, d, p, WindowLeft(f, d, p))) {
        TakeSlotRecord(f, d, p);
        return 1;
      }
    }
  }
  for (;;) {
    uint8_t* q = p - 1;
    while (q >= first && *q == 0) --q;
    if (q >= first && *q == L) --q;
    if (q < first) {
      d->slotScan = nullptr;
      return 0;
    }
    while (q > first && q[-1] != L && q[-1] != 0) --q;
    if (q == first && q[-1] != L && q[-1] != 0) {
      // The record began in the slot before.
      d->slotScan = nullptr;
      return 0;
    }
    p = q;
    d->slotScan = p;
    if (CheckTxtRecord(f, d, p, WindowLeft(f, d, p))) {
      TakeSlotRecord(f, d, p);
      return 1;
    }
  }
}

// The state a statement must be able to return to when it is to be repeated.
// The copies of the FCB and of the map are left unset until Take: zeroing
// them for every statement would cost more than a candidate's check.
struct SearchSave {
  SearchSave() {}
  FCB fcb;
  uint16_t mapByte = 0, mapBit = 0;
  uint8_t mapMask = 0, aamFlags = 0;
  uint64_t baseSector = 0, dataPos = 0, slotPos = 0;
  uint8_t* slotScan = nullptr;
  uint8_t* slotEnd = nullptr;
  uint32_t slotValid = 0;
  uint16_t curByte = 0;
  uint8_t curMask = 0;
  uint8_t sector[kSectorSize];
  void Take(const FCB* f, const AamDescriptor* d) {
    fcb = *f;
    mapByte = d->mapByte;
    mapBit = d->mapBit;
    mapMask = d->mapMask;
    aamFlags = d->aamFlags;
    baseSector = d->baseSector;
    dataPos = d->dataPos;
    slotPos = d->slotPos;
    slotScan = d->slotScan;
    slotEnd = d->slotEnd;
    slotValid = d->slotValid;
    curByte = d->curByte;
    curMask = d->curMask;
    memcpy(sector, d->sector, kSectorSize);
  }
  void Restore(FCB* f, AamDescriptor* d) const {
    // The lock list is the lock layer's: what it released or freed while
    // waiting stays released.
    LockNode* const held = f->heldLocks;
    const uint64_t tempPos = f->tempLockPos, curLock = f->curRecLockPos;
    const uint8_t tempMode = f->tempLockMode, h = f->flagsH;
    *f = fcb;
    f->heldLocks = held;
    f->tempLockPos = tempPos;
    f->curRecLockPos = curLock;
    f->tempLockMode = tempMode;
    f->flagsH = h;
    d->mapByte = mapByte;
    d->mapBit = mapBit;
    d->mapMask = mapMask;
    d->aamFlags = aamFlags;
    d->baseSector = baseSector;
    d->dataPos = dataPos;
    d->slotPos = slotPos;
    d->slotScan = slotScan;
    d->slotEnd = slotEnd;
    d->slotValid = slotValid;
    d->curByte = curByte;
    d->curMask = curMask;
    memcpy(d->sector, sector, kSectorSize);
  }
};

// Locks the matched record as the read asks. 0 go on; 1 no record (LOCKED);
// -2 repeat; or an error code.
int32_t LockMatched(FCB* f, IoWord* list) {
  if (!(f->flagsG & kFgLockThis)) {
    if (f->tempLockMode) {
      if (LockRecordTemporaryForQorRepeat(f, f->targetPos) == -3) return -2;
    }
    return 0;
  }
  int32_t r = LockFileRecordForQorRepeat(f, f->targetPos, 1);
  if (r == -2) return kErrLockFailed;
  if (r == -1) {
    pGlobalU->locked = 1;
    ClearOnNoRecord(f, list);
    return 1;
  }
  if (r == -3) return -2;
  return 0;
}

int32_t ReadAamData(FCB* f, IoWord* list) {
  SETIO(f);
  return ReadRandom(f, list, 0);
}

// Finds, locks and delivers the next (or prior) matching record.
int32_t AamReadMatch(FCB* f, AamDescriptor* d, IoWord* list, bool forward) {
  UserData* u = pGlobalU;
  u->over = 0;
  AamStartIoTimer(f);
  if (d->slotScan == nullptr) f->recordData = d->recordBuf;
  if (forward) d->aamFlags &= static_cast<uint8_t>(~kAfRanOffStart);
  f->column = 0;
  // Only a read that may wait for a record lock is repeated, and only then
  // must it be able to go back to the candidate it stood on.
  const bool canRepeat = (f->flagsG & kFgLockThis) || f->tempLockMode;
  SearchSave save;
  int32_t result;
  AamWindowOpen(d);
  for (;;) {
    if (canRepeat) save.Take(f, d);
    if (d->slotScan == nullptr) {
      int got = forward ? GetNextAAMBitEx(f, d) : GetPriorAAMBit(f, d);
      if (!got) {
        UnlockIfActiveSingle(f);
        if (u->over) ClearOnNoRecord(f, list);
        if (!forward) d->aamFlags |= kAfRanOffStart;
        u->over = 1;
        result = 0;
        break;
      }
    }
    uint32_t c = TestCandidate(f, d, forward);
    if (c > 1) {
      result = static_cast<int32_t>(c);
      break;
    }
    if (c == 0) continue;
    f->targetPos = f->blockBase;
    d->dataPos = f->blockBase;
    uint64_t r = f->blockBase / f->blockLen;
    d->curByte = ByteOf(r);
    d->curMask = MaskOf(r);
    f->flagsE |= kFeRefPos;
    int32_t lk = LockMatched(f, list);
    if (lk == -2) {
      if (canRepeat) save.Restore(f, d);
      result = -2;
      break;
    }
    if (lk == 1) {
      result = 0;
      break;
    }
    if (lk != 0) {
      result = lk;
      break;
    }
    result = ReadAamData(f, list);
    if (result == 0) f->flagsC |= kFcCurrent | kFcPositioned;
    break;
  }
  AamWindowClose(d);
  return result;
}

// Common start of FhReadA and FhRepositA: the bits cleared before parsing.
void ClearForParse(FCB* f, AamDescriptor* d) {
  f->flagsG &= static_cast<uint8_t>(~kFgSavedBuf);
  f->flagsB &= static_cast<uint8_t>(~kFbSeqRead);
  d->aamFlags &= static_cast<uint8_t>(~kAfRanOffStart);
  d->queryState = 0;
}

}  // namespace
}  // namespace zad::aam

using namespace zad;
using namespace zad::aam;

extern "C" {

int32_t FhReadA(FCB* f, IoWord* list, uint8_t sequential, uint8_t manualLock, const char* key) {
  uint16_t err = 0;
  Route route = AamPrologue(f, Stmt::Read, &err);
  if (route == Route::Error) return err;
  AamDescriptor* d = AamDesc(f);
  if (d == nullptr) return kErrNotOpen;
  UserData* u = pGlobalU;
  SetPrimarySync(f);
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  if (key != nullptr) {
    if (uint16_t r = StoreKeyText(d, key)) return r;
  }
  if (route == Route::Remote) return FhManReadA(f, list, sequential, manualLock);
  if (route == Route::Sql)
    return FhSqlReadA(f, list, sequential, manualLock, d->keyText,
                      key != nullptr && key[0] == 0 ? 1 : 0);
  if (uint16_t r = ReadLocks(f, manualLock)) return r;
  // The record length of a variable-length write is the header's again.
  f->recordLen = d->header.recordLen;
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);

  if (sequential) {
    if (uint16_t r = UpdateEofForFCB(f)) {
      ReleaseRead(f);
      return r;
    }
    if (uint16_t e = CHKPEND(f)) {
      ReleaseRead(f);
      return e;
    }
    if (f->recordData != d->recordBuf) {
      f->recordData = d->recordBuf;
      f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
      f->validLen = 0;
    }
    d->slotScan = nullptr;
    u->locked = 0;
    f->flagsG &= static_cast<uint8_t>(~kFgSavedBuf);
    int32_t r = TxtReadSeq(f, list);
    if (r == 0 && !u->over && !(RecLockMode(f) && u->locked)) {
      f->flagsC |= kFcCurrent;
      // UPDATE and DELETE work on the target position: the record just read.
      f->targetPos = f->recordStart;
      SetLastRecord(f, f->recordStart, static_cast<uint32_t>(f->curPos - f->recordStart));
      // A file list works on this record: its start and bytes are kept.
      if (f->flagsD & (kFdPrimary | kFdMember)) r = SaveFileListBufferForSeq(f);
    }
    uint16_t rel = ReleaseRead(f);
    return r ? r : rel;
  }

  ClearForParse(f, d);
  bool lone = false;
  const bool wasActive = (f->flagsC & kFcPositioned) != 0;
  if (uint16_t r = ParseKeyText(f, d, true, &lone)) {
    UnlockIfActiveSingle(f);
    ReleaseRead(f);
    return r;
  }
  int32_t result;
  if (d->queryState == 0) {
    if (!wasActive) {
      ReleaseRead(f);
      return lone ? kErrAamNoHash : kErrAamNoKey;
    }
    // No new query: the current record is read again.
    if (uint16_t r = UpdateEofForFCB(f)) {
      ReleaseRead(f);
      return r;
    }
    u->over = 0;
    u->locked = 0;
    f->blockBase = f->targetPos;
    int32_t lk = LockMatched(f, list + 1);
    if (lk == 1) {
      result = 0;
    } else if (lk != 0) {
      result = lk;
    } else {
      const uint64_t pos = f->targetPos;
      const uint64_t r = pos / f->blockLen;
      result = ReadAamSlot(f, d, r, true);
      if (result == 0 && !(f->flagsB & kFbFixed)) {
        // Within its slot, so that a following FhReadKG goes on behind it.
        uint8_t* p = d->recordBuf + (pos - r * f->blockLen);
        d->slotScan = p;
        TakeSlotRecord(f, d, p);
      }
      f->blockBase = pos;
      if (result == 0 && f->validLen == 0) u->over = 1;
      if (result == 0 && !u->over) result = ReadAamData(f, list + 1);
      if (result == 0 && !u->over) f->flagsC |= kFcCurrent | kFcPositioned;
    }
  } else if (d->queryState == kQsEntry) {
    ReleaseRead(f);
    return kErrAamNoHash;
  } else {
    if (uint16_t r = UpdateEofForFCB(f)) {
      ReleaseRead(f);
      return r;
    }
    f->flagsC &= static_cast<uint8_t>(~kFcPositioned);
    d->slotScan = nullptr;
    d->mapBit = 0;
    d->mapMask = 0;
    u->locked = 0;
    const bool first = list[0] == 2;
    int none;
    if (first) {
      d->baseSector = static_cast<uint64_t>(0) - kBlockSectors;
      none = GetNextAAMBlock(f, d);
    } else {
      int64_t size = IndexFileSize(d);
      if (size < 0) {
        ReleaseRead(f);
        return IndexIoErr();
      }
      d->baseSector = (static_cast<uint64_t>(size) / kSectorSize) / kBlockSectors * kBlockSectors;
      none = GetPriorAAMBlock(f, d);
    }
    if (none) {
      uint16_t rel = ReleaseRead(f);
      ClearOnNoRecord(f, list + 1);
      return rel;
    }
    result = AamReadMatch(f, d, list + 1, first);
  }
  if (Delivered(result)) SetLastRecord(f, f->targetPos, f->blockLen);
  uint16_t rel = ReleaseRead(f);
  return result ? result : rel;
}

static int32_t ReadKeyGroup(FCB* f, IoWord* list, uint8_t manualLock, bool forward) {
  uint16_t err = 0;
  Route route = AamPrologue(f, Stmt::Read, &err);
  if (route == Route::Error) return err;
  AamDescriptor* d = AamDesc(f);
  if (d == nullptr) return kErrNotOpen;
  UserData* u = pGlobalU;
  if (route == Route::Remote) return FhManReadKG(f, list, manualLock, forward ? 1 : 0);
  SetPrimarySync(f);
  f->flagsG &= static_cast<uint8_t>(~kFgSavedBuf);
  if (route == Route::Sql) return FhSqlReadKG(f, list, manualLock, forward ? 1 : 0);
  if (uint16_t r = ReadLocks(f, manualLock)) return r;
  f->recordLen = d->header.recordLen;
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  if (!(f->flagsC & kFcPositioned)) {
    ReleaseRead(f);
    return kErrAamNoKey;
  }
  if (!forward && (d->aamFlags & kAfRanOffStart)) {
    uint16_t rel = ReleaseRead(f);
    u->over = 1;
    ClearOnNoRecord(f, list);
    return rel;
  }
  u->locked = 0;
  int32_t result = AamReadMatch(f, d, list, forward);
  if (Delivered(result)) SetLastRecord(f, f->targetPos, f->blockLen);
  uint16_t rel = ReleaseRead(f);
  return result ? result : rel;
}

int32_t FhReadKG(FCB* f, IoWord* list, uint8_t manualLock) {
  return ReadKeyGroup(f, list, manualLock, true);
}

int32_t FhReadKGP(FCB* f, IoWord* list, uint8_t manualLock) {
  return ReadKeyGroup(f, list, manualLock, false);
}

uint16_t FhFpositA(FCB* f, uint8_t* buffer, uint32_t* size) {
  uint16_t err = 0;
  Route route = AamPrologue(f, Stmt::Read, &err);
  if (route == Route::Error) return err;
  AamDescriptor* d = AamDesc(f);
  if (d == nullptr || size == nullptr) return kErrNotOpen;
  if (route == Route::Remote) return FhManFpositA(f, buffer, *size, size);
  if (route == Route::Sql) return FhSqlFpositA(f, buffer, size);
  const char* key = d->keyText ? d->keyText : "";
  uint32_t keyLen = static_cast<uint32_t>(strlen(key) + 1);
  if (buffer == nullptr || *size < keyLen + kPosRecHead) {
    SetErrCell(kDetNameTooLong);
    return kErrAamPosition;
  }
  uint64_t slot = d->slotScan ? static_cast<uint64_t>(static_cast<int64_t>(d->slotScan - d->recordBuf))
                              : 0;
  auto put = [buffer](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buffer[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(posrec::kDataPos, d->dataPos, 8);
  put(posrec::kSlotOffset, slot, 8);
  put(posrec::kKeyLen, keyLen, 4);
  put(posrec::kMapByte, d->mapByte, 2);
  put(posrec::kMapBit, d->mapBit, 2);
  memcpy(buffer + posrec::kKeyText, key, keyLen);
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsC &= static_cast<uint8_t>(~(kFcNoStatement | kFcPreparedUntouched));
  pGlobalU->lastErrFcb = nullptr;
  *size = keyLen + kPosRecHead;
  return 0;
}

uint16_t FhRepositA(FCB* f, char* key, const uint8_t* rec, uint32_t size) {
  uint16_t err = 0;
  Route route = AamPrologue(f, Stmt::Read, &err);
  if (route == Route::Error) return err;
  AamDescriptor* d = AamDesc(f);
  if (d == nullptr) return kErrNotOpen;
  UserData* u = pGlobalU;
  auto bad = [](int32_t detail) {
    SetErrCell(detail);
    return kErrAamPosition;
  };
  SetPrimarySync(f);
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  if (key == nullptr) return bad(kDetPosNoKey);
  // The record comes from outside: its head, its text and its positions are
  // checked before anything of it is used.
  if (rec == nullptr || size < kPosRecHead) return bad(kDetPosShort);
  auto get = [rec](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(rec[at + i]) << (8 * i);
    return v;
  };
  const uint64_t pos = get(posrec::kDataPos, 8);
  const int64_t slotOff = static_cast<int64_t>(get(posrec::kSlotOffset, 8));
  const uint32_t keyLen = static_cast<uint32_t>(get(posrec::kKeyLen, 4));
  const uint16_t mapByte = static_cast<uint16_t>(get(posrec::kMapByte, 2));
  const uint16_t mapBit = static_cast<uint16_t>(get(posrec::kMapBit, 2));
  if (key[0] == 0) {
    if (keyLen == 0) return bad(kDetPosNoText);
    if (keyLen > size - kPosRecHead) return bad(kDetPosTextShort);
    const char* text = reinterpret_cast<const char*>(rec + kPosRecHead);
    if (text[keyLen - 1] != 0 || strlen(text) != keyLen - 1) return bad(kDetPosInconsistent);
    memcpy(key, text, keyLen);
  }
  if (uint16_t r = StoreKeyText(d, key)) return r;
  if (route == Route::Remote) return FhManRepositA(f, rec, size);
  if (route == Route::Sql) return FhSqlRepositA(f, key, rec, size);
  f->recordLen = d->header.recordLen;
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  const uint32_t bl = f->blockLen;
  const bool fixed = (f->flagsB & kFbFixed) != 0;
  // The map position must lie inside a map; it need not be the record's
  // own (a write or an update moves the data position, not the map's).
  if (mapByte >= kSectorSize || mapBit > 7) return bad(kDetPosInconsistent);
  if (pos != ~0ull) {
    const uint64_t r = pos / bl;
    const uint64_t inSlot = pos - r * bl;
    bool ok;
    if (fixed)
      ok = inSlot == 0 && slotOff == 0;
    else
      ok = slotOff == 0 || slotOff == static_cast<int64_t>(inSlot);
    if (!ok) return bad(kDetPosInconsistent);
  } else if (slotOff != 0) {
    return bad(kDetPosInconsistent);
  }

  ClearForParse(f, d);
  f->flagsC &= static_cast<uint8_t>(~kFcPositioned);
  f->flagsH &= static_cast<uint8_t>(~kFhRecLockTaken);
  bool lone = false;
  if (key[0] == '\r' && key[1] == 0) return bad(kDetPosLoneCr);
  // Every refusal releases what the statement holds, as the reads do.
  uint16_t refused = ParseKeyText(f, d, false, &lone);
  if (refused) UnlockIfActiveSingle(f);
  if (!refused && d->queryState == 0) refused = kErrAamNoKey;
  if (!refused && d->queryState == kQsEntry) refused = kErrAamNoHash;
  if (!refused) refused = UpdateEofForFCB(f);
  if (!refused) refused = CHKPEND(f);
  if (refused) {
    ReleaseRead(f);
    return refused;
  }
  LockSetUp(f);
  d->slotScan = nullptr;
  f->recordData = d->recordBuf;
  f->blockBase = f->targetPos = pos;
  d->dataPos = pos;
  int32_t result = 0;
  if (pos == ~0ull || pos >= f->endOfFile) {
    u->over = 1;
  } else {
    const uint64_t r = pos / bl;
    SetCurrentRecord(d, r);
    // The slot (or the record) is read from its first byte, so that a scan
    // that stood inside a slot goes on where it stood.
    // A variable-length slot goes on behind the saved record (an offset of 0
    // cannot tell a record at the slot's first byte from a finished slot;
    // checking the rest of a finished slot again only costs a comparison).
    result = ReadAamSlot(f, d, r, true);
    if (result == 0 && !fixed) d->slotScan = d->recordBuf + (pos - r * bl);
    if (result == 0) {
      const uint64_t want = d->baseSector;
      d->baseSector -= kBlockSectors;
      uint8_t* keepScan = d->slotScan;
      if (GetNextAAMBlock(f, d) == 0) {
        if (d->baseSector == want) {
          d->mapByte = mapByte;
          d->mapBit = mapBit;
          d->mapMask = BitMap[mapBit & 7];
          d->slotScan = keepScan;
        } else {
          d->slotScan = nullptr;  // the saved block lost its candidates
        }
        SetCurrentRecord(d, r);
        f->flagsC |= kFcPositioned;
      }
    }
  }
  u->lastRecInode = 0;
  u->lastRecPos = 0;
  u->lastRecLen = 0;
  u->lastRecFcb = f;
  uint16_t rel = ReleaseRead(f);
  return result ? static_cast<uint16_t>(result) : rel;
}

}  // extern "C"
