// Stream handles on data-manager files: the requests as the test data
// manager receives them, the served file byte for byte against the same
// calls on a local file, and the failures with their error-number cell.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/stream.h"
#include "testing/dataman/svc_client.h"

using namespace zad;
using namespace zad::remote;
using dataman::Expect;

namespace {

// Tests of the stream calls on served files, where a name of the form path|address selects the
// data manager. Exercise runs one sequence of calls on any handle and folds the results into a
// string, so a served and a local file can be compared in one check. Other tests compare the
// logged requests with expected bytes, or start the server with a scripted fault and look at the
// return value and the error cell. Several also check that the connection list is empty once the
// handle is closed or the open has failed, since each session should end with its stream.
class RemoteStreamTest : public dataman::SvcTest {
 protected:
  std::string Remote(const std::string& file) {
    return (dir / file) + "|" + server.address();
  }
  std::string Slurp(const std::string& file) {
    std::ifstream in(dir / file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The same calls on a handle: write, seek back, read, seek to the end.
  static std::string Exercise(FhStreamHandle h) {
    std::string out;
    const std::string data = "alpha\nbeta\0gamma\n" + std::string(3000, 'z');
    out += std::to_string(FhWrite(h, data.data(), static_cast<uint32_t>(data.size()))) + ",";
    out += std::to_string(FhLseek(h, 6, 0)) + ",";
    char buf[64] = {};
    const int32_t n = FhRead(h, buf, 10);
    // A failed read returns a negative count, which as a size_t would be huge, so the text is
    // taken only for a positive n.
    out += std::to_string(n) + ":" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + ",";
    out += std::to_string(FhLseek(h, 0, 2)) + ",";
    // This read starts at the end of the file, so the string also records what each kind of handle
    // returns there.
    out += std::to_string(FhRead(h, buf, 10));
    return out;
  }
};

TEST_F(RemoteStreamTest, CallsAgreeWithALocalFile) {
  ASSERT_TRUE(StartServer(Args()));
  // Mode 0 with create 1 lets both opens start from files that do not exist yet.
  FhStreamHandle local = FhOpenVor((dir / "local.bin").c_str(), 0, 1);
  ASSERT_NE(local, kNoStream);
  const std::string name = Remote("served.bin");
  FhStreamHandle remote = FhOpenVor(name.c_str(), 0, 1);
  ASSERT_NE(remote, kNoStream) << GetErrCell();
  EXPECT_EQ(Exercise(remote), Exercise(local));
  char srvName[1024];
  // The name comes back without the "|address" part that was given to the open.
  ASSERT_EQ(FhGetFileName(remote, srvName), 0);
  EXPECT_EQ(std::string(srvName), (dir / "served.bin")) << "the server's name is kept";
  EXPECT_EQ(FhClose(remote), 0);
  EXPECT_EQ(FhClose(local), 0);
  EXPECT_EQ(Slurp("served.bin"), Slurp("local.bin"));
  EXPECT_EQ(g()->connections, nullptr) << "the close logs off";
}

TEST_F(RemoteStreamTest, RedirectFileOpensTheServedFile) {
  ASSERT_TRUE(StartServer(Args()));
  {
    std::ofstream(dir / "target.txt") << "served through a redirect";
  }
  // The redirect file is an address record: host, port and the file name.
  FmanagerInfo rec = Address(server.port(), dir / "target.txt");
  {
    std::ofstream out(dir / "redirect", std::ios::binary);
    // The record is written as raw bytes and must have exactly its fixed size, which the last
    // check of this test relies on too.
    out.write(reinterpret_cast<const char*>(rec.raw), kFmiSize);
  }
  // The name holds no server address, so the open can learn of the data manager only from what the
  // file contains.
  FhStreamHandle h = FhOpenVor((dir / "redirect").c_str(), kStreamRead, 0);
  ASSERT_NE(h, kNoStream) << GetErrCell();
  char buf[64] = {};
  // The buffer offers 64 bytes but the text has 25, so the count shows that the read stops at the
  // end of the served file. The zeros already in buf end the string for the comparison.
  ASSERT_EQ(FhRead(h, buf, sizeof buf), 25);
  EXPECT_STREQ(buf, "served through a redirect");
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(Slurp("redirect").size(), kFmiSize) << "the redirect file itself is left as it was";
}

TEST_F(RemoteStreamTest, RequestBytes) {
  ASSERT_TRUE(StartServer(Args()));
  const std::string path = (dir / "f");
  {
    std::ofstream(dir / "f") << "0123456789";
  }
  const std::string name = path + "|" + server.address();
  uint32_t ct = 0, mt = 0;
  // Asking for the information words adds bit 0x8 to the open request, and mode 0x10 gives bit
  // 0x2, hence 0x2 | 0x8 in the first expected message.
  FhStreamHandle h = FhOpenVorWithInfo(name.c_str(), 0x10, 0, &ct, &mt);
  ASSERT_NE(h, kNoStream);
  EXPECT_NE(mt, 0u) << "the information words come from the reply";
  char buf[4];
  ASSERT_EQ(FhRead(h, buf, 4), 4);
  // The read left the position at 4, and 2 onward from there is 6. The write then replaces the
  // bytes at 6 and 7, which turns 0123456789 into 012345xy89.
  ASSERT_EQ(FhLseek(h, 2, 1), 6);
  ASSERT_EQ(FhWrite(h, "xy", 2), 2);
  ASSERT_EQ(FhClose(h), 0);
  const std::vector<std::string> reqs = Reqs(server);
  ASSERT_EQ(reqs.size(), 5u);
  const uint32_t handle = 7;  // the first the test data manager gives
  EXPECT_EQ(reqs[0], Expect(static_cast<uint32_t>(20 + path.size()), 0x5400).W(12, 0x2 | 0x8).S(16, path).Hex());
  EXPECT_EQ(reqs[1], Expect(28, 0x5402).W(12, handle).W(20, ~0u).W(24, 4).Hex());
  // Word 16 is the origin of the seek, 1 for the current position, and word 20 the distance. The
  // relative seek goes out as it was given and is not turned into an absolute one.
  EXPECT_EQ(reqs[2], Expect(28, 0x5401).W(12, handle).W(16, 1).W(20, 2).Hex());
  // The data starts at byte 28 and four bytes follow it, so two bytes of data make a length of 34.
  EXPECT_EQ(reqs[3], Expect(34, 0x5403).W(12, handle).W(20, ~0u).W(24, 2).S(28, "xy").Hex());
  EXPECT_EQ(reqs[4], Expect(20, 0x5404).W(12, handle).Hex());
  EXPECT_EQ(Slurp("f"), "012345xy89");
}

TEST_F(RemoteStreamTest, OpenBitsFollowModeCreateAndInformation) {
  struct Case {
    uint32_t mode;
    uint8_t create;
    bool info;
    uint32_t bits;
  };
  // Each input has its own bit: create gives 0x1, mode 0x10 gives 0x2, mode 0x40 gives 0x4 and a
  // wanted information word gives 0x8.
  const Case cases[] = {
      {0, 0, false, 0}, {0, 1, false, 0x1}, {0x10, 0, false, 0x2},
      {0x40, 0, false, 0x4}, {0x40, 0, true, 0x4 | 0x8},
  };
  ASSERT_TRUE(StartServer(Args()));
  {
    std::ofstream(dir / "m") << "m";
  }
  const std::string path = (dir / "m");
  const std::string name = path + "|" + server.address();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bits);
    uint32_t mt = 0;
    // One information pointer is enough to set the bit; the other stays null in each case.
    FhStreamHandle h = FhOpenVorWithInfo(name.c_str(), k.mode, k.create, nullptr, k.info ? &mt : nullptr);
    ASSERT_NE(h, kNoStream);
    FhClose(h);
    // The close has already added its own request at the end of the log, so the open is the last
    // but one.
    EXPECT_EQ(Reqs(server).end()[-2],
              Expect(static_cast<uint32_t>(20 + path.size()), 0x5400).W(12, k.bits).S(16, path).Hex());
  }
}

TEST_F(RemoteStreamTest, FailuresSetTheErrorCell) {
  ASSERT_TRUE(StartServer(Args()));
  // The server cannot open the file: its error number, no handle, no session.
  const std::string missing = Remote("nodir/x");
  // The cell is cleared first, so an ENOENT found afterwards must come from this open.
  SetErrCell(0);
  EXPECT_EQ(FhOpenVor(missing.c_str(), 0, 0), kNoStream);
  EXPECT_EQ(GetErrCell(), ENOENT);
  EXPECT_EQ(g()->connections, nullptr);
  // An error reply: its code's low byte times 256 with the detail's.
  server.Stop();
  std::vector<std::string> a = Args();
  a.insert(a.end(), {"--fault", "5400=error"});
  ASSERT_TRUE(StartServer(a));
  const std::string name = Remote("y");
  EXPECT_EQ(FhOpenVor(name.c_str(), 0, 1), kNoStream);
  // The reply's code is 0x4903 with detail 2, so the cell holds 0x03 * 256 + 2 = 770.
  EXPECT_EQ(GetErrCell(), 0x03 * 256 + 2);
  EXPECT_EQ(g()->connections, nullptr);
  // A read answered by a frame too short for any reply: -1, and the cell
  // combines I81 with its detail 16; a read of 0 bytes at the end copies
  // nothing.
  server.Stop();
  a = Args();
  a.insert(a.end(), {"--fault", "5402=short8"});
  ASSERT_TRUE(StartServer(a));
  const std::string z = Remote("z");
  FhStreamHandle h = FhOpenVor(z.c_str(), 0, 1);
  ASSERT_NE(h, kNoStream);
  char buf[8] = "keep";
  // The buffer must keep its old text through both calls: the failed read has no data to copy, and
  // the second one meets the end of the new, empty file.
  EXPECT_EQ(FhRead(h, buf, 8), -1);
  EXPECT_EQ(GetErrCell(), 0x81 * 256 + 16);
  EXPECT_EQ(FhRead(h, buf, 8), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(FhClose(h), 0);
}

TEST_F(RemoteStreamTest, NameTooLongForItsFieldIsRefused) {
  ASSERT_TRUE(StartServer(Args()));
  struct Case {
    size_t length;  // of the name as it goes to the server
    bool sent;
  };
  // The longest name that is sent has 299 characters, and one more is refused on the client's
  // side.
  for (const Case k : {Case{299, true}, Case{300, false}}) {
    SCOPED_TRACE(k.length);
    // The directory's length differs from run to run, so the name is padded to the exact length
    // under test.
    std::string path = dir / "";
    path += std::string(k.length - path.size(), 'n');
    const std::string name = path + "|" + server.address();
    // One server handles both cases, so its log is compared with the count before the open and not
    // with a fixed number.
    const size_t before = Reqs(server).size();
    // Both opens fail, so the result alone cannot tell them apart. What differs is whether a
    // request reached the server.
    EXPECT_EQ(FhOpenVor(name.c_str(), 0, 0), kNoStream);
    if (k.sent) {
      EXPECT_EQ(Reqs(server).size(), before + 1) << "the server was asked and found nothing";
    } else {
      EXPECT_EQ(GetErrCell(), 0x07 * 256) << "I07";
      EXPECT_EQ(Reqs(server).size(), before);
    }
    EXPECT_EQ(g()->connections, nullptr);
  }
}

TEST_F(RemoteStreamTest, CloseFailureIsReported) {
  std::vector<std::string> a = Args();
  a.insert(a.end(), {"--fault", "5404=error"});
  ASSERT_TRUE(StartServer(a));
  const std::string name = Remote("c");
  FhStreamHandle h = FhOpenVor(name.c_str(), 0, 1);
  ASSERT_NE(h, kNoStream);
  // The server's refusal makes the close return -1, yet the connection is still taken off the
  // list.
  EXPECT_EQ(FhClose(h), -1);
  EXPECT_EQ(GetErrCell(), 0x03 * 256 + 2);
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteStreamTest, WriteLargerThanTheBufferGrowsIt) {
  ASSERT_TRUE(StartServer(Args()));
  const std::string name = Remote("big");
  FhStreamHandle h = FhOpenVor(name.c_str(), 0, 1);
  ASSERT_NE(h, kNoStream);
  std::string data(70000, 0);
  // As 7 is odd, each run of 256 bytes holds 256 different values, so lost or shifted data shows
  // up unless the shift is a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // One call must take all 70000 bytes and report them as one count, whatever size the message
  // buffer had before.
  ASSERT_EQ(FhWrite(h, data.data(), static_cast<uint32_t>(data.size())), 70000);
  ASSERT_EQ(FhLseek(h, 0, 0), 0);
  std::string back(data.size(), 0);
  ASSERT_EQ(FhRead(h, back.data(), static_cast<uint32_t>(back.size())), 70000);
  EXPECT_EQ(back, data);
  EXPECT_EQ(FhClose(h), 0);
  EXPECT_EQ(Slurp("big"), data);
}

}  // namespace
