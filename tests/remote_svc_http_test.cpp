// The HTTP relay and record filters: the request laid out block by block,
// the reply blocks into the host's buffers (never past them), and the
// client's statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fcb.h"
#include "testing/dataman/svc_client.h"
#include "testing/test_host.h"

using namespace zad;
using namespace zad::remote;
using dataman::Expect;

namespace {

// Drives the HTTP relay and the record filter against a test data manager and compares the logged
// requests byte by byte. A server offers either service only when its start arguments carry the
// matching flag, so the tests start it with and without them. The relay takes an address and
// leaves no connection behind, while the filter works through an FCB on a connection logged on
// beforehand.
constexpr uint32_t kHttpFlag = 0x100000, kFilterFlag = 0x80000;

// The request struct holds bare pointers into the fixture's strings, so blocks, outputs and addr_
// must stay unchanged in size until the call returns.
class RemoteHttp : public dataman::SvcTest {
 protected:
  // A request with the six blocks given and buffers of cap bytes.
  FhHttpRequest Request(const std::string& addr, uint32_t cap) {
    FhHttpRequest q{};
    // Copied to a member because q.address has to stay valid after this function returns.
    addr_ = addr;
    q.address = addr_.c_str();
    q.addressLen = static_cast<uint32_t>(addr_.size());
    const uint8_t** slots[6] = {&q.reqA, &q.reqB, &q.reqC, &q.reqD, &q.reqE, &q.reqF};
    uint32_t* lens[6] = {&q.lenA, &q.lenB, &q.lenC, &q.lenD, &q.lenE, &q.lenF};
    for (int i = 0; i < 6; ++i) {
      *slots[i] = reinterpret_cast<const uint8_t*>(blocks[i].data());
      *lens[i] = static_cast<uint32_t>(blocks[i].size());
    }
    // The dots show afterwards which bytes the reply did not touch.
    for (std::string* b : {&out1, &out2, &out3}) b->assign(cap, '.');
    q.reply1 = reinterpret_cast<uint8_t*>(out1.data());
    q.reply2 = reinterpret_cast<uint8_t*>(out2.data());
    q.reply3 = reinterpret_cast<uint8_t*>(out3.data());
    // Capacity on entry; after a successful call these hold the lengths received.
    q.reply1Len = q.reply2Len = q.reply3Len = cap;
    q.requestWord = 0x1234;
    q.result9 = 0x99;
    q.word14 = 14;
    q.word15 = 15;
    q.word18 = 18;
    q.word19 = 19;
    return q;
  }
  std::string blocks[6] = {"GET /", "Host: x", "", "body-d", "e", "fff"};
  std::string out1, out2, out3, addr_;
};

TEST_F(RemoteHttp, RelayRequestAndReply) {
  ASSERT_TRUE(StartServer(Args(kHttpFlag)));
  FhHttpRequest q = Request(server.address(), 64);
  ASSERT_EQ(FhManHttp(&q), 0);
  EXPECT_EQ(q.status, 0u);
  EXPECT_EQ(q.status2, 0x77u);
  // The request word 0x1234 goes out with the top bit set and comes back that way.
  EXPECT_EQ(q.result6, 0x80001234u);
  EXPECT_EQ(q.result9, 0x99u);
  // The test server echoes blocks A to C in the first reply, D and E in the second and F in the
  // third.
  EXPECT_EQ(out1.substr(0, q.reply1Len), "GET /Host: x");
  EXPECT_EQ(out2.substr(0, q.reply2Len), "body-de");
  EXPECT_EQ(out3.substr(0, q.reply3Len), "fff");
  EXPECT_EQ(out1[q.reply1Len], '.');
  // Offsets into the joined text stand at 16, 20 and 24 (0, 5, 12), with the lengths 5, 7 and 0 at
  // 28 to 36. Block C is empty, so D also starts at 12; E follows at 18 and F at 19. The text
  // begins at byte 104 and four bytes follow its 22 characters, 130 in all.
  Expect e(108 + 5 + 7 + 0 + 6 + 1 + 3, 0x507E);
  e.W(12, 0x80001234).W(16, 0).W(20, 5).W(24, 12).W(28, 5).W(32, 7).W(36, 0);
  e.W(40, 64).W(44, 64).W(48, 64).W(52, 0x99).W(56, 14).W(60, 15);
  e.W(64, 12).W(68, 6).W(72, 18).W(76, 19).W(80, 1).W(84, 18).W(88, 1).W(92, 19).W(96, 3);
  e.S(104, "GET /Host: xbody-defff");
  EXPECT_EQ(Reqs(server), (std::vector<std::string>{e.Hex()}));
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteHttp, ClientStatuses) {
  ASSERT_TRUE(StartServer(Args()));
  // Without the server's relay flag: 9.
  FhHttpRequest q = Request(server.address(), 64);
  EXPECT_EQ(FhManHttp(&q), -1);
  EXPECT_EQ(q.status, 9u);
  EXPECT_TRUE(Reqs(server).empty());
  // Address texts: 299 characters are taken (and parsed), 300 are not.
  for (uint32_t n : {299u, 300u}) {
    SCOPED_TRACE(n);
    std::string addr = server.address();
    // Trailing blanks bring the address to exactly n characters and still leave it parseable.
    addr += std::string(n - addr.size(), ' ');
    q = Request(addr, 64);
    EXPECT_EQ(FhManHttp(&q), -1);
    // Status 9 for 299 characters shows that the call got as far as the missing server flag.
    EXPECT_EQ(q.status, n == 300 ? 8u : 9u);
  }
  // A reply that would overrun the host's buffer is not copied.
  server.Stop();
  ASSERT_TRUE(StartServer(Args(kHttpFlag)));
  // The first reply needs 12 bytes and the buffer has 4.
  q = Request(server.address(), 4);
  EXPECT_EQ(FhManHttp(&q), -1);
  EXPECT_EQ(q.status, 11u);
  EXPECT_EQ(out1, "....");
  // A refused relay: the server's status, result 0.
  server.Stop();
  std::vector<std::string> a = Args(kHttpFlag);
  a.insert(a.end(), {"--fault", "507e=error"});
  ASSERT_TRUE(StartServer(a));
  q = Request(server.address(), 64);
  EXPECT_EQ(FhManHttp(&q), -1);
  EXPECT_EQ(q.status, 10u) << "an error reply fails the round trip";
  EXPECT_EQ(g()->connections, nullptr);
}

TEST_F(RemoteHttp, FilterRequestAndItsRefusals) {
  ASSERT_TRUE(StartServer(Args(kFilterFlag)));
  // Logon supplies the connection that the FCB refers to; the descriptor 44 reappears at byte 12
  // of the request.
  FileManagerConn* c = Logon(server);
  ASSERT_NE(c, nullptr);
  FCB f{};
  f.conn = c;
  f.descriptor = 44;
  const std::string text = "NAME = 'X'";
  ASSERT_EQ(FhManFilter(&f, text.data(), static_cast<uint32_t>(text.size()), 3), 0u);
  EXPECT_EQ(Reqs(server), (std::vector<std::string>{Expect(static_cast<uint32_t>(28 + text.size()), 0x506A)
                                                        .W(12, 44)
                                                        .W(16, 3)
                                                        .W(20, static_cast<uint32_t>(text.size()))
                                                        .S(24, text)
                                                        .Hex()}));
  // A text longer than the message buffer grows it and goes out whole;
  // when the buffer cannot grow nothing is sent.
  const std::string longText = "NAME LIKE '" + std::string(5000, 'x') + "'";
  const auto longLen = static_cast<uint32_t>(longText.size());
  // Makes the buffer growth fail; the error cell is cleared first so that 102 must come from this
  // call.
  testhost::FailMallocAt(1);
  SetErrCell(0);
  EXPECT_EQ(FhManFilter(&f, longText.data(), longLen, 4), 0x4985u);
  testhost::FailMallocAt(0);
  EXPECT_EQ(GetErrCell(), 102);
  EXPECT_EQ(Reqs(server).size(), 1u);
  // The failed growth leaves the connection usable: the same text now goes out in one message of
  // 28 + 5012 bytes.
  ASSERT_EQ(FhManFilter(&f, longText.data(), longLen, 4), 0u);
  std::vector<std::string> reqs = Reqs(server);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), Expect(28 + longLen, 0x506A).W(12, 44).W(16, 4).W(20, longLen).S(24, longText).Hex());
  const size_t sent = reqs.size();
  // Only the client's copy of the flags changes, so the refusal is made before anything is sent.
  c->srvFlags &= ~kFilterFlag;
  SetErrCell(0);
  EXPECT_EQ(FhManFilter(&f, text.data(), static_cast<uint32_t>(text.size()), 3), 0x4985u);
  EXPECT_EQ(GetErrCell(), 105);
  EXPECT_EQ(Reqs(server).size(), sent);
}

}  // namespace
