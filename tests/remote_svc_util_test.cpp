// The time of day from the time manager and SORT, INDEX and AAMDEX run on a
// data manager: the requests as it receives them, the progress exchange,
// and the sorted file against the same command run locally.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/host.h"
#include "testing/dataman/svc_client.h"
#include "util/cmd.h"

using namespace zad;
using namespace zad::remote;
using dataman::Expect;

namespace {

// Tests of two services that run on a data manager: asking for the time and running the sort
// utility. For the time, an address is stored first and the query then logs on, asks and logs off
// by itself. For the utility, the command goes out in one request, and the server's progress line
// passes through the Info callback, whose result is sent back as the answer. The lines are kept in
// gInfo for comparison, and both globals are reset before use because they outlive a single test.
std::vector<std::string> gInfo;
uint32_t gAnswer = 0;
// The text is copied, so that the test can compare it after the call that delivered it has
// returned.
uint32_t Info(void* text) {
  gInfo.emplace_back(static_cast<const char*>(text));
  return gAnswer;
}

class RemoteUtil : public dataman::SvcTest {
 protected:
  std::string Slurp(const std::string& f) {
    std::ifstream in(dir / f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(RemoteUtil, TimeOfDayFromTheTimeManager) {
  ASSERT_TRUE(StartServer(Args()));
  // The leading blank and tab check that white space before the address does not keep it from
  // being accepted.
  const std::string addr = " \t" + server.address();
  ASSERT_EQ(FhSetUseManagerIP(addr.c_str(), static_cast<uint32_t>(addr.size()), 4), 1u);
  uint32_t fields[9] = {};
  FhTimeDate t{0, 0, fields};
  // Server and test share one clock, so the reply must lie between the times read before and after
  // the call.
  const time_t before = time(nullptr);
  ASSERT_EQ(FhGetTimeDate(&t), 0u);
  const time_t after = time(nullptr);
  EXPECT_GE(static_cast<time_t>(t.time), before);
  EXPECT_LE(static_cast<time_t>(t.time), after);
  struct tm lt{};
  const time_t v = t.time;
  // The expected fields are worked out from the second the server returned, so a clock tick during
  // the test does no harm.
  localtime_r(&v, &lt);
  // The month counts from 1 and the year is the full number, unlike in struct tm. A daylight flag
  // that is negative, meaning unknown, becomes 0.
  const uint32_t want[9] = {static_cast<uint32_t>(lt.tm_sec),  static_cast<uint32_t>(lt.tm_min),
                            static_cast<uint32_t>(lt.tm_hour), static_cast<uint32_t>(lt.tm_mday),
                            static_cast<uint32_t>(lt.tm_mon + 1), static_cast<uint32_t>(lt.tm_year + 1900),
                            static_cast<uint32_t>(lt.tm_wday), static_cast<uint32_t>(lt.tm_yday),
                            lt.tm_isdst > 0 ? 1u : 0u};
  EXPECT_EQ(std::vector<uint32_t>(fields, fields + 9), std::vector<uint32_t>(want, want + 9));
  EXPECT_EQ(Reqs(server), (std::vector<std::string>{Expect(12, 0x5014).Hex()}));
  EXPECT_EQ(g()->connections, nullptr);
  // A refused request: its code is the result.
  server.Stop();
  std::vector<std::string> a = Args();
  a.insert(a.end(), {"--fault", "5014=error"});
  ASSERT_TRUE(StartServer(a));
  const std::string addr2 = server.address();
  // The address is set again because the restarted server may listen on another port.
  ASSERT_EQ(FhSetUseManagerIP(addr2.c_str(), static_cast<uint32_t>(addr2.size()), 4), 1u);
  EXPECT_EQ(FhGetTimeDate(&t), 0x4903u);
  EXPECT_EQ(g()->connections, nullptr);
  // The stored address is global and would otherwise send later time queries to a server that is
  // gone.
  OsFree(g()->dmDefault4);
  g()->dmDefault4 = nullptr;
}

TEST_F(RemoteUtil, SortRunsOnTheDataManagerLikeLocally) {
  ASSERT_TRUE(StartServer(Args()));
  {
    std::ofstream(dir / "in.txt") << "pear\napple\nfig\nbanana\n";
  }
  std::string cmd = (dir / "in.txt") + "," + (dir / "local.txt") + " -1-3";
  // The command is passed as writable, zero-terminated text, so it is copied out of the string.
  std::vector<char> text(cmd.begin(), cmd.end());
  text.push_back(0);
  // Without an address the sort runs in this process and gives the file to compare with.
  ASSERT_EQ(FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, 1), 0);
  // The callback is installed after the local run, so gInfo holds just the progress of the remote
  // one.
  g()->infoCallback = Info;
  gInfo.clear();
  gAnswer = 0;
  cmd = (dir / "in.txt") + "," + (dir / "remote.txt") + " -1-3";
  text.assign(cmd.begin(), cmd.end());
  text.push_back(0);
  EXPECT_EQ(FhSortIndex(0, nullptr, text.data(), server.address().c_str(), nullptr, 1), 0);
  EXPECT_EQ(Slurp("remote.txt"), Slurp("local.txt"));
  EXPECT_EQ(Slurp("remote.txt"), "apple\nbanana\nfig\npear\n");
  EXPECT_EQ(gInfo, (std::vector<std::string>{"Starting " + cmd}));
  // The command starts at byte 14 and the length is 15 plus its size, which leaves one byte for
  // the final zero. The second message answers the progress line with the callback's 0.
  EXPECT_EQ(Reqs(server), (std::vector<std::string>{
                              Expect(static_cast<uint32_t>(15 + cmd.size()), 0x5016).B(12, 1).B(13, 1).S(14, cmd).Hex(),
                              Expect(13, 0x5018).B(12, 0).Hex()}));
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteUtil, UtilityResultsAndFailures) {
  ASSERT_TRUE(StartServer(Args()));
  // The utility's own failure comes back as its result; without a callback
  // the progress line is answered with 0.
  g()->infoCallback = nullptr;
  std::string cmd = (dir / "missing.txt") + "," + (dir / "o.txt") + " -1";
  std::vector<char> text(cmd.begin(), cmd.end());
  text.push_back(0);
  const int32_t remote = FhSortIndex(0, nullptr, text.data(), server.address().c_str(), nullptr, 1);
  EXPECT_LT(remote, 0);
  EXPECT_NE(remote, -30) << "the utility ran and failed; the exchange did not";
  // Two requests, the command and the answer to its progress line, show that the utility had
  // started before it failed.
  ASSERT_EQ(Reqs(server).size(), 2u);
  // INDEX goes out with its mode byte 0 and the fixed 1.
  FhSortIndex(0, nullptr, text.data(), server.address().c_str(), nullptr, 0);
  ASSERT_EQ(Reqs(server).size(), 4u);
  // The log has two hex digits for a byte, so position 24 is byte 12.
  EXPECT_EQ(Reqs(server)[2].substr(24, 4), "0001");
  // An error reply to the request: -30.
  server.Stop();
  std::vector<std::string> a = Args();
  a.insert(a.end(), {"--fault", "5016=error"});
  ASSERT_TRUE(StartServer(a));
  EXPECT_EQ(FhSortIndex(0, nullptr, text.data(), server.address().c_str(), nullptr, 1), -30);
  EXPECT_EQ(g()->connections, nullptr);
  // No data manager at the address: the logon's code.
  const int port = server.port();
  server.Stop();
  const std::string gone = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(FhSortIndex(0, nullptr, text.data(), gone.c_str(), nullptr, 1), kErrDmTransport);
}

}  // namespace
