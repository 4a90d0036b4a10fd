// Record, file and index locks between processes, the per-user lock-node
// pool, and the per-file table that keeps this process's locks alive when a
// second descriptor of the same file is closed.
//
// fcntl locks belong to the process: two descriptors of one file share them,
// a lock asked through one descriptor silently converts or merges with a lock
// held through another, an unlock through one releases the bytes for all, and
// closing any descriptor of the file drops them all. The table below holds
// one record per open file (device, inode) with an entry per descriptor that
// lists the ranges it holds, so that
//   - an unlock releases only the bytes that no other range of the process
//     still covers (two FCBs of one file locking the same record, a record
//     lock under the whole-file lock, the whole-file lock over record locks),
//   - a shared lock is not asked over bytes the process holds exclusively
//     (fcntl would turn the exclusive lock into a shared one),
//   - the close of a descriptor waits while another descriptor of the file
//     still holds a lock (the descriptor is closed with the last one); its
//     own ranges are released at once as far as no other range covers them,
//   - the whole-file lock is counted per descriptor and released only when
//     the last holder releases it,
//   - an open marker that would convert another descriptor's marker (shared
//     to exclusive or back) is refused as busy.
// The table is reached only from the lock calls and CloseDescriptor; there is
// one thread.
#include "core/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/filepi.h"
#include "core/global.h"
#include "core/host.h"
#include "core/os.h"
#include "core/prologue.h"
#include "core/trans_cache.h"
#include "remote/man_file.h"

extern "C" {
int32_t diagnostic = 0;
}

namespace zad {
namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr useconds_t kPollUsec = 100;
constexpr uint64_t kMaxOff = 0x7FFFFFFFFFFFFFFFull;

enum class Try { Granted, Busy, Failed };
enum class Repeat { None, Statement, Io };

// Errors that mean another process holds a conflicting lock.
bool IsBusy(int e) { return e == EAGAIN || e == EACCES || e == EDEADLK; }

// One fcntl lock request with 64-bit offsets; EINTR repeats it. 0 or errno.
int SetLock(int fd, bool wait, short type, uint64_t start, uint64_t len) {
  // Offsets and lengths beyond the signed range would turn into negative
  // values, which fcntl reads as a lock before the start.
  if (start > kMaxOff || len > kMaxOff) return EINVAL;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(len);
  for (;;) {
    CountSysCall();
    if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The file status of a descriptor, counted with the other file calls.
int StatFd(int fd, struct stat* st) {
  CountSysCall();
  return fstat(fd, st);
}

// ---- Locks per open file of this process --------------------------------

// [start, end) of a lock; a length of 0 runs to the end of the offset range.
struct Span {
  uint64_t start, end;
};
constexpr uint64_t kRangeEnd = kMaxOff + 1;

Span SpanOf(uint64_t start, uint64_t len) {
  return {start, len == 0 || len > kRangeEnd - start ? kRangeEnd : start + len};
}

// One fcntl request over a span (a span to the end of the range is asked
// with length 0, as fcntl spells it).
int SetSpan(int fd, bool wait, short type, Span s) {
  return SetLock(fd, wait, type, s.start, s.end == kRangeEnd ? 0 : s.end - s.start);
}

struct HeldRange {
  HeldRange* next;
  Span span;
  short type;  // F_RDLCK or F_WRLCK
};

struct FdLocks {
  FdLocks* next;
  int32_t fd;
  HeldRange* ranges;  // record, index and commit ranges held
  HeldRange* spare;   // a released range's node, kept for the next lock
  Span file;          // the whole-file lock's range while it is held
  uint8_t marker;     // 0 none, 1 shared, 2 exclusive
  uint8_t fileLock;   // whole-file lock held
  uint8_t closed;     // closed by its owner; waits for the last holder
};

struct FileLocks {
  FileLocks* next;
  dev_t dev;
  ino_t ino;
  FdLocks* fds;
};

FileLocks* gFiles = nullptr;

// The entry FindFd found last and its file: every statement of a shared
// file asks for the same descriptor twice or more, and a process with many
// files open would walk them all each time. Cleared when either is freed.
FdLocks* gLastEntry = nullptr;
FileLocks* gLastFile = nullptr;

bool Holds(const FdLocks* e) {
  return !e->closed && (e->marker || e->fileLock || e->ranges);
}

// An open descriptor has at most one entry that is not closed, so the entry
// found last answers for its descriptor as the walk would.
FdLocks* FindFd(int fd, FileLocks** file) {
  if (gLastEntry && gLastEntry->fd == fd && !gLastEntry->closed) {
    *file = gLastFile;
    return gLastEntry;
  }
  for (FileLocks* f = gFiles; f; f = f->next)
    for (FdLocks* e = f->fds; e; e = e->next)
      if (e->fd == fd && !e->closed) {
        *file = f;
        gLastEntry = e;
        gLastFile = f;
        return e;
      }
  return nullptr;
}

FileLocks* FindFile(dev_t dev, ino_t ino) {
  for (FileLocks* f = gFiles; f; f = f->next)
    if (f->dev == dev && f->ino == ino) return f;
  return nullptr;
}

// The record of the file behind a descriptor, whether or not the descriptor
// has an entry; null when no descriptor of the file holds anything.
FileLocks* FileOf(int fd) {
  FileLocks* file = nullptr;
  if (FindFd(fd, &file)) return file;
  struct stat st;
  return StatFd(fd, &st) == 0 ? FindFile(st.st_dev, st.st_ino) : nullptr;
}

FdLocks* AddEntry(FileLocks* file, int fd) {
  // A second descriptor of a file ends the record cache of the first: its
  // writes would pass the cache by.
  for (const FdLocks* o = file->fds; o; o = o->next)
    if (o->fd != fd) TransCacheStop(o->fd);
  auto* e = static_cast<FdLocks*>(OsMalloc(sizeof(FdLocks)));
  if (e == nullptr) return nullptr;
  *e = FdLocks{file->fds, fd, nullptr, nullptr, {0, 0}, 0, 0, 0};
  file->fds = e;
  return e;
}

void FreeRanges(FdLocks* e) {
  while (HeldRange* h = e->ranges) {
    e->ranges = h->next;
    OsFree(h);
  }
}

// Frees an entry that is already out of its file's list.
void FreeEntry(FdLocks* e) {
  if (e == gLastEntry) gLastEntry = nullptr;
  FreeRanges(e);
  OsFree(e->spare);
  OsFree(e);
}

// Frees a file record whose list of entries is empty.
void FreeFile(FileLocks* file) {
  if (file == gLastFile) {
    gLastFile = nullptr;
    gLastEntry = nullptr;
  }
  OsFree(file);
}

// A node for a range the descriptor is about to hold: the spare one when
// there is one. Null without memory.
HeldRange* TakeNode(FdLocks* e) {
  if (HeldRange* h = e->spare) {
    e->spare = nullptr;
    return h;
  }
  return static_cast<HeldRange*>(OsMalloc(sizeof(HeldRange)));
}

// A node no range uses any more: kept as the spare, or freed.
void GiveNode(FdLocks* e, HeldRange* h) {
  if (e->spare == nullptr) e->spare = h;
  else OsFree(h);
}

// The entry of an open descriptor, made (its file found by fstat) when it
// has none. Null with errno set when the file status or memory fails.
FdLocks* Track(int fd, FileLocks** file) {
  if (FdLocks* e = FindFd(fd, file)) return e;
  struct stat st;
  if (StatFd(fd, &st) != 0) return nullptr;
  FileLocks* f = FindFile(st.st_dev, st.st_ino);
  bool made = false;
  if (f == nullptr) {
    f = static_cast<FileLocks*>(OsMalloc(sizeof(FileLocks)));
    if (f == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    *f = FileLocks{nullptr, st.st_dev, st.st_ino, nullptr};
    made = true;
  }
  FdLocks* e = AddEntry(f, fd);
  if (e == nullptr) {
    if (made) OsFree(f);
    errno = ENOMEM;
    return nullptr;
  }
  if (made) {
    f->next = gFiles;
    gFiles = f;
  }
  *file = f;
  return e;
}

void Unlink(FileLocks* file, FdLocks* e) {
  for (FdLocks** pp = &file->fds; *pp; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      FreeEntry(e);
      return;
    }
}

// Drops entries that hold nothing; once no open descriptor of the file holds
// a lock, closes the descriptors whose close was deferred.
void Settle(FileLocks* file) {
  bool anyHolds = false;
  for (FdLocks* e = file->fds; e; e = e->next) anyHolds |= Holds(e);
  for (FdLocks** pp = &file->fds; *pp;) {
    FdLocks* e = *pp;
    if (e->closed ? !anyHolds : !Holds(e)) {
      if (e->closed) close(e->fd);
      *pp = e->next;
      FreeEntry(e);
    } else {
      pp = &e->next;
    }
  }
  if (file->fds) return;
  for (FileLocks** pp = &gFiles; *pp; pp = &(*pp)->next)
    if (*pp == file) {
      *pp = file->next;
      break;
    }
  FreeFile(file);
}

// Descriptors of the file that engines closed directly (or that now name
// another file) hold nothing any more: their entries go, so that they
// neither refuse a marker nor keep a deferred close waiting. Only the
// entries other than `self` are checked; `file` itself stays.
void DropStale(FileLocks* file, const FdLocks* self) {
  for (FdLocks** pp = &file->fds; *pp;) {
    FdLocks* e = *pp;
    struct stat st;
    if (e != self && !e->closed &&
        (StatFd(e->fd, &st) != 0 || st.st_dev != file->dev || st.st_ino != file->ino)) {
      *pp = e->next;
      FreeEntry(e);
    } else {
      pp = &e->next;
    }
  }
}

// The entry of a descriptor, checked against the file it names now (the
// open path and the statement lock, where a stale entry would refuse a
// marker or keep a lock that is gone).
FdLocks* TrackChecked(int fd, FileLocks** file) {
  struct stat st;
  if (StatFd(fd, &st) != 0) return nullptr;
  FileLocks* old = nullptr;
  if (FdLocks* e = FindFd(fd, &old); e && (old->dev != st.st_dev || old->ino != st.st_ino)) {
    Unlink(old, e);
    Settle(old);
  }
  FdLocks* e = Track(fd, file);
  if (e) DropStale(*file, e);
  return e;
}

// The entry of a descriptor that holds its open marker and is the only
// descriptor of its file in the table; null otherwise. The entry was checked
// when the marker was taken, and a descriptor that holds a marker is closed
// only through CloseDescriptor, which ends the entry: nothing about it can
// have gone stale, so the statement lock on it needs no file status.
FdLocks* MarkedSole(int fd, FileLocks** file) {
  FdLocks* e = FindFd(fd, file);
  return e && e->marker && (*file)->fds == e && e->next == nullptr ? e : nullptr;
}

// Another open descriptor of the file that holds what `what` tells.
template <typename Pred>
bool OtherHolds(const FileLocks* file, const FdLocks* self, Pred what) {
  for (const FdLocks* e = file->fds; e; e = e->next)
    if (e != self && !e->closed && what(e)) return true;
  return false;
}

// Calls `fn` with every range the open descriptors of the file hold (only
// the exclusive ones when `writeOnly`).
template <typename Fn>
void EachCover(const FileLocks* file, bool writeOnly, Fn fn) {
  for (const FdLocks* e = file ? file->fds : nullptr; e; e = e->next) {
    if (e->closed) continue;
    for (const HeldRange* h = e->ranges; h; h = h->next)
      if (!writeOnly || h->type == F_WRLCK) fn(h->span);
    if (e->fileLock) fn(e->file);
    if (e->marker == 2 || (e->marker && !writeOnly)) fn(SpanOf(kMarkerOffset, 1));
  }
}

// Whether any of those ranges meets `s` (the usual answer is no, and then
// the request goes to fcntl as it is).
bool Overlaps(const FileLocks* file, bool writeOnly, Span s) {
  bool any = false;
  EachCover(file, writeOnly, [&](Span c) { any |= c.start < s.end && s.start < c.end; });
  return any;
}

// The same ranges, sorted by start.
std::vector<Span> Covers(const FileLocks* file, bool writeOnly) {
  std::vector<Span> out;
  EachCover(file, writeOnly, [&](Span c) { out.push_back(c); });
  std::sort(out.begin(), out.end(), [](Span a, Span b) { return a.start < b.start; });
  return out;
}

// The parts of `s` that none of the sorted `covers` reaches.
std::vector<Span> Uncovered(Span s, const std::vector<Span>& covers) {
  std::vector<Span> out;
  uint64_t at = s.start;
  for (const Span& c : covers) {
    if (at >= s.end) break;
    if (c.end <= at) continue;
    if (c.start >= s.end) break;
    if (c.start > at) out.push_back({at, c.start});
    at = std::max(at, c.end);
  }
  if (at < s.end) out.push_back({at, s.end});
  return out;
}

// Unlocks the bytes of `s` that no range of the process still covers (the
// caller has already dropped the range it releases). 0 or errno.
int Release(const FileLocks* file, int fd, Span s) {
  if (!Overlaps(file, false, s)) return SetSpan(fd, false, F_UNLCK, s);
  int r = 0;
  for (const Span& p : Uncovered(s, Covers(file, false))) {
    int e = SetSpan(fd, false, F_UNLCK, p);
    if (r == 0) r = e;
  }
  return r;
}

// Takes `s` out of the ranges a descriptor holds (an unlock through it).
void Forget(FdLocks* e, Span s) {
  for (HeldRange** pp = &e->ranges; *pp;) {
    HeldRange* h = *pp;
    Span& hs = h->span;
    if (hs.end <= s.start || hs.start >= s.end) {
      pp = &h->next;
    } else if (hs.start >= s.start && hs.end <= s.end) {
      *pp = h->next;
      GiveNode(e, h);
    } else if (hs.start < s.start && hs.end > s.end) {
      // The unlock cuts the range in two. Without memory for the second
      // half the whole range stays listed: its bytes are kept, not lost.
      HeldRange* tail = TakeNode(e);
      if (tail) {
        *tail = HeldRange{h->next, {s.end, hs.end}, h->type};
        hs.end = s.start;
        h->next = tail;
        pp = &tail->next;
      } else {
        pp = &h->next;
      }
    } else {
      if (hs.start < s.start)
        hs.end = s.start;
      else
        hs.start = s.end;
      pp = &h->next;
    }
  }
}

// A listed range lock: 0 or errno. A shared lock is asked only over the
// bytes that the process does not already hold exclusively.
int RangeLock(int fd, bool wait, short type, uint64_t start, uint64_t len) {
  if (start > kMaxOff || len > kMaxOff) return EINVAL;
  FileLocks* file = nullptr;
  FdLocks* e = Track(fd, &file);
  if (e == nullptr) return errno ? errno : EBADF;
  HeldRange* h = TakeNode(e);
  if (h == nullptr) {
    Settle(file);
    return ENOMEM;
  }
  const Span s = SpanOf(start, len);
  int r = 0;
  if (type == F_RDLCK && Overlaps(file, true, s)) {
    const std::vector<Span> pieces = Uncovered(s, Covers(file, true));
    size_t taken = 0;
    for (; r == 0 && taken < pieces.size(); ++taken) r = SetSpan(fd, wait, type, pieces[taken]);
    if (r != 0)  // the pieces before the one that failed go again
      for (size_t i = 0; i + 1 < taken; ++i) Release(file, fd, pieces[i]);
  } else {
    r = SetSpan(fd, wait, type, s);
  }
  if (r != 0) {
    GiveNode(e, h);
    Settle(file);
    return r;
  }
  *h = HeldRange{e->ranges, s, type};
  e->ranges = h;
  return 0;
}

int RangeUnlock(int fd, uint64_t start, uint64_t len) {
  if (start > kMaxOff || len > kMaxOff) return EINVAL;
  const Span s = SpanOf(start, len);
  FileLocks* file = nullptr;
  FdLocks* e = FindFd(fd, &file);
  if (e == nullptr) file = FileOf(fd);
  if (e) Forget(e, s);
  int r = file ? Release(file, fd, s) : SetLock(fd, false, F_UNLCK, start, len);
  if (file) Settle(file);
  return r;
}

bool NoDescriptor(const FCB* f) { return f == nullptr || f->descriptor == 0; }

uint64_t RecordOffset(const FCB* f, uint64_t position) { return f->recordLockBase | position; }

// A child of fork() holds none of its parent's locks: it starts with an
// empty table (the copied records are dropped, their descriptors stay).
void ForgetInheritedLocks() {
  TransCacheForgetChild();
  while (FileLocks* f = gFiles) {
    gFiles = f->next;
    while (FdLocks* e = f->fds) {
      f->fds = e->next;
      FreeEntry(e);
    }
    FreeFile(f);
  }
}
[[maybe_unused]] const int kAtFork = pthread_atfork(nullptr, nullptr, ForgetInheritedLocks);

// ---- Whole-file lock and open markers -----------------------------------

enum class Whole { FileLock, Exclusive, Shared };

// Moves the descriptor after a lock or unlock when the position is 0 or the
// origin is not the start; a position with origin 0 leaves it where it is.
void MoveAfterLock(const FCB* f, uint64_t position, int32_t origin) {
  if (position == 0 || origin != 0) {
    const off_t at = lseek(f->descriptor, static_cast<off_t>(position), origin);
    if (TransCache* c = TransCacheOf(f->descriptor); c && at >= 0)
      *TransCachePosition(c) = static_cast<uint64_t>(at);
  }
}

int32_t FailWhole(int e) {
  diagnostic = -e;
  if (e == EINVAL) return -4;
  return (IsBusy(e) || e == ENOLCK) ? -3 : -4;
}

// The whole-file lock or an open marker, the descriptor left where it is.
int32_t TakeWhole(FCB* f, int32_t command, Whole what) {
  if (NoDescriptor(f)) return -1;
  bool wait;
  if (command == kLockWait || command == kLockCmdWait || command == F_SETLKW)
    wait = true;
  else if (command == kLockNoWait || command == kLockCmdNoWait || command == F_SETLK)
    wait = false;
  else
    return FailWhole(EINVAL);
  FileLocks* file = nullptr;
  FdLocks* e = what == Whole::FileLock ? MarkedSole(f->descriptor, &file) : nullptr;
  if (e == nullptr) e = TrackChecked(f->descriptor, &file);
  if (e == nullptr) return FailWhole(errno ? errno : EBADF);
  int r = 0;
  if (what == Whole::FileLock) {
    // The process holds it already through another descriptor.
    if (!OtherHolds(file, e, [](const FdLocks* o) { return o->fileLock != 0; }))
      r = SetLock(f->descriptor, wait, F_WRLCK, f->fileLockStart, f->fileLockLen);
    if (r == 0) {
      e->fileLock = 1;
      e->file = SpanOf(f->fileLockStart, f->fileLockLen);
    }
  } else {
    // A marker asked through this descriptor would convert the one another
    // descriptor of the process holds: refused as if another process held it.
    bool conflict = what == Whole::Exclusive
                        ? OtherHolds(file, e, [](const FdLocks* o) { return o->marker != 0; })
                        : OtherHolds(file, e, [](const FdLocks* o) { return o->marker == 2; });
    r = conflict ? EAGAIN
                 : SetLock(f->descriptor, wait, what == Whole::Exclusive ? F_WRLCK : F_RDLCK,
                           kMarkerOffset, 1);
    if (r == 0) e->marker = what == Whole::Exclusive ? 2 : 1;
  }
  if (r != 0) {
    Settle(file);
    return FailWhole(r);
  }
  return 0;
}

int32_t LockWhole(FCB* f, int32_t command, uint64_t position, int32_t origin, Whole what) {
  const int32_t r = TakeWhole(f, command, what);
  if (r == 0) MoveAfterLock(f, position, origin);
  return r;
}

// UnlockFH without the move: 0, -1 no descriptor, -2 the lock could not be
// released.
int32_t ReleaseWholeFile(FCB* f) {
  if (NoDescriptor(f)) return -1;
  if (f->fileLockStart > kMaxOff || f->fileLockLen > kMaxOff) return -2;
  FileLocks* file = nullptr;
  FdLocks* e = FindFd(f->descriptor, &file);
  if (e == nullptr) file = FileOf(f->descriptor);
  if (e) e->fileLock = 0;
  // Bytes that another descriptor's whole-file lock, or a record or index
  // lock of the process, still covers stay locked.
  const Span s = SpanOf(f->fileLockStart, f->fileLockLen);
  int r = file ? Release(file, f->descriptor, s)
               : SetLock(f->descriptor, false, F_UNLCK, f->fileLockStart, f->fileLockLen);
  if (file) Settle(file);
  return r != 0 ? -2 : 0;
}

// ---- Record locks ---------------------------------------------------------

Try TryRecord(FCB* f, uint64_t position, uint64_t length) {
  int r = RangeLock(f->descriptor, false, F_WRLCK, RecordOffset(f, position), length);
  if (r == 0) return Try::Granted;
  return IsBusy(r) ? Try::Busy : Try::Failed;
}

}  // namespace

int32_t RecordLockedElsewhere(const FCB* f, uint64_t position) {
  if (NoDescriptor(f)) return -1;
  const uint64_t at = RecordOffset(f, position);
  if (at > kMaxOff) return -1;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  // A write lock conflicts with every lock of another process; F_GETLK
  // never reports this process's own locks.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  CountSysCall();
  if (fcntl(f->descriptor, F_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

namespace {

// Polls until the record is free; a permanent error ends the wait.
int32_t WaitRecord(FCB* f, uint64_t position, uint64_t length) {
  for (;;) {
    Try t = TryRecord(f, position, length);
    if (t == Try::Granted) return 0;
    if (t == Try::Failed) return -2;
    usleep(kPollUsec);
  }
}

void SetNode(LockNode* n, uint64_t position, uint32_t length) {
  n->posLow = static_cast<uint32_t>(position);
  n->posHigh = static_cast<uint32_t>(position >> 32);
  n->length = length;
}

void Push(FCB* f, LockNode* n) {
  n->next = f->heldLocks;
  f->heldLocks = n;
}

// Lock and list, the three forms of LockFileRecord.
int32_t LockListed(FCB* f, uint64_t position, uint32_t length, Repeat rep) {
  if (NoDescriptor(f)) return -1;
  if (CheckFileRecords(f, position)) {
    f->flagsH |= kFhRecLockTaken;
    return 0;
  }
  // Single-lock mode: the held lock goes first; its node is reused.
  LockNode* kept = nullptr;
  if ((f->flagsH & kFhSingle) && f->heldLocks) {
    kept = f->heldLocks;
    f->heldLocks = kept->next;
    UnLockOneRecord(f, LockNodePos(kept), kept->length);
  }
  // The node is taken before the lock: the lock's own bookkeeping needs
  // memory too, and a pool that has none must still give -2 (no node).
  LockNode* n = kept ? kept : LockNodeAlloc();
  if (n == nullptr) return -2;
  const bool wait = (f->flagsH & kFhWait) != 0;
  bool waited = false;
  int32_t r;
  if (rep == Repeat::None || !wait) {
    r = LockOneRecord(f, position, length, wait, f->recordLockWait);
  } else {
    Try t = TryRecord(f, position, length);
    r = t == Try::Granted ? 0 : -2;
    if (t == Try::Busy) {
      r = LockOneRecord(f, position, length, 1, f->recordLockWait);
      waited = true;
    }
  }
  if (r != 0) {
    LockNodeFree(n);
    return -1;
  }
  if (waited && rep == Repeat::Statement) {
    // The statement is repeated; it takes the lock again then.
    UnLockOneRecord(f, position, length);
    LockNodeFree(n);
    return -3;
  }
  SetNode(n, position, length);
  Push(f, n);
  f->flagsH |= kFhRecLockTaken;
  return waited ? -3 : 0;
}

// The temporary one-byte lock, the three forms of LockRecordTemporary.
int32_t LockTemporary(FCB* f, uint64_t position, Repeat rep) {
  if (NoDescriptor(f)) return -1;
  f->tempLockPos = position;
  if (CheckFileRecords(f, position)) {
    f->tempLockMode = 2;
    f->flagsH |= kFhRecLockTaken;
    return 0;
  }
  if (f->flagsH & kFhSingle) UnLockFileRecords(f);
  bool waited = false;
  int32_t r;
  if (rep == Repeat::None) {
    r = WaitRecord(f, position, 1);
  } else {
    Try t = TryRecord(f, position, 1);
    r = t == Try::Granted ? 0 : -2;
    if (t == Try::Busy) {
      r = WaitRecord(f, position, 1);
      waited = true;
    }
  }
  if (r != 0) {
    f->tempLockMode = 0;
    return -1;
  }
  if (waited && rep == Repeat::Statement) {
    UnLockOneRecord(f, position, 1);
    f->tempLockMode = 0;
    return -3;
  }
  // The mode tells UnlockIfTemporary to release this byte.
  f->tempLockMode = 1;
  f->flagsH |= kFhRecLockTaken;
  return waited ? -3 : 0;
}

void ReleaseByMode(FCB* f) {
  if (f->tempLockMode == 1)
    UnLockOneRecord(f, f->tempLockPos, 1);
  else if (f->tempLockMode == 2)
    UnlockIfActiveSingle(f);
}

// Whether the active FILEPI holds this file (an FCB of its list with the
// same file, this one included).
bool FilepiHolds(const FCB* f) {
  return pGlobalU && pGlobalU->filepiList && FhChkLst(const_cast<FCB*>(f), nullptr) == 0;
}

// A new pool block of kLockPoolNodes nodes, all free in address order.
uint16_t LockPoolGrow() {
  UserData* u = pGlobalU;
  if (u == nullptr) return kErrNoMemory;
  const uint32_t bytes = static_cast<uint32_t>(sizeof(LockNodeBlock) + kLockPoolNodes * sizeof(LockNode));
  auto* raw = static_cast<uint8_t*>(OsMalloc(bytes));
  if (raw == nullptr) return kErrNoMemory;
  memset(raw, 0, bytes);
  auto* b = reinterpret_cast<LockNodeBlock*>(raw);
  auto* nodes = reinterpret_cast<LockNode*>(raw + sizeof(LockNodeBlock));
  b->nodeSize = sizeof(LockNode);
  b->byteSize = bytes;
  b->end = raw + bytes;
  for (uint32_t i = 0; i + 1 < kLockPoolNodes; ++i) nodes[i].next = &nodes[i + 1];
  nodes[kLockPoolNodes - 1].next = nullptr;
  b->freeList = nodes;
  b->next = u->lockPool;
  u->lockPool = b;
  return kOk;
}

}  // namespace

LockNode* LockNodeAlloc() {
  if (pGlobalU == nullptr) return nullptr;
  for (int round = 0; round < 2; ++round) {
    for (LockNodeBlock* b = pGlobalU->lockPool; b; b = b->next) {
      if (LockNode* n = b->freeList) {
        b->freeList = n->next;
        n->next = nullptr;
        SetNode(n, 0, 0);
        return n;
      }
    }
    if (round == 0 && LockPoolGrow() != kOk) return nullptr;
  }
  return nullptr;
}

int32_t LockNodeFree(LockNode* n) {
  if (pGlobalU == nullptr || pGlobalU->lockPool == nullptr) return -1;
  auto* p = reinterpret_cast<uint8_t*>(n);
  for (LockNodeBlock* b = pGlobalU->lockPool; b; b = b->next) {
    auto* first = reinterpret_cast<uint8_t*>(b) + sizeof(LockNodeBlock);
    if (p >= first && p < b->end) {
      n->next = b->freeList;
      b->freeList = n;
      return 0;
    }
  }
  return -2;
}

void LockPoolRelease(UserData* u) {
  if (u == nullptr) return;
  while (LockNodeBlock* b = u->lockPool) {
    u->lockPool = b->next;
    OsFree(b);
  }
}

int32_t CloseDescriptor(int32_t fd) {
  TransCacheStop(fd);
  struct stat st;
  const bool known = StatFd(fd, &st) == 0;
  FileLocks* file = nullptr;
  FdLocks* e = FindFd(fd, &file);
  if (e && (!known || file->dev != st.st_dev || file->ino != st.st_ino)) {
    // The number was closed behind our back and now names another file.
    Unlink(file, e);
    Settle(file);
    e = nullptr;
    file = nullptr;
  }
  if (e == nullptr && known) file = FindFile(st.st_dev, st.st_ino);
  if (file == nullptr) return close(fd);
  DropStale(file, e);
  if (!OtherHolds(file, e, Holds)) {
    if (e) Unlink(file, e);
    Settle(file);  // closes the descriptors that waited for this one
    return close(fd);
  }
  if (e == nullptr && (e = AddEntry(file, fd)) == nullptr) {
    // No memory to remember it: keeping it open is the safe side.
    return 0;
  }
  // The descriptor stays open, but what it held itself is released now as
  // far as no other descriptor's lock covers it.
  std::vector<Span> own;
  for (const HeldRange* h = e->ranges; h; h = h->next) own.push_back(h->span);
  if (e->fileLock) own.push_back(e->file);
  if (e->marker) own.push_back(SpanOf(kMarkerOffset, 1));
  FreeRanges(e);
  e->marker = 0;
  e->fileLock = 0;
  e->closed = 1;
  for (const Span& s : own) Release(file, fd, s);
  return 0;
}

bool SoleDescriptor(int32_t fd) {
  FileLocks* file = nullptr;
  FdLocks* e = FindFd(fd, &file);
  return e != nullptr && file->fds == e && e->next == nullptr;
}

void EndOtherRecordCaches(int32_t fd) {
  if (FileLocks* file = FileOf(fd))
    for (const FdLocks* o = file->fds; o; o = o->next)
      if (o->fd != fd) TransCacheStop(o->fd);
}

uint32_t DeferredCloses() {
  uint32_t n = 0;
  for (FileLocks* f = gFiles; f; f = f->next)
    for (FdLocks* e = f->fds; e; e = e->next) n += e->closed;
  return n;
}

int32_t LockStatementFile(FCB* f, int32_t command) { return TakeWhole(f, command, Whole::FileLock); }

int32_t UnlockStatementFile(FCB* f) { return ReleaseWholeFile(f); }

}  // namespace zad

using zad::Repeat;

extern "C" {

int32_t LockFH(FCB* f, int32_t command, uint64_t position, int32_t origin) {
  return zad::LockWhole(f, command, position, origin, zad::Whole::FileLock);
}

int32_t UnlockFH(FCB* f, uint64_t position, int32_t origin) {
  const int32_t r = zad::ReleaseWholeFile(f);
  if (r == 0) zad::MoveAfterLock(f, position, origin);
  return r;
}

int32_t LockFHe(FCB* f, int32_t command, uint64_t position, int32_t origin) {
  return zad::LockWhole(f, command, position, origin, zad::Whole::Exclusive);
}

int32_t LockFHs(FCB* f, int32_t command, uint64_t position, int32_t origin) {
  return zad::LockWhole(f, command, position, origin, zad::Whole::Shared);
}

int32_t LockRecord_Nowait(FCB* f, uint64_t position, uint64_t length) {
  if (zad::NoDescriptor(f)) return -1;
  return zad::TryRecord(f, position, length) == zad::Try::Granted ? 0 : -2;
}

int32_t LockRecord_Timed(FCB* f, uint64_t position, uint64_t length, uint32_t seconds) {
  if (zad::NoDescriptor(f)) return -1;
  // A monotonic clock: the wait lasts its seconds whatever the wall clock
  // does, and a wait of one second is not cut at the next second boundary.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    zad::Try t = zad::TryRecord(f, position, length);
    if (t != zad::Try::Busy) return t == zad::Try::Granted ? 0 : -2;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    usleep(zad::kPollUsec);
  }
}

int32_t UnLockOneRecord(FCB* f, uint64_t position, uint64_t length) {
  if (zad::NoDescriptor(f)) return -1;
  return zad::RangeUnlock(f->descriptor, zad::RecordOffset(f, position), length) == 0 ? 0 : -2;
}

int32_t Enqueue(FCB* f, uint64_t offset, uint8_t writeFlag) {
  if (zad::NoDescriptor(f)) return -2;
  return zad::RangeLock(f->descriptor, true, writeFlag ? F_WRLCK : F_RDLCK,
                        zad::RecordOffset(f, offset), 2) == 0
             ? 0
             : -2;
}

int32_t LockOneRecord(FCB* f, uint64_t position, uint64_t length, uint8_t wait, uint32_t seconds) {
  if (zad::NoDescriptor(f)) return -1;
  if (wait && seconds != 0) {
    if (seconds == zad::kForever) return zad::WaitRecord(f, position, length);
    return LockRecord_Timed(f, position, length, seconds);
  }
  return LockRecord_Nowait(f, position, length);
}

LockNode* CheckFileRecords(FCB* f, uint64_t position) {
  if (f == nullptr) return nullptr;
  for (LockNode* n = f->heldLocks; n; n = n->next)
    if (LockNodePos(n) == position) return n;
  return nullptr;
}

int32_t LockFileRecord(FCB* f, uint64_t position, uint32_t length) {
  return zad::LockListed(f, position, length, Repeat::None);
}

int32_t LockFileRecordForQorRepeat(FCB* f, uint64_t position, uint32_t length) {
  return zad::LockListed(f, position, length, Repeat::Statement);
}

int32_t LockFileRecordWithIORepeated(FCB* f, uint64_t position, uint32_t length) {
  return zad::LockListed(f, position, length, Repeat::Io);
}

int32_t LockTransRecord(FCB* f, uint64_t position, uint32_t length) {
  if (zad::NoDescriptor(f)) return -1;
  if (CheckFileRecords(f, position)) return 0;
  LockNode* n = zad::LockNodeAlloc();
  if (n == nullptr) return -2;
  if (zad::TryRecord(f, position, length) != zad::Try::Granted) {
    zad::LockNodeFree(n);
    return -1;
  }
  zad::SetNode(n, position, length);
  zad::Push(f, n);
  return 0;
}

int32_t UnLockOneFcbRecord(FCB* f, uint64_t position) {
  if (f == nullptr) return 0;
  for (LockNode** pp = &f->heldLocks; *pp; pp = &(*pp)->next) {
    LockNode* n = *pp;
    if (LockNodePos(n) != position) continue;
    UnLockOneRecord(f, position, n->length);
    *pp = n->next;
    zad::LockNodeFree(n);
    return 1;
  }
  return 0;
}

int32_t UnLockRecordsAfterPos(FCB* f, uint64_t position) {
  if (f == nullptr) return 0;
  for (LockNode** pp = &f->heldLocks; *pp;) {
    LockNode* n = *pp;
    if (LockNodePos(n) >= position) {
      UnLockOneRecord(f, LockNodePos(n), n->length);
      *pp = n->next;
      zad::LockNodeFree(n);
    } else {
      pp = &n->next;
    }
  }
  return 0;
}

int32_t UnLockFileRecords(FCB* f) { return UnLockRecordsAfterPos(f, 0); }

int32_t LockRecordTemporary(FCB* f, uint64_t position) {
  return zad::LockTemporary(f, position, Repeat::None);
}

int32_t LockRecordTemporaryForQorRepeat(FCB* f, uint64_t position) {
  return zad::LockTemporary(f, position, Repeat::Statement);
}

int32_t LockRecordTemporaryWithIORepeat(FCB* f, uint64_t position) {
  return zad::LockTemporary(f, position, Repeat::Io);
}

int32_t UnlockIfTemporary(FCB* f) {
  if (f == nullptr) return 0;
  zad::ReleaseByMode(f);
  f->tempLockMode = 0;
  return 0;
}

int32_t UnlockIfActiveSingle(FCB* f) {
  if (f && (f->flagsG & kFgRecLockMode) && (f->flagsH & kFhSingle)) UnLockFileRecords(f);
  return 0;
}

int32_t UnlockIfCurrentSingle(FCB* f) {
  if (f && (f->flagsG & kFgLockThis) && (f->flagsH & kFhSingle)) UnLockFileRecords(f);
  return 0;
}

int32_t UnLockFileRecordsIfNeeded(FCB* f) {
  if (f && (f->mode & kModeShare) && !(f->flagsA & kFaFilepi) && (f->flagsG & kFgRecLockMode) &&
      (f->flagsH & kFhSingle))
    UnLockFileRecords(f);
  return 0;
}

uint32_t FhUnLockFileRecordsIfNeeded(FCB* f) {
  if (f && f->conn) return FhManUnLockFRIN(f);
  if (f && (f->mode & kModeSql)) return FhSqlUnLockFRIN(f);
  return static_cast<uint32_t>(UnLockFileRecordsIfNeeded(f));
}

uint32_t FhUnlockIfActiveSingle(FCB* f) {
  if (f && f->conn) return FhManUnLockIAS(f);
  if (f && (f->mode & kModeSql)) return FhSqlUnLockIAS(f);
  return static_cast<uint32_t>(UnlockIfActiveSingle(f));
}

uint32_t ReLockSeqPos(FCB* f, uint64_t position) {
  if (f == nullptr) return zad::kErrLockFailed;
  if (f->tempLockMode) {
    zad::ReleaseByMode(f);
    if (position < f->endOfFile)
      return LockRecordTemporary(f, position) == 0 ? 0 : zad::kErrLockFailed;
    f->tempLockMode = 0;
    return 0;
  }
  UnLockOneFcbRecord(f, f->curRecLockPos);
  if (position >= f->endOfFile) return 0;
  switch (LockFileRecord(f, position, 1)) {
    case 0:
      f->curRecLockPos = position;
      return 0;
    case -2:
      return zad::kErrLockFailed;
    default:
      if (pGlobalU) pGlobalU->locked = 1;
      return kLockedChar;
  }
}

uint32_t CheckManualLocking(FCB* f) {
  f->tempLockMode = 0;
  if (!(f->mode & kModeShare) || (f->flagsA & kFaFilepi)) return zad::kErrLockNotShared;
  if (!(f->flagsG & kFgRecLockMode)) return zad::kErrLockNotRecordMode;
  f->flagsG |= kFgLockThis;
  return 0;
}

int32_t LockIsiWaitLoop(FCB* f, uint8_t writeFlag) {
  if (zad::NoDescriptor(f)) return -1;
  for (;;) {
    int r = zad::RangeLock(f->descriptor, true, writeFlag ? F_WRLCK : F_RDLCK,
                           zad::RecordOffset(f, f->indexLockOffset), 2);
    if (r == 0) break;
    // A waiting lock fails only on a deadlock, which clears with time, or on
    // a permanent error, which ends the wait.
    if (!zad::IsBusy(r)) return -1;
    usleep(zad::kPollUsec);
  }
  if (pGlobalFhData) pGlobalFhData->extErrorText[0] = 0;
  f->flagsE |= kFeStmtLock;
  return 0;
}

int32_t LockIsi(FCB* f, uint8_t writeFlag) {
  if (zad::NoDescriptor(f)) return -1;
  if (f->flagsH & kFhIdxLockFilepi) {
    f->flagsE |= kFeStmtLock;
    return 0;
  }
  if (!zad::FilepiHolds(f) && LockIsiWaitLoop(f, writeFlag) != 0) return -1;
  // Another process may have appended to the data file meanwhile. A writer
  // needs the end now (new records go behind it); a reader learns it from
  // the record read that reaches the end it knows, unless an earlier read
  // already stopped there. The size alone is asked for, so the descriptor's
  // position stays and the file's times are not marked as seen.
  if (!writeFlag && !(f->flagsB & kFbEof)) return 0;
  uint64_t end;
  if (!zad::OsFileSize(f->descriptor, &end)) {
    UnLockIsi(f);
    return -1;
  }
  if (end > f->endOfFile) {
    f->endOfFile = end;
    f->flagsB &= static_cast<uint8_t>(~kFbEof);
  }
  return 0;
}

int32_t UnLockIsi(FCB* f) {
  if (f == nullptr) return 0;
  if (f->flagsH & kFhIdxLockFilepi) {
    f->flagsE &= static_cast<uint8_t>(~kFeStmtLock);
    return 0;
  }
  if ((f->flagsE & kFeStmtLock) && !(f->flagsA & kFaFilepi)) {
    UnLockOneRecord(f, f->indexLockOffset, 2);
    f->flagsE &= static_cast<uint8_t>(~kFeStmtLock);
  }
  return 0;
}

int32_t LockAam(FCB* f, uint8_t writeFlag) { return LockIsi(f, writeFlag); }

int32_t UnLockAam(FCB* f) { return UnLockIsi(f); }

}  // extern "C"
