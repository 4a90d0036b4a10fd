// The statements on an open ISI file: keyed, next and prior reads (and the
// data record in file order), counting, the current key, write, insert,
// update and delete. Shared files take the index lock (readers shared,
// writers exclusive in record-locking mode) or the whole-file statement lock
// around the engine, and flush the control area before they let go.
#include <cerrno>
#include <cstring>

#include "core/fcb.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans_cache.h"
#include "index/filelist.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_file.h"
#include "index/isi/isi_sector.h"
#include "remote/man_file.h"

using namespace zad;

namespace {

constexpr uint16_t kRepeatStatement = static_cast<uint16_t>(-2);

IsiDescriptor* Desc(FCB* f) { return static_cast<IsiDescriptor*>(f->context); }

uint16_t Code(int32_t r) { return r < 0 ? EngineErr(r) : static_cast<uint16_t>(r); }

uint16_t OsFail() {
  SetErrCell(errno);
  return FhIOErr();
}

// Byte position of the data record of a DRN.
uint64_t RecPos(const IsiDescriptor* d, uint32_t drn) {
  return IsiSectorMode(d) ? static_cast<uint64_t>(drn) * d->Prev.cRecordLength : drn;
}

// The record found: a variable-length record's own length into the FCB,
// which bounds an update in place.
void FoundLength(FCB* f, const IsiDescriptor* d) {
  if (!(f->flagsB & kFbFixed) && d->Prev.cRecordLength > f->eorLen)
    f->recordLen = static_cast<uint16_t>(d->Prev.cRecordLength - f->eorLen);
}

void SetLastRec(FCB* f, uint64_t pos, uint32_t size) {
  UserData* u = pGlobalU;
  u->lastRecInode = f->inode;
  u->lastRecFcb = f;
  u->lastRecPos = pos;
  u->lastRecLen = size;
}

void NoRecord(FCB* f, void* list) {
  UserData* u = pGlobalU;
  u->over = 1;
  if (u->clearOnOver && pGlobalFhData->clearOnOver) pGlobalFhData->clearOnOver(f, list);
}

// The prologue of every ISI statement. A local FCB kept by a keep-open
// close gets its data file back before any I/O (the index handle stays open
// across such a close); when the data file cannot be opened the descriptor
// and the FCB are freed and the I/O error is the statement's result.
Route IsiPrologue(FCB* f, Stmt kind, uint16_t* err) {
  Route r = Prologue(f, kind, err);
  if (r != Route::Local || !(f->mode & kModeReopenable)) return r;
  if ((*err = TextEnsureOpen(f)) != 0) {
    // The FCB is already freed; its context word survives that.
    ::IsiFree(Desc(f));
    return Route::Error;
  }
  return r;
}

bool HasSegments(IsiDescriptor* d) { return IsiHeader{d->header}.SegLength(0) != 0; }

// The prologue of the statements that change the file: a file-list member
// or primary goes through the file-list statements instead.
Route WritePrologue(FCB* f, uint16_t* err) {
  Route r = IsiPrologue(f, Stmt::Write, err);
  if (r == Route::Local && (f->flagsD & (kFdPrimary | kFdMember))) {
    SetErrCell(38);
    *err = kErrFileList;
    return Route::Error;
  }
  return r;
}

// Lock-held and temporary-lock settings of a read (no wait given).
void ReadLockMode(FCB* f) {
  // Stored only when it changes: a byte store just before the statement
  // reads the flags around it as a word would stall that read.
  if (f->flagsG & kFgLockThis) f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  f->tempLockMode = 0;
  if (ShareOutsideFilepi(f) && RecLockMode(f)) {
    if (f->flagsH & kFhTempMode) f->tempLockMode = 1;
    else f->flagsG |= kFgLockThis;
  }
}

// The record lock of a read at pos, after the index lock is released.
// 0 go on; otherwise the statement's result, with *stop set.
uint16_t LockForRead(FCB* f, void* list, uint64_t pos, bool* stop) {
  *stop = false;
  if (f->flagsG & kFgLockThis) {
    UnLockIsi(f);
    int32_t r = LockFileRecordForQorRepeat(f, pos, 1);
    if (r == -2) {
      *stop = true;
      return kErrLockFailed;
    }
    if (r == -1) {
      *stop = true;
      pGlobalU->locked = 1;
      if (pGlobalU->clearOnOver && pGlobalFhData->clearOnOver) pGlobalFhData->clearOnOver(f, list);
      return 0;
    }
    if (r == -3) {
      *stop = true;
      return kRepeatStatement;
    }
    f->flagsH |= kFhRecLockTaken;
  } else if (f->tempLockMode == 1) {
    UnLockIsi(f);
    if (LockRecordTemporaryForQorRepeat(f, pos) == -3) {
      *stop = true;
      return kRepeatStatement;
    }
  }
  return 0;
}

void EndRead(FCB* f) {
  UnlockIfTemporary(f);
  UnLockIsi(f);
  if (ShareOutsideFilepi(f)) ShareCls(f, 0);
}

// A scan in key order meets its records scattered over the data file: the
// records of the keys that follow in the work sector (leaf entries, so they
// are the next in order) are asked into the processor's caches while this
// one is delivered, two ahead; the one just ahead was asked for by the step
// before, unless this step came into the sector. At the end of a leaf the
// entry above it and the first entry of the subtree behind that come next.
// Nothing is read or changed.
void PrefetchRecord(TransCache* c, const IsiDescriptor* d, uint32_t drn, uint16_t len) {
  TransCachePrefetch(c, IsiSectorMode(d) ? static_cast<uint64_t>(drn) * len : drn, len);
}

void PrefetchFollowing(const FCB* f, const IsiDescriptor* d) {
  const unsigned next = d->curIndex;  // the following entry, counted from 0
  const unsigned n = SecCount(d->work);
  if (next == 0 || next > n || EntLess(d->work) != 0) return;
  TransCache* c = TransCacheOf(f->descriptor);
  if (c == nullptr) return;
  for (unsigned i = next == 1 ? next : next + 1; i < n && i <= next + 1; ++i) {
    const uint8_t* e = EntryAt(d, d->work, i);
    PrefetchRecord(c, d, EntDrn(e), EntLen(e));
  }
  if (next + 1 < n || d->followOf != d->qCurrentSector) return;
  if (next + 1 == n) {
    PrefetchRecord(c, d, d->followDrn, d->followLen);
  } else if (const uint8_t* s = IsiCachedSector(d, d->followLfa); s && SecCount(s) && EntLess(s) == 0) {
    PrefetchRecord(c, d, EntDrn(s), EntLen(s));
  }
}

// Next or prior key, repeated as the host's repeat count asks.
uint16_t ReadNeighbour(FCB* f, void* list, uint8_t wait, bool next) {
  uint16_t err;
  Route route = IsiPrologue(f, Stmt::Read, &err);
  if (route != Route::Error) SetPrimarySync(f);
  switch (route) {
    case Route::Error: return err;
    case Route::Remote: return FhManReadKS(f, static_cast<IoWord*>(list), wait, next ? 1 : 0);
    case Route::Sql: return next ? FhSqlReadKS(f, list, wait) : FhSqlReadKP(f, list, wait);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  UserData* u = pGlobalU;
  // Only a read that may wait for a record lock can end in the repeat of the
  // statement, which starts again from the same position.
  const bool mayRepeat = RecLockMode(f) || wait;
  FCB fcbCopy;
  IsiDescriptor* descCopy = nullptr;
  if (mayRepeat) {
    fcbCopy = *f;
    descCopy = static_cast<IsiDescriptor*>(OsMalloc(sizeof *d));
    if (descCopy) memcpy(static_cast<void*>(descCopy), d, sizeof *d);
  }
  auto result = [&](uint16_t r) {
    if (descCopy) {
      if (r == kRepeatStatement) {
        // The position comes back; the record locks stay as they are now
        // (single-lock mode gave up the one the copy still names).
        LockNode* held = f->heldLocks;
        *f = fcbCopy;
        f->heldLocks = held;
        memcpy(static_cast<void*>(d), descCopy, sizeof *d);
        IsiBindBuffers(d);
        d->curEntry = d->work + (d->curIndex ? (d->curIndex - 1u) * d->cbTotalKey : 0);
      }
      OsFree(descCopy);
    }
    return r;
  };
  if (wait) {
    if (uint32_t r = CheckManualLocking(f)) return result(static_cast<uint16_t>(r));
  } else {
    ReadLockMode(f);
  }
  f->flagsB &= static_cast<uint8_t>(~kFbSeqRead);
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  f->flagsG &= static_cast<uint8_t>(~kFgSavedBuf);
  f->flagsH &= static_cast<uint8_t>(~kFhRecLockTaken);
  if (f->repeatCount || f->hostWord2) FhSetupIoAbort(f);
  const bool indexLock = ((f->mode & kModeShare) || ((f->mode & kModeRead) && !RecLockMode(f))) &&
                         !(f->flagsA & kFaFilepi);
  if (indexLock && LockIsi(f, 0) != 0) {
    UnlockIfActiveSingle(f);
    return result(OsFail());
  }
  uint32_t times = f->repeatCount + 1;
  if (f->flagsA & kFaRepeatClear) f->repeatCount = 0;
  int32_t r = 0;
  for (uint32_t i = 0; i < times && r == 0; ++i) r = next ? IreadSeq(f, d) : IreadPrior(f, d);
  if (r == kIsiNoKey) {
    NoRecord(f, list);
    d->Prev.key[0] = next ? 0xFF : 0;
    d->flags2 |= next ? kId2PastEnd : kId2BeforeFirst;
    EndRead(f);
    return result(0);
  }
  if (r != 0) {
    IsiLog(d, next ? "FhReadKS: (Function.1.)\r\n" : "FhReadKP: (Function.1.)\r\n");
    EndRead(f);
    return result(Code(r));
  }
  const uint64_t pos = RecPos(d, d->Prev.qDataRecordNo);
  if (next) PrefetchFollowing(f, d);
  FoundLength(f, d);
  bool stop;
  uint16_t lr = LockForRead(f, list, pos, &stop);
  if (stop) {
    EndRead(f);
    return result(lr);
  }
  f->targetPos = pos;
  uint16_t rr = ReadIsiData(f, list);
  if (rr == 0) {
    f->flagsC |= kFcPositioned | kFcCurrent;
    SetLastRec(f, pos, d->Prev.cRecordLength);
  }
  (void)u;
  EndRead(f);
  return result(rr);
}

// Releases the record locks of a lock-held statement in single-lock mode.
void ReleaseSingle(FCB* f) {
  if ((f->flagsG & kFgLockThis) && (f->flagsH & kFhSingle)) UnLockFileRecords(f);
}

// The writer's locks on a shared file: the index lock exclusive in
// record-locking mode, else the whole-file statement lock.
uint16_t WriterLock(FCB* f) {
  f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  if (ShareOutsideFilepi(f)) {
    if (RecLockMode(f)) {
      if (LockIsi(f, 1) != 0) return OsFail();
      f->flagsG |= kFgLockThis;
      return 0;
    }
    return ShareOpen(f, 3);
  }
  if (f->mode & kModeShare) return UpdateEofForFCB(f);
  return 0;
}

void WriterUnlock(FCB* f) {
  if (f->flagsG & kFgLockThis) {
    ReleaseSingle(f);
    UnLockIsi(f);
  }
  if (ShareOutsideFilepi(f)) ShareCls(f, 0);
}

// The control area goes to the file when other processes read it next.
int32_t FlushForOthers(FCB* f, IsiDescriptor* d) {
  if ((f->flagsG & kFgInTrans) || ShareOutsideFilepi(f)) return IsamFlush(d);
  return 0;
}

}  // namespace

extern "C" {

uint16_t ReadIsiData(FCB* f, void* list) {
  SETIO(f);
  return ReadRandom(f, list, 1);
}

uint16_t FhReadI(FCB* f, void* list, uint8_t sequential, uint8_t wait, const uint8_t* key,
                 uint16_t keyLength) {
  uint16_t err;
  Route route = IsiPrologue(f, Stmt::Read, &err);
  if (route != Route::Error) SetPrimarySync(f);
  switch (route) {
    case Route::Error: return err;
    case Route::Remote: return FhManReadI(f, static_cast<IoWord*>(list), sequential, wait, key, keyLength);
    case Route::Sql: return FhSqlReadI(f, list, sequential, wait, key, keyLength);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  if (wait) {
    if (uint32_t r = CheckManualLocking(f)) return static_cast<uint16_t>(r);
  } else {
    ReadLockMode(f);
  }
  if (!sequential) f->flagsB &= static_cast<uint8_t>(~kFbSeqRead);
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  f->flagsG &= static_cast<uint8_t>(~kFgSavedBuf);
  f->flagsH &= static_cast<uint8_t>(~kFhRecLockTaken);
  if (f->repeatCount || f->hostWord2) FhSetupIoAbort(f);

  if (sequential) {
    // The next data record in file order.
    if (ShareOutsideFilepi(f)) UpdateEofForFCB(f);
    uint16_t r = TxtReadSeq(f, list);
    UserData* u = pGlobalU;
    if (r == 0 && !u->over && !(RecLockMode(f) && u->locked)) {
      f->flagsC |= kFcCurrent;
      SetLastRec(f, f->recordStart, static_cast<uint32_t>(f->curPos - f->recordStart));
      // A file list works on this record: its start and bytes are kept.
      if (f->flagsD & (kFdPrimary | kFdMember)) r = SaveFileListBufferForSeq(f);
    }
    UnlockIfTemporary(f);
    if (ShareOutsideFilepi(f)) ShareCls(f, 0);
    return r;
  }

  uint64_t pos;
  if (key != nullptr) {
    MovKeyBuf(d, key, keyLength);
    d->descentCount = 0;
    // Only a file that another process may change needs the index lock
    // around the search.
    const bool indexLock = !(f->mode & kModeExclusive) && !(f->flagsA & kFaFilepi);
    if (indexLock && LockIsi(f, 0) != 0) {
      UnlockIfActiveSingle(f);
      return OsFail();
    }
    int32_t r = Iread(f, d);
    if (r == kIsiNoKey) {
      NoRecord(f, list);
      EndRead(f);
      return 0;
    }
    if (r != 0) {
      IsiLog(d, "FhReadI: (Function.1.)\r\n");
      EndRead(f);
      return Code(r);
    }
    pos = RecPos(d, d->Prev.qDataRecordNo);
    // The record is asked into the processor's caches while the statement
    // goes on to read it.
    if (TransCache* c = TransCacheOf(f->descriptor)) TransCachePrefetch(c, pos, d->Prev.cRecordLength);
    FoundLength(f, d);
    SetLastRec(f, pos, d->Prev.cRecordLength);
    if (RecLockMode(f) && !f->repeatCount && !f->hostWord2) UnLockIsi(f);
  } else {
    if (!(f->flagsC & kFcPositioned)) {
      NoRecord(f, list);
      return 0;
    }
    pos = RecPos(d, d->Prev.qDataRecordNo);
  }
  bool stop;
  uint16_t lr = LockForRead(f, list, pos, &stop);
  if (stop) {
    EndRead(f);
    return lr;
  }
  f->targetPos = pos;
  uint16_t rr = ReadIsiData(f, list);
  if (rr == 0) f->flagsC |= kFcPositioned | kFcCurrent;
  EndRead(f);
  return rr;
}

uint16_t FhReadKS(FCB* f, void* list, uint8_t wait) { return ReadNeighbour(f, list, wait, true); }

uint16_t FhReadKP(FCB* f, void* list, uint8_t wait) { return ReadNeighbour(f, list, wait, false); }

uint16_t FhCountI(FCB* f, const uint8_t* lower, uint16_t lowerLength, const uint8_t* upper,
                  uint16_t upperLength, uint32_t* count) {
  uint16_t err;
  switch (IsiPrologue(f, Stmt::NoTrans, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManCountI(f, lowerLength, lower, upperLength, upper, count);
    case Route::Sql: return FhSqlCountI(f, lower, lowerLength, upper, upperLength, count);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  const bool indexLock = (f->mode & (kModeShare | kModeRead)) && !(f->flagsA & kFaFilepi);
  if (indexLock && LockIsi(f, 0) != 0) return OsFail();
  // The count leaves the position as it was.
  IsiEntryCopy prev = d->Prev;
  const uint8_t flags1 = d->flags1, flags2 = d->flags2;
  MovKeyBuf(d, lower, lowerLength);
  int32_t r = ICount(f, d, upper, upperLength);
  d->Prev = prev;
  d->flags1 = flags1;
  d->flags2 = flags2;
  UnLockIsi(f);
  if (r < 0 || r > 0x7FFFFFFF) return Code(r);
  if (count) *count = static_cast<uint32_t>(r);
  return 0;
}

uint16_t FhReadKeyI(FCB* f, char** text, uint16_t* length) {
  GlobalFhData* g = pGlobalFhData;
  uint16_t err;
  Route route = IsiPrologue(f, Stmt::Read, &err);
  if (route == Route::Sql) return FhSqlReadKeyI(f, text, length);
  if (g) g->nameBuf[0] = 0;
  if (text) *text = g ? g->nameBuf : nullptr;
  if (length) *length = 0;
  if (route == Route::Error) return err;
  if (route == Route::Remote) {
    // The data manager answers with the current key as file information.
    constexpr uint32_t kInfoCurrentKey = 313;
    uint32_t n = 0;
    uint16_t r = FhManGetFileInfo(f, kInfoCurrentKey, &n);
    if (r == 0 && length) *length = static_cast<uint16_t>(n);
    if (r != 0 && g) g->nameBuf[0] = 0;
    return r;
  }
  IsiDescriptor* d = Desc(f);
  // No current key: nothing read yet, or a next read that ran past the end.
  if (!(f->flagsC & kFcPositioned)) return 0;
  if (d->Prev.key[0] == 0xFF && (d->flags2 & kId2PastEnd)) return 0;
  memcpy(g->nameBuf, d->Prev.key, d->cbKey);
  g->nameBuf[d->cbKey] = 0;
  if (length) *length = d->cbKey;
  return 0;
}

uint16_t FhBasicWriteI(FCB* f, const uint8_t* key, uint16_t keyLength, void* list,
                       uint32_t select) {
  IsiDescriptor* d = Desc(f);
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  if (!IsiSectorMode(d) &&
      static_cast<uint64_t>(d->cbTxtOpSize) + IsiHeader{d->header}.NextSeqDRN() > 0xFFFFFFFFull) {
    SetErrCell(31);
    return kErrIsiTooBig;
  }
  const bool append = (d->flags2 & kId2Append) != 0;
  const bool keyGiven = key != nullptr && keyLength != 0;
  int32_t mode;
  uint32_t selected = 1;
  uint32_t slot = kIsiNone;  // a DRN taken for a record written before its key
  if (append) {
    if (keyGiven) MovKeyBuf(d, key, keyLength);
    ReleaseSingle(f);
    f->recordLen = static_cast<uint16_t>(d->Prev.cRecordLength - f->eorLen);
    f->flagsE |= kFeRefPos;
    uint16_t r = Text_UPD_X(f, list, 0);
    if (r != 0) {
      f->flagsB &= static_cast<uint8_t>(~kFbDirty);
      u->over = 1;
      return r;
    }
    if (!keyGiven) FetchIsiKeyFromBuf(f, d);
    const uint64_t pos = f->blockBase;
    const uint32_t len = static_cast<uint32_t>(f->curPos - f->blockBase);
    SetLastRec(f, pos, len);
    d->Prev.cRecordLength = static_cast<uint16_t>(len);
    d->Prev.qDataRecordNo = static_cast<uint32_t>(IsiSectorMode(d) ? pos / d->cbTxtOpSize : pos);
    mode = kInsGivenListed;
    if (select) selected = FhSelectRecordI(f);
  } else if (keyGiven) {
    MovKeyBuf(d, key, keyLength);
    mode = kInsAllocate;
    g->isiWriteDataFcb = f;
  } else {
    g->isiWriteDataFcb = f;
    int32_t r = IcheckOpenIfBadHeader(f, d, kIsiControlSize);
    if (r != 0) {
      IsiLog(d, "FhBasicWriteI: (Function.1.)\r\n");
      return Code(r);
    }
    uint32_t drn = AllocateDRN(d);
    if (IsiAllocFailed(drn)) return Code(static_cast<int32_t>(drn));
    slot = drn;
    const uint64_t pos = RecPos(d, drn);
    mode = pos >= f->endOfFile ? kInsGivenListed : kInsGiven;
    if ((f->flagsG & kFgLockThis) && (f->flagsH & kFhSingle) && !CheckFileRecords(f, pos))
      UnLockFileRecords(f);
    f->targetPos = f->curPos = pos;
    f->flagsE |= kFeRefPos;
    uint16_t w = Text_UPD_X(f, list, 0);
    if (w != 0) {
      f->flagsB &= static_cast<uint8_t>(~kFbDirty);
      u->over = 1;
      // The slot was taken for nothing: it goes back on the list.
      d->Prev.qDataRecordNo = drn;
      DeallocateDRN(d);
      FlushForOthers(f, d);
      return w;
    }
    FetchIsiKeyFromBuf(f, d);
    d->Prev.qDataRecordNo = drn;
    SetLastRec(f, pos, d->Prev.cRecordLength);
    if (select) selected = FhSelectRecordI(f);
  }
  const uint32_t written = d->Prev.qDataRecordNo;
  int32_t r = 0;
  if (selected) {
    r = (slot == kIsiNone) ? Iwrite(f, d, mode) : Iwrite_Direct(f, d, mode, 0);
  }
  if (r == kIsiNoKey) {
    u->over = 1;
    r = 0;
  } else if (r != 0) {
    // A refused key leaves no record without its key behind.
    if (append || slot != kIsiNone) {
      const uint32_t drn = append ? written : slot;
      f->targetPos = RecPos(d, drn);
      if (!(f->flagsB & kFbFixed)) f->blockLen = d->Prev.cRecordLength;
      DelText(f);
      f->blockLen = d->cbTxtOpSize;
      f->flagsD &= static_cast<uint8_t>(~kFdRecWritten);
      if (!append) {
        d->Prev.qDataRecordNo = drn;
        DeallocateDRN(d);
        FlushForOthers(f, d);
      }
    }
    IsiLog(d, "FhBasicWriteI: (Function.2.)\r\n");
    return Code(r);
  }
  if (!append && keyGiven) {
    // The key is in; the record goes to the slot the insert allocated.
    const uint64_t pos = RecPos(d, d->Prev.qDataRecordNo);
    if ((f->flagsG & kFgLockThis) && (f->flagsH & kFhSingle) && !CheckFileRecords(f, pos))
      UnLockFileRecords(f);
    f->targetPos = f->curPos = pos;
    f->flagsE |= kFeRefPos;
    uint16_t w = Text_UPD_X(f, list, 0);
    if (w != 0) {
      // No key without its record either: the key goes again.
      f->flagsB &= static_cast<uint8_t>(~kFbDirty);
      d->flags1 |= kId1FreeRecord;
      Idelete_ByKeyAndPosition(f, d);
      IsiLog(d, "FhBasicWriteI: (Function.2.)\r\n");
      return w;
    }
    SetLastRec(f, pos, d->Prev.cRecordLength);
  }
  f->flagsC |= kFcCurrent | kFcPositioned;
  if (!(f->flagsB & kFbFixed)) {
    f->recordLen = d->Prev.cRecordLength;
    if (f->flagsE & kFeEnded) f->recordLen = static_cast<uint16_t>(f->recordLen - f->eorLen);
  }
  return 0;
}

uint16_t FhWriteI(FCB* f, const uint8_t* key, uint16_t keyLength, void* list) {
  uint16_t err;
  switch (WritePrologue(f, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManWriteI(f, static_cast<IoWord*>(list), key, keyLength);
    case Route::Sql: return FhSqlWriteI(f, list, key, keyLength);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  f->blockLen = d->Prev.cRecordLength = d->cbTxtOpSize;
  if ((key == nullptr || keyLength == 0) && !HasSegments(d)) return kErrIsiNoKey;
  if (uint16_t r = WriterLock(f)) return r;
  uint16_t r = FhBasicWriteI(f, key, keyLength, list, 0);
  if (r != 0) IsiLog(d, "FhWriteI: (Function.1.)\r\n");
  WriterUnlock(f);
  return StmtDone(r);
}

uint16_t FhBasicInsertI(FCB* f, const uint8_t* key, uint16_t keyLength, uint32_t select) {
  IsiDescriptor* d = Desc(f);
  UserData* u = pGlobalU;
  const uint64_t pos = u->lastRecPos;
  const uint32_t size = u->lastRecLen;
  if ((f->flagsB & kFbFixed) && size != d->cbTxtOpSize) {
    SetErrCell(101);
    return kErrBlockTooLong;
  }
  if (size > d->cbTxtOpSize) {
    SetErrCell(102);
    return kErrBlockTooLong;
  }
  d->Prev.qDataRecordNo = static_cast<uint32_t>(IsiSectorMode(d) ? pos / d->cbTxtOpSize : pos);
  d->Prev.cRecordLength = static_cast<uint16_t>(size);
  if (pos + size > f->endOfFile) f->endOfFile = pos + size;
  f->blockBase = f->targetPos = pos;
  FCB* owner = u->lastRecFcb;
  bool tempLock = owner && RecLockMode(owner) && !CheckFileRecords(owner, pos);
  if (tempLock) LockOneRecord(f, pos, 1, 1, 0xFFFFFFFFu);
  uint16_t r = ReadUSector(f);
  if (tempLock) UnLockOneRecord(f, pos, 1);
  if (r != 0) return r;
  bool allNul = true;
  for (uint32_t i = 0; i < size && allNul; ++i) allNul = f->recordData[i] == 0;
  if (allNul) return IsiTransFailure() ? kErrTransaction : kErrUpdateDeleted;
  if (key != nullptr && keyLength != 0) MovKeyBuf(d, key, keyLength);
  else FetchIsiKeyFromBuf(f, d);
  if (select && !FhSelectRecordI(f)) return 0;
  int32_t w = Iwrite(f, d, kInsGivenListed);
  if (w == kIsiNoKey) {
    u->over = 1;
    return 0;
  }
  if (w != 0) {
    IsiLog(d, "FhBasicInsertI: (Function.1.)\r\n");
    return Code(w);
  }
  return 0;
}

uint16_t FhInsertI(FCB* f, const uint8_t* key, uint16_t keyLength) {
  uint16_t err;
  switch (WritePrologue(f, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManInsertI(f, key, keyLength);
    case Route::Sql: return FhSqlInsertI(f, key, keyLength);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  UserData* u = pGlobalU;
  if ((key != nullptr && keyLength == 0) || (key == nullptr && !HasSegments(d)))
    return kErrIsiNoKey;
  if (u->lastRecInode == 0) return kErrIsiNoLastRec;
  if (u->lastRecFcb == nullptr || u->lastRecInode != f->inode) return kErrIsiOtherFile;
  if ((f->flagsB & kFbFixed) && u->lastRecLen != d->cbTxtOpSize) {
    SetErrCell(101);
    return kErrBlockTooLong;
  }
  if (u->lastRecLen > d->cbTxtOpSize) {
    SetErrCell(102);
    return kErrBlockTooLong;
  }
  const uint64_t target = f->targetPos, base = f->blockBase, cur = f->curPos;
  f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  if (ShareOutsideFilepi(f)) {
    if (LockIsi(f, 1) != 0) return OsFail();
    f->flagsG |= kFgLockThis;
  }
  uint16_t r = FhBasicInsertI(f, key, keyLength, key == nullptr ? 1 : 0);
  if (r == 0) {
    f->targetPos = target;
    f->blockBase = base;
    f->curPos = cur;
    if (ReadUSector(f) == 0) f->flagsB |= kFbBufferValid | kFbSeqRead;
    else f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  } else {
    IsiLog(d, "FhInsertI: (Function.1.)\r\n");
  }
  UnLockIsi(f);
  if (ShareOutsideFilepi(f)) ShareCls(f, 0);
  return StmtDone(r);
}

uint16_t FhUpdateI(FCB* f, void* list) {
  uint16_t err;
  switch (WritePrologue(f, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManUpdateI(f, static_cast<IoWord*>(list));
    case Route::Sql: return FhSqlUpdateI(f, list);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  if (!(f->flagsC & kFcCurrent)) return kErrIsiNoCurrent;
  f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  if (ShareOutsideFilepi(f)) {
    if (RecLockMode(f)) {
      f->flagsG |= kFgLockThis;
    } else if (uint16_t r = ShareOpen(f, 3)) {
      return r;
    }
  }
  f->targetPos = RecPos(d, d->Prev.qDataRecordNo);
  f->flagsE |= kFeUpdateNoEnd;
  uint16_t r = Text_UPD_X(f, list, 1);
  f->flagsE &= static_cast<uint8_t>(~kFeUpdateNoEnd);
  if (r == 0) ReleaseSingle(f);
  if (ShareOutsideFilepi(f)) ShareCls(f, 0);
  return StmtDone(r);
}

uint16_t FhDeleteI(FCB* f, const uint8_t* key, uint16_t keyLength, uint32_t flags) {
  uint16_t err;
  switch (WritePrologue(f, &err)) {
    case Route::Error: return err;
    case Route::Remote: return FhManDeleteI(f, key, keyLength, static_cast<uint8_t>(flags));
    case Route::Sql: return FhSqlDeleteI(f, key, keyLength, flags);
    case Route::Local: break;
  }
  IsiDescriptor* d = Desc(f);
  UserData* u = pGlobalU;
  d->flags1 |= kId1FreeRecord;
  if (flags & kIsiDelKeyOnly) {
    d->flags1 &= static_cast<uint8_t>(~kId1FreeRecord);
    u->lastRecInode = 0;
    u->lastRecFcb = nullptr;
  }
  if (key == nullptr || keyLength == 0) {
    if (!(f->flagsC & kFcCurrent)) return kErrIsiNoCurrent;
    flags |= kIsiDelCurrent;
  } else if (!(flags & kIsiDelCurrent)) {
    MovKeyBuf(d, key, keyLength);
  }
  f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  if (ShareOutsideFilepi(f)) {
    if (RecLockMode(f)) {
      if (LockIsi(f, 1) != 0) return OsFail();
      f->flagsG |= kFgLockThis;
    } else if (uint16_t r = ShareOpen(f, 3)) {
      return r;
    }
  }
  int32_t r;
  if (flags & kIsiDelCurrent) {
    r = IverifyDelete(f, d);
  } else if ((f->flagsG & kFgLockThis) && !(flags & kIsiDelKeyOnly)) {
    // The record's lock is taken outside the index lock; the tree may change
    // meanwhile, so the entry is found again after it.
    r = Idelete_Read(f, d);
    if (r == 0) {
      const uint64_t pos = RecPos(d, d->Prev.qDataRecordNo);
      if (CheckFileRecords(f, pos) == nullptr) {
        UnLockIsi(f);
        if (LockRecordTemporary(f, pos) != 0) {
          r = kErrLockFailed;
        } else if (LockIsi(f, 1) != 0) {
          r = OsFail();
        } else {
          r = IverifyDelete(f, d);
        }
      } else {
        r = Idelete_Key(f, d);
      }
    }
    if (r != 0 && r != kIsiNoKey) IsiLog(d, "DeleteRecordLock: (Function.1.)\r\n");
  } else {
    r = Idelete(f, d);
  }
  uint16_t result = 0;
  if (r == kIsiNoKey) {
    u->over = 1;
    // The key went while the record's lock was awaited: that lock goes too.
    if (f->flagsG & kFgLockThis) UnlockIfTemporary(f);
  } else if (r != 0) {
    result = (r == kErrLockFailed) ? kErrLockFailed : Code(r);
    if (f->flagsG & kFgLockThis) {
      UnlockIfTemporary(f);
      if ((f->flagsH & kFhSingle) && !(flags & kIsiDelKeyOnly)) UnLockFileRecords(f);
    }
  } else {
    const uint64_t pos = RecPos(d, d->Prev.qDataRecordNo);
    const uint32_t size = d->Prev.cRecordLength;
    if (flags & kIsiDelKeyOnly) {
      SetLastRec(f, pos, size);
      f->targetPos = pos;
    } else {
      f->targetPos = pos;
      // A variable-length record is NUL-filled over its own length only.
      if (!(f->flagsB & kFbFixed)) f->blockLen = static_cast<uint16_t>(size);
      result = DelText(f);
      f->blockLen = d->cbTxtOpSize;
      f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
      if (f->flagsG & kFgLockThis) {
        UnlockIfTemporary(f);
        UnLockOneFcbRecord(f, pos);
      }
    }
  }
  if (result != 0) IsiLog(d, "FhDeleteI: (Function.1.)\r\n");
  if (f->flagsG & kFgLockThis) UnLockIsi(f);
  if (ShareOutsideFilepi(f)) ShareCls(f, 0);
  return StmtDone(result);
}

}  // extern "C"
