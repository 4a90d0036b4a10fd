// Print spool files on a data manager: the open's request, bytes in
// messages of at most 1024, the rest and the close at the end, keep-open
// closes and reopens, and the served file against a local print file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "core/host.h"
#include "core/print.h"
#include "testing/dataman/svc_client.h"

using namespace zad;
using namespace zad::remote;
using dataman::Expect;

namespace {

// Tests that drive a print FCB against the test data manager and compare what the server logged
// with messages built by hand. A name of the form path|address makes the open go to the server,
// while a plain path opens a local file through the same calls. Bytes gather in the client's
// buffer until it is full, flushed or closed, so each test checks both when a message leaves and
// what it holds. The server handle is read from the FCB's descriptor while it is open, because the
// later messages carry it.
class RemotePrint : public dataman::SvcTest {
 protected:
  void Name(FCB* f, const std::string& n) {
    // The name must come from OsMalloc, because a final close gives it back. The length counts the
    // terminating zero, so a name of 5 characters gets nameLen 6.
    f->name = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n.size() + 1)));
    memcpy(f->name, n.c_str(), n.size() + 1);
    f->nameLen = static_cast<uint16_t>(n.size() + 1);
  }
  std::string Slurp(const std::string& f) {
    std::ifstream in(dir / f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Ops() {
    std::vector<std::string> r;
    // In a logged line the opcode is the four hex digits straight after "req ", so "req 5082..."
    // yields "5082".
    for (const std::string& l : server.Log("req ")) r.push_back(l.substr(4, 4));
    return r;
  }
};

TEST_F(RemotePrint, BytesGoOutInSpoolBuffersAndAgreeWithALocalFile) {
  ASSERT_TRUE(StartServer(Args()));
  std::string data;
  // 2500 bytes make two full buffers of 1024 and a rest of 452, which covers both the full-buffer
  // send and the send at close.
  for (int i = 0; i < 2500; ++i) data += static_cast<char>('a' + i % 26);
  FCB local{}, remote{};
  Name(&local, dir / "local.prn");
  Name(&remote, (dir / "remote.prn") + "|" + server.address());
  ASSERT_EQ(FhOpenP(&local, 1, 0, 0, 1, 0), 0);
  ASSERT_EQ(FhOpenP(&remote, 1, 5, 7, 1, 0), 0);
  EXPECT_EQ(FcbKind(&remote), kKindPrint);
  ASSERT_NE(remote.conn, nullptr);
  const std::string path = dir / "remote.prn";
  // The path starts at byte 23 and the length is 24 plus the path, so one byte remains for its
  // terminating zero.
  EXPECT_EQ(Reqs(server)[0], Expect(static_cast<uint32_t>(24 + path.size()), 0x5080)
                                 .W(12, 5)
                                 .W(16, 7)
                                 .B(20, 1)  // no wait
                                 .B(21, 0)
                                 .B(22, 1)  // overwrite
                                 .S(23, path)
                                 .Hex());
  for (char c : data) {
    ASSERT_EQ(FhPutP(&local, static_cast<uint8_t>(c)), 0);
    ASSERT_EQ(FhPutP(&remote, static_cast<uint8_t>(c)), 0);
  }
  // Two full buffers went out as the third began.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"5080", "5082", "5082"}));
  const uint32_t handle = static_cast<uint32_t>(remote.descriptor);
  // The data starts at byte 20 but the length is 22 plus the count, which leaves two bytes behind
  // the data.
  Expect full(22 + 1024, 0x5082);
  full.W(12, handle).W(16, 1024).S(20, data.substr(0, 1024));
  EXPECT_EQ(Reqs(server)[1], full.Hex());
  ASSERT_EQ(FhCloseP(&local, 1, 0), 0);
  ASSERT_EQ(FhCloseP(&remote, 1, 3), 0);
  // The close first sends the 452 bytes still buffered and then the close request. In the other
  // order the server would get data for a closed handle.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"5080", "5082", "5082", "5082", "5081"}));
  Expect rest(22 + 452, 0x5082);
  rest.W(12, handle).W(16, 452).S(20, data.substr(2048));
  EXPECT_EQ(Reqs(server)[3], rest.Hex());
  // Byte 16 is 0 for a final close, and byte 17 carries the close's last argument, here 3.
  EXPECT_EQ(Reqs(server)[4], Expect(20, 0x5081).W(12, handle).B(16, 0).B(17, 3).Hex());
  EXPECT_EQ(Slurp("remote.prn"), Slurp("local.prn"));
  EXPECT_EQ(Slurp("remote.prn"), data);
  EXPECT_EQ(remote.conn, nullptr);
  EXPECT_EQ(remote.name, nullptr) << "the close gives back the FCB";
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemotePrint, SmallFlushesAndAnEmptyOne) {
  ASSERT_TRUE(StartServer(Args()));
  FCB f{};
  Name(&f, (dir / "s.prn") + "|" + server.address());
  ASSERT_EQ(FhOpenP(&f, 0, 0, 0, 0, 0), 0);
  const uint32_t h = static_cast<uint32_t>(f.descriptor);
  ASSERT_EQ(FhFlushP(&f), 0);  // nothing buffered: a 24-byte message with count 0
  ASSERT_EQ(FhPutP(&f, 'x'), 0);
  ASSERT_EQ(FhFlushP(&f), 0);
  for (char c : std::string("abc")) ASSERT_EQ(FhPutP(&f, static_cast<uint8_t>(c)), 0);
  ASSERT_EQ(FhFlushP(&f), 0);
  const std::vector<std::string> reqs = Reqs(server);
  ASSERT_EQ(reqs.size(), 4u);
  // The length is 22 plus the count but at least 24: counts 0 and 1 both give 24, and count 3
  // gives 25.
  EXPECT_EQ(reqs[1], Expect(24, 0x5082).W(12, h).W(16, 0).Hex());
  EXPECT_EQ(reqs[2], Expect(24, 0x5082).W(12, h).W(16, 1).S(20, "x").Hex());
  EXPECT_EQ(reqs[3], Expect(25, 0x5082).W(12, h).W(16, 3).S(20, "abc").Hex());
  ASSERT_EQ(FhCloseP(&f, 1, 0), 0);
  EXPECT_EQ(Slurp("s.prn"), "xabc");
}

TEST_F(RemotePrint, KeepOpenCloseAndReopen) {
  ASSERT_TRUE(StartServer(Args()));
  FCB f{};
  Name(&f, (dir / "k.prn") + "|" + server.address());
  ASSERT_EQ(FhOpenP(&f, 1, 0, 0, 1, 0), 0);
  ASSERT_EQ(FhPutP(&f, '1'), 0);
  // With keepOpenMode set, the close sends byte 16 as 1 and keeps the FCB's connection, descriptor
  // and name for the reopen.
  u()->keepOpenMode = 1;
  ASSERT_EQ(FhCloseP(&f, 1, 0), 0);
  EXPECT_TRUE(f.mode & kModeReopenable);
  EXPECT_NE(f.conn, nullptr) << "the connection stays with the kept FCB";
  const uint32_t h = static_cast<uint32_t>(f.descriptor);
  EXPECT_EQ(Reqs(server).back(), Expect(20, 0x5081).W(12, h).B(16, 1).Hex());
  // The reopen names the file by its old handle, so no path travels again. The '2' put afterwards
  // lands behind the '1'.
  ASSERT_EQ(FhOpenPfile(&f, 1), 0);
  EXPECT_EQ(Reqs(server).back(), Expect(20, 0x5083).W(12, h).W(16, 1).Hex());
  ASSERT_EQ(FhPutP(&f, '2'), 0);
  // The mode must be back at 0 here, or the last close would keep the connection and the check for
  // an empty list would fail.
  u()->keepOpenMode = 0;
  ASSERT_EQ(FhCloseP(&f, 1, 0), 0);
  EXPECT_EQ(Slurp("k.prn"), "12");
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemotePrint, RefusedOpenLeavesNothingBehind) {
  ASSERT_TRUE(StartServer(Args()));
  FCB f{};
  Name(&f, (dir / "nodir/p.prn") + "|" + server.address());
  EXPECT_EQ(FhOpenP(&f, 1, 0, 0, 1, 0), 0x5310);
  EXPECT_EQ(f.conn, nullptr);
  EXPECT_EQ(f.bufferAlloc, nullptr);
  EXPECT_EQ(g()->connections, nullptr);
  // A refused open leaves the name with the caller, so the test frees it itself.
  OsFree(f.name);
}

}  // namespace
