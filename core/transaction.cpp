// The TRANSACTION statement over the transaction I/O layer: start, savepoint
// and restore, the two commit levels and the rollback.
//
// The commit, level 1:
//   flush    every FCB's buffer (and index control area) into the extents
//   lock     the Share files with changes that FILEPI does not hold, each
//            whole (or by its index lock and then the stretches it changes)
//            without waiting; a busy one releases all and retries every
//            100 microseconds up to the time limit
//   check    that other processes did not change the length of a file the
//            transaction extends, the bytes under its writes, or (when asked)
//            the bytes it read
//   apply    the newest image of every extent, leaving out the leading bytes
//            that equal the disk's; a failure undoes what was written
// Level 2 undoes everything when the commit failed after all was applied,
// releases the commit locks and ends the transaction.
#include "core/transaction.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/filepi.h"
#include "core/global.h"
#include "core/lock.h"
#include "core/os.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"

namespace zad {
namespace {

const TransRemoteOps* gRemote = nullptr;
const TransXmlOps* gXml = nullptr;

bool IsXml(const FCB* f) { return FcbKind(f) == kKindXml || (f->flagsF & kFfXml); }
bool IsSql(const FCB* f) { return f->mode & kModeSql; }
bool IsLocal(const FCB* f) { return f->conn == nullptr && !IsSql(f) && !IsXml(f); }

uint32_t RemoteSave() { return gRemote ? gRemote->save() : 0; }
uint32_t RemoteRestore(uint32_t l) { return gRemote ? gRemote->restore(l) : 0; }
uint32_t RemoteCommit1(uint32_t flags, uint32_t s) {
  return gRemote ? gRemote->commitLevel1(flags, s) : 0;
}
uint32_t RemoteCommit2(uint8_t failed) {
  return gRemote ? gRemote->commitLevel2(failed) : 0;
}
void RemoteRollback() {
  if (gRemote) gRemote->rollback();
}

uint32_t XmlSave(FCB* f) { return gXml ? gXml->save(f) : 0; }
void XmlRestore(FCB* f, uint32_t level) {
  if (gXml) gXml->restore(f, level);
}
void XmlCommit(FCB* f) {
  if (gXml) gXml->commit(f);
}

// The data, ISI index and AAM index records of an FCB: 0 or a status.
uint32_t AddRecords(FCB* f, uint8_t* watched) {
  int32_t s = TransAddFileRecord(f, kTransKindData, watched);
  if (s == 0 && FcbKind(f) == kKindIsi) s = TransAddFileRecord(f, kTransKindIsi, watched);
  if (s == 0 && FcbKind(f) == kKindAam) s = TransAddFileRecord(f, kTransKindAam, watched);
  return static_cast<uint32_t>(s);
}

bool HasDataRecord(const FCB* f) {
  for (const TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next)
    if (r->fcb == f && r->kind == kTransKindData) return true;
  return false;
}

// ---- Writing extents to the disk -------------------------------------------

bool WriteAll(int32_t fd, uint64_t at, const uint8_t* p, uint64_t n) {
  while (n) {
    CountSysCall();
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    at += static_cast<uint64_t>(w);
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// Puts back the disk as it was under an extent: the file's old length and the
// base image's bytes below it. 0 or 209.
uint32_t UndoExtent(TransFileRec* m, const TransExtent* e) {
  if (m->virtualEnd != m->knownEnd) {
    CountSysCall();
    if (ftruncate(m->descriptor, static_cast<off_t>(m->knownEnd)) != 0) return kTransUndoFailed;
    m->virtualEnd = m->knownEnd;
  }
  const TransLevelImage* img = NewestImage(e);
  if (img == nullptr || e->offset >= m->knownEnd) return 0;
  const uint64_t n = std::min<uint64_t>(m->knownEnd - e->offset, img->length);
  return WriteAll(m->descriptor, e->offset, BaseBytes(e), n) ? 0 : kTransUndoFailed;
}

// Writes the extent's newest image from its first byte that differs from
// the disk. 0, 106 (undone), or 209 (the undo failed too).
uint32_t ApplyExtent(TransFileRec* m, const TransExtent* e) {
  const TransLevelImage* img = NewestImage(e);
  if (img == nullptr) return 0;
  const uint8_t* now = ImageBytes(img);
  const uint8_t* base = BaseBytes(e);
  const uint64_t onDisk =
      e->offset < m->knownEnd ? std::min<uint64_t>(m->knownEnd - e->offset, img->length) : 0;
  uint64_t skip = 0;
  while (skip < onDisk && now[skip] == base[skip]) ++skip;
  if (skip == img->length) return 0;
  if (WriteAll(m->descriptor, e->offset + skip, now + skip, img->length - skip)) return 0;
  return UndoExtent(m, e) == 0 ? static_cast<uint32_t>(kTransWriteFailed) : kTransUndoFailed;
}

// Undoes the extents of a master from the first up to (not including) stop.
uint32_t UndoUpTo(TransFileRec* m, const TransExtent* stop) {
  uint32_t s = 0;
  for (const TransExtent* e = m->extents; e && e != stop; e = e->next)
    if (uint32_t u = UndoExtent(m, e)) s = u;
  return s;
}

bool IsMaster(const TransFileRec* r) { return r->master == r; }

// ---- Commit locks ----------------------------------------------------------

// Whether the FCB's file or one of its index files holds changes.
bool FcbChanged(const FCB* f) {
  for (const TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next)
    if (r->fcb == f && r->master->extents) return true;
  return false;
}

// The data masters that the commit locks: Share files with changes (in the
// file or its index) that FILEPI does not hold, whole or by the index lock
// (the commit's unlock would release FILEPI's lock with its own).
bool NeedsCommitLock(const TransFileRec* r) {
  const FCB* f = r->fcb;
  return r->kind == kTransKindData && IsMaster(r) && (f->mode & kModeShare) &&
         !(f->flagsA & kFaFilepi) && !(f->flagsH & kFhIdxLockFilepi) && f->descriptor > 0 &&
         FcbChanged(f);
}

void UnlockOne(TransFileRec* r) {
  FCB* f = r->fcb;
  if (RecLockMode(f)) {
    UnLockOneRecord(f, f->indexLockOffset, 2);
    UnLockFileRecords(f);
  } else {
    UnlockFH(f, 0, 0);
  }
  TextForgetPos(f);
  r->commitLock = 0;
}

void CommitUnlock() {
  for (TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next)
    if (r->commitLock) UnlockOne(r);
}

// 0 locked, 1 busy, 2 failed.
int TryCommitLock(TransFileRec* r) {
  FCB* f = r->fcb;
  int32_t x;
  if (RecLockMode(f)) {
    UnLockFileRecords(f);
    x = LockRecord_Nowait(f, f->indexLockOffset, 2) == 0 ? 0 : -3;
  } else {
    x = LockFH(f, kLockNoWait, 0, 0);
    TextForgetPos(f);
  }
  if (x == 0) {
    r->commitLock = 1;
    return 0;
  }
  return x == -3 ? 1 : 2;
}

uint32_t CommitLock(uint32_t seconds) {
  const time_t begin = time(nullptr);
  for (;;) {
    bool busy = false;
    for (TransFileRec* r = pGlobalFhData->transFiles; r && !busy; r = r->next) {
      if (!NeedsCommitLock(r) || r->commitLock) continue;
      const int t = TryCommitLock(r);
      if (t == 2) {
        CommitUnlock();
        return kTransLockTimeout;
      }
      busy = t == 1;
    }
    if (!busy) break;
    CommitUnlock();
    if (time(nullptr) - begin > static_cast<time_t>(seconds)) return kTransLockTimeout;
    usleep(100);
  }
  // Record-locking files: the stretches the commit writes must not be
  // locked by another process's records.
  for (TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next) {
    if (!r->commitLock || !RecLockMode(r->fcb)) continue;
    for (const TransExtent* e = r->extents; e; e = e->next)
      if (LockTransRecord(r->fcb, e->offset, e->length) != 0) return kTransLockTimeout;
  }
  return 0;
}

// ---- Checks ----------------------------------------------------------------

// The file's length is still the one the transaction knows, once it extends
// the file: 0 or 103.
uint32_t GrowthCheck(const TransFileRec* m) {
  if (m->virtualEnd == m->knownEnd) return 0;
  uint64_t size;
  if (!OsFileSize(m->descriptor, &size) || size != m->knownEnd) return kTransLengthChanged;
  return 0;
}

uint32_t VerifyStatus(int32_t v) {
  if (v == 0) return 0;
  return v < 0 && GetErrCell() == kTransNoMemory ? kTransNoMemory : kTransChanged;
}

uint32_t CheckRecord(TransFileRec* m, uint32_t flags) {
  if (m->extents && ((flags & kTransCheckAll) || m->watch)) {
    if (uint32_t s = GrowthCheck(m)) return s;
    for (TransExtent* e = m->extents; e; e = e->next) {
      const TransLevelImage* img = NewestImage(e);
      if (img == nullptr) continue;
      if (uint32_t s = VerifyStatus(TransVerifyExtent(m, e, e->offset, img->length))) return s;
    }
  }
  if (flags & (kTransCheckAll | kTransCheckReads)) {
    for (TransReadImage* i = m->readImages; i; i = i->next)
      if (uint32_t s = VerifyStatus(TransVerifyBytes(m, i->offset, ReadImageBytes(i), i->length)))
        return s;
  }
  return 0;
}

// Undoes the records applied before the failing one (those ahead of it in
// the list), the nearest first, each with all its extents.
void UndoRecordsBefore(TransFileRec* failing) {
  for (TransFileRec* r = failing->prev; r; r = r->prev)
    if (IsMaster(r)) UndoUpTo(r, nullptr);
}

// The end of every transaction: the FCBs leave it, SQL and XML files are
// committed or restored, and every file record goes.
void TransFinish(bool failed) {
  GlobalFhData* g = pGlobalFhData;
  g->transLevel = 0;
  FCB* list = g->transFcbs;
  g->transFcbs = nullptr;
  for (FCB* f = list; f; f = f->transLink) {
    f->flagsG &= static_cast<uint8_t>(~kFgInTrans);
    if (IsXml(f)) {
      if (failed)
        XmlRestore(f, 0);
      else
        XmlCommit(f);
    } else if (IsSql(f)) {
      if (failed)
        FhSqlRestoreTransaction(f, 0);
      else
        FhSqlCommitTransaction(f);
    }
  }
  TransFreeAllRecords(failed);
  for (FCB* f = list; f;) {
    FCB* next = f->transLink;
    f->transLink = nullptr;
    if (IsLocal(f)) {
      // The layer never moved the descriptors; the engine must not trust
      // where it last saw them.
      TextForgetPos(f);
      // A failed transaction leaves the index as it was on disk; the
      // descriptor reads its control area again at the next access.
      const IndexFileHooks* h = IndexFileHooksFor(f);
      if (failed && h && h->forgetControl) h->forgetControl(f);
    }
    f = next;
  }
}

// Grouped start: the local FCBs first, then the group of each connection.
uint32_t GroupedStart(FCB* list) {
  list = GroupByConnection(list, &FCB::transLink);
  // The list is the transaction's from here: a failure ends it for all.
  pGlobalFhData->transFcbs = list;
  for (FCB* f = list; f; f = f->transLink) {
    if (f->conn == nullptr) continue;
    FCB* last = f;
    const uint32_t s = gRemote ? gRemote->start(f, &last) : kErrDmTransport;
    if (s != 0) return s;
    for (FCB* p = f;; p = p->transLink) {
      p->flagsG |= kFgInTrans;
      if (p == last || p->transLink == nullptr) {
        f = p;
        break;
      }
    }
  }
  return FhTransStart(list);
}

}  // namespace

void TransSetRemoteOps(const TransRemoteOps* ops) { gRemote = ops; }
void TransSetXmlOps(const TransXmlOps* ops) { gXml = ops; }
uint32_t TransRemoteAddFcb(FCB* f) { return gRemote ? gRemote->addFcb(f) : kErrDmTransport; }

}  // namespace zad

using namespace zad;

extern "C" {

uint32_t FhTransaction(TransRequest* q) {
  GlobalFhData* g = pGlobalFhData;
  if (q == nullptr) {
    RemoteRollback();
    FhTransRollback();
    FhUnFilepi();
    return 0;
  }
  q->word8 = 0;
  const uint8_t level = g->transLevel;
  const uint32_t op = q->operation;
  if (op == kTransOpStart && level != 0) return kTransOpen;
  if (op != kTransOpStart && op != kTransOpLevel && level == 0) return kTransNone;
  switch (op) {
    case kTransOpCommit: {
      uint32_t s = RemoteCommit1(q->checkFlags, kTransCommitSeconds);
      if (s != 0) {
        RemoteCommit2(1);
        FhTransCommitLevel2(1);
      } else if ((s = FhTransCommitLevel1(q->checkFlags, kTransCommitSeconds)) == 0) {
        // A data manager that fails its second phase is reported once the
        // local files are committed.
        s = RemoteCommit2(0);
        FhTransCommitLevel2(0);
      } else {
        RemoteCommit2(1);  // the local level has undone itself
      }
      FhUnFilepi();
      return s;
    }
    case kTransOpLevel:
      if (q->report) q->level = level;
      return 0;
    case kTransOpRestore: {
      uint32_t to = q->restoreLevel;
      if (to == 0) {
        if (level == 1) return kTransNoLevel;
        to = level - 1u;
      } else if (to >= level) {
        return kTransNoLevel;
      }
      uint32_t s = RemoteRestore(to);
      if (s == 0) s = FhTransRestore(to);
      return s;
    }
    case kTransOpRollback:
      RemoteRollback();
      FhTransRollback();
      FhUnFilepi();
      return 0;
    case kTransOpSave: {
      if (level >= kTransMaxLevel) {
        q->level = level;
        return kTransTooDeep;
      }
      uint32_t s = RemoteSave();
      if (s == 0) s = FhTransSave();
      q->level = g->transLevel;
      return s;
    }
    case kTransOpStart: {
      const uint32_t s = GroupedStart(q->list);
      if (s != 0) {
        RemoteRollback();
        FhTransRollback();
        FhUnFilepi();
      }
      return s;
    }
    default:
      return kTransUnknownOp;
  }
}

uint32_t FhTransStart(FCB* list) {
  GlobalFhData* g = pGlobalFhData;
  if (g->transFcbs == nullptr) g->transFcbs = list;
  g->afterImagesApplied = 0;
  g->transLevel = 1;
  for (FCB* f = list; f && f->conn == nullptr; f = f->transLink) {
    uint32_t s;
    if (IsXml(f)) {
      s = XmlSave(f);
    } else if (IsSql(f)) {
      s = FhSqlTransStart(f);
    } else if (!TransFlushFcb(f)) {
      s = kTransJoinFlush;
    } else {
      uint8_t watched = 0;
      s = AddRecords(f, &watched);
    }
    if (s != 0) {
      FhTransRollback();
      return s;
    }
    f->flagsG |= kFgInTrans;
  }
  return 0;
}

uint32_t FhTransSave(void) {
  GlobalFhData* g = pGlobalFhData;
  const uint8_t level = ++g->transLevel;
  uint32_t s = 0;
  for (TransFileRec* r = g->transFiles; r && s == 0; r = r->next) {
    if (r->kind != kTransKindData) continue;
    TransFlushFcb(r->fcb);
    if (!TransSnapshotFcb(r)) s = kTransNoMemory;
  }
  for (FCB* f = g->transFcbs; f && s == 0; f = f->transLink)
    if (IsSql(f)) s = FhSqlSaveTransaction(f);
  for (FCB* f = g->transFcbs; f && s == 0; f = f->transLink)
    if (IsXml(f)) s = XmlSave(f);
  if (s != 0) {
    // A savepoint that failed does not exist: its snapshots go and the
    // level is the one before it.
    for (TransFileRec* r = g->transFiles; r; r = r->next) {
      while (r->snapshots && r->snapshots->level == level) {
        TransFcbSnapshot* x = r->snapshots;
        r->snapshots = x->next;
        TransPoolFree(x);
      }
    }
    g->transLevel = static_cast<uint8_t>(level - 1);
  }
  return s;
}

uint32_t FhTransRestore(uint32_t level) {
  GlobalFhData* g = pGlobalFhData;
  const auto to = static_cast<uint8_t>(level);
  for (FCB* f = g->transFcbs; f; f = f->transLink)
    if (IsXml(f)) XmlRestore(f, to);
  for (FCB* f = g->transFcbs; f; f = f->transLink)
    if (IsSql(f)) FhSqlRestoreTransaction(f, to);
  TransRestoreRecords(to);
  // A local FCB whose records went (it joined above the level) is out of
  // the transaction again, as it was at that level: its next reading
  // statement joins it afresh, and its I/O never reaches the disk directly.
  for (FCB** pp = &g->transFcbs; *pp;) {
    FCB* f = *pp;
    if (IsLocal(f) && !HasDataRecord(f)) {
      *pp = f->transLink;
      f->transLink = nullptr;
      f->flagsG &= static_cast<uint8_t>(~kFgInTrans);
      TextForgetPos(f);
    } else {
      pp = &f->transLink;
    }
  }
  return 0;
}

uint32_t FhTransCommitLevel1(uint32_t flags, uint32_t seconds) {
  GlobalFhData* g = pGlobalFhData;
  for (TransFileRec* r = g->transFiles; r; r = r->next) {
    if (r->kind == kTransKindData && !TransFlushFcb(r->fcb)) {
      FhTransCommitLevel2(1);
      return kTransWriteFailed;
    }
  }
  if (uint32_t s = CommitLock(seconds)) {
    FhTransCommitLevel2(1);
    return s;
  }
  for (TransFileRec* r = g->transFiles; r; r = r->next) {
    if (!IsMaster(r)) continue;
    if (uint32_t s = CheckRecord(r, flags)) {
      FhTransCommitLevel2(1);
      return s;
    }
  }
  for (TransFileRec* r = g->transFiles; r; r = r->next) {
    if (!IsMaster(r) || r->extents == nullptr) continue;
    uint32_t s = (flags & kTransCheckAll) || r->watch ? GrowthCheck(r) : 0;
    for (TransExtent* e = r->extents; e && s == 0; e = e->next) {
      if ((s = ApplyExtent(r, e)) != 0) {
        // This record's extents before the failing one, newest first.
        for (TransExtent* b = e->prev; b; b = b->prev)
          if (UndoExtent(r, b) != 0) s = kTransUndoFailed;
      }
    }
    if (s != 0) {
      UndoRecordsBefore(r);
      FhTransCommitLevel2(1);
      return s;
    }
  }
  g->afterImagesApplied = 1;
  return 0;
}

uint32_t FhTransCommitLevel2(uint8_t failed) {
  GlobalFhData* g = pGlobalFhData;
  if (failed && g->afterImagesApplied) {
    g->afterImagesApplied = 0;
    for (TransFileRec* r = g->transFiles; r; r = r->next)
      if (IsMaster(r)) UndoUpTo(r, nullptr);
  }
  CommitUnlock();
  HandOff();
  TransFinish(failed != 0);
  return 0;
}

uint32_t FhTransRollback(void) {
  TransFinish(true);
  return 0;
}

}  // extern "C"
