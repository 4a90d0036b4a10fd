// The transport against the test data manager: round trips in clear and
// encrypted, with and without compression; the status bytes; the size and
// busy exchanges; error replies; raw data blocks; sequence numbers; and the
// scripted faults that must end with their error in bounded time.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "remote/conn.h"
#include "testing/dataman/client.h"

using namespace zad::remote;

namespace {

// Tests of the message layer below the file calls, run against a server that echoes requests or
// misbehaves as its --fault option says. Echo packs a request into the connection's message buffer
// and DoSocketMsg sends it and leaves the reply in the same buffer, so anything needed from the
// request must be kept elsewhere. The results are then read from that buffer, from the status
// fields and error detail in the host's blocks, from the traffic counters and from the server's
// log. Most tests start a server for each case, since faults and flags are fixed at its start.
// Mode and flags must be given alike to the server and to Connect.
class TransportTest : public dataman::RemoteTest {
 protected:
  // An echo request: the payload from byte 16, the status bytes the server
  // is to answer with in bytes 12-15.
  void Echo(FileManagerConn* c, const std::vector<uint8_t>& payload, const uint8_t status[4]) {
    const uint32_t len = 16 + static_cast<uint32_t>(payload.size());
    StartRequest(c, 0x50FF, len);
    memcpy(c->msgBuf + 12, status, 4);
    if (!payload.empty()) memcpy(c->msgBuf + 16, payload.data(), payload.size());
  }
  std::string ExtText() { return g()->extErrorText; }
  std::string LastErrName() {
    // The text is taken by its stored length and not up to a zero byte.
    return std::string(u()->lastErrName.text, u()->lastErrName.length);
  }
};

std::vector<uint8_t> Compressible(size_t n) {
  std::vector<uint8_t> b(n);
  // The remainder by 7 runs over the 7 characters of "record " and leaves out the literal's final
  // zero, which gives a short pattern that compresses well.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("record "[i % 7]);
  return b;
}
std::vector<uint8_t> Random(size_t n, unsigned seed) {
  // The fixed seed gives the same bytes in each run. They hardly compress, which forces a frame to
  // travel plain although compression is allowed.
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST_F(TransportTest, EchoInEveryFrameForm) {
  // A request travels compressed only if flag 0x1 is set and it gets smaller that way. So 1500
  // patterned bytes do, but 1500 random ones and the bare 16-byte header do not.
  struct Case {
    uint32_t mode, flags;
    size_t size;
    bool random;
    bool compressed;  // how the request must travel
  } cases[] = {
      {0, 0, 20, false, false},  {1, 0, 20, false, false},  {0, 1, 1500, false, true},
      {1, 1, 1500, false, true}, {1, 1, 1500, true, false}, {0, 1, 0, false, false},
      {1, 0, 1500, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " flags " << k.flags << " size " << k.size);
    ASSERT_TRUE(StartServer({"--mode", std::to_string(k.mode), "--flags", std::to_string(k.flags)}));
    FileManagerConn* c = Connect(k.mode, k.flags);
    ASSERT_NE(c, nullptr);
    // The counters are cleared after the connect, so the values below belong to this one round
    // trip.
    memset(g()->dmCounters, 0, sizeof g()->dmCounters);
    auto payload = k.random ? Random(k.size, 3) : Compressible(k.size);
    // The four bytes go to beyondEof, locked, over and truncated in that order. The mix of 1 and 0
    // shows a mistaken order in part.
    const uint8_t status[4] = {1, 0, 1, 0};
    Echo(c, payload, status);
    const uint32_t len = 16 + static_cast<uint32_t>(k.size);
    ASSERT_EQ(DoSocketMsg(c, 0), 0u);
    EXPECT_EQ(Get32(c->msgBuf + 4), 0x51FFu);
    // The length shares its word with other bits, such as the sequence number, so it is masked
    // before the comparison.
    EXPECT_EQ(Get32(c->msgBuf) & kLenMask, len);
    if (!payload.empty()) {
      EXPECT_EQ(0, memcmp(c->msgBuf + 16, payload.data(), payload.size()));
    }
    EXPECT_EQ(u()->beyondEof, 1);
    EXPECT_EQ(u()->locked, 0);
    EXPECT_EQ(u()->over, 1);
    EXPECT_EQ(u()->truncated, 0);
    auto log = server.Log("recv 50ff");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" len " + std::to_string(len) + " "), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(std::string(" compressed ") + (k.compressed ? "1" : "0")), std::string::npos) << log[0];
    EXPECT_EQ(TrafficCounter(kCntFramesSent), 1u);
    EXPECT_EQ(TrafficCounter(kCntFramesRecv), 1u);
    // kCntHanded counts the length before compression, whatever form the frame takes. The bytes
    // that really went out are counted as compressed or as plain, never as both.
    EXPECT_EQ(TrafficCounter(kCntHanded), len);
    if (k.compressed) {
      EXPECT_GT(TrafficCounter(kCntSentComp), 0u);
      EXPECT_LT(TrafficCounter(kCntSentComp), len);
      EXPECT_EQ(TrafficCounter(kCntSentPlain), 0u);
    } else {
      EXPECT_EQ(TrafficCounter(kCntSentPlain), len);
      EXPECT_EQ(TrafficCounter(kCntSentComp), 0u);
    }
    // The server compresses its reply whenever it has flag 0x1 and it pays.
    const bool replyCompressed = (k.flags & 1) && !k.random && k.size > 0;
    EXPECT_EQ(TrafficCounter(kCntRecvComp) > 0, replyCompressed);
    EXPECT_EQ(TrafficCounter(kCntRecv), TrafficCounter(kCntRecvComp) + TrafficCounter(kCntRecvPlain));
    server.Stop();
  }
}

TEST_F(TransportTest, CompressionSwitchOffSendsPlain) {
  ASSERT_TRUE(StartServer({"--flags", "1"}));
  FileManagerConn* c = Connect(0, 1);
  // The switch is turned off after the connect, so it must win over the compression flag the two
  // sides already share.
  g()->msgCompression = 0;
  const uint8_t status[4] = {};
  Echo(c, Compressible(1000), status);
  ASSERT_EQ(DoSocketMsg(c, 0), 0u);
  EXPECT_NE(server.Log("recv 50ff")[0].find("compressed 0"), std::string::npos);
}

TEST_F(TransportTest, ScriptedFaultsEndWithTheirError) {
  struct Case {
    const char* fault;
    uint32_t code;
    int32_t detail;
    const char* text;
  } cases[] = {
      {"short", 0x4981, 16, "Bad Message Size Error!"},
      {"short8", 0x4981, 16, "Bad Message Size Error!"},
      {"huge", 0x4981, 16, "Bad Message Size Error!"},
      {"drop", 0x4981, 14, "Connection Lost Error!"},
      {"badlzo", 0x4982, 30, "Decompression Error!"},
      {"biglzo", 0x4981, 16, "Bad Message Size Error!"},
      {"error", 0x4903, 2, "File not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    for (uint32_t mode : {0u, 1u}) {
      ASSERT_TRUE(StartServer({"--mode", std::to_string(mode), "--fault", k.fault}));
      FileManagerConn* c = Connect(mode, 0);
      const uint8_t status[4] = {};
      Echo(c, Compressible(10), status);
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(DoSocketMsg(c, 0), k.code);
      // The limit makes sure that a broken length or a lost connection ends the call at once and
      // not by an expired wait.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
      EXPECT_EQ(blocks.err, k.detail);
      EXPECT_EQ(ExtText(), k.text);
      // For an error found by the client, the message buffer is filled like an error reply, so
      // callers can read code, detail and text from the same places in both cases.
      if (k.code == 0x4981 || k.code == 0x4982) {
        EXPECT_EQ(Get32(c->msgBuf + kOffWord3), k.code);
        EXPECT_EQ(Get32(c->msgBuf + kOffWord4), static_cast<uint32_t>(k.detail));
        EXPECT_STREQ(reinterpret_cast<char*>(c->msgBuf + kOffErrText), k.text);
      }
      server.Stop();
    }
  }
}

TEST_F(TransportTest, ErrorReplyNamesTheServerAndTheClient) {
  ASSERT_TRUE(StartServer({"--fault", "error"}));
  FileManagerConn* c = Connect(0, 0);
  u()->over = 1;  // an error reply stores no status bytes
  // These zeros would clear the field set above if the error reply were treated like a normal one.
  const uint8_t status[4] = {0, 0, 0, 0};
  Echo(c, {}, status);
  EXPECT_EQ(DoSocketMsg(c, 0), 0x4903u);
  // The name from the reply is extended with the server's address and then the client's.
  EXPECT_EQ(LastErrName(), "CUST.TXT| 127.0.0.1 ( Client IP:127.0.0.1 ) ");
  EXPECT_EQ(u()->over, 1);
}

TEST_F(TransportTest, ShortReplyLimit) {
  ASSERT_TRUE(StartServer({}));
  FileManagerConn* c = Connect(0, 0);
  const uint8_t status[4] = {};
  Echo(c, Compressible(4), status);  // a 20-byte reply
  // The second argument 1 lowers the longest reply that is accepted. The 16 header bytes and 4 of
  // payload are already too many, and the call ends with the size error.
  EXPECT_EQ(DoSocketMsg(c, 1), 0x4981u);
  EXPECT_EQ(blocks.err, 16);
}

TEST_F(TransportTest, ExpiredWaitAfterOneSlice) {
  ASSERT_TRUE(StartServer({"--fault", "slow"}));
  FileManagerConn* c = Connect(0, 0);
  c->oneSlice = 1;
  const uint8_t status[4] = {};
  Echo(c, {}, status);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DoSocketMsg(c, 0), 0x4981u);
  auto took = std::chrono::steady_clock::now() - t0;
  // The two bounds fit one wait of about five seconds: less than 4.9 would mean that it gave up
  // early, and two waits would take longer than 8.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(blocks.err, 14);
  // Code, detail and text are the same as for a dropped connection, so the socket error is what
  // tells a timeout from a loss.
  EXPECT_EQ(VorSockError(), kSockTimeout);
  EXPECT_EQ(ExtText(), "Connection Lost Error!");
}

TEST_F(TransportTest, DeadConnectionAndChildShutdownFailAtOnce) {
  ASSERT_TRUE(StartServer({}));
  FileManagerConn* c = Connect(0, 0);
  const uint8_t status[4] = {};
  Echo(c, {}, status);
  // The flag is checked before anything is sent, as the empty log at the end shows. It is cleared
  // again below, so that the second failure comes from childShutdown alone.
  c->dead = 1;
  EXPECT_EQ(DoSocketMsg(c, 0), 0x4981u);
  EXPECT_EQ(blocks.err, 9);
  EXPECT_EQ(ExtText(), "Socket Error 10901");
  c->dead = 0;
  c->childShutdown = 1;
  EXPECT_EQ(DoSocketMsg(c, 0), 0x4982u);
  EXPECT_EQ(blocks.err, 34);
  EXPECT_EQ(ExtText(), "Ignore after Child Shutdown!");
  EXPECT_TRUE(server.Log("recv").empty());
}

TEST_F(TransportTest, SizeRequests) {
  struct Case {
    const char* fault;
    uint32_t sizeAfter;
    const char* answer;  // what the server logs of the client's answer
  } cases[] = {
      {"size:8192", 8192, "size-answer 5100 len 12 "},
      {"size:1024", 2048, "size-answer 5100 len 12 "},                 // never shrinks
      {"size:0x2000000", 2048, "size-answer 5101 len 356 word3 4981 word4 1"},  // beyond any frame
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    ASSERT_TRUE(StartServer({"--mode", "1", "--fault", k.fault}));
    FileManagerConn* c = Connect(1, 0);
    const uint8_t status[4] = {0, 1, 0, 0};
    Echo(c, Compressible(30), status);
    ASSERT_EQ(DoSocketMsg(c, 0), 0u);
    EXPECT_EQ(Get32(c->msgBuf + 4), 0x51FFu);  // the real reply followed
    EXPECT_EQ(u()->locked, 1);
    EXPECT_EQ(c->msgSize, k.sizeAfter);
    // The server knows the new size because it asked for it, so the limit for replies moves
    // together with the buffer.
    EXPECT_EQ(c->recvLimit, k.sizeAfter);
    auto log = server.Log("size-answer");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].compare(0, strlen(k.answer), k.answer), 0) << log[0];
    server.Stop();
  }
}

TEST_F(TransportTest, BufferGrowthAndAnnouncement) {
  ASSERT_TRUE(StartServer({"--mode", "1", "--flags", "1"}));
  FileManagerConn* c = Connect(1, 1);
  // Grown for a request being packed, not yet told: the reply is too long.
  uint8_t* p = c->msgBuf + 100;
  uint32_t freeWords = 10;
  // 300 words are needed and 10 are free, so 290 * 4 = 1160 bytes are missing. 2048 + 1160 = 3208
  // is rounded up to 4096, which adds 512 free words to the 10.
  ASSERT_EQ(FhIncreaseMainMsgBufferSize(c, &p, &freeWords, 300), 1u);
  // 2048 + 4 * 290 rounded up to a multiple of 1024.
  EXPECT_EQ(c->msgSize, 4096u);
  EXPECT_EQ(p, c->msgBuf + 100);
  EXPECT_EQ(freeWords, 10u + 2048 / 4);
  // The server has not been told of the growth, so the limit stays at the old size. The reply of
  // 2816 bytes would fit the buffer and is still refused.
  EXPECT_EQ(c->recvLimit, 2048u);
  const uint8_t status[4] = {};
  auto big = Random(2800, 5);
  Echo(c, big, status);
  EXPECT_EQ(DoSocketMsg(c, 0), 0x4981u);
  EXPECT_EQ(blocks.err, 16);
  server.Stop();

  ASSERT_TRUE(StartServer({"--mode", "1", "--flags", "1"}));
  c = Connect(1, 1);
  // This call also tells the server: 5000 is rounded up to 5120, announced, and taken as the new
  // limit, so a reply of 4816 bytes is accepted.
  ASSERT_EQ(ResizeMsgBuffer(c, 5000), 1u);
  EXPECT_EQ(c->msgSize, 5120u);
  EXPECT_EQ(c->recvLimit, 5120u);
  EXPECT_EQ(server.Log("client-size").at(0), "client-size 5120");
  big = Random(4800, 6);
  Echo(c, big, status);
  ASSERT_EQ(DoSocketMsg(c, 0), 0u);
  EXPECT_EQ(0, memcmp(c->msgBuf + 16, big.data(), big.size()));

  const uint32_t cap = c->dataCap;
  ASSERT_EQ(FhIncreaseMsgBufferSize(c), 1u);
  // The data buffer grows by 1024 and the sum is rounded up to a multiple of 256, so 2048 would
  // become 3072.
  EXPECT_EQ(c->dataCap, (cap + 1024 + 255) / 256 * 256);
  // The data starts four bytes into the allocation, so it is dataAlloc and not dataBuf that marks
  // the start of the block.
  EXPECT_EQ(c->dataBuf, c->dataAlloc + 4);
}

TEST_F(TransportTest, BusyExchange) {
  FCB f{};
  f.abortId = 7;
  for (uint8_t abort : {0, 1}) {
    SCOPED_TRACE(int(abort));
    // The server reports busy twice before its real reply. Each report needs an answer 0x5085,
    // whose word 3 tells whether the user wants to abort.
    ASSERT_TRUE(StartServer({"--mode", "1", "--fault", "busy:2"}));
    FileManagerConn* c = Connect(1, 0);
    testhost::SetAbort(abort);
    // One FCB serves both passes, so its abort mark is cleared before each.
    f.flagsA = 0;
    const uint8_t status[4] = {};
    Echo(c, {}, status);
    const uint32_t r = ReadRoundTrip(c, &f, 60);
    auto answers = server.Log("busy-answer");
    if (abort) {
      // An abort ends the exchange at the first busy report: one answer with 1, the code 0x4980
      // and the mark in the FCB.
      EXPECT_EQ(r, 0x4980u);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], "busy-answer 5085 word3 1");
      EXPECT_TRUE(f.flagsA & kFaAborted);
    } else {
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(Get32(c->msgBuf + 4), 0x51FFu);
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(answers[1], "busy-answer 5085 word3 0");
      EXPECT_FALSE(f.flagsA & kFaAborted);
    }
    server.Stop();
  }
}

TEST_F(TransportTest, RawDataBlocks) {
  struct Case {
    uint32_t mode, flags;
    size_t size;
  } cases[] = {{0, 0, 100}, {1, 0, 100}, {0, 1, 100}, {1, 1, 300}, {1, 1, 5000}, {1, 0, 5000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " flags " << k.flags << " size " << k.size);
    ASSERT_TRUE(StartServer({"--mode", std::to_string(k.mode), "--flags", std::to_string(k.flags)}));
    FileManagerConn* c = Connect(k.mode, k.flags);
    auto data = Compressible(k.size);
    const auto orig = data;
    // The server returns the sum of the bytes it received, so the check covers the content and not
    // just the length.
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    // A raw block has no header of its own, so this request first tells the server its size and
    // whether a length word comes before it. The data may follow only after the reply.
    StartRequest(c, 0x50FE, 20);
    Put32(c->msgBuf + 12, static_cast<uint32_t>(k.size));
    Put32(c->msgBuf + 16, k.flags & 1);  // a length word travels with compression
    ASSERT_EQ(DoSocketMsg(c, 0), 0u);
    // This sends the block and also reads the server's answer, which is why the size and the sum
    // are in the message buffer afterwards.
    ASSERT_EQ(DoSocketDataIndirect(c, data.data(), static_cast<uint32_t>(k.size)), 0u);
    EXPECT_EQ(data, orig);  // the caller's bytes are never changed
    EXPECT_EQ(Get32(c->msgBuf + 12), k.size);
    EXPECT_EQ(Get32(c->msgBuf + 16), sum);
    auto raw = server.Log("raw");
    ASSERT_EQ(raw.size(), 1u);
    // The compared length is 4 for "raw ", the digits of the size, and 13 for " lengthword " with
    // its 0 or 1.
    EXPECT_EQ(raw[0].compare(0, 4 + std::to_string(k.size).size() + 13,
                             "raw " + std::to_string(k.size) + " lengthword " + ((k.flags & 1) ? "1" : "0")),
              0)
        << raw[0];
    // The server now sends the same block back, and the data buffer must be large enough for it,
    // also in the cases of 5000 bytes.
    ASSERT_EQ(DoSocketGetData(c, static_cast<uint32_t>(k.size)), 0u);
    EXPECT_GE(c->dataCap, k.size);
    EXPECT_EQ(0, memcmp(c->dataBuf, orig.data(), k.size));
    server.Stop();
  }
}

TEST_F(TransportTest, RawDataWithoutMemoryForTheCopy) {
  ASSERT_TRUE(StartServer({"--mode", "1"}));
  FileManagerConn* c = Connect(1, 0);
  auto data = Compressible(50);
  // The block is sent from a copy, and the failure is armed just before the call so that it meets
  // that allocation. The call must give up before any of the block goes out.
  testhost::FailMallocAt(1);
  EXPECT_EQ(DoSocketDataIndirect(c, data.data(), 50), 0x4981u);
  EXPECT_EQ(blocks.err, 1);
  EXPECT_EQ(ExtText(), "Out Of Memory");
  EXPECT_TRUE(server.Log("raw").empty());
}

TEST_F(TransportTest, SequenceNumbersOnResumableFrames) {
  // A server that can resume numbers its replies.
  ASSERT_TRUE(StartServer({"--mode", "1", "--flags", "0x200"}));
  FileManagerConn* c = Connect(1, 0x200);
  // The number is added when the connection has resume set.
  c->resume = 1;
  c->resumeWait = 0;
  const uint8_t status[4] = {};
  for (int i = 0; i < 5; ++i) {
    Echo(c, Compressible(5), status);
    ASSERT_EQ(DoSocketMsg(c, 0), 0u) << i;
  }
  auto log = server.Log("recv 50ff");
  ASSERT_EQ(log.size(), 5u);
  // The number has two bits, so it runs 1, 2, 3 and then starts again at 0; the fifth frame has 1
  // once more.
  const char* want[] = {"seq 1", "seq 2", "seq 3", "seq 0", "seq 1"};
  for (int i = 0; i < 5; ++i) EXPECT_NE(log[i].find(want[i]), std::string::npos) << log[i];
  uint32_t len = 0;
  // The copy kept for sending again is the last frame, of 16 + 5 = 21 bytes, and it must hold the
  // number it was sent with.
  const uint8_t* copy = ResendCopy(&len);
  EXPECT_EQ(len, 21u);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ((Get32(copy) & kSeqMask) >> kSeqShift, 1u);

  // A frame of at most 4 bytes gets no sequence number.
  int sv[2];
  // A plain socket pair shows the bytes as they leave, without a server that would take them as a
  // message.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FileManagerConn pair{};
  pair.sock = sv[0];
  pair.resume = 1;
  uint8_t four[4] = {4, 0, 0, 0};
  ASSERT_EQ(FhManSockSend(&pair, four, 4, 1), 0);
  uint8_t got[4];
  ASSERT_EQ(read(sv[1], got, 4), 4);
  // A sequence number would sit in the upper bits of this word, so the plain value 4 shows that
  // none was added.
  EXPECT_EQ(Get32(got), 4u);
  close(sv[0]);
  close(sv[1]);
}

uint32_t gOptionsSeen;
uint32_t SeeOptions(uint32_t) {
  // The options are noted while the event check runs, since the flag is already back when the poll
  // returns.
  gOptionsSeen = pGlobalFhData->options;
  return 0;
}

TEST_F(TransportTest, EventsRunWithKeepAliveHeldOff) {
  g()->options |= kOptKeepAlive;
  g()->eventCheck = SeeOptions;
  // The poll takes the keep-alive option away for the length of the event check and then restores
  // it. The two checks below look at the value inside the callback and the value afterwards.
  FhManPollEvents(0);
  EXPECT_EQ(gOptionsSeen & kOptKeepAlive, 0u);
  EXPECT_NE(g()->options & kOptKeepAlive, 0u);
}

}  // namespace
