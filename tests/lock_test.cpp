// Locks between processes: open markers, the whole-file lock, the index lock
// and record locks, their offsets, waits and results, and the per-file table
// that keeps locks across the close of a second descriptor.
// fcntl locks belong to the process, so every conflict is tried by a child
// process that the test drives through pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/lock.h"
#include "core/os.h"
#include "testing/fixture.h"

namespace {

constexpr uint64_t kIdx = 0x7FFFFFFFFFFFFFFDull;

// A child process that runs numbered steps on request and answers each
// step's result through a pipe.
class Peer {
 public:
  using Step = std::function<int64_t()>;
  explicit Peer(std::vector<Step> steps) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) abort();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      for (;;) {
        uint8_t k;
        if (read(down[0], &k, 1) != 1 || k == 0xFF) _exit(0);
        int64_t r = k < steps.size() ? steps[k]() : -999;
        if (write(up[1], &r, sizeof r) != sizeof r) _exit(1);
      }
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    uint8_t q = 0xFF;
    (void)!write(to_, &q, 1);
    close(to_);
    close(from_);
    int st;
    waitpid(pid_, &st, 0);
  }
  int64_t Run(uint8_t k) {
    if (write(to_, &k, 1) != 1) return -1000;
    int64_t r;
    if (read(from_, &r, sizeof r) != sizeof r) return -1001;
    return r;
  }

 private:
  pid_t pid_;
  int to_ = -1, from_ = -1;
};

struct Held {
  short type;  // F_UNLCK when nothing conflicts
  int64_t start, len;
};

// What another process sees at [start, start + len) for a lock of `type`.
Held Probe(int fd, short type, uint64_t start, uint64_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(len);
  if (fcntl(fd, F_GETLK, &fl) != 0) return {-1, 0, 0};
  return {fl.l_type, fl.l_start, fl.l_len};
}

// A descriptor number that is not open. (Closing a duplicate of the data
// file's descriptor would drop this process's locks on it.)
int DeadFd() {
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

class Locks : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    path = dir / "data";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    a = Open(&fa);
  }
  void TearDown() override {
    for (FCB* f : {&fa, &fb, &fc}) {
      UnLockFileRecords(f);
      if (f->descriptor > 0) zad::CloseDescriptor(f->descriptor);
    }
    LibTest::TearDown();
  }
  // An FCB over a fresh descriptor of the data file, default geometry.
  int Open(FCB* f, int flags = O_RDWR, const std::string& name = "") {
    memset(f, 0, sizeof *f);
    FhInitFcb(f);
    f->descriptor = open((name.empty() ? path : name).c_str(), flags);
    f->mode = kModeShare;
    f->endOfFile = 10;
    struct stat st;
    fstat(f->descriptor, &st);
    f->inode = static_cast<uint32_t>(st.st_ino);
    return f->descriptor;
  }
  // A child's own descriptor of the file.
  static int ChildFd(const std::string& p) { return open(p.c_str(), O_RDWR); }

  std::string path;
  FCB fa{}, fb{}, fc{};
  int a = -1;
};

// Every lock lies at its documented offset, with its documented kind.
TEST_F(Locks, OffsetsAndKinds) {
  struct Case {
    const char* name;
    std::function<int32_t(FCB*)> take;
    short type;
    uint64_t start, len;
  };
  const std::vector<Case> cases = {
      {"exclusive marker", [](FCB* f) { return LockFHe(f, kLockNoWait, 0, 0); }, F_WRLCK,
       0x7FFFFFFFFFFFFFFFull, 1},
      {"shared marker", [](FCB* f) { return LockFHs(f, kLockNoWait, 0, 0); }, F_RDLCK,
       0x7FFFFFFFFFFFFFFFull, 1},
      {"whole file", [](FCB* f) { return LockFH(f, kLockWait, 0, 0); }, F_WRLCK, 0,
       0x7FFFFFFFFFFFFFFFull},
      {"index write", [](FCB* f) { return LockIsi(f, 1); }, F_WRLCK, kIdx, 2},
      {"index read", [](FCB* f) { return LockAam(f, 0); }, F_RDLCK, kIdx, 2},
      {"record", [](FCB* f) { return LockFileRecord(f, 1000, 5); }, F_WRLCK, 1000, 5},
      {"temporary", [](FCB* f) { return LockRecordTemporary(f, 77); }, F_WRLCK, 77, 1},
      // base OR position: 0x1000 | 0x1234 is 0x1234, never the sum 0x2234.
      {"record with base",
       [](FCB* f) {
         f->recordLockBase = 0x1000;
         return LockFileRecord(f, 0x1234, 1);
       },
       F_WRLCK, 0x1234, 1},
      {"index with base",
       [](FCB* f) {
         f->recordLockBase = 0x10;
         return Enqueue(f, 0x7FFFFFFFFFFFFFF0ull, 1);
       },
       F_WRLCK, 0x7FFFFFFFFFFFFFF0ull | 0x10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FCB f;
    Open(&f);
    ASSERT_EQ(c.take(&f), 0);
    // What another process meets when it asks for a lock anywhere.
    const std::string p = path;
    auto probe = [p] {
      int fd = ChildFd(p);
      Held h = Probe(fd, F_WRLCK, 0, 0);
      close(fd);
      // A lock that runs to the top of the offset range reports length 0.
      if (h.len == 0) h.len = static_cast<int64_t>(0x8000000000000000ull - h.start);
      return h;
    };
    Peer child({[&] { return static_cast<int64_t>(probe().type); },
                [&] { return probe().start; }, [&] { return probe().len; }});
    EXPECT_EQ(child.Run(0), c.type);
    EXPECT_EQ(static_cast<uint64_t>(child.Run(1)), c.start);
    EXPECT_EQ(static_cast<uint64_t>(child.Run(2)), c.len);
    UnLockFileRecords(&f);
    zad::CloseDescriptor(f.descriptor);
  }
}

// Conflicts between two processes; the child holds the first lock.
TEST_F(Locks, ConflictsBetweenProcesses) {
  struct Case {
    const char* name;
    std::function<int32_t(FCB*)> child;
    std::function<int32_t(FCB*)> parent;
    int32_t expect;
  };
  auto shared = [](FCB* f) { return LockFHs(f, kLockNoWait, 0, 0); };
  auto exclusive = [](FCB* f) { return LockFHe(f, kLockNoWait, 0, 0); };
  auto whole = [](FCB* f) { return LockFH(f, kLockNoWait, 0, 0); };
  auto record5 = [](FCB* f) { return LockRecord_Nowait(f, 5, 1); };
  auto index = [](FCB* f) { return LockIsi(f, 1); };
  auto indexBytes = [](FCB* f) { return LockRecord_Nowait(f, kIdx, 2); };
  const std::vector<Case> cases = {
      {"shared/shared", shared, shared, 0},
      {"shared/exclusive", shared, exclusive, -3},
      {"exclusive/shared", exclusive, shared, -3},
      {"exclusive/exclusive", exclusive, exclusive, -3},
      {"whole/shared marker", whole, shared, 0},
      {"whole/exclusive marker", whole, exclusive, 0},
      {"whole/record", whole, record5, -2},
      {"whole/index", whole, indexBytes, -2},
      {"whole/whole", whole, whole, -3},
      {"marker/whole", exclusive, whole, 0},
      {"index/whole", index, whole, -3},
      {"index/index bytes", index, indexBytes, -2},
      {"index/record", index, record5, 0},
      {"record/record", record5, record5, -2},
      {"record/other record", record5, [](FCB* f) { return LockRecord_Nowait(f, 6, 1); }, 0},
      {"record/whole", record5, whole, -3},
      {"record/listed",
       [](FCB* f) { return LockFileRecord(f, 5, 1); },
       [](FCB* f) { return LockFileRecord(f, 5, 1); }, -1},
      {"record/range over it", record5, [](FCB* f) { return LockRecord_Nowait(f, 0, 6); }, -2},
      // The commands by their interface numbers: 13 tries once, 14 waits
      // (here for nothing: the child holds only a record).
      {"shared/exclusive, command 13", shared,
       [](FCB* f) { return LockFHe(f, kLockCmdNoWait, 0, 0); }, -3},
      {"record/whole, command 13", record5, [](FCB* f) { return LockFH(f, kLockCmdNoWait, 0, 0); },
       -3},
      {"record/shared, command 14", record5, [](FCB* f) { return LockFHs(f, kLockCmdWait, 0, 0); },
       0},
      {"exclusive/whole, command 14", exclusive,
       [](FCB* f) { return LockFH(f, kLockCmdWait, 0, 0) | UnlockFH(f, 0, 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(&fb);
    Peer child({[&] {
      FCB f;
      Open(&f);
      return static_cast<int64_t>(c.child(&f));
    }});
    ASSERT_EQ(child.Run(0), 0);
    EXPECT_EQ(c.parent(&fb), c.expect);
    UnLockFileRecords(&fb);
    zad::CloseDescriptor(fb.descriptor);
    fb.descriptor = 0;
  }
}

// Runs a probe in a fresh child: can another process take this record?
int32_t OtherCanLock(const std::string& p, uint64_t pos, uint64_t len = 1) {
  Peer child({[&] {
    int fd = open(p.c_str(), O_RDWR);
    Held h = Probe(fd, F_WRLCK, pos, len);
    close(fd);
    return static_cast<int64_t>(h.type == F_UNLCK ? 0 : -2);
  }});
  return static_cast<int32_t>(child.Run(0));
}

TEST_F(Locks, ListedLocks) {
  ASSERT_EQ(LockFileRecord(&fa, 3, 1), 0);
  EXPECT_TRUE(fa.flagsH & kFhRecLockTaken);
  ASSERT_EQ(LockFileRecord(&fa, 7, 2), 0);
  ASSERT_NE(CheckFileRecords(&fa, 7), nullptr);
  EXPECT_EQ(CheckFileRecords(&fa, 7)->length, 2u);
  EXPECT_EQ(fa.heldLocks, CheckFileRecords(&fa, 7));  // newest first
  EXPECT_EQ(CheckFileRecords(&fa, 4), nullptr);
  EXPECT_EQ(OtherCanLock(path, 3), -2);
  EXPECT_EQ(OtherCanLock(path, 8), -2);

  // A listed record is granted without a system call: even a dead
  // descriptor answers 0 for it, while an unlisted one fails (EBADF).
  int saved = fa.descriptor;
  fa.descriptor = DeadFd();
  fa.flagsH = 0;
  EXPECT_EQ(LockFileRecord(&fa, 3, 1), 0);
  EXPECT_TRUE(fa.flagsH & kFhRecLockTaken);
  EXPECT_EQ(LockFileRecord(&fa, 4, 1), -1);
  fa.descriptor = saved;

  // Not listed: 0 and nothing changes.
  EXPECT_EQ(UnLockOneFcbRecord(&fa, 5), 0);
  EXPECT_EQ(OtherCanLock(path, 3), -2);
  EXPECT_EQ(UnLockOneFcbRecord(&fa, 3), 1);
  EXPECT_EQ(OtherCanLock(path, 3), 0);
  EXPECT_EQ(CheckFileRecords(&fa, 3), nullptr);

  ASSERT_EQ(LockFileRecord(&fa, 1, 1), 0);
  ASSERT_EQ(LockFileRecord(&fa, 9, 1), 0);
  EXPECT_EQ(UnLockRecordsAfterPos(&fa, 7), 0);
  EXPECT_EQ(CheckFileRecords(&fa, 9), nullptr);
  EXPECT_EQ(CheckFileRecords(&fa, 7), nullptr);
  EXPECT_NE(CheckFileRecords(&fa, 1), nullptr);
  EXPECT_EQ(OtherCanLock(path, 7, 2), 0);
  EXPECT_EQ(OtherCanLock(path, 1), -2);
  EXPECT_EQ(UnLockFileRecords(&fa), 0);
  EXPECT_EQ(fa.heldLocks, nullptr);
  EXPECT_EQ(OtherCanLock(path, 1), 0);
}

TEST_F(Locks, SingleLockMode) {
  fa.flagsH |= kFhSingle;
  ASSERT_EQ(LockFileRecord(&fa, 2, 1), 0);
  LockNode* node = fa.heldLocks;
  ASSERT_EQ(LockFileRecord(&fa, 4, 1), 0);
  EXPECT_EQ(fa.heldLocks, node);  // the node is reused
  EXPECT_EQ(fa.heldLocks->next, nullptr);
  EXPECT_EQ(OtherCanLock(path, 2), 0);
  EXPECT_EQ(OtherCanLock(path, 4), -2);

  // B busy: A is released all the same and the list is empty.
  const std::string p = path;
  Peer child({[&] {
    FCB f;
    Open(&f);
    return static_cast<int64_t>(LockRecord_Nowait(&f, 6, 1));
  }});
  ASSERT_EQ(child.Run(0), 0);
  EXPECT_EQ(LockFileRecord(&fa, 6, 1), -1);
  EXPECT_EQ(fa.heldLocks, nullptr);
  EXPECT_EQ(OtherCanLock(path, 4), 0);
}

// Returns once the thread `tid` of this process sits in a wait: the sleep
// between two tries of a record lock, or a blocking fcntl (read from its
// current system call; gives up after ten seconds, by when a wait that was
// to start has long started).
void UntilWaiting(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    FILE* in = fopen(file.c_str(), "r");
    long nr = -1;
    if (in) {
      if (fscanf(in, "%ld", &nr) != 1) nr = -1;
      fclose(in);
    }
    if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep || nr == SYS_fcntl) return;
    usleep(1000);
  }
}

// A child holds record 5 and frees it when told; the telling waits until the
// parent's wait is under way, so that the record comes free during it.
class Holder {
 public:
  Holder(const std::string& p, uint64_t pos, uint64_t len = 1)
      : peer_({[p, pos, len, this] {
                 Open(p);
                 return static_cast<int64_t>(LockRecord_Nowait(&f_, pos, len));
               },
               [pos, len, this] { return static_cast<int64_t>(UnLockOneRecord(&f_, pos, len)); },
               [pos, len, this] { return static_cast<int64_t>(LockRecord_Nowait(&f_, pos, len)); },
               [p, this] {
                 Open(p);
                 return static_cast<int64_t>(LockIsi(&f_, 1));
               },
               [this] { return static_cast<int64_t>(UnLockIsi(&f_)); }}) {}
  int64_t Hold() { return peer_.Run(0); }
  void ReleaseLater() { Later(1); }
  int64_t TryAgain() { return peer_.Run(2); }
  int64_t HoldIndex() { return peer_.Run(3); }
  void ReleaseIndexLater() { Later(4); }
  void Join() {
    if (release_.joinable()) release_.join();
  }
  ~Holder() { Join(); }

 private:
  void Later(uint8_t step) {
    const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
    release_ = std::thread([this, step, waiter] {
      UntilWaiting(waiter);
      peer_.Run(step);
    });
  }
  // Runs in the child: its own descriptor, once.
  void Open(const std::string& p) {
    if (f_.descriptor > 0) return;
    memset(&f_, 0, sizeof f_);
    FhInitFcb(&f_);
    f_.descriptor = open(p.c_str(), O_RDWR);
  }
  FCB f_{};
  Peer peer_;
  std::thread release_;
};

TEST_F(Locks, WaitsAndTimeouts) {
  Holder h(path, 5);
  ASSERT_EQ(h.Hold(), 0);
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  // Without wait mode, or with a wait of 0 seconds: no wait.
  for (uint8_t flags : {uint8_t{0}, uint8_t{kFhWait}}) {
    fa.flagsH = flags;
    fa.recordLockWait = flags ? 0 : 30;
    auto t0 = Clock::now();
    EXPECT_EQ(LockFileRecord(&fa, 5, 1), -1);
    EXPECT_LT(secs(t0), 0.5);
  }
  // A timed wait ends after its seconds.
  fa.flagsH = kFhWait;
  fa.recordLockWait = 1;
  auto t0 = Clock::now();
  EXPECT_EQ(LockFileRecord(&fa, 5, 1), -1);
  EXPECT_GE(secs(t0), 0.5);
  EXPECT_LT(secs(t0), 3.0);
  EXPECT_EQ(LockRecord_Timed(&fa, 5, 1, 1), -2);
  EXPECT_EQ(LockOneRecord(&fa, 5, 1, 0, 0xFFFFFFFF), -2);

  // A wait without end gets the record once it is released.
  fa.recordLockWait = 0xFFFFFFFF;
  h.ReleaseLater();
  EXPECT_EQ(LockFileRecord(&fa, 5, 1), 0);
  h.Join();
  EXPECT_EQ(h.TryAgain(), -2);
}

TEST_F(Locks, RepeatForms) {
  fa.flagsH = kFhWait;
  fa.recordLockWait = 0xFFFFFFFF;
  {
    // Statement repeat: waited for, released again, -3.
    Holder h(path, 5);
    ASSERT_EQ(h.Hold(), 0);
    h.ReleaseLater();
    EXPECT_EQ(LockFileRecordForQorRepeat(&fa, 5, 1), -3);
    h.Join();
    EXPECT_EQ(fa.heldLocks, nullptr);
    EXPECT_EQ(h.TryAgain(), 0);
  }
  {
    // I/O repeat: waited for, kept and listed, -3.
    Holder h(path, 5);
    ASSERT_EQ(h.Hold(), 0);
    h.ReleaseLater();
    EXPECT_EQ(LockFileRecordWithIORepeated(&fa, 5, 1), -3);
    h.Join();
    EXPECT_NE(CheckFileRecords(&fa, 5), nullptr);
    EXPECT_EQ(h.TryAgain(), -2);
    UnLockFileRecords(&fa);
  }
  {
    // The temporary forms.
    Holder h(path, 5);
    ASSERT_EQ(h.Hold(), 0);
    h.ReleaseLater();
    EXPECT_EQ(LockRecordTemporaryForQorRepeat(&fa, 5), -3);
    h.Join();
    EXPECT_EQ(fa.tempLockMode, 0);
    EXPECT_EQ(h.TryAgain(), 0);
  }
  {
    Holder h(path, 5);
    ASSERT_EQ(h.Hold(), 0);
    h.ReleaseLater();
    EXPECT_EQ(LockRecordTemporaryWithIORepeat(&fa, 5), -3);
    h.Join();
    EXPECT_EQ(fa.tempLockMode, 1);
    EXPECT_EQ(h.TryAgain(), -2);
    EXPECT_EQ(UnlockIfTemporary(&fa), 0);
    EXPECT_EQ(fa.tempLockMode, 0);
    EXPECT_EQ(h.TryAgain(), 0);
  }
  // Free records: 0 at once, listed (or temporary).
  EXPECT_EQ(LockFileRecordForQorRepeat(&fa, 1, 1), 0);
  EXPECT_NE(CheckFileRecords(&fa, 1), nullptr);
  EXPECT_EQ(LockFileRecordWithIORepeated(&fa, 2, 1), 0);
  EXPECT_NE(CheckFileRecords(&fa, 2), nullptr);
  // Without wait mode a busy record is -1, not waited for.
  Holder h(path, 6);
  ASSERT_EQ(h.Hold(), 0);
  fa.flagsH = 0;
  EXPECT_EQ(LockFileRecordForQorRepeat(&fa, 6, 1), -1);
  EXPECT_EQ(LockFileRecordWithIORepeated(&fa, 6, 1), -1);
}

TEST_F(Locks, TemporaryLocks) {
  ASSERT_EQ(LockFileRecord(&fa, 2, 1), 0);
  // Already listed: mode 2, no new lock.
  EXPECT_EQ(LockRecordTemporary(&fa, 2), 0);
  EXPECT_EQ(fa.tempLockMode, 2);
  EXPECT_EQ(fa.tempLockPos, 2u);
  // Mode 2 releases through the single-lock rule only.
  EXPECT_EQ(UnlockIfTemporary(&fa), 0);
  EXPECT_EQ(OtherCanLock(path, 2), -2);
  fa.flagsG |= kFgRecLockMode;
  fa.flagsH |= kFhSingle;
  ASSERT_EQ(LockRecordTemporary(&fa, 2), 0);
  EXPECT_EQ(UnlockIfTemporary(&fa), 0);
  EXPECT_EQ(OtherCanLock(path, 2), 0);
  EXPECT_EQ(fa.heldLocks, nullptr);

  // Not listed: a one-byte lock, released by mode 1.
  fa.tempLockMode = 1;
  ASSERT_EQ(LockRecordTemporary(&fa, 4), 0);
  EXPECT_EQ(OtherCanLock(path, 4), -2);
  EXPECT_EQ(UnlockIfTemporary(&fa), 0);
  EXPECT_EQ(OtherCanLock(path, 4), 0);
}

TEST_F(Locks, ReLockSeqPos) {
  fa.endOfFile = 10;
  // A listed sequential lock moves to the next record.
  ASSERT_EQ(LockFileRecord(&fa, 2, 1), 0);
  fa.curRecLockPos = 2;
  EXPECT_EQ(ReLockSeqPos(&fa, 5), 0u);
  EXPECT_EQ(CheckFileRecords(&fa, 2), nullptr);
  EXPECT_NE(CheckFileRecords(&fa, 5), nullptr);
  EXPECT_EQ(fa.curRecLockPos, 5u);
  // At the end of file nothing is locked.
  EXPECT_EQ(ReLockSeqPos(&fa, 10), 0u);
  EXPECT_EQ(fa.heldLocks, nullptr);
  // Locked by another process: LOCKED and the value that ends the read.
  Holder h(path, 7);
  ASSERT_EQ(h.Hold(), 0);
  u()->locked = 0;
  EXPECT_EQ(ReLockSeqPos(&fa, 7), kLockedChar);
  EXPECT_EQ(u()->locked, 1);
  // No lock node: U33, and the lock is not left behind.
  ASSERT_EQ(LockFHs(&fa, kLockNoWait, 0, 0), 0);
  LockNodeBlock* pool = u()->lockPool;
  u()->lockPool = nullptr;
  testhost::FailMallocFrom(1);
  EXPECT_EQ(ReLockSeqPos(&fa, 3), zad::kErrLockFailed);
  testhost::FailMallocFrom(0);
  u()->lockPool = pool;
  EXPECT_EQ(OtherCanLock(path, 3), 0);
  // Temporary mode: the temporary lock moves.
  fa.tempLockMode = 1;
  ASSERT_EQ(LockRecordTemporary(&fa, 1), 0);
  EXPECT_EQ(ReLockSeqPos(&fa, 4), 0u);
  EXPECT_EQ(fa.tempLockPos, 4u);
  EXPECT_EQ(OtherCanLock(path, 1), 0);
  EXPECT_EQ(OtherCanLock(path, 4), -2);
  EXPECT_EQ(ReLockSeqPos(&fa, 12), 0u);
  EXPECT_EQ(fa.tempLockMode, 0);
  EXPECT_EQ(OtherCanLock(path, 4), 0);
}

TEST_F(Locks, CheckManualLocking) {
  struct Case {
    uint8_t mode, flagsA, flagsG;
    uint32_t expect;
  };
  const Case cases[] = {
      {kModeShare, 0, kFgRecLockMode, 0},
      {kModeShare, kFaFilepi, kFgRecLockMode, zad::kErrLockNotShared},
      {kModeExclusive, 0, kFgRecLockMode, zad::kErrLockNotShared},
      {kModeRead, 0, kFgRecLockMode, zad::kErrLockNotShared},
      {kModeShare, 0, 0, zad::kErrLockNotRecordMode},
  };
  for (const Case& c : cases) {
    fa.mode = c.mode;
    fa.flagsA = c.flagsA;
    fa.flagsG = c.flagsG;
    fa.tempLockMode = 1;
    EXPECT_EQ(CheckManualLocking(&fa), c.expect);
    EXPECT_EQ(fa.tempLockMode, 0);
    EXPECT_EQ((fa.flagsG & kFgLockThis) != 0, c.expect == 0);
  }
}

TEST_F(Locks, SingleModeReleases) {
  struct Case {
    std::function<int32_t(FCB*)> call;
    uint8_t mode, flagsA, flagsG, flagsH;
    bool released;
  };
  const Case cases[] = {
      {UnlockIfActiveSingle, kModeShare, 0, kFgRecLockMode, kFhSingle, true},
      {UnlockIfActiveSingle, kModeShare, 0, 0, kFhSingle, false},
      {UnlockIfActiveSingle, kModeShare, 0, kFgRecLockMode, 0, false},
      {UnlockIfCurrentSingle, kModeShare, 0, kFgLockThis, kFhSingle, true},
      {UnlockIfCurrentSingle, kModeShare, 0, kFgRecLockMode, kFhSingle, false},
      {UnLockFileRecordsIfNeeded, kModeShare, 0, kFgRecLockMode, kFhSingle, true},
      {UnLockFileRecordsIfNeeded, kModeExclusive, 0, kFgRecLockMode, kFhSingle, false},
      {UnLockFileRecordsIfNeeded, kModeShare, kFaFilepi, kFgRecLockMode, kFhSingle, false},
      {[](FCB* f) { return static_cast<int32_t>(FhUnLockFileRecordsIfNeeded(f)); }, kModeShare, 0,
       kFgRecLockMode, kFhSingle, true},
      {[](FCB* f) { return static_cast<int32_t>(FhUnlockIfActiveSingle(f)); }, kModeShare, 0,
       kFgRecLockMode, kFhSingle, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(LockFileRecord(&fa, 3, 1), 0);
    fa.mode = c.mode;
    fa.flagsA = c.flagsA;
    fa.flagsG = c.flagsG;
    fa.flagsH = c.flagsH;
    EXPECT_EQ(c.call(&fa), 0);
    EXPECT_EQ(fa.heldLocks == nullptr, c.released);
    UnLockFileRecords(&fa);
  }
  // Routed FCBs go to their own layer.
  fa.mode = kModeShare | kModeSql;
  testhost::SetSqlResult(0x1234);
  EXPECT_EQ(FhUnLockFileRecordsIfNeeded(&fa), 0x1234u);
  EXPECT_EQ(FhUnlockIfActiveSingle(&fa), 0x1234u);
  EXPECT_EQ(testhost::SqlCalls(), (std::vector<std::string>{"FhSqlUnLockFRIN", "FhSqlUnLockIAS"}));
  fa.mode = kModeShare;
  fa.conn = reinterpret_cast<FileManagerConn*>(&fb);
  EXPECT_EQ(FhUnLockFileRecordsIfNeeded(&fa), zad::kErrDmTransport);
  EXPECT_EQ(FhUnlockIfActiveSingle(&fa), zad::kErrDmTransport);
  fa.conn = nullptr;
}

TEST_F(Locks, IndexLock) {
  // Taken and released around a statement.
  ASSERT_EQ(LockIsi(&fa, 1), 0);
  EXPECT_TRUE(fa.flagsE & kFeStmtLock);
  EXPECT_EQ(OtherCanLock(path, kIdx, 2), -2);
  EXPECT_EQ(UnLockIsi(&fa), 0);
  EXPECT_FALSE(fa.flagsE & kFeStmtLock);
  EXPECT_EQ(OtherCanLock(path, kIdx, 2), 0);

  // Another process appended: the FCB learns the new end.
  fa.endOfFile = 4;
  fa.flagsB = kFbEof;
  ASSERT_EQ(LockAam(&fa, 0), 0);
  EXPECT_EQ(fa.endOfFile, 10u);
  EXPECT_FALSE(fa.flagsB & kFbEof);
  UnLockAam(&fa);
  fa.endOfFile = 20;  // never lowered
  ASSERT_EQ(LockIsi(&fa, 1), 0);
  EXPECT_EQ(fa.endOfFile, 20u);
  UnLockIsi(&fa);
  // A writer learns the end at once; a reader whose reads have not met the
  // end learns it from the read that gets there, and its lock pair is all
  // the statement lock costs. (A record lock held keeps the descriptor
  // known to the lock table, as the open marker of a shared file does.)
  ASSERT_EQ(LockFileRecord(&fa, 100, 1), 0);
  struct Case { uint8_t write; uint8_t eof; uint64_t end; uint64_t calls; };
  for (const Case& c : {Case{1, 0, 10, 2}, Case{0, 0, 4, 1}, Case{0, kFbEof, 10, 2}}) {
    fa.endOfFile = 4;
    fa.flagsB = c.eof;
    const uint64_t before = zad::gFileSysCalls;
    ASSERT_EQ(LockIsi(&fa, c.write), 0);
    EXPECT_EQ(zad::gFileSysCalls - before, c.calls) << int(c.write) << int(c.eof);
    EXPECT_EQ(fa.endOfFile, c.end) << int(c.write) << int(c.eof);
    UnLockIsi(&fa);
  }
  ASSERT_EQ(UnLockFileRecords(&fa), 0);

  // Held through FILEPI: no system call, only the flag.
  fa.flagsH = kFhIdxLockFilepi;
  int saved = fa.descriptor;
  fa.descriptor = DeadFd();
  EXPECT_EQ(LockIsi(&fa, 1), 0);
  EXPECT_TRUE(fa.flagsE & kFeStmtLock);
  EXPECT_EQ(UnLockIsi(&fa), 0);
  EXPECT_FALSE(fa.flagsE & kFeStmtLock);
  fa.flagsH = 0;
  // On a dead descriptor the end of file cannot be read: -1.
  EXPECT_EQ(LockIsi(&fa, 1), -1);
  fa.descriptor = saved;

  // The file is in the FILEPI list (another FCB of the same inode): skipped.
  Open(&fb);
  u()->filepiList = &fb;
  EXPECT_EQ(LockIsi(&fa, 1), 0);
  EXPECT_EQ(OtherCanLock(path, kIdx, 2), 0);
  u()->filepiList = nullptr;

  // Under FILEPI the lock stays at UnLockIsi.
  ASSERT_EQ(LockIsi(&fa, 1), 0);
  fa.flagsA = kFaFilepi;
  EXPECT_EQ(UnLockIsi(&fa), 0);
  EXPECT_TRUE(fa.flagsE & kFeStmtLock);
  EXPECT_EQ(OtherCanLock(path, kIdx, 2), -2);
  fa.flagsA = 0;
  EXPECT_EQ(UnLockIsi(&fa), 0);
  EXPECT_EQ(OtherCanLock(path, kIdx, 2), 0);
}

TEST_F(Locks, IndexLockWaits) {
  Holder h(path, 0);
  ASSERT_EQ(h.HoldIndex(), 0);
  h.ReleaseIndexLater();
  EXPECT_EQ(LockIsiWaitLoop(&fa, 1), 0);
  h.Join();
  EXPECT_TRUE(fa.flagsE & kFeStmtLock);
  UnLockIsi(&fa);
}

// Errors other than "busy" are failures, never granted locks, and waits
// without end stop on them.
TEST_F(Locks, ErrorsAreNotGranted) {
  FCB ro;
  Open(&ro, O_RDONLY);  // a write lock on it fails with EBADF
  diagnostic = 0;
  EXPECT_EQ(LockFH(&ro, kLockWait, 0, 0), -4);
  EXPECT_EQ(diagnostic, -EBADF);
  EXPECT_EQ(LockFHe(&ro, kLockNoWait, 0, 0), -4);
  EXPECT_EQ(LockFHs(&ro, kLockNoWait, 0, 0), 0);
  EXPECT_EQ(LockRecord_Nowait(&ro, 1, 1), -2);
  EXPECT_EQ(LockOneRecord(&ro, 1, 1, 1, 0xFFFFFFFF), -2);
  EXPECT_EQ(LockRecord_Timed(&ro, 1, 1, 100), -2);
  EXPECT_EQ(LockRecordTemporary(&ro, 1), -1);
  EXPECT_EQ(ro.tempLockMode, 0);
  EXPECT_EQ(LockIsiWaitLoop(&ro, 1), -1);
  EXPECT_EQ(LockIsi(&ro, 1), -1);
  EXPECT_FALSE(ro.flagsE & kFeStmtLock);
  ro.flagsH = kFhWait;
  ro.recordLockWait = 0xFFFFFFFF;
  EXPECT_EQ(LockFileRecord(&ro, 1, 1), -1);
  EXPECT_EQ(LockFileRecordForQorRepeat(&ro, 1, 1), -1);
  EXPECT_EQ(ro.heldLocks, nullptr);
  zad::CloseDescriptor(ro.descriptor);

  // Ranges beyond the 64-bit offset range are refused (EINVAL).
  fa.fileLockLen = ~0ull;
  EXPECT_EQ(LockFH(&fa, kLockNoWait, 0, 0), -4);
  EXPECT_EQ(diagnostic, -EINVAL);
  fa.recordLockBase = 0x8000000000000000ull;
  EXPECT_EQ(LockFileRecord(&fa, 1, 1), -1);
  EXPECT_EQ(LockRecord_Nowait(&fa, 1, 1), -2);
  EXPECT_EQ(fa.heldLocks, nullptr);
  // An unknown command is refused too.
  EXPECT_EQ(LockFHs(&fa, 99, 0, 0), -4);
  EXPECT_EQ(LockFHs(&fa, F_GETLK, 0, 0), -4);

  // No descriptor: -1.
  FCB none{};
  EXPECT_EQ(LockFH(&none, kLockNoWait, 0, 0), -1);
  EXPECT_EQ(UnlockFH(&none, 0, 0), -1);
  EXPECT_EQ(LockFHe(&none, kLockNoWait, 0, 0), -1);
  EXPECT_EQ(LockFHs(&none, kLockNoWait, 0, 0), -1);
  EXPECT_EQ(LockOneRecord(&none, 1, 1, 0, 0), -1);
  EXPECT_EQ(UnLockOneRecord(&none, 1, 1), -1);
  EXPECT_EQ(LockFileRecord(&none, 1, 1), -1);
  EXPECT_EQ(LockIsi(&none, 1), -1);
}

TEST_F(Locks, DescriptorPositionAfterLock) {
  struct Case {
    uint64_t position;
    int32_t origin;
    off_t expect;
  };
  const Case cases[] = {{0, 0, 0}, {4, 0, 7}, {2, 1, 9}, {0, 2, 10}};
  for (const Case& c : cases) {
    ASSERT_EQ(lseek(a, 7, SEEK_SET), 7);
    ASSERT_EQ(LockFH(&fa, kLockNoWait, c.position, c.origin), 0);
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), c.expect);
    ASSERT_EQ(lseek(a, 7, SEEK_SET), 7);
    ASSERT_EQ(UnlockFH(&fa, c.position, c.origin), 0);
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), c.expect);
  }
}

// The whole-file lock of a statement excludes other processes as LockFH
// does but leaves the descriptor where it stands. On a descriptor that holds
// its open marker, each way is the one lock call; while another descriptor
// of the file is known, what that one holds survives the release.
TEST_F(Locks, StatementLockLeavesTheDescriptor) {
  ASSERT_EQ(LockFHs(&fa, kLockNoWait, 0, 0), 0);
  struct Case {
    bool second;     // fb, a second descriptor of the file, holds record 8
    uint64_t calls;  // lock calls each way, when pinned (0 not)
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.second);
    if (c.second) {
      Open(&fb);
      ASSERT_EQ(LockFileRecord(&fb, 8, 1), 0);
    }
    ASSERT_EQ(lseek(a, 7, SEEK_SET), 7);
    uint64_t before = zad::gFileSysCalls;
    ASSERT_EQ(zad::LockStatementFile(&fa, kLockNoWait), 0);
    if (c.calls) {
      EXPECT_EQ(zad::gFileSysCalls - before, c.calls);
    }
    EXPECT_EQ(OtherCanLock(path, 3), -2);
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), 7);
    before = zad::gFileSysCalls;
    ASSERT_EQ(zad::UnlockStatementFile(&fa), 0);
    if (c.calls) {
      EXPECT_EQ(zad::gFileSysCalls - before, c.calls);
    }
    EXPECT_EQ(OtherCanLock(path, 3), 0);
    EXPECT_EQ(OtherCanLock(path, 8), c.second ? -2 : 0);
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), 7);
  }
  FCB none{};
  EXPECT_EQ(zad::LockStatementFile(&none, kLockNoWait), -1);
  EXPECT_EQ(zad::UnlockStatementFile(&none), -1);
}

TEST_F(Locks, NodePool) {
  // 1001 locks need a second block of 1000 nodes.
  for (uint64_t p = 0; p < 1001; ++p) ASSERT_EQ(LockFileRecord(&fa, p * 2, 1), 0) << p;
  int blocks = 0;
  for (LockNodeBlock* b = u()->lockPool; b; b = b->next) {
    ++blocks;
    EXPECT_EQ(b->nodeSize, sizeof(LockNode));
  }
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(UnLockFileRecords(&fa), 0);
  // Nodes go back to their blocks and are reused: no new block.
  for (uint64_t p = 0; p < 1500; ++p) ASSERT_EQ(LockFileRecord(&fa, p, 1), 0);
  blocks = 0;
  for (LockNodeBlock* b = u()->lockPool; b; b = b->next) ++blocks;
  EXPECT_EQ(blocks, 2);
  UnLockFileRecords(&fa);

  LockNode stray{};
  EXPECT_EQ(zad::LockNodeFree(&stray), -2);
  LockNodeBlock* pool = u()->lockPool;
  u()->lockPool = nullptr;
  EXPECT_EQ(zad::LockNodeFree(&stray), -1);
  // No memory for a block: -2, and the lock just taken is released.
  ASSERT_EQ(LockFHs(&fa, kLockNoWait, 0, 0), 0);  // keeps the file's table record
  testhost::FailMallocFrom(1);
  EXPECT_EQ(LockFileRecord(&fa, 5, 1), -2);
  EXPECT_EQ(LockTransRecord(&fa, 5, 1), -2);
  testhost::FailMallocFrom(0);
  EXPECT_EQ(fa.heldLocks, nullptr);
  EXPECT_EQ(OtherCanLock(path, 5), 0);
  u()->lockPool = pool;
}

// Closing a second descriptor of a file must not drop the locks that the
// first one holds: the close waits for the last holder.
TEST_F(Locks, CloseOfAnotherDescriptorKeepsLocks) {
  ASSERT_EQ(link(path.c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(LockFHs(&fa, kLockNoWait, 0, 0), 0);
  ASSERT_EQ(LockFileRecord(&fa, 3, 1), 0);

  // A second open (through another name of the same file) and its close.
  int b = open((dir / "hard").c_str(), O_RDWR);
  ASSERT_GE(b, 0);
  EXPECT_EQ(zad::CloseDescriptor(b), 0);
  EXPECT_EQ(zad::DeferredCloses(), 1u);
  EXPECT_EQ(OtherCanLock(path, 3), -2);
  const std::string p = path;
  auto otherExclusive = [&] {
    Peer child({[&] {
      FCB f;
      Open(&f);
      return static_cast<int64_t>(LockFHe(&f, kLockNoWait, 0, 0));
    }});
    return child.Run(0);
  };
  EXPECT_EQ(otherExclusive(), -3);

  // An FCB of the same file in this process: its exclusive marker would
  // convert the shared one, so it is refused; a shared one is granted.
  Open(&fb, O_RDWR, dir / "hard");
  EXPECT_EQ(LockFHe(&fb, kLockNoWait, 0, 0), -3);
  EXPECT_EQ(LockFHs(&fb, kLockNoWait, 0, 0), 0);
  EXPECT_EQ(zad::CloseDescriptor(fb.descriptor), 0);
  fb.descriptor = 0;
  EXPECT_EQ(zad::DeferredCloses(), 2u);
  EXPECT_EQ(otherExclusive(), -3);
  EXPECT_EQ(OtherCanLock(path, 3), -2);

  // The last holder closes: every descriptor goes, and so do the locks.
  UnLockFileRecords(&fa);
  EXPECT_EQ(zad::CloseDescriptor(fa.descriptor), 0);
  fa.descriptor = 0;
  EXPECT_EQ(zad::DeferredCloses(), 0u);
  EXPECT_EQ(fcntl(b, F_GETFD), -1);  // closed by now
  EXPECT_EQ(otherExclusive(), 0);
}

TEST_F(Locks, DeferredCloseEndsWithLastLock) {
  // A Read FCB holds only a record lock; the marker of the closed one goes
  // at once, its descriptor when the record lock goes.
  Open(&fb, O_RDWR);
  ASSERT_EQ(LockFHe(&fa, kLockNoWait, 0, 0), 0);
  ASSERT_EQ(LockFileRecord(&fb, 1, 1), 0);
  EXPECT_EQ(zad::CloseDescriptor(fa.descriptor), 0);
  int closed = fa.descriptor;
  fa.descriptor = 0;
  EXPECT_EQ(zad::DeferredCloses(), 1u);
  Peer child({[&] {
    FCB f;
    Open(&f);
    return static_cast<int64_t>(LockFHs(&f, kLockNoWait, 0, 0));
  }});
  EXPECT_EQ(child.Run(0), 0);  // the exclusive marker is gone
  EXPECT_EQ(OtherCanLock(path, 1), -2);
  EXPECT_EQ(UnLockOneFcbRecord(&fb, 1), 1);
  EXPECT_EQ(zad::DeferredCloses(), 0u);
  EXPECT_EQ(fcntl(closed, F_GETFD), -1);
  // Without any lock in the process the close is immediate.
  int c = open(path.c_str(), O_RDWR);
  EXPECT_EQ(zad::CloseDescriptor(c), 0);
  EXPECT_EQ(zad::DeferredCloses(), 0u);
  EXPECT_EQ(fcntl(c, F_GETFD), -1);
}

// Two FCBs of one file in this process both hold the whole-file lock; the
// first release must not free the file for other processes.
TEST_F(Locks, WholeFileLockCountedPerDescriptor) {
  Open(&fb);
  ASSERT_EQ(LockFH(&fa, kLockNoWait, 0, 0), 0);
  ASSERT_EQ(LockFH(&fb, kLockNoWait, 0, 0), 0);
  EXPECT_EQ(UnlockFH(&fb, 0, 0), 0);
  EXPECT_EQ(OtherCanLock(path, 3), -2);
  EXPECT_EQ(UnlockFH(&fa, 0, 0), 0);
  EXPECT_EQ(OtherCanLock(path, 3), 0);
}

// Locks that FCBs of one file in this process hold over the same bytes: a
// release through one FCB frees only what no other lock of the process still
// covers, and a shared lock never weakens an exclusive one.
TEST_F(Locks, OverlappingLocksOfOneProcess) {
  // What another process may lock at [pos, pos + len): 0 free, -2 not.
  auto free = [&](short type, uint64_t pos, uint64_t len = 1) {
    const std::string p = path;
    Peer child({[&] {
      int fd = open(p.c_str(), O_RDWR);
      Held h = Probe(fd, type, pos, len);
      close(fd);
      return static_cast<int64_t>(h.type == F_UNLCK ? 0 : -2);
    }});
    return child.Run(0);
  };
  struct Seen {
    short type;
    uint64_t pos, len;
    int64_t want;
  };
  struct Case {
    const char* name;
    std::function<void()> run;  // takes and releases locks through fa and fb
    std::vector<Seen> after;
  };
  const std::vector<Case> cases = {
      {"same record through two FCBs, one releases",
       [&] {
         ASSERT_EQ(LockFileRecord(&fa, 3, 1), 0);
         ASSERT_EQ(LockFileRecord(&fb, 3, 1), 0);
         EXPECT_EQ(UnLockOneFcbRecord(&fb, 3), 1);
       },
       {{F_WRLCK, 3, 1, -2}}},
      {"same record, both release",
       [&] {
         ASSERT_EQ(LockFileRecord(&fa, 3, 1), 0);
         ASSERT_EQ(LockFileRecord(&fb, 3, 1), 0);
         UnLockFileRecords(&fb);
         UnLockFileRecords(&fa);
       },
       {{F_WRLCK, 3, 1, 0}}},
      {"a wider lock of one FCB over a record of the other",
       [&] {
         ASSERT_EQ(LockFileRecord(&fa, 4, 1), 0);
         ASSERT_EQ(LockFileRecord(&fb, 2, 6), 0);
         UnLockFileRecords(&fb);
       },
       {{F_WRLCK, 4, 1, -2}, {F_WRLCK, 2, 2, 0}, {F_WRLCK, 5, 3, 0}}},
      {"whole-file lock released over another FCB's record lock",
       [&] {
         ASSERT_EQ(LockFileRecord(&fa, 6, 1), 0);
         ASSERT_EQ(LockFH(&fb, kLockNoWait, 0, 0), 0);
         ASSERT_EQ(UnlockFH(&fb, 0, 0), 0);
       },
       {{F_WRLCK, 6, 1, -2}, {F_WRLCK, 0, 6, 0}, {F_WRLCK, 7, 100, 0}}},
      {"whole-file unlock of an FCB that held no lock, over another FCB's record lock",
       [&] {
         ASSERT_EQ(LockFileRecord(&fa, 6, 1), 0);
         ASSERT_EQ(UnlockFH(&fb, 0, 0), 0);
       },
       {{F_WRLCK, 6, 1, -2}, {F_WRLCK, 0, 6, 0}, {F_WRLCK, 7, 100, 0}}},
      {"whole-file lock released over the same FCB's record lock",
       [&] {
         ASSERT_EQ(LockFileRecord(&fa, 6, 1), 0);
         ASSERT_EQ(LockFH(&fa, kLockNoWait, 0, 0), 0);
         ASSERT_EQ(UnlockFH(&fa, 0, 0), 0);
       },
       {{F_WRLCK, 6, 1, -2}, {F_WRLCK, 5, 1, 0}}},
      {"a record released under the whole-file lock",
       [&] {
         ASSERT_EQ(LockFH(&fa, kLockNoWait, 0, 0), 0);
         ASSERT_EQ(LockFileRecord(&fb, 6, 1), 0);
         UnLockFileRecords(&fb);
       },
       {{F_WRLCK, 6, 1, -2}, {F_RDLCK, 6, 1, -2}}},
      {"shared index lock asked over the exclusive one",
       [&] {
         ASSERT_EQ(LockIsi(&fa, 1), 0);
         ASSERT_EQ(LockIsi(&fb, 0), 0);
         EXPECT_EQ(UnLockIsi(&fb), 0);
       },
       {{F_RDLCK, kIdx, 2, -2}}},
      {"exclusive index lock released over the shared one",
       [&] {
         ASSERT_EQ(LockIsi(&fa, 0), 0);
         ASSERT_EQ(LockIsi(&fb, 1), 0);
         EXPECT_EQ(UnLockIsi(&fb), 0);
       },
       {{F_RDLCK, kIdx + 1, 1, -2}}},
      {"shared lock over part of an exclusive one",
       [&] {
         ASSERT_EQ(LockRecord_Nowait(&fa, 5, 1), 0);
         ASSERT_EQ(Enqueue(&fb, 4, 0), 0);
       },
       {{F_RDLCK, 5, 1, -2}, {F_RDLCK, 4, 1, 0}, {F_WRLCK, 4, 1, -2}}},
      {"shared lock over part of an exclusive one, released",
       [&] {
         ASSERT_EQ(LockRecord_Nowait(&fa, 5, 1), 0);
         ASSERT_EQ(Enqueue(&fb, 4, 0), 0);
         ASSERT_EQ(UnLockOneRecord(&fb, 4, 2), 0);
       },
       {{F_RDLCK, 5, 1, -2}, {F_WRLCK, 4, 1, 0}}},
      {"part of a range released",
       [&] {
         ASSERT_EQ(LockRecord_Nowait(&fa, 0, 10), 0);
         ASSERT_EQ(UnLockOneRecord(&fa, 4, 2), 0);
       },
       {{F_WRLCK, 4, 2, 0}, {F_WRLCK, 3, 1, -2}, {F_WRLCK, 6, 1, -2}}},
      {"a range cut in two, then released whole",
       [&] {
         ASSERT_EQ(LockRecord_Nowait(&fa, 0, 10), 0);
         ASSERT_EQ(UnLockOneRecord(&fa, 4, 2), 0);
         ASSERT_EQ(LockFileRecord(&fb, 8, 1), 0);
         ASSERT_EQ(UnLockOneRecord(&fa, 0, 10), 0);
       },
       {{F_WRLCK, 0, 8, 0}, {F_WRLCK, 8, 1, -2}, {F_WRLCK, 9, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(&fb);
    c.run();
    for (const Seen& pr : c.after)
      EXPECT_EQ(free(pr.type, pr.pos, pr.len), pr.want) << pr.pos << "+" << pr.len;
    // Everything the case took goes; the file is free again.
    for (FCB* f : {&fa, &fb}) {
      UnLockFileRecords(f);
      UnLockIsi(f);
      UnlockFH(f, 0, 0);
      UnLockOneRecord(f, 0, 10);
    }
    zad::CloseDescriptor(fb.descriptor);
    fb.descriptor = 0;
    EXPECT_EQ(free(F_WRLCK, 0, 0), 0);
    EXPECT_EQ(zad::DeferredCloses(), 0u);
  }
}

// A close that must wait for another descriptor's locks still releases the
// closed descriptor's own record locks at once.
TEST_F(Locks, DeferredCloseReleasesItsOwnLocks) {
  Open(&fb);
  ASSERT_EQ(LockFileRecord(&fa, 1, 1), 0);
  ASSERT_EQ(LockFileRecord(&fb, 1, 1), 0);
  ASSERT_EQ(LockFileRecord(&fb, 2, 1), 0);
  // The FCB goes without releasing its list first (the nodes stay its own).
  LockNode* nodes = fb.heldLocks;
  EXPECT_EQ(zad::CloseDescriptor(fb.descriptor), 0);
  fb.descriptor = 0;
  EXPECT_EQ(zad::DeferredCloses(), 1u);
  EXPECT_EQ(OtherCanLock(path, 2), 0);
  EXPECT_EQ(OtherCanLock(path, 1), -2);  // fa's lock stays
  while (LockNode* n = nodes) {
    nodes = n->next;
    zad::LockNodeFree(n);
  }
  fb.heldLocks = nullptr;
  UnLockFileRecords(&fa);
  EXPECT_EQ(zad::DeferredCloses(), 0u);
  EXPECT_EQ(OtherCanLock(path, 1), 0);
}

// A descriptor closed without CloseDescriptor took the process's locks on
// the file with it: what the table remembers of it refuses no marker and
// keeps no close waiting.
TEST_F(Locks, DescriptorClosedDirectly) {
  close(open((dir / "other").c_str(), O_RDWR | O_CREAT, 0666));
  Open(&fb);
  ASSERT_EQ(LockFHe(&fb, kLockNoWait, 0, 0), 0);
  close(fb.descriptor);
  fb.descriptor = 0;
  EXPECT_EQ(LockFHe(&fa, kLockNoWait, 0, 0), 0);

  // A record lock of a descriptor closed so does not keep fa's close
  // waiting.
  Open(&fb);
  ASSERT_EQ(LockFileRecord(&fb, 2, 1), 0);
  close(fb.descriptor);
  fb.descriptor = 0;
  EXPECT_EQ(zad::CloseDescriptor(fa.descriptor), 0);
  fa.descriptor = 0;
  EXPECT_EQ(zad::DeferredCloses(), 0u);
  EXPECT_EQ(fcntl(a, F_GETFD), -1);
  UnLockFileRecords(&fb);

  // The number of a descriptor closed so now names another file: its
  // markers there are that file's, not the data file's.
  a = Open(&fa);
  Open(&fb);
  ASSERT_EQ(LockFHs(&fb, kLockNoWait, 0, 0), 0);
  const int reused = fb.descriptor;
  close(reused);
  ASSERT_EQ(Open(&fb, O_RDWR, dir / "other"), reused);
  EXPECT_EQ(LockFHe(&fb, kLockNoWait, 0, 0), 0);
  EXPECT_EQ(LockFHe(&fa, kLockNoWait, 0, 0), 0);
}

// With several files open, each descriptor's locks stay its own file's:
// locks taken and released on the files in turn, statement after statement,
// and a descriptor number that a closed file gave up and another file now
// holds.
TEST_F(Locks, LocksStayWithTheirOwnFile) {
  const std::string one = dir / "one", two = dir / "two", three = dir / "three";
  for (const std::string& p : {one, two, three}) close(open(p.c_str(), O_RDWR | O_CREAT, 0666));
  Open(&fb, O_RDWR, one);
  Open(&fc, O_RDWR, two);
  for (FCB* f : {&fa, &fb, &fc}) ASSERT_EQ(LockFHs(f, kLockNoWait, 0, 0), 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(LockIsi(&fa, 0), 0);
    ASSERT_EQ(LockIsi(&fc, 1), 0);
    ASSERT_EQ(UnLockIsi(&fa), 0);
    ASSERT_EQ(LockFileRecord(&fb, 3, 1), 0);
    ASSERT_EQ(LockIsi(&fa, 1), 0);
    ASSERT_EQ(UnLockIsi(&fc), 0);
    ASSERT_EQ(UnLockOneFcbRecord(&fb, 3), 1);
    ASSERT_EQ(UnLockIsi(&fa), 0);
  }
  ASSERT_EQ(LockIsi(&fc, 1), 0);
  ASSERT_EQ(LockFileRecord(&fb, 3, 1), 0);
  struct Case { const std::string* file; uint64_t pos, len; int32_t want; };
  const Case held[] = {{&path, kIdx, 2, 0}, {&one, 3, 1, -2}, {&one, kIdx, 2, 0},
                       {&two, kIdx, 2, -2}, {&two, 3, 1, 0}};
  for (const Case& c : held)
    EXPECT_EQ(OtherCanLock(*c.file, c.pos, c.len), c.want) << *c.file << " " << c.pos;

  // The first file goes; the next file opened may take its number.
  ASSERT_EQ(UnLockFileRecords(&fb), 0);
  ASSERT_EQ(zad::CloseDescriptor(fb.descriptor), 0);
  Open(&fb, O_RDWR, three);
  ASSERT_EQ(LockFHs(&fb, kLockNoWait, 0, 0), 0);
  ASSERT_EQ(LockIsi(&fb, 1), 0);
  ASSERT_EQ(UnLockIsi(&fc), 0);
  const Case after[] = {{&three, kIdx, 2, -2}, {&one, kIdx, 2, 0}, {&one, 3, 1, 0},
                        {&two, kIdx, 2, 0}, {&path, kIdx, 2, 0}};
  for (const Case& c : after)
    EXPECT_EQ(OtherCanLock(*c.file, c.pos, c.len), c.want) << *c.file << " " << c.pos;
  ASSERT_EQ(UnLockIsi(&fb), 0);
  EXPECT_EQ(OtherCanLock(three, kIdx, 2), 0);
  // Every open marker is still there.
  const std::string* const open[] = {&path, &three, &two};
  for (const std::string* p : open) EXPECT_EQ(OtherCanLock(*p, kMarkerOffset, 1), -2) << *p;
}

TEST_F(Locks, ReleaseOnClose) {
  FCB cf;
  Peer child({[&] {
    Open(&cf);
    return static_cast<int64_t>(LockFileRecord(&cf, 4, 1) | LockFHe(&cf, kLockNoWait, 0, 0));
  },
              [&] {
                UnLockFileRecords(&cf);
                return static_cast<int64_t>(zad::CloseDescriptor(cf.descriptor));
              }});
  ASSERT_EQ(child.Run(0), 0);
  EXPECT_EQ(LockRecord_Nowait(&fa, 4, 1), -2);
  EXPECT_EQ(LockFHs(&fa, kLockNoWait, 0, 0), -3);
  EXPECT_EQ(child.Run(1), 0);
  EXPECT_EQ(LockRecord_Nowait(&fa, 4, 1), 0);
  EXPECT_EQ(LockFHs(&fa, kLockNoWait, 0, 0), 0);
  UnLockOneRecord(&fa, 4, 1);
}

}  // namespace
