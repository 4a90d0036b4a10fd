// ERASE, RENAME, FINDFILE, PATH and COPYFILE with names on a data manager:
// the requests as the test data manager receives them, the served files
// against the same statements run locally, and the copies in every
// combination of local and remote sides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/filename_ops.h"
#include "testing/dataman/svc_client.h"

using namespace zad;
using namespace zad::remote;
using dataman::Expect;

namespace {

// Runs file-name statements on paths of the form path|address and checks three things: the result,
// the file on disk and the request the server logged. The server works in the test's own
// directory, so a served file can be read directly and compared with what a local statement does.
// Copies use a second server with its own log, which keeps the requests of source and target
// apart.
constexpr uint32_t kNamesAsGiven = 0x10000, kPathServed = 0x20000;

// P gives a local path and R the same path as seen through a server, so both name one file on
// disk.
class RemoteNames : public dataman::SvcTest {
 protected:
  std::string P(const std::string& f) { return dir / f; }
  std::string R(const std::string& f, const dataman::Server& s) { return P(f) + "|" + s.address(); }
  std::string R(const std::string& f) { return R(f, server); }
  std::string Slurp(const std::string& f) {
    std::ifstream in(P(f), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Spit(const std::string& f, const std::string& data) {
    std::ofstream(P(f), std::ios::binary) << data;
  }
  bool Exists(const std::string& f) {
    struct stat st;
    return stat(P(f).c_str(), &st) == 0;
  }
  std::vector<std::string> Ops(const dataman::Server& s) {
    std::vector<std::string> r;
    // Skips the four characters "req " and keeps the four-digit operation code, such as 5091.
    for (const std::string& l : s.Log("req ")) r.push_back(l.substr(4, 4));
    return r;
  }
};

TEST_F(RemoteNames, EraseAgreesWithTheLocalStatement) {
  ASSERT_TRUE(StartServer(Args(kNamesAsGiven)));
  struct Case {
    bool exists;
    uint8_t flags;
  };
  const Case cases[] = {{true, 0}, {false, 0}, {false, kEraseReportMissing}, {true, kEraseReportMissing}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.exists * 10 + k.flags);
    // The cases with exists false rely on the erase before them having removed both files.
    if (k.exists) Spit("l", "x"), Spit("r", "x");
    const uint16_t local = FhErase(P("l").c_str(), k.flags);
    const std::string name = R("r");
    EXPECT_EQ(FhErase(name.c_str(), k.flags), local);
    EXPECT_FALSE(Exists("r"));
    // The flags are one byte at 12, the name starts at 13 and one byte follows it, hence 14 plus
    // the name length.
    EXPECT_EQ(Reqs(server).back(),
              Expect(static_cast<uint32_t>(14 + P("r").size()), 0x5064).B(12, k.flags).S(13, P("r")).Hex());
  }
  EXPECT_EQ(g()->connections, nullptr) << "every statement logs off";
}

TEST_F(RemoteNames, RenameMovesTheServedFile) {
  ASSERT_TRUE(StartServer(Args(kNamesAsGiven)));
  Spit("old", "content");
  const std::string name = R("old");
  ASSERT_EQ(FhRename(name.c_str(), P("new").c_str()), 0);
  EXPECT_FALSE(Exists("old"));
  EXPECT_EQ(Slurp("new"), "content");
  // Counts the terminator, so the second name starts right behind it at 16 + n1. An old name of 8
  // characters gives n1 = 9 and puts the new name at 25.
  const auto n1 = static_cast<uint32_t>(P("old").size() + 1);
  EXPECT_EQ(Reqs(server).back(), Expect(static_cast<uint32_t>(20 + n1 + P("new").size()), 0x5065)
                                     .W(12, n1)
                                     .S(16, P("old"))
                                     .S(16 + n1, P("new"))
                                     .Hex());
  // The new name exists: the server's refusal comes back.
  Spit("old", "again");
  // The refused rename must leave the existing target as it was.
  EXPECT_EQ(FhRename(name.c_str(), P("new").c_str()), kErrEraseFailed);
  EXPECT_EQ(Slurp("new"), "content");
}

TEST_F(RemoteNames, FindFileGivesTheLocalRecord) {
  ASSERT_TRUE(StartServer(Args(kNamesAsGiven)));
  Spit("f.dat", std::string(1234, 'q'));
  const uint32_t flags = kFindSize | kFindTime | kFindName | kFindMode | kFindDir;
  uint8_t local[kFindRecordMax], remote[kFindRecordMax];
  // The local call on the same file sets the expected record. The file must not change between the
  // two calls, because the record includes its time and size.
  const int32_t n = FhFindFile(P("f.dat").c_str(), local, flags);
  ASSERT_GT(n, 0);
  const std::string name = R("f.dat");
  ASSERT_EQ(FhFindFile(name.c_str(), remote, flags), n);
  // Compared by length, since n is the size of the record.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(remote), static_cast<size_t>(n)),
            std::string(reinterpret_cast<char*>(local), static_cast<size_t>(n)));
  EXPECT_EQ(Reqs(server).back(),
            Expect(static_cast<uint32_t>(20 + P("f.dat").size()), 0x5066).W(12, flags).S(16, P("f.dat")).Hex());
  const std::string missing = R("none");
  EXPECT_EQ(FhFindFile(missing.c_str(), remote, flags), -1);
}

TEST_F(RemoteNames, PathNeedsTheServerFlag) {
  ASSERT_TRUE(StartServer(Args(kNamesAsGiven)));
  const std::string name = R("sub");
  char out[64];
  uint32_t len = sizeof out;
  // Cleared so that EDOM below must come from this call.
  errno = 0;
  EXPECT_EQ(FhPath(name.c_str(), static_cast<uint32_t>(name.size()), kPathMkdir, out, &len),
            kErrDmProtocol);
  EXPECT_EQ(errno, EDOM);
  EXPECT_FALSE(Exists("sub"));
  EXPECT_TRUE(Reqs(server).empty());
}

TEST_F(RemoteNames, PathRunsOnTheServerAndKeepsItsConnection) {
  ASSERT_TRUE(StartServer(Args(kNamesAsGiven | kPathServed)));
  const std::string name = R("sub");
  char out[64];
  // Capacity on entry, length of the answer on return, which is why it is set again before each
  // later call. The capacity 64 is also sent, at byte 16 of the request.
  uint32_t len = sizeof out;
  ASSERT_EQ(FhPath(name.c_str(), static_cast<uint32_t>(name.size()), kPathMkdir, out, &len), 0u);
  EXPECT_TRUE(Exists("sub"));
  EXPECT_EQ(u()->over, 0);
  EXPECT_EQ(Reqs(server).back(),
            Expect(static_cast<uint32_t>(24 + P("sub").size()), 0x5069).W(12, kPathMkdir).W(16, 64).S(20, P("sub")).Hex());
  // Creating a directory leaves no state on the server, so here the connection goes away with the
  // logoff.
  EXPECT_EQ(g()->connections, nullptr);
  // Appending to the search path is state on the server: the connection
  // survives its last logoff.
  len = sizeof out;
  ASSERT_EQ(FhPath(name.c_str(), static_cast<uint32_t>(name.size()), kPathAppend, out, &len), 0u);
  EXPECT_EQ(u()->keepConnections, 1);
  EXPECT_NE(g()->connections, nullptr);
  // And the server reports the search path it now has.
  len = sizeof out;
  ASSERT_EQ(FhPath(name.c_str(), static_cast<uint32_t>(name.size()), kPathGet, out, &len), 0u);
  // The answer is the appended directory alone, so it also shows that the kept connection reached
  // the same search path.
  EXPECT_EQ(std::string(out, len), P("sub"));
}

class RemoteCopy : public RemoteNames {
 protected:
  void SetUp() override {
    RemoteNames::SetUp();
    // Fixes the block size, which the requests carry and which sets how many gets and puts a copy
    // takes.
    g()->copyBufSize = 1024;
    ASSERT_TRUE(StartServer(Args(kNamesAsGiven)));
    ASSERT_TRUE(other.Start(Args(kNamesAsGiven), dir / "other.log"));
  }
  static std::string Data(size_t n) {
    std::string d(n, 0);
    // The bytes run 1, 14, 27 and so on, wrapping at 256, so a test can build the expected content
    // again from the length.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(i * 13 + 1);
    return d;
  }
  dataman::Server other;
};

TEST_F(RemoteCopy, EveryCombinationOfSides) {
  struct Case {
    const char* what;
    bool srcRemote, dstRemote, sameServer;
  };
  const Case cases[] = {
      {"remote to local", true, false, false},
      {"local to remote", false, true, false},
      {"remote to another data manager", true, true, false},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The source name is built before i++ takes effect, so both names carry the same number: s0
    // and d0, then s1 and d1.
    const std::string src = "s" + std::to_string(i), dst = "d" + std::to_string(i++);
    // With 3072 bytes no block comes back short, so a remote source shows its end only through an
    // empty get.
    const std::string data = Data(3 * 1024);  // an exact multiple of the block
    Spit(src, data);
    const std::string from = k.srcRemote ? R(src) : P(src);
    const std::string to = k.dstRemote ? R(dst, other) : P(dst);
    ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(Slurp(dst), data);
    if (k.srcRemote) {
      const std::vector<std::string> ops = Ops(server);
      // Open, three full blocks, one empty get that ends the copy, the end.
      EXPECT_EQ(ops, (std::vector<std::string>{"5091", "5092", "5092", "5092", "5092", "5094"}));
      // Byte 16 tells the sides apart: 0 opens the source for reading, 1 opens the target. The
      // name follows at 17.
      EXPECT_EQ(Reqs(server)[0],
                Expect(static_cast<uint32_t>(20 + P(src).size()), 0x5091).W(12, 1024).B(16, 0).S(17, P(src)).Hex());
    }
    if (k.dstRemote) {
      // Three puts for three blocks: the empty get at the end of a remote source is not passed on
      // as an empty put.
      EXPECT_EQ(Ops(other), (std::vector<std::string>{"5091", "5093", "5093", "5093", "5094"}));
      const std::vector<std::string> reqs = Reqs(other);
      EXPECT_EQ(reqs[0],
                Expect(static_cast<uint32_t>(20 + P(dst).size()), 0x5091).W(12, 1024).B(16, 1).S(17, P(dst)).Hex());
      // The data length stands at 12 and the data at 16, with three bytes after it: 16 + 1024 + 3
      // = 1043.
      Expect put(19 + 1024, 0x5093);
      put.W(12, 1024).S(16, data.substr(0, 1024));
      EXPECT_EQ(reqs[1], put.Hex());
    }
    // Both servers are started anew because the next case compares their complete request lists.
    server.Stop();
    other.Stop();
    ASSERT_TRUE(StartServer(Args(kNamesAsGiven)));
    ASSERT_TRUE(other.Start(Args(kNamesAsGiven), dir / "other.log"));
  }
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteCopy, OneDataManagerCopiesByItself) {
  Spit("a", Data(5000));
  const std::string from = R("a"), to = R("b");
  // Source and target name the same address, so one 0x5090 request with both names does the copy
  // and no file data passes through the client.
  ASSERT_EQ(FhCopyFile(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(Slurp("b"), Data(5000));
  // Both counts include the terminator, so the length 20 + n1 + n2 leaves four bytes after the
  // second name.
  const auto n1 = static_cast<uint32_t>(P("a").size() + 1), n2 = static_cast<uint32_t>(P("b").size() + 1);
  EXPECT_EQ(Reqs(server), (std::vector<std::string>{Expect(20 + n1 + n2, 0x5090)
                                                        .W(12, n1)
                                                        .S(16, P("a"))
                                                        .S(16 + n1, P("b"))
                                                        .Hex()}));
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteCopy, MissingSourceLeavesTheTargetAlone) {
  for (bool srcRemote : {true, false}) {
    SCOPED_TRACE(srcRemote);
    // The target exists beforehand, so opening it for writing too early would show as lost
    // content.
    Spit("keep", "precious");
    const std::string from = srcRemote ? R("absent") : P("absent");
    const std::string to = srcRemote ? P("keep") : R("keep", other);
    EXPECT_EQ(FhCopyFile(from.c_str(), to.c_str()), kErrCopyFile);
    EXPECT_EQ(Slurp("keep"), "precious");
    if (!srcRemote) {
      // The source is opened first, so its failure ends the copy before the target's server gets a
      // request.
      EXPECT_TRUE(Reqs(other).empty()) << "the remote target was never opened";
    }
  }
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteCopy, RemoteSideThatCannotBeOpenedIsTheResult) {
  Spit("src", "abc");
  // The directory nodir does not exist, so the server cannot create the target although the local
  // source is fine.
  const std::string to = R("nodir/x", other);
  EXPECT_EQ(FhCopyFile(P("src").c_str(), to.c_str()), kErrCopyFile);
  // The failed open must also give up its connection.
  EXPECT_EQ(g()->connections, nullptr);
}

}  // namespace
