// Stream handles: byte I/O on whole files, the open modes and the create
// flag, the exclusive marker between processes, handle validity, the
// redirect-file and data-manager paths through the client's stream calls.
#include "core/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dmname.h"
#include "core/errors.h"
#include "testing/records.h"
#include "testing/steps.h"

using namespace zadtest;

namespace {

// Fixture for the stream tests. It notes how many bytes are live before a test body runs, so that
// a test can show that closed or refused handles gave everything back. Teardown closes whatever
// handles a failed check left open.
class Stream : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    // Taken after the base set-up, so that what the base fixture allocates does not count as a
    // leak in the comparisons with base_.
    base_ = testhost::LiveBytes();
  }
  void TearDown() override {
    // Handles are closed while the client table is still installed, since a handle opened through
    // it is also closed through it.
    FhCloseAll();
    zad::StreamSetRemoteOps(nullptr);
    TextTest::TearDown();
  }
  FhStreamHandle OpenS(const std::string& name, uint32_t mode, uint8_t create = 0) {
    return FhOpenVor(Path(name).c_str(), mode, create);
  }
  int Count() {
    int n = 0;
    for (StreamHandle* h = g()->streams; h; h = h->next) ++n;
    return n;
  }
  // Reads from the current offset to the end in steps of 7 bytes: "hello world" arrives as 7, then
  // 4, then 0. The loop also stops on -1, so the check after it tells the end of file from an
  // error.
  std::string ReadAllS(FhStreamHandle h) {
    std::string out;
    char buf[7];
    int32_t n;
    while ((n = FhRead(h, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    return out;
  }
  int64_t base_ = 0;
};

TEST_F(Stream, ReadsWritesAndSeeksBytes) {
  Spit(Path("doc"), "hello world");
  FhStreamHandle h = OpenS("doc", 0);
  ASSERT_NE(h, kNoStream);
  EXPECT_EQ(ReadAllS(h), "hello world");
  EXPECT_EQ(FhLseek(h, 0, 2), 11);
  EXPECT_EQ(FhLseek(h, 6, 0), 6);
  // The write starts at 6 in an 11-byte file, so it replaces "world" and adds one byte. The offset
  // is then 6 + 6 = 12.
  EXPECT_EQ(FhWrite(h, "WORLD!", 6), 6);
  EXPECT_EQ(FhLseek(h, 0, 1), 12);
  // The offset is unsigned: 0xFFFFFFFF is 4 GB less one, not -1.
  EXPECT_EQ(FhLseek(h, 0xFFFFFFFFu, 0), 4294967295ll);
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(Slurp(Path("doc")), "hello WORLD!");
  EXPECT_EQ(Count(), 0);
}

TEST_F(Stream, OpenModesAndCreate) {
  struct Case {
    const char* what;
    bool exists;
    uint32_t mode;
    uint8_t create;
    bool opens, writes;
    // Writing three bytes at offset 0 turns a kept "old content" into "new content", while a
    // truncated or created file holds just "new". The null entries belong to cases that do not
    // open, and those leave the loop before this field is used.
    const char* after;  // the file after writing "new"
  };
  const Case cases[] = {
      {"read-write keeps the content", true, 0, 0, true, true, "new content"},
      {"read-write create truncates", true, 0, 1, true, true, "new"},
      {"read-write create makes the file", false, 0, 1, true, true, "new"},
      {"exclusive keeps the content", true, kStreamExclusive, 0, true, true, "new content"},
      {"exclusive create truncates", true, kStreamExclusive, 1, true, true, "new"},
      {"exclusive create makes the file", false, kStreamExclusive, 1, true, true, "new"},
      {"read cannot write", true, kStreamRead, 0, true, false, "old content"},
      {"missing file without create", false, 0, 0, false, false, nullptr},
      {"missing file read", false, kStreamRead, 0, false, false, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a name of its own, m0 to m8, so a file made by an earlier case cannot turn a
    // "missing file" case into an existing one.
    const std::string name = "m" + std::to_string(i++);
    if (c.exists) Spit(Path(name), "old content");
    const int64_t live = testhost::LiveBytes();
    blocks.err = 0;
    FhStreamHandle h = OpenS(name, c.mode, c.create);
    if (!c.opens) {
      EXPECT_EQ(h, kNoStream);
      EXPECT_EQ(blocks.err, kStreamNoOpen);
      EXPECT_EQ(testhost::LiveBytes(), live) << "a failed open keeps nothing";
      EXPECT_EQ(Count(), 0);
      EXPECT_FALSE(Exists(Path(name)));
      continue;
    }
    ASSERT_NE(h, kNoStream);
    EXPECT_EQ(FhLseek(h, 0, 1), 0) << "opens at the start";
    // A read handle refuses the write with -1 but stays open. The close after it must still
    // succeed and the content must be unchanged.
    EXPECT_EQ(FhWrite(h, "new", 3), c.writes ? 3 : -1);
    EXPECT_EQ(FhClose(h), 0);
    EXPECT_EQ(Slurp(Path(name)), c.after);
  }
}

TEST_F(Stream, NameAndTimes) {
  Spit(Path("t"), "x");
  struct stat st;
  ASSERT_EQ(stat(Path("t").c_str(), &st), 0);
  // Both start at 1 so that an output the open did not fill shows up as a wrong time.
  uint32_t ct = 1, mt = 1;
  FhStreamHandle h = FhOpenVorWithInfo(Path("t").c_str(), 0, 0, &ct, &mt);
  ASSERT_NE(h, kNoStream);
  EXPECT_EQ(ct, static_cast<uint32_t>(st.st_ctime));
  EXPECT_EQ(mt, static_cast<uint32_t>(st.st_mtime));
  char name[600] = "junk";
  EXPECT_EQ(FhGetFileName(h, name), 0);
  EXPECT_EQ(std::string(name), Path("t"));
  // One output alone is filled as well.
  uint32_t only = 0;
  FhStreamHandle h2 = FhOpenVorWithInfo(Path("t").c_str(), kStreamRead, 0, nullptr, &only);
  EXPECT_EQ(only, static_cast<uint32_t>(st.st_mtime));
  EXPECT_EQ(FhClose(h2), 0);
  EXPECT_EQ(FhClose(h), 0);
}

// The three bad values are a handle already closed, zero, and a number that was never a handle. A
// handle is the address of its StreamHandle, so the closed one names released memory and has to be
// recognised without relying on what is stored there.
TEST_F(Stream, UnknownHandlesAreRefused) {
  Spit(Path("a"), "abc");
  FhStreamHandle h = OpenS("a", 0);
  ASSERT_NE(h, kNoStream);
  ASSERT_EQ(FhClose(h), 0);
  char buf[8] = "x";
  for (FhStreamHandle bad : {h, FhStreamHandle{0}, FhStreamHandle{12345}}) {
    SCOPED_TRACE(bad);
    struct Call {
      const char* what;
      // One signature for all five calls. The 32-bit results widen to int64_t with their sign, so
      // -1 compares the same as the 64-bit seek result.
      int64_t (*fn)(FhStreamHandle, char*);
    };
    const Call calls[] = {
        {"read", [](FhStreamHandle x, char* b) -> int64_t { return FhRead(x, b, 1); }},
        {"write", [](FhStreamHandle x, char* b) -> int64_t { return FhWrite(x, b, 1); }},
        {"seek", [](FhStreamHandle x, char*) { return FhLseek(x, 0, 0); }},
        {"name", [](FhStreamHandle x, char* b) -> int64_t { return FhGetFileName(x, b); }},
        {"close", [](FhStreamHandle x, char*) -> int64_t { return FhClose(x); }},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.what);
      blocks.err = 0;
      EXPECT_EQ(c.fn(bad, buf), -1);
      EXPECT_EQ(blocks.err, kStreamBadHandle);
    }
    EXPECT_EQ(buf[0], 0) << "the name destination is emptied first";
  }
  // The refused writes must not have reached the file through the descriptor the closed handle
  // once used.
  EXPECT_EQ(Slurp(Path("a")), "abc");
}

TEST_F(Stream, CloseAllEmptiesTheList) {
  Spit(Path("a"), "1");
  std::vector<FhStreamHandle> hs;
  // One read handle and two read-write handles share the file. None asks for the exclusive marker,
  // so they can be open together.
  for (int i = 0; i < 3; ++i) hs.push_back(OpenS("a", i == 0 ? kStreamRead : 0));
  for (FhStreamHandle h : hs) ASSERT_NE(h, kNoStream);
  EXPECT_EQ(reinterpret_cast<StreamHandle*>(hs[2]), g()->streams) << "newest at the head";
  EXPECT_EQ(Count(), 3);
  const int64_t live = testhost::LiveBytes();
  EXPECT_GT(live, base_);
  EXPECT_EQ(FhCloseAll(), 0);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(testhost::LiveBytes(), base_);
  for (FhStreamHandle h : hs) EXPECT_EQ(FhLseek(h, 0, 0), -1);
  // Closing all with an empty list is no error, which teardown relies on after tests that closed
  // everything themselves.
  EXPECT_EQ(FhCloseAll(), 0);
}

TEST_F(Stream, NoMemory) {
  Spit(Path("a"), "1");
  // The handle itself: detail 12.
  testhost::FailMallocAt(1);
  blocks.err = 0;
  EXPECT_EQ(OpenS("a", 0), kNoStream);
  EXPECT_EQ(blocks.err, kStreamNoMemory);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(testhost::LiveBytes(), base_);
  // Any later allocation failing still leaves either a whole handle or none.
  for (uint64_t n = 2; n < 8; ++n) {
    SCOPED_TRACE(n);
    testhost::FailMallocAt(n);
    FhStreamHandle h = OpenS("a", kStreamExclusive);
    // Disarmed before the checks, so a failure still pending cannot hit the read or the close.
    testhost::FailMallocAt(0);
    if (h == kNoStream) {
      EXPECT_EQ(Count(), 0);
      EXPECT_EQ(testhost::LiveBytes(), base_);
    } else {
      char b[2];
      // The file holds a single byte, so asking for two gives 1.
      EXPECT_EQ(FhRead(h, b, 2), 1);
      EXPECT_EQ(FhClose(h), 0);
    }
  }
}

// A child holds the file open in the given text-open mode; the parent's
// exclusive stream open is refused with 13 and, with create, the file keeps
// its content.
TEST_F(Stream, ExclusiveMarkerOfAnotherProcess) {
  for (uint32_t openMode : {0u, kOpenExclusive}) {
    SCOPED_TRACE(openMode);
    Spit(Path("held"), "keep me\n");
    Steps s;
    // The child leaves by _exit so that it runs neither the fixture's teardown nor the rest of the
    // tests. Status 1 means its open failed and 2 that its close failed.
    pid_t pid = fork();
    if (pid == 0) {
      FCB f{};
      if (FhOpenD(&f, Path("held").c_str(), 4 | openMode, 0) != 0) _exit(1);
      s.TellParent();
      s.WaitParent();
      _exit(FhCloseD(&f, 0) == 0 ? 0 : 2);
    }
    s.WaitChild();
    // Create 1 matters most here: the marker has to be tested before truncation, or a refused open
    // would empty a file in use elsewhere.
    for (uint8_t create : {0, 1}) {
      blocks.err = 0;
      EXPECT_EQ(OpenS("held", kStreamExclusive, create), kNoStream);
      EXPECT_EQ(blocks.err, kStreamMarker);
      EXPECT_EQ(Slurp(Path("held")), "keep me\n");
    }
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(testhost::LiveBytes(), base_);
    // Without the marker the other modes open it.
    FhStreamHandle h = OpenS("held", 0);
    EXPECT_NE(h, kNoStream);
    FhClose(h);
    s.TellChild();
    int st = 0;
    // Waiting for the exit ensures that the child's marker is gone before the exclusive open
    // below. Without it the two processes would race.
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Once the child closed, the exclusive open succeeds and holds the
    // marker against a text open of this process's own.
    h = OpenS("held", kStreamExclusive, 1);
    ASSERT_NE(h, kNoStream);
    EXPECT_EQ(Slurp(Path("held")), "");
    FCB* f = NewFcb();
    EXPECT_EQ(Open(f, "held", 4), zad::kErrAccess);
    EXPECT_EQ(FhClose(h), 0);
  }
}

// A stand-in data-manager client that records the stream calls it gets.
struct FakeClient {
  // The operations are plain functions with no context argument, so the record is static. It
  // outlives a test, and each user clears it before installing the client.
  static inline std::vector<std::string> calls;
  static inline int32_t openResult = 0;
  static int32_t Open(StreamHandle* h, const FmanagerInfo* rec, uint32_t mode, uint8_t create,
                      uint32_t* ct, uint32_t*) {
    calls.push_back(std::string("open ") + zad::FmiFileName(rec) + " " + std::to_string(mode) +
                    " " + std::to_string(create));
    // The call is recorded before the refusal, and a refused open leaves h->remote untouched.
    if (openResult) return openResult;
    // The handle's own address serves as the remote value, so there is nothing to allocate here or
    // to free in Close.
    h->remote = h;
    if (ct) *ct = 77;
    return 0;
  }
  static int32_t Read(StreamHandle*, void* b, uint32_t n) {
    calls.push_back("read");
    memset(b, 'r', n);
    return static_cast<int32_t>(n);
  }
  static int32_t Write(StreamHandle*, const void*, uint32_t n) {
    calls.push_back("write");
    return static_cast<int32_t>(n);
  }
  static int64_t Seek(StreamHandle*, uint32_t off, int32_t origin) {
    calls.push_back("seek " + std::to_string(off) + " " + std::to_string(origin));
    // The unsigned offset widens to 64 bits, so 0xFFFFFFFF comes back as 4294967295 and not as -1.
    return off;
  }
  static int32_t Close(StreamHandle*) {
    calls.push_back("close");
    return 0;
  }
  // The order has to match the fields of StreamRemoteOps, because the initialiser is positional.
  static constexpr zad::StreamRemoteOps kOps{Open, Read, Write, Seek, Close};
};

// Builds the bytes of a redirect file: an initialised record with the host and file names copied
// to their offsets. The name must fit its field. The result is built with an explicit length, so
// NUL bytes inside the record are kept.
std::string RedirectBytes(const std::string& file) {
  FmanagerInfo rec;
  zad::FmiInit(&rec);
  memcpy(rec.raw + zad::kFmiOffHost, "dmhost", 6);
  memcpy(rec.raw + zad::kFmiOffFile, file.data(), file.size());
  return std::string(reinterpret_cast<const char*>(rec.raw), zad::kFmiSize);
}

TEST_F(Stream, RedirectFileWithoutAndWithClient) {
  Spit(Path("redir"), RedirectBytes("/remote/doc"));
  // No data-manager client in this build: the open fails with I81.
  blocks.err = 0;
  EXPECT_EQ(OpenS("redir", 0), kNoStream);
  EXPECT_EQ(blocks.err, zad::kErrDmTransport);
  EXPECT_EQ(testhost::LiveBytes(), base_);
  // Local mode and the create flag open the file itself.
  g()->localMode = 1;
  FhStreamHandle h = OpenS("redir", kStreamRead);
  ASSERT_NE(h, kNoStream);
  // An end offset equal to the record size shows that the redirect file itself was opened, not
  // what it points to.
  EXPECT_EQ(FhLseek(h, 0, 2), static_cast<int64_t>(zad::kFmiSize));
  FhClose(h);
  g()->localMode = 0;

  FakeClient::calls.clear();
  zad::StreamSetRemoteOps(&FakeClient::kOps);
  uint32_t ct = 0;
  // The low four mode bits are set on purpose: the client must receive 64, without them.
  h = FhOpenVorWithInfo(Path("redir").c_str(), kStreamRead | 0x0F, 0, &ct, nullptr);
  ASSERT_NE(h, kNoStream);
  EXPECT_EQ(ct, 77u) << "the client fills the outputs";
  char name[600] = "junk";
  EXPECT_EQ(FhGetFileName(h, name), 0);
  EXPECT_EQ(std::string(name), "") << "a remote handle has no local name";
  char b[3];
  EXPECT_EQ(FhRead(h, b, 3), 3);
  EXPECT_EQ(FhWrite(h, b, 2), 2);
  EXPECT_EQ(FhLseek(h, 0xFFFFFFFFu, 2), 0xFFFFFFFFll);
  EXPECT_EQ(FhClose(h), 0);
  const std::vector<std::string> want = {"open /remote/doc 64 0", "read", "write",
                                         "seek 4294967295 2", "close"};
  EXPECT_EQ(FakeClient::calls, want);
  EXPECT_EQ(testhost::LiveBytes(), base_);
  // A refused remote open leaves nothing.
  FakeClient::openResult = -1;
  EXPECT_EQ(OpenS("redir", 0), kNoStream);
  // Reset because the value is static and would make the client refuse opens in later tests too.
  FakeClient::openResult = 0;
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(testhost::LiveBytes(), base_);
  // With create the file is not looked at: it is opened and truncated here.
  h = OpenS("redir", 0, 1);
  ASSERT_NE(h, kNoStream);
  // The redirect record is gone after this truncation, so this step has to come last.
  EXPECT_EQ(FhLseek(h, 0, 2), 0);
  FhClose(h);
}

TEST_F(Stream, DataManagerName) {
  const std::string name = "doc|dmhost";
  blocks.err = 0;
  // The name is passed without Path(): the part before the bar reaches the client as the file
  // name, as the recorded "open doc" shows.
  EXPECT_EQ(FhOpenVor(name.c_str(), 0, 0), kNoStream);
  EXPECT_EQ(blocks.err, zad::kErrDmTransport);
  FakeClient::calls.clear();
  zad::StreamSetRemoteOps(&FakeClient::kOps);
  FhStreamHandle h = FhOpenVor(name.c_str(), kStreamExclusive, 1);
  ASSERT_NE(h, kNoStream);
  EXPECT_EQ(FhClose(h), 0);
  ASSERT_EQ(FakeClient::calls.size(), 2u);
  // Mode 16 and create 1 both reach the client. Unlike with a redirect file, create does not keep
  // the open local here.
  EXPECT_EQ(FakeClient::calls[0], "open doc 16 1");
  // In local mode the name is a local one.
  g()->localMode = 1;
  EXPECT_EQ(FhOpenVor(name.c_str(), 0, 0), kNoStream);
  EXPECT_EQ(blocks.err, kStreamNoOpen);
  // The count still being 2 shows that the failed local open did not ask the installed client.
  EXPECT_EQ(FakeClient::calls.size(), 2u);
}

}  // namespace
