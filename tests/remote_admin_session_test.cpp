// Administrator sessions against the test data manager as administrator
// server: logon with and without the administrator keys, client names by
// server version, information requests and commands, buffer exchanges,
// compression and the failures with their detail in the error-number cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/adm.h"
#include "remote/crypt.h"
#include "testing/dataman/launch.h"
#include "testing/fixture.h"

using namespace zad::remote;

namespace {

// Runs administrator sessions from this process against a test server it launches, and checks both
// what the client calls return and what the server wrote to its log. A test sets up its keys,
// starts the server, logs on, exchanges requests and logs off. It stops the server before it reads
// the log. Failures show up twice: in the return value and as a detail in blocks.err. The key
// material lives in globals, so the fixture saves it before each test and puts it back afterwards.
class AdminTest : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    g()->crypt = BasicEncryption;
    savedKeys = gAdmKeys;
    memcpy(savedLog, gKeyAdminLog, 16);
    // Mode 0 means no keys are active, so a test that wants them must call AdminCryptStartup
    // itself; InactiveKeySet relies on this state.
    gAdmKeys.mode = 0;
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body at once, so sessions may still be open here; they are
    // ended while the server is still there to answer.
    FhAdmLogoffAll();
    server.Stop();
    gAdmKeys = savedKeys;
    memcpy(gKeyAdminLog, savedLog, 16);
    LibTest::TearDown();
  }
  bool Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--admin", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return server.Start(args, dir / "admin.log");
  }
  // A negative port stands for the running server's own; LogonFailures passes a saved port to
  // reach one that has stopped.
  AdmSession* Logon(uint32_t w1 = 0, uint32_t w2 = 0, int port = -1) {
    return FhAdmLogon("127.0.0.1", 9, static_cast<uint16_t>(port < 0 ? server.port() : port), w1, w2);
  }
  std::vector<std::string> Log(const std::string& prefix) { return server.Log("adm " + prefix); }
  dataman::Server server;
  CryptKeySet savedKeys;
  uint8_t savedLog[16];
};

TEST_F(AdminTest, LogonInformationCommandAndLogoff) {
  ASSERT_EQ(AdminCryptStartup(nullptr, 1), 1u);
  ASSERT_TRUE(Start());
  AdmSession* s = Logon();
  ASSERT_NE(s, nullptr) << blocks.err;
  EXPECT_EQ(g()->slot34, s);
  uint8_t* data = nullptr;
  const int32_t n = FhAdmGetInfo(s, 7, 8, "abc", 3, "de", 2, &data);
  // The server echoes both words and both texts: "7,8:" is 4 bytes, "abc" 3, the bar 1 and "de" 2,
  // which makes 10.
  ASSERT_EQ(n, 10) << blocks.err;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 10), "7,8:abc|de");
  EXPECT_EQ(FhAdmDoCmd(s, 1, 2, "run", 3, nullptr, 0), 0);
  EXPECT_EQ(FhAdmDoCmd(s, 1, 2, "FAIL", 4, nullptr, 0), kAdmFailed);
  EXPECT_EQ(blocks.err, 42) << "the server's detail";
  EXPECT_EQ(FhAdmLogoff(s), 0u);
  EXPECT_EQ(g()->slot34, nullptr);
  // The server takes one session at a time: a second logon is served once
  // the first has ended.
  AdmSession* again = Logon();
  ASSERT_NE(again, nullptr);
  // The server goes first here, so this logoff has no peer. That is why the log below holds one
  // logoff for two sessions.
  server.Stop();
  FhAdmLogoff(again);
  EXPECT_EQ(Log("logon")[0], "adm logon 9701 1 words 0 0 len 64");
  EXPECT_EQ(Log("names")[0], "adm names testhost tester");
  EXPECT_EQ(Log("info"), std::vector<std::string>{"adm info 7,8:abc|de"});
  EXPECT_EQ(Log("cmd").size(), 2u);
  EXPECT_EQ(Log("logoff").size(), 1u);
  // Every frame came with the client bit, under the public key.
  for (const std::string& l : Log("recv")) EXPECT_NE(l.find(" client 1 mode 1"), std::string::npos) << l;
}

TEST_F(AdminTest, ClientNamesOnlyAboveVersion8702) {
  ASSERT_EQ(AdminCryptStartup(nullptr, 1), 1u);
  // The versions lie on either side of the limit, so a comparison that is off by one fails in one
  // of the two rounds.
  for (auto [version, names] : {std::pair{8702u, 0u}, std::pair{8703u, 1u}}) {
    ASSERT_TRUE(Start({"--version", std::to_string(version)}));
    AdmSession* s = Logon();
    ASSERT_NE(s, nullptr);
    FhAdmLogoff(s);
    server.Stop();
    EXPECT_EQ(Log("names").size(), names) << version;
  }
}

TEST_F(AdminTest, LogonWordsSwitchToTheLogonKey) {
  ASSERT_EQ(AdminCryptStartup(nullptr, 1), 1u);
  ASSERT_EQ(AdminCryptStartup("5A5A1234ABCD", 2), 1u);
  // The server is given the same key text as the client, since the session can only go on if both
  // hold the same logon key.
  ASSERT_TRUE(Start({"--adminlogon", "5A5A1234ABCD"}));
  AdmSession* s = Logon(0x11, 0x22);
  ASSERT_NE(s, nullptr) << blocks.err;
  EXPECT_EQ(s->keys.mode, 2u);
  uint8_t* data = nullptr;
  ASSERT_EQ(FhAdmGetInfo(s, 1, 2, "x", 1, "y", 1, &data), 7) << "both sides use the logon key";
  FhAdmLogoff(s);
  server.Stop();
  // The log prints the words in decimal: 0x11 is 17 and 0x22 is 34.
  EXPECT_EQ(Log("logon"), std::vector<std::string>{"adm logon 9701 1 words 17 34 len 64"});
  const std::vector<std::string> recv = Log("recv");
  ASSERT_GE(recv.size(), 3u);
  EXPECT_NE(recv[0].find("mode 1"), std::string::npos) << "the logon itself under the public key";
  EXPECT_NE(recv.back().find("mode 2"), std::string::npos);
}

TEST_F(AdminTest, InactiveKeySet) {
  // Logon words are refused before anything is sent.
  ASSERT_TRUE(Start({"--keys", "0"}));
  // One nonzero word is enough to count as logon words.
  EXPECT_EQ(Logon(1, 0), nullptr);
  EXPECT_EQ(blocks.err, kAdmKeysInactive);
  // Without logon words the session runs in clear.
  AdmSession* s = Logon();
  ASSERT_NE(s, nullptr) << blocks.err;
  uint8_t* data = nullptr;
  // An absent second text still leaves the bar: "0,0:q|" is 6 bytes.
  EXPECT_EQ(FhAdmGetInfo(s, 0, 0, "q", 1, nullptr, 0, &data), 6);
  FhAdmLogoff(s);
  server.Stop();
  EXPECT_EQ(Log("logon").size(), 1u) << "only the second logon reached the server";
}

TEST_F(AdminTest, LargeRepliesAndRequestsExchangeBufferSizes) {
  ASSERT_EQ(AdminCryptStartup(nullptr, 1), 1u);
  ASSERT_TRUE(Start());
  AdmSession* s = Logon();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bufSize, 21504u);
  uint8_t* data = nullptr;
  // A reply that does not fit: the server asks, the client grows and answers.
  const int32_t n = FhAdmGetInfo(s, 0, 0, "30000", 5, nullptr, 0, &data);
  // A number as first text makes the server append that many fill bytes, so the reply is 10 +
  // 30000 = 30010 bytes.
  ASSERT_EQ(n, static_cast<int32_t>(std::string("0,0:30000|").size() + 30000)) << blocks.err;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 10), "0,0:30000|");
  EXPECT_EQ(data[n - 1], '#');
  // 30720 is 30 * 1024, the first multiple of 1024 that holds 30010 bytes; likewise 40960 below is
  // 40 * 1024 for 40000.
  EXPECT_EQ(s->bufSize, 30720u);
  // A request that does not fit: the client asks first.
  const std::string big(40000, 'b');
  EXPECT_EQ(FhAdmDoCmd(s, 0, 0, big.data(), static_cast<uint32_t>(big.size()), "z", 1), 0);
  EXPECT_EQ(s->bufSize, 40960u);
  // A reply length beyond the reply is refused.
  EXPECT_EQ(FhAdmGetInfo(s, 0, 0, "BADLEN", 6, nullptr, 0, &data), kAdmFailed);
  EXPECT_EQ(blocks.err, kAdmTooLong);
  FhAdmLogoff(s);
  server.Stop();
  // Only the exchange that the client began is logged as a size line; the growth to 30720, asked
  // for by the server, is not.
  EXPECT_EQ(Log("size"), std::vector<std::string>{"adm size 40960"});
}

TEST_F(AdminTest, CompressionOnlyWhenItPays) {
  ASSERT_EQ(AdminCryptStartup(nullptr, 1), 1u);
  ASSERT_TRUE(Start());
  AdmSession* s = Logon();
  ASSERT_NE(s, nullptr);
  const std::string same(5000, 'a');
  std::string noise(64, 0);
  // Random bytes and random words: nothing for the compressor to find.
  uint32_t x = 12345;
  // The fixed seed gives the same bytes on each run. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  EXPECT_EQ(FhAdmDoCmd(s, 0, 0, same.data(), 5000, nullptr, 0), 0);
  EXPECT_EQ(FhAdmDoCmd(s, 0x8E3A91C5, 0x47D2B06F, noise.data(), 64, "q", 1), 0);
  FhAdmLogoff(s);
  server.Stop();
  std::vector<std::string> cmds;
  for (const std::string& l : Log("recv 4008")) cmds.push_back(l);
  ASSERT_EQ(cmds.size(), 2u);
  // The length counts 28 bytes ahead of the texts: 5000 + 28 = 5028 here, and 64 + 1 + 28 = 93 for
  // the second command, whose wire length is the same because it went uncompressed.
  EXPECT_NE(cmds[0].find("len 5028"), std::string::npos) << cmds[0];
  EXPECT_NE(cmds[0].find("lzo 1"), std::string::npos) << cmds[0];
  EXPECT_NE(cmds[1].find("len 93 wire 93 lzo 0 client 1"), std::string::npos) << cmds[1];
}

TEST_F(AdminTest, LogonFailures) {
  ASSERT_EQ(AdminCryptStartup(nullptr, 1), 1u);
  ASSERT_TRUE(Start({"--refuse", "33"}));
  EXPECT_EQ(Logon(), nullptr);
  EXPECT_EQ(blocks.err, 33);
  server.Stop();
  ASSERT_TRUE(Start({"--logon-reply", "4005"}));
  EXPECT_EQ(Logon(), nullptr);
  EXPECT_EQ(blocks.err, kAdmBadLogon);
  EXPECT_EQ(Logon(), nullptr) << "served after the first session ended";
  // The port is kept so that the last logon can try an address where the server no longer listens.
  const int port = server.port();
  server.Stop();
  EXPECT_GE(Log("recv 4007").size(), 1u) << "an unexpected answer is followed by a logoff";
  EXPECT_EQ(Logon(0, 0, port), nullptr);
  EXPECT_EQ(blocks.err, kAdmNoConnect);
  EXPECT_EQ(g()->slot34, nullptr);
}

}  // namespace
