// Print files: local files and devices under the whole-file lock, a FIFO
// without a reader, the host's print callbacks, keep-open closes and memory.
#include "core/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/text.h"
#include "testing/fixture.h"
#include "testing/steps.h"
#include "testing/test_host.h"

using namespace zad;

namespace {

void Spit(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Opens the file on its own, so it sees only what a print stream has already handed to the system,
// not what still sits in its buffer. The buffering tests rest on this.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The host side of the print callbacks: what they were called with.
struct HostLog {
  std::vector<std::string> calls;
  std::string out;
  bool failOpen = false;
  uint32_t putResult = 0;
  int handle = 0;  // its address is the stream handle
};
// The callbacks get no log passed in, so they reach it through this pointer. It is valid between
// SetUp and TearDown.
HostLog* gHost = nullptr;

void* HostOpen(const char* name, const char* mode, void* a, void* b) {
  gHost->calls.push_back(std::string("open ") + (name ? name : "(null)") + " " + mode + " " +
                         std::to_string(reinterpret_cast<uintptr_t>(a)) + " " +
                         std::to_string(reinterpret_cast<uintptr_t>(b)));
  return gHost->failOpen ? nullptr : &gHost->handle;
}
uint32_t HostPut(void* c, void* stream) {
  if (stream != &gHost->handle) gHost->calls.push_back("put to a foreign stream");
  gHost->out += static_cast<char>(reinterpret_cast<uintptr_t>(c));
  return gHost->putResult;
}
uint32_t HostFlush(void* stream) {
  gHost->calls.push_back(stream == &gHost->handle ? "flush" : "flush foreign");
  return 0;
}
uint32_t HostClose(void* stream, void* final) {
  gHost->calls.push_back(std::string(stream == &gHost->handle ? "close " : "close foreign ") +
                         std::to_string(reinterpret_cast<uintptr_t>(final)));
  return 0;
}

class Print : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    gHost = &host;
  }
  void TearDown() override {
    // Closes what a failed assertion left open. This must come before gHost is cleared, because
    // closing a host stream calls HostFlush and HostClose, which use it.
    for (FCB* f : {&fcb, &fcb2})
      if (f->descriptor != 0 && FcbKind(f) == kKindPrint) {
        u()->keepOpenMode = 0;
        FhCloseP(f, 1, 0);
      }
    gHost = nullptr;
    LibTest::TearDown();
  }
  void InstallCallbacks() {
    g()->printOpen = HostOpen;
    g()->printPut = HostPut;
    g()->printFlush = HostFlush;
    g()->printClose = HostClose;
  }
  void RemoveCallbacks() {
    g()->printOpen = nullptr;
    g()->printPut = nullptr;
    g()->printFlush = nullptr;
    g()->printClose = nullptr;
  }
  // Gives the FCB an owned name, as the host hands it over.
  void Name(FCB* f, const std::string& n) {
    // nameLen and the allocation both count the ending NUL. A full close frees the name and sets
    // it to null; after a failed open the name is still there, and the test frees or reuses it.
    f->name = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n.size() + 1)));
    memcpy(f->name, n.c_str(), n.size() + 1);
    f->nameLen = static_cast<uint16_t>(n.size() + 1);
  }
  void Put(FCB* f, const std::string& s) {
    for (char c : s) ASSERT_EQ(FhPutP(f, static_cast<uint8_t>(c)), 0);
  }
  FCB fcb{}, fcb2{};
  HostLog host;
};

TEST_F(Print, StatementsOnFcbsThatAreNoOpenPrintFile) {
  EXPECT_EQ(FhOpenP(nullptr, 0, 0, 0, 1, 0), kErrNotOpen);
  EXPECT_EQ(FhOpenPfile(nullptr, 1), kErrNotOpen);
  EXPECT_EQ(FhPutP(nullptr, 'x'), kErrNotOpen);
  EXPECT_EQ(FhFlushP(nullptr), kErrNotOpen);
  EXPECT_EQ(FhCloseP(nullptr, 1, 0), kErrNotOpen);
  // A zeroed FCB is a closed one: put, flush and close do nothing and return 0, unlike the null
  // pointer above and the open text file below.
  EXPECT_EQ(FhPutP(&fcb, 'x'), 0);
  EXPECT_EQ(FhFlushP(&fcb), 0);
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
  std::string p = dir / "t.txt";
  Spit(p, "r\n");
  FCB text{};
  ASSERT_EQ(FhOpenD(&text, p.c_str(), 4, 0), 0);
  EXPECT_EQ(FhPutP(&text, 'x'), kErrNotPrint);
  EXPECT_EQ(FhFlushP(&text), kErrNotPrint);
  EXPECT_EQ(FhCloseP(&text, 1, 0), kErrNotPrint);
  EXPECT_EQ(FhCloseD(&text, 0), 0);
  EXPECT_EQ(Slurp(p), "r\n");
  // No name and no callback: nothing to open.
  EXPECT_EQ(FhOpenP(&fcb, 0, 0, 0, 1, 0), kErrPrintOpen);
  EXPECT_EQ(fcb.descriptor, 0);
}

TEST_F(Print, AppendOverwriteAndBuffering) {
  std::string p = dir / "out.prn";
  Spit(p, "old\n");
  Name(&fcb, p);
  // After the FCB come overwrite, a number kept in validLen, unbuffered, fail at once if locked (0
  // waits), and a number for the host's open callback, which also gets the first number.
  ASSERT_EQ(FhOpenP(&fcb, 0, 7, 0, 1, 0), 0);
  EXPECT_NE(fcb.descriptor, 0);
  EXPECT_EQ(FcbKind(&fcb), kKindPrint);
  EXPECT_EQ(fcb.validLen, 7);
  Put(&fcb, "ab");
  EXPECT_EQ(Slurp(p), "old\n");  // line-buffered: nothing yet
  Put(&fcb, "\n");
  EXPECT_EQ(Slurp(p), "old\nab\n");
  Put(&fcb, "cd");
  // No newline has followed cd, so it takes the flush to bring it to the file.
  EXPECT_EQ(FhFlushP(&fcb), 0);
  EXPECT_EQ(Slurp(p), "old\nab\ncd");
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
  EXPECT_EQ(fcb.descriptor, 0);
  EXPECT_EQ(fcb.name, nullptr);

  Name(&fcb, p);
  ASSERT_EQ(FhOpenP(&fcb, 1, 0, 1, 1, 0), 0);  // overwrite, unbuffered
  EXPECT_EQ(Slurp(p), "");
  Put(&fcb, "z");
  EXPECT_EQ(Slurp(p), "z");  // every character at once
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
  EXPECT_EQ(Slurp(p), "z");
}

TEST_F(Print, ADeviceOpensWithOverwrite) {
  Name(&fcb, "/dev/null");
  ASSERT_EQ(FhOpenP(&fcb, 1, 0, 1, 1, 0), 0);
  Put(&fcb, "gone\n");
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
}

TEST_F(Print, OneProcessAtATimeAndOverwriteWaitsForTheLock) {
  std::string p = dir / "shared.prn";
  Spit(p, "keep\n");
  zadtest::Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves by _exit, so it does not run the parent's test teardown; the codes 1 to 3
    // tell which step failed.
    FCB f{};
    Name(&f, p);
    if (FhOpenP(&f, 0, 0, 0, 1, 0) != 0) _exit(1);
    if (FhPutP(&f, 'c') != 0 || FhPutP(&f, '\n') != 0) _exit(2);
    // The line is in the file by now, since the newline empties the buffer, and the lock is held
    // until WaitParent returns.
    s.TellParent();
    s.WaitParent();
    _exit(FhCloseP(&f, 1, 0) == 0 ? 0 : 3);
  }
  s.WaitChild();
  Name(&fcb, p);
  EXPECT_EQ(FhOpenP(&fcb, 1, 0, 0, 1, 0), kErrPrintLocked);
  EXPECT_EQ(fcb.descriptor, 0);
  EXPECT_EQ(Slurp(p), "keep\nc\n");  // the refused overwrite truncated nothing
  s.TellChild();
  // A waiting open gets the file once the other process has closed it.
  EXPECT_EQ(FhOpenP(&fcb, 0, 0, 0, 0, 0), 0);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 100, 0);
  Put(&fcb, "p\n");
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
  EXPECT_EQ(Slurp(p), "keep\nc\np\n");
}

// Whether another process holds a lock over the byte at offset.
bool LockedElsewhere(const std::string& path, off_t offset) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  // F_GETLK sets l_type to F_UNLCK if the lock could be placed. It does not report locks of the
  // calling process, so this has to run in another process than the holder.
  bool locked = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// POSIX drops all of a process's record locks on a file as soon as any descriptor for it is
// closed, so closing the print file could lose the lock held through text. The child checks that
// byte 0 is still locked.
TEST_F(Print, ClosingAPrintFileKeepsTheLocksOfTheSameFileOpenElsewhere) {
  std::string p = dir / "both.txt";
  Spit(p, "r0\n");
  FCB text{};
  ASSERT_EQ(FhOpenD(&text, p.c_str(), 4, 0), 0);
  ASSERT_EQ(LockRecord_Nowait(&text, 0, 1), 0);
  Name(&fcb, p);
  ASSERT_EQ(FhOpenP(&fcb, 0, 0, 0, 1, 0), 0);
  Put(&fcb, "r1\n");
  ASSERT_EQ(FhCloseP(&fcb, 1, 0), 0);
  zadtest::Steps s;
  EXPECT_EQ(zadtest::RunChild(s, [&](zadtest::Steps&) { return LockedElsewhere(p, 0) ? 0 : 1; }),
            0);
  EXPECT_EQ(FhCloseD(&text, 0), 0);
  EXPECT_EQ(Slurp(p), "r0\nr1\n");
}

int gHostAlarms = 0;
void HostAlarm(int) { ++gHostAlarms; }

TEST_F(Print, OpenOfAFifoWithoutReaderEndsAndLeavesTheHostsAlarm) {
  std::string p = dir / "fifo";
  ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
  // The host's own handler restarts interrupted calls; its alarm is pending.
  struct sigaction hostAct {}, old {};
  hostAct.sa_handler = HostAlarm;
  sigemptyset(&hostAct.sa_mask);
  hostAct.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGALRM, &hostAct, &old), 0);
  gHostAlarms = 0;
  // Long enough not to go off during the test; the open may take about 4 seconds, so at least 95
  // must remain.
  alarm(100);
  Name(&fcb, p);
  auto t0 = std::chrono::steady_clock::now();
  // Opening a FIFO for writing blocks until a reader comes, so the library has to end the wait
  // itself.
  EXPECT_EQ(FhOpenP(&fcb, 0, 0, 0, 1, 0), kErrPrintOpen);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                  .count();
  // Cancelled before the old action returns, so the signal cannot reach a handler that does not
  // expect it.
  unsigned left = alarm(0);
  struct sigaction now {};
  // Restores the action from before the test and in the same call fetches the one the open left,
  // which must still be HostAlarm.
  sigaction(SIGALRM, &old, &now);
  EXPECT_LE(secs, 4);
  EXPECT_EQ(fcb.descriptor, 0);
  EXPECT_EQ(gHostAlarms, 0);
  EXPECT_EQ(now.sa_handler, HostAlarm);
  EXPECT_GE(left, 95u);
  EXPECT_LE(left, 100u);
  OsFree(fcb.name);
  fcb.name = nullptr;
}

TEST_F(Print, HostCallbacks) {
  InstallCallbacks();
  g()->defaultPrintName = const_cast<char*>("LPT-DEFAULT");
  ASSERT_EQ(FhOpenP(&fcb, 1, 12, 0, 1, 34), 0);
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0], "open (null) w 12 34");
  ASSERT_NE(fcb.name, nullptr);
  EXPECT_STREQ(fcb.name, "LPT-DEFAULT");
  // The FCB needs its own copy, because a full close frees the name.
  EXPECT_NE(fcb.name, g()->defaultPrintName);
  Put(&fcb, "hi");
  EXPECT_EQ(host.out, "hi");
  EXPECT_EQ(FhFlushP(&fcb), 0);
  host.putResult = 0xFFFFFFFFu;
  EXPECT_EQ(FhPutP(&fcb, 'x'), kErrPrintWrite);
  EXPECT_NE(fcb.descriptor, 0);  // a failed put leaves the stream open
  // The close argument closes the host's stream without a final close and
  // leaves the FCB as it is.
  EXPECT_EQ(FhCloseP(&fcb, 1, 1), 0);
  EXPECT_NE(fcb.descriptor, 0);
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
  EXPECT_EQ(fcb.descriptor, 0);
  // The first flush comes from FhFlushP; each close flushes before it closes. The number is 0 for
  // the close that leaves the FCB open and 1 for the final one.
  const std::vector<std::string> want = {"open (null) w 12 34", "flush", "flush", "close 0",
                                         "flush", "close 1"};
  EXPECT_EQ(host.calls, want);

  host.failOpen = true;
  Name(&fcb2, "named");
  EXPECT_EQ(FhOpenP(&fcb2, 0, 0, 0, 1, 0), kErrPrintOpen);
  EXPECT_EQ(host.calls.back(), "open named a 0 0");
  EXPECT_EQ(fcb2.descriptor, 0);
  OsFree(fcb2.name);
  fcb2.name = nullptr;
}

TEST_F(Print, AStreamIsWrittenAndClosedTheWayItWasOpened) {
  // Opened locally (flags F bit 7 set, then no callbacks), callbacks come
  // later: the file still gets the output.
  std::string p = dir / "own.prn";
  InstallCallbacks();
  Name(&fcb, p);
  fcb.flagsF |= kFfOwnStream;
  ASSERT_EQ(FhOpenP(&fcb, 1, 0, 0, 1, 0), 0);
  // With the flag cleared and callbacks installed, a fresh open would go to the host, so put and
  // close must follow how this stream was opened.
  fcb.flagsF &= static_cast<uint8_t>(~kFfOwnStream);
  Put(&fcb, "own\n");
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
  EXPECT_EQ(Slurp(p), "own\n");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.out.empty());

  // Opened by the host, whose callbacks then go: nothing reaches stdio.
  Name(&fcb, "hostname");
  ASSERT_EQ(FhOpenP(&fcb, 0, 0, 0, 1, 0), 0);
  RemoveCallbacks();
  // The stream is the address of an int in HostLog, not a FILE, so handing it to stdio would be
  // undefined. The close reports an error but still clears the descriptor.
  EXPECT_EQ(FhPutP(&fcb, 'x'), kErrPrintWrite);
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), kErrPrintClose);
  EXPECT_EQ(fcb.descriptor, 0);
}

TEST_F(Print, KeepOpenCloseAndReopen) {
  std::string p = dir / "keep.prn";
  // Taken before Name allocates, so the last comparison covers the name and the buffer as well.
  const int64_t live = testhost::LiveBytes();
  u()->keepOpenMode = 1;
  Name(&fcb, p);
  ASSERT_EQ(FhOpenP(&fcb, 1, 5, 0, 1, 0), 0);
  Put(&fcb, "one\n");
  EXPECT_EQ(FhCloseP(&fcb, 0, 0), 0);
  // The stream is gone; name, buffer and the open's arguments stay.
  EXPECT_EQ(fcb.descriptor, 0);
  EXPECT_EQ(fcb.context, nullptr);
  EXPECT_TRUE(fcb.mode & kModeReopenable);
  ASSERT_NE(fcb.name, nullptr);
  EXPECT_EQ(FhPutP(&fcb, 'x'), 0);
  EXPECT_EQ(Slurp(p), "one\n");
  // Another process can have the file between the two opens.
  zadtest::Steps s;
  // The child's open does not wait, so it succeeds only if the close gave up the lock.
  EXPECT_EQ(zadtest::RunChild(s, [&](zadtest::Steps&) {
              FCB f{};
              Name(&f, p);
              return FhOpenP(&f, 0, 0, 0, 1, 0) == 0 && FhCloseP(&f, 1, 0) == 0 ? 0 : 1;
            }),
            0);
  // Reopens from the arguments kept in the FCB, so validLen is 5 again, but appends although the
  // first open overwrote.
  ASSERT_EQ(FhOpenPfile(&fcb, 1), 0);
  EXPECT_FALSE(fcb.mode & kModeReopenable);
  EXPECT_EQ(fcb.validLen, 5);
  Put(&fcb, "two\n");
  u()->keepOpenMode = 0;
  EXPECT_EQ(FhCloseP(&fcb, 0, 0), 0);
  EXPECT_EQ(Slurp(p), "one\ntwo\n");  // reopened to append
  EXPECT_EQ(fcb.name, nullptr);
  EXPECT_EQ(fcb.bufferAlloc, nullptr);
  EXPECT_EQ(testhost::LiveBytes(), live);
}

TEST_F(Print, AnOpenThatRunsOutOfMemoryLeavesNothingOpen) {
  std::string p = dir / "mem.prn";
  Name(&fcb, p);
  bool sawNoMemory = false;
  // Fails the nth allocation of the open, one further each round, until the open gets through
  // without a failure. The name stays in the FCB between rounds.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    testhost::FailMallocAt(n);
    uint16_t r = FhOpenP(&fcb, 0, 0, 0, 1, 0);
    // Switched off at once, so the checks and the child below can allocate.
    testhost::FailMallocAt(0);
    if (r == 0) break;
    ASSERT_LT(n, 20u);
    EXPECT_TRUE(r == kErrNoMemory || r == kErrPrintLock) << r;
    sawNoMemory |= r == kErrNoMemory;
    EXPECT_EQ(fcb.descriptor, 0);
    // No lock was left behind.
    zadtest::Steps s;
    EXPECT_EQ(zadtest::RunChild(s, [&](zadtest::Steps&) {
                FCB f{};
                Name(&f, p);
                return FhOpenP(&f, 0, 0, 0, 1, 0) == 0 ? 0 : 1;
              }),
              0);
  }
  // Guards against a loop that succeeds at once and tests nothing.
  EXPECT_TRUE(sawNoMemory);
  EXPECT_EQ(FhCloseP(&fcb, 1, 0), 0);
}

TEST_F(Print, DataManagerSpoolNamesAreReported) {
  // The open fails for this name with a bar and leaves the name in the FCB, so the test frees it.
  Name(&fcb, "report|spoolhost");
  EXPECT_EQ(FhOpenP(&fcb, 0, 0, 0, 1, 0), kErrDmTransport);
  EXPECT_EQ(fcb.descriptor, 0);
  OsFree(fcb.name);
  fcb.name = nullptr;
}

}  // namespace
