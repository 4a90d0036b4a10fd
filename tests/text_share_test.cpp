// Text files shared between processes: appends of several processes lose no
// record, a reader sees another process's appends, open-mode markers, record
// locks, and the region lock of WEOF.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/filepi.h"
#include "core/lock.h"
#include "testing/records.h"

using namespace zadtest;
using namespace zad;

namespace {

// A child process that runs fn and exits with its result; the pipe lets the
// parent wait until the child is ready, and lets the child wait for "go".
struct Child {
  pid_t pid = -1;
  int ready[2];
  int go[2];
  explicit Child(const std::function<int(Child&)>& fn) {
    if (pipe(ready) != 0 || pipe(go) != 0) abort();
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      _exit(fn(*this));
    }
    close(ready[1]);
    close(go[0]);
  }
  // In the child.
  void SignalReady() {
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(90);
  }
  void WaitGo() {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(91);
  }
  // In the parent.
  void WaitReady() {
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
  }
  void Go() {
    char c = 1;
    ASSERT_EQ(write(go[1], &c, 1), 1);
  }
  int Join() {
    int st = 0;
    waitpid(pid, &st, 0);
    close(ready[0]);
    close(go[1]);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
  }
};

class TextShare : public TextTest {
 protected:
  // In a child: opens the file and appends count records "<tag>-<i>"; with
  // tellEach it tells the parent after every append.
  int Appender(Child& c, const std::string& name, bool fixed, const std::string& tag, int count,
               bool tellEach = false) {
    FCB f{};
    f.recordLen = 16;
    if (fixed) f.flagsB |= kFbFixed;
    std::string p = Path(name);
    if (FhOpenD(&f, p.c_str(), 4, 0) != 0) return 1;
    c.SignalReady();
    c.WaitGo();
    for (int i = 0; i < count; ++i) {
      std::string rec = tag + "-" + std::to_string(i);
      IoWord list[] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoEnd};
      f.recordNumber = kRecEof;
      if (FhWriteD(&f, list) != 0) return 2;
      if (tellEach) c.SignalReady();
    }
    return FhCloseD(&f, 0) == 0 ? 0 : 3;
  }
};

TEST_F(TextShare, ConcurrentAppendsLoseNoRecord) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const std::string name = fixed ? "appf" : "appv";
    Spit(Path(name), "");
    const int kCount = 300;
    Child a([&](Child& c) { return Appender(c, name, fixed, "A", kCount); });
    Child b([&](Child& c) { return Appender(c, name, fixed, "B", kCount); });
    a.WaitReady();
    b.WaitReady();
    a.Go();
    b.Go();
    // The parent appends too while the children run.
    FCB* f = NewFcb(16, fixed);
    ASSERT_EQ(Open(f, name, 4), 0);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(Write(f, kRecEof, "P-" + std::to_string(i)), 0);
    EXPECT_EQ(a.Join(), 0);
    EXPECT_EQ(b.Join(), 0);
    ASSERT_EQ(FhRepositD(f, 0, 0), 0);
    std::vector<std::string> all = ReadAll(f);
    if (all.size() != 3u * kCount) {
      std::string disk = Slurp(Path(name));
      FILE* dump = fopen("/tmp/zad_share_dump", "wb");
      fwrite(disk.data(), 1, disk.size(), dump);
      fclose(dump);
    }
    ASSERT_EQ(all.size(), 3u * kCount);
    int next[3] = {0, 0, 0};
    for (std::string r : all) {
      while (!r.empty() && r.back() == ' ') r.pop_back();
      int who = r[0] == 'A' ? 0 : r[0] == 'B' ? 1 : 2;
      ASSERT_EQ(r, std::string(1, "ABP"[who]) + "-" + std::to_string(next[who])) << r;
      ++next[who];
    }
    ASSERT_EQ(FhCloseD(f, 0), 0);
    if (fixed) {
      EXPECT_EQ(Slurp(Path(name)).size(), 3u * kCount * 17);
    }
  }
}

// A reader follows a file another process appends to, record by record:
// each read either gives the next whole record or meets the end of the file
// (OVER), and then waits for the writer's next append. Records of 16-byte
// blocks often span two block writes, so the reader meets many half-written
// records; none may come out cut.
TEST_F(TextShare, ReaderSeesAnotherProcessAppend) {
  Spit(Path("live"), "");
  const int kCount = 200;
  Child w([&](Child& c) { return Appender(c, "live", false, "Writer", kCount, true); });
  w.WaitReady();
  FCB* f = NewFcb(16);
  ASSERT_EQ(Open(f, "live", 4 | kOpenRead), 0);
  w.Go();
  std::vector<std::string> got;
  while (static_cast<int>(got.size()) < kCount) {
    uint16_t rc;
    std::string r = Read(f, kRecNext, &rc);
    ASSERT_EQ(rc, 0);
    if (u()->over) {
      // Every append the writer finished is one byte in the pipe; its end
      // before all records came means records were lost.
      char c;
      ASSERT_EQ(read(w.ready[0], &c, 1), 1) << "after " << got.size() << " records";
      continue;
    }
    got.push_back(r);
  }
  EXPECT_EQ(w.Join(), 0);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], "Writer-" + std::to_string(i));
  uint16_t rc;
  Read(f, kRecNext, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(u()->over, 1);
}

// The record writer of an appender that stops after the given number of
// block writes of its record until the parent says go: it stores the
// record's bytes, mark included, one by one (the engine writes a full block
// when the next byte comes) and then writes the rest.
struct StoppingAppend {
  std::string bytes;
  uint64_t stopAfter;
  Child* child;
};

uint32_t StoppingWriter(FCB* f, void* list) {
  auto* a = static_cast<StoppingAppend*>(list);
  const uint64_t stopAt = f->blockBase + a->stopAfter * f->blockLen;
  bool stopped = false;
  for (char ch : a->bytes) {
    if (uint16_t r = FhFlushChar(f, static_cast<uint8_t>(ch))) return r;
    if (!stopped && f->blockBase == stopAt) {
      stopped = true;
      a->child->SignalReady();
      a->child->WaitGo();
    }
  }
  return static_cast<uint32_t>(FhEndRecord(f, 0));
}

TEST_F(TextShare, ReaderNeverSeesAHalfAppendedRecord) {
  const uint16_t kBlock = 16;
  for (const EorForm& form : EorForms()) {
    const std::string mark = form.mark;
    const std::string head = "first" + mark;
    // A record spanning three blocks, stopped after its first and after its
    // second block, and one whose data fills the first block so that its
    // mark (or the mark's second byte) falls in the next; an appender that
    // holds the file through FILEPI appends under its whole-file lock.
    const size_t fill = kBlock - head.size() - (mark.size() - 1);
    const struct {
      size_t dataLen;
      uint64_t stopAfter;
      bool filepi;
    } cases[] = {{30, 1, false}, {30, 2, false}, {fill, 1, false}, {fill, 1, true}};
    for (const auto& k : cases) {
      for (uint32_t mode : {0u, kOpenRead}) {
        SCOPED_TRACE(std::string(form.name) + " data " + std::to_string(k.dataLen) + " stop " +
                     std::to_string(k.stopAfter) + (k.filepi ? " FILEPI" : "") +
                     (mode ? " Read" : " Share"));
        std::string data;
        for (size_t i = 0; i < k.dataLen; ++i) data += static_cast<char>('a' + i % 26);
        Spit(Path("half"), head);
        FCB* f = NewFcb(kBlock);
        ASSERT_EQ(Open(f, "half", form.flag | mode), 0);
        EXPECT_EQ(Read(f, kRecNext), "first");
        EXPECT_EQ(u()->over, 0);
        Child w([&](Child& c) {
          FCB o{};
          o.recordLen = kBlock;
          std::string p = Path("half");
          if (FhOpenD(&o, p.c_str(), form.flag, 0) != 0) return 1;
          if (k.filepi) {
            pGlobalU->filepiList = &o;
            if (FhFilepi(0, 0) != 0) return 4;
          }
          g()->recordWriter = StoppingWriter;
          StoppingAppend a{data + mark, k.stopAfter, &c};
          o.recordNumber = kRecEof;
          if (FhWriteD(&o, &a) != 0) return 2;
          if (k.filepi && FhUnFilepi() != 0) return 5;
          return FhCloseD(&o, 0) == 0 ? 0 : 3;
        });
        w.WaitReady();
        // The first blocks of the record are on disk, the rest is not.
        const std::string whole = head + data + mark;
        ASSERT_EQ(Slurp(Path("half")), whole.substr(0, k.stopAfter * kBlock));
        for (int again = 0; again < 2; ++again) {
          uint16_t rc;
          Read(f, kRecNext, &rc);
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(u()->over, 1) << "a half-appended record was delivered";
        }
        w.Go();
        EXPECT_EQ(w.Join(), 0);
        ASSERT_EQ(Slurp(Path("half")), whole);
        EXPECT_EQ(Read(f, kRecNext), data);
        EXPECT_EQ(u()->over, 0);
        Read(f, kRecNext);
        EXPECT_EQ(u()->over, 1);
        ASSERT_EQ(FhCloseD(f, 0), 0);
      }
    }
  }
}

// A child that opens the file with the given flags and holds it until "go".
int Holder(Child& c, const std::string& path, uint32_t flags, uint16_t recLen, bool recLock,
           int64_t readRecord) {
  FCB f{};
  f.recordLen = recLen;
  if (recLock) f.flagsG |= kFgRecLockMode;
  if (recLen) f.flagsB |= kFbFixed;
  if (FhOpenD(&f, path.c_str(), flags, 0) != 0) return 1;
  if (readRecord >= 0) {
    char buf[64];
    IoWord list[] = {reinterpret_cast<IoWord>(buf), 63, kIoEnd};
    f.recordNumber = readRecord;
    if (FhTextRead(&f, list, 0) != 0) return 2;
  }
  c.SignalReady();
  c.WaitGo();
  return FhCloseD(&f, 0);
}

struct MarkerCase {
  uint32_t held;    // what the other process opened
  uint32_t wanted;  // what this one asks for
  uint16_t result;
};

TEST_F(TextShare, OpenModeMarkers) {
  Spit(Path("m"), "x\n");
  const MarkerCase cases[] = {
      {0, kOpenExclusive, kErrExclusiveRefused},
      {kOpenShareNF, kOpenExclusive, kErrExclusiveRefused},
      {kOpenExclusive, kOpenExclusive, kErrExclusiveRefused},
      {kOpenExclusive, 0, kErrAccess},
      {kOpenExclusive, kOpenRead, 0},  // a Read open takes no marker
      {kOpenRead, kOpenExclusive, 0},
      {0, 0, 0},
  };
  for (const MarkerCase& mc : cases) {
    SCOPED_TRACE(std::to_string(mc.held) + " then " + std::to_string(mc.wanted));
    Child c([&](Child& ch) { return Holder(ch, Path("m"), mc.held, 0, false, -1); });
    c.WaitReady();
    FCB* f = NewFcb();
    EXPECT_EQ(Open(f, "m", mc.wanted), mc.result);
    FhCloseD(f, 0);
    c.Go();
    EXPECT_EQ(c.Join(), 0);
  }
}

TEST_F(TextShare, RecordLockedByAnotherProcess) {
  Spit(Path("rl"), "r0  \nr1  \nr2  \n");
  Child c([&](Child& ch) { return Holder(ch, Path("rl"), 4, 4, true, 0); });
  c.WaitReady();
  FCB* f = NewFcb(4, true);
  f->flagsG |= kFgRecLockMode;
  ASSERT_EQ(Open(f, "rl", 4), 0);
  uint16_t rc;
  Read(f, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(u()->locked, 1);
  u()->locked = 0;
  EXPECT_EQ(Read(f, 1, &rc), "r1  ");
  EXPECT_EQ(u()->locked, 0);
  // UPDATE of the record the other process holds.
  ASSERT_EQ(FhRepositD(f, 0, 2), 0);
  EXPECT_EQ(Update(f, "x"), kErrUpdateLocked);
  EXPECT_EQ(Slurp(Path("rl")), "r0  \nr1  \nr2  \n");
  c.Go();
  EXPECT_EQ(c.Join(), 0);
  // Released: the same UPDATE goes through.
  ASSERT_EQ(FhRepositD(f, 0, 2), 0);
  EXPECT_EQ(Update(f, "x"), 0);
  EXPECT_EQ(Slurp(Path("rl")), "x   \nr1  \nr2  \n");
}

// A record lock of another process (here on the last record itself) is no
// append: a last record without its mark is a record.
TEST_F(TextShare, LastRecordWithoutMarkUnderAnotherProcessLock) {
  Spit(Path("um"), "r0  \nr1  ");
  Child c([&](Child& ch) { return Holder(ch, Path("um"), 4, 4, true, 1); });
  c.WaitReady();
  for (uint32_t mode : {0u, kOpenRead}) {
    FCB* f = NewFcb(4, true);
    ASSERT_EQ(Open(f, "um", 4 | mode), 0);
    EXPECT_EQ(ReadAll(f), (std::vector<std::string>{"r0  ", "r1  "})) << mode;
    ASSERT_EQ(FhCloseD(f, 0), 0);
  }
  c.Go();
  EXPECT_EQ(c.Join(), 0);
}

// The whole-file lock of POSITEOF is released over the whole range, which
// the operating system takes as a release of every lock of the process in
// it: the record locks this FCB holds must still hold afterwards.
TEST_F(TextShare, RecordLockSurvivesPositEof) {
  Spit(Path("pe"), "r0  \nr1  \n");
  FCB* f = NewFcb(4, true);
  f->flagsG |= kFgRecLockMode;
  ASSERT_EQ(Open(f, "pe", 4), 0);
  EXPECT_EQ(Read(f, 0), "r0  ");
  ASSERT_NE(CheckFileRecords(f, 0), nullptr);
  ASSERT_EQ(FhPositEofD(f), 0);
  Child c([&](Child& ch) {
    FCB o{};
    o.recordLen = 4;
    o.flagsB |= kFbFixed;
    std::string p = Path("pe");
    if (FhOpenD(&o, p.c_str(), 4, 0) != 0) return 1;
    int r = LockRecord_Nowait(&o, 0, 1) == 0 ? 2 : 0;  // must be refused
    if (LockRecord_Nowait(&o, 5, 1) != 0) r = 3;       // record 1 is free
    ch.SignalReady();
    FhCloseD(&o, 0);
    return r;
  });
  c.WaitReady();
  EXPECT_EQ(c.Join(), 0);
}

TEST_F(TextShare, WeofWaitsForTheRegionAndGivesUp) {
  Spit(Path("wr"), "r0  \nr1  \nr2  \nr3  \n");
  Child c([&](Child& ch) { return Holder(ch, Path("wr"), 4, 4, true, 3); });
  c.WaitReady();
  FCB* f = NewFcb(4, true);
  f->recordLockWait = 1;
  ASSERT_EQ(Open(f, "wr", 4), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FhWeofD(f, 2), kErrLockFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(Slurp(Path("wr")), "r0  \nr1  \nr2  \nr3  \n");
  c.Go();
  EXPECT_EQ(c.Join(), 0);
  EXPECT_EQ(FhWeofD(f, 2), 0);
  EXPECT_EQ(Slurp(Path("wr")), "r0  \nr1  \n");
}

}  // namespace
