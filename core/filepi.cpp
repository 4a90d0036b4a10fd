// FILEPI: locking a group of files in passes, releasing it, the same-file
// check against the group, and the UNLOCK statement.
//
// While FhFilepi works the list is detached from the per-user block: the
// statement locks it takes must not see a half-built group as held. The
// duplicate check therefore reads the working list.
#include "core/filepi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "core/global.h"
#include "core/lock.h"
#include "core/text.h"
#include "core/trans.h"
#include "core/trans_cache.h"

namespace zad {
namespace {

const FilepiRemoteOps* gRemote = nullptr;
const IndexFileHooks* gIsiHooks = nullptr;
const IndexFileHooks* gAamHooks = nullptr;

constexpr uint32_t kBusy = static_cast<uint32_t>(-3);

bool SameFile(const FCB* a, const FCB* b) {
  if (a == b) return true;
  // Two files are the same only when device and full inode agree; the
  // 32-bit inode of the FCB alone can match across file systems, and names
  // say nothing about links.
  struct stat sa, sb;
  return a->descriptor > 0 && b->descriptor > 0 && fstat(a->descriptor, &sa) == 0 &&
         fstat(b->descriptor, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether an FCB of the list from head up to stop holds f's file.
bool ListHolds(const FCB* head, const FCB* f, const FCB* stop) {
  for (const FCB* p = head; p && p != stop; p = p->filepiLink)
    if (SameFile(p, f)) return true;
  return false;
}

bool Local(const FCB* f) { return f->conn == nullptr && !(f->mode & kModeSql); }

// Lets go of what FILEPI took for one FCB.
void Release(FCB* f) {
  if (f->mode & kModeSql) {
    FhSqlUnFilepi(f);
  } else if (f->conn) {
    if (gRemote) gRemote->unFilepi(f);
  } else {
    // Statements under FILEPI leave the block buffer and an index's control
    // area in memory; other processes read them as soon as the lock goes.
    TransFlushFcb(f);
    // Nothing the hold cached may outlive it: other processes may write the
    // data file as soon as the lock goes.
    TransCacheStop(f->descriptor);
    if (f->flagsH & kFhIdxLockFilepi) {
      f->flagsH &= static_cast<uint8_t>(~kFhIdxLockFilepi);
      f->flagsE |= kFeStmtLock;
      UnLockIsi(f);
    } else {
      ShareCls(f, 0);
    }
  }
  f->flagsA &= static_cast<uint8_t>(~kFaFilepi);
}

void ReleaseBefore(FCB* head, FCB* stop) {
  for (FCB* p = head; p && p != stop; p = p->filepiLink) Release(p);
}

// The list is given up: its links go so that no stale group remains.
uint32_t GiveUp(FCB* head, FCB* stop, uint32_t status) {
  ReleaseBefore(head, stop);
  for (FCB* p = head; p;) {
    FCB* next = p->filepiLink;
    p->filepiLink = nullptr;
    p = next;
  }
  return status;
}

// While a Share ISI or AAM file is held as a whole no other process writes
// its data file, so the transaction layer caches its records for the hold,
// as for an Exclusive open (a file list's members share their data file with
// other FCBs and go without; another descriptor of the file ends it).
void CacheWhileHeld(const FCB* f) {
  const uint16_t kind = FcbKind(f);
  if ((kind == kKindIsi || kind == kKindAam) && !(f->flagsD & (kFdPrimary | kFdMember)) &&
      SoleDescriptor(f->descriptor))
    TransCacheStart(f->descriptor);
}

// The whole-file lock of a group member: 0, -1 (no descriptor), -3 (busy,
// a deadlock answer included) or -4 (another failure, diagnostic = -errno).
int32_t LockWholeForGroup(FCB* f, bool wait) {
  int32_t r = LockFH(f, wait ? kLockWait : kLockNoWait, 0, 0);
  TextForgetPos(f);
  if (r != 0) return r == -1 || r == -3 ? r : -4;
  f->flagsE |= kFeStmtLock;
  if (UpdateEofForFCB(f) != 0 ||
      (IndexFileHooksFor(f) && IndexFileHooksFor(f)->lockedCheck &&
       IndexFileHooksFor(f)->lockedCheck(f) != 0)) {
    diagnostic = -(errno ? errno : EIO);
    ShareCls(f, 0);
    return -4;
  }
  CacheWhileHeld(f);
  return 0;
}

}  // namespace

void FilepiSetRemoteOps(const FilepiRemoteOps* ops) { gRemote = ops; }

void SetIndexFileHooks(uint16_t kind, const IndexFileHooks* hooks) {
  if (kind == kKindIsi) gIsiHooks = hooks;
  if (kind == kKindAam) gAamHooks = hooks;
}

const IndexFileHooks* IndexFileHooksFor(const FCB* f) {
  switch (FcbKind(f)) {
    case kKindIsi: return gIsiHooks;
    case kKindAam: return gAamHooks;
    default: return nullptr;
  }
}

FCB* GroupByConnection(FCB* head, FCB* FCB::*link) {
  FCB* out = nullptr;
  FCB** tail = &out;
  // The local ones, in their order.
  FCB** pp = &head;
  while (*pp) {
    FCB* f = *pp;
    if (f->conn == nullptr) {
      *pp = f->*link;
      *tail = f;
      tail = &(f->*link);
    } else {
      pp = &(f->*link);
    }
  }
  // Then each connection's FCBs, taken from what is left in order.
  while (head) {
    FileManagerConn* c = head->conn;
    pp = &head;
    while (*pp) {
      FCB* f = *pp;
      if (f->conn == c) {
        *pp = f->*link;
        *tail = f;
        tail = &(f->*link);
      } else {
        pp = &(f->*link);
      }
    }
  }
  *tail = nullptr;
  return out;
}

void HandOff() {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || g->handOffCount == 0) return;
  if (g->startupState == 0 || --g->startupState == 0) {
    usleep(10);
    g->startupState = g->handOffCount;
  }
}

}  // namespace zad

using namespace zad;

extern "C" {

uint32_t FhFilepi(uint8_t wait, uint8_t allow) {
  UserData* u = pGlobalU;
  GlobalFhData* g = pGlobalFhData;
  FCB* head = GroupByConnection(u->filepiList, &FCB::filepiLink);
  u->filepiList = nullptr;
  for (;;) {
    bool firstOfPass = true;
    bool again = false;
    FCB** pp = &head;
    while (*pp && !again) {
      FCB* f = *pp;
      if (f->mode & kModeSql) {
        const uint32_t s = FhSqlFilepi(f);
        if (s == 0) {
          f->flagsA |= kFaFilepi;
          pp = &f->filepiLink;
          continue;
        }
        if (s != kBusy) return GiveUp(head, f, s);
        ReleaseBefore(head, f);
        if (!wait) return GiveUp(head, head, kBusy);
        again = true;
        continue;
      }
      if (f->conn) {
        FCB* last = f;
        const uint32_t s = gRemote ? gRemote->filepi(f, &last, firstOfPass ? 1 : 0, allow)
                                   : kErrDmTransport;
        if (s == 0) {
          for (FCB* p = f;; p = p->filepiLink) {
            p->flagsA |= kFaFilepi;
            if (p == last || p->filepiLink == nullptr) {
              last = p;
              break;
            }
          }
          firstOfPass = false;
          pp = &last->filepiLink;
          continue;
        }
        if (s != kBusy) return GiveUp(head, f, s);
        ReleaseBefore(head, f);
        if (!wait) return GiveUp(head, head, kBusy);
        again = true;
        continue;
      }
      firstOfPass = false;
      const bool recLock = RecLockMode(f);
      if (recLock && !(allow && FcbKind(f) != kKindText)) return GiveUp(head, f, kErrA03);
      if (ListHolds(head, f, f) || (f->mode & (kModeExclusive | kModeRead))) {
        // The file is held already, or no other process can change it.
        *pp = f->filepiLink;
        f->filepiLink = nullptr;
        continue;
      }
      int32_t r;
      if (recLock) {
        r = LockIsi(f, 1);
      } else {
        const bool alone = head == f && f->filepiLink == nullptr;
        r = LockWholeForGroup(f, g->filepiWaits && alone);
      }
      if (r == 0) {
        if (recLock)
          f->flagsH |= kFhIdxLockFilepi;
        else
          f->flagsA |= kFaFilepi;
        pp = &f->filepiLink;
        continue;
      }
      if (r == -1) return GiveUp(head, f, kErrA02);
      if (r != -3) return GiveUp(head, f, kErrU41);
      ReleaseBefore(head, f);
      if (!wait) return GiveUp(head, head, kBusy);
      usleep(g->filepiRetryUsec);
      if (g->startupState == 1) g->startupState = 2;
      again = true;
    }
    if (!again) break;
  }
  u->filepiList = head;
  return 0;
}

uint32_t FhUnFilepi(void) {
  UserData* u = pGlobalU;
  if (u == nullptr) return 0;
  FCB* p = u->filepiList;
  u->filepiList = nullptr;
  while (p) {
    FCB* next = p->filepiLink;
    p->flagsA &= static_cast<uint8_t>(~kFaFilepi);
    // A local FCB is released only while it is open (a keep-open close
    // leaves the number of a descriptor that is gone).
    const bool open = p->descriptor != 0 && !(p->mode & kModeReopenable);
    if (!(p->mode & kModeExclusive) && (!Local(p) || open)) Release(p);
    p->flagsH &= static_cast<uint8_t>(~kFhIdxLockFilepi);
    p->filepiLink = nullptr;
    p = next;
  }
  u->filepiWord = 0;
  HandOff();
  return 0;
}

int32_t FhChkLst(FCB* fcb, FCB* stop) {
  if (pGlobalU == nullptr || fcb == nullptr) return -1;
  return ListHolds(pGlobalU->filepiList, fcb, stop) ? 0 : -1;
}

uint32_t FhFilepiRemoveFcb(FCB* fcb) {
  UserData* u = pGlobalU;
  if (u == nullptr || fcb == nullptr) return 0;
  for (FCB** pp = &u->filepiList; *pp; pp = &(*pp)->filepiLink) {
    if (*pp == fcb) {
      *pp = fcb->filepiLink;
      break;
    }
  }
  fcb->filepiLink = nullptr;
  fcb->flagsA &= static_cast<uint8_t>(~kFaFilepi);
  if (u->filepiList == nullptr) u->filepiWord = 0;
  return 0;
}

uint32_t FhUnlock(FCB* fcb) {
  if (fcb == nullptr) return kErrNotOpen;
  if (fcb->conn) return gRemote ? gRemote->unlockD(fcb) : kErrDmTransport;
  if (fcb->mode & kModeSql) return FhSqlUnlockD(fcb);
  UnLockFileRecords(fcb);
  return 0;
}

}  // extern "C"
