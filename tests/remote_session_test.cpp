// Sessions against the test data manager: logon under the public and the
// logon key, with and without compression; the refusals with their errors;
// shared connections and the logoff at the last close; resume of a dropped
// connection with the statement carried out once; keep-alive ticks; batched
// CLOSEs; alternates.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dmname.h"
#include "remote/session.h"
#include "testing/dataman/client.h"

using namespace zad;
using namespace zad::remote;

namespace {

// Logs the client on to a test server, runs statements and closes over the connection, and judges
// the outcome by the connection's fields, the error globals and the lines the server logged. Keys,
// the resume option and alternates are set before the logon, because it settles the key mode and
// whether the connection can resume. Append then supplies a statement for the round trip that the
// resume and shutdown tests interrupt. Connections sit in one list in the library's globals and
// count their users, so what a test does not log off is left to TearDown.
constexpr uint32_t kKeepAlive = 0x80, kResume = 0x200, kBatch = 0x400000;

// Saves both keys around a test, since some tests overwrite them and they are shared by the whole
// process.
class SessionTest : public dataman::RemoteTest {
 protected:
  void TearDown() override {
    // Whatever a test left logged on is ended here.
    if (u()) u()->keepConnections = 0;
    // A count of 1 makes the next logoff the last one, however many logons were left open.
    // keepConnections has to be 0 by now, or the logoff would leave the connection in the list and
    // the loop would not end.
    while (g()->connections) {
      FileManagerConn* c = g()->connections;
      c->refCount = 1;
      LogoffFromFileManager(c);
    }
    memcpy(gKeyLogon, savedLogon_, 16);
    memcpy(gKeyPublic, savedPublic_, 16);
    dataman::RemoteTest::TearDown();
  }
  void SetUp() override {
    dataman::RemoteTest::SetUp();
    memcpy(savedLogon_, gKeyLogon, 16);
    memcpy(savedPublic_, gKeyPublic, 16);
  }
  static FmanagerInfo Address(int port) {
    FmanagerInfo rec;
    FmiInit(&rec);
    strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffHost), "127.0.0.1");
    FmiSetPort(&rec, static_cast<uint16_t>(port));
    return rec;
  }
  FileManagerConn* Logon(uint32_t* err, int port = 0) {
    FmanagerInfo rec = Address(port ? port : server.port());
    return LogonToFileManager(&rec, err);
  }
  // Gives the client the logon key value the server demands.
  void SetLogonKey(uint64_t v) {
    // The key bytes, the two logon words and the key schedule stand for the same value and have to
    // change together, the schedule last because it is built from the key.
    PutKeyValue(gKeyLogon, v);
    g()->logonKey[0] = static_cast<uint32_t>(v >> 32);
    g()->logonKey[1] = static_cast<uint32_t>(v);
    Encrypt_Init_Key(2);
  }
  // Appends a record to a served file through the test data manager.
  uint32_t Append(FileManagerConn* c, const std::string& file, const std::string& rec) {
    // 16 bytes of head, the name with its NUL, then the record: "log.txt" with 300 bytes gives 16
    // + 7 + 1 + 300 = 324.
    const uint32_t len = static_cast<uint32_t>(16 + file.size() + 1 + rec.size());
    StartRequest(c, 0x50FD, len);
    Put32(c->msgBuf + 12, static_cast<uint32_t>(rec.size()));
    memcpy(c->msgBuf + 16, file.c_str(), file.size() + 1);
    memcpy(c->msgBuf + 16 + file.size() + 1, rec.data(), rec.size());
    return DoSocketMsg(c, 0);
  }
  // A file that is not there reads as an empty string, which the lost-session test relies on.
  std::string Served(const std::string& file) {
    std::ifstream in(dir / file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Args(uint32_t flags, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"--dir", dir.path(), "--flags", std::to_string(flags), "--keepalive", "60"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  uint8_t savedLogon_[16], savedPublic_[16];
};

// Flag 4 moves the session to mode 2, the logon key. Flag 1 offers compression, which is used only
// if the client has it on too: the third case has the flag but not the switch, and its request
// must arrive uncompressed.
TEST_F(SessionTest, LogonUnderEachKeyWithAndWithoutCompression) {
  struct Case {
    uint32_t flags;
    bool compression;
    uint32_t modeAfter;
  } cases[] = {{0x2, false, 1}, {0x3, true, 1}, {0x3, false, 1}, {0x6, false, 2}, {0x7, true, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << k.flags << " compression " << k.compression);
    SetLogonKey(0x1122334455667788ull);
    ASSERT_TRUE(StartServer(Args(k.flags, {"--logon", "1122334455667788"})));
    g()->msgCompression = k.compression;
    uint32_t err = 99;
    FileManagerConn* c = Logon(&err);
    ASSERT_NE(c, nullptr) << std::hex << err << " " << g()->extErrorText;
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(c->keys.mode, k.modeAfter);
    EXPECT_EQ(c->srvFlags, k.flags);
    EXPECT_EQ(c->keepAliveSecs, 60u);
    EXPECT_EQ(c->refCount, 1u);
    EXPECT_EQ(g()->connections, c);
    EXPECT_TRUE(g()->options & 0x10);
    auto info = server.Log("clientinfo len");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("host testhost user tester"), std::string::npos) << info[0];
    // 9 and 7 are "testhost" and "tester" with their NULs; the total is 142.
    EXPECT_NE(info[0].find("len " + std::to_string(104 + 9 + 7 + 22)), std::string::npos) << info[0];
    // A statement under the session's key, compressed when both sides allow it.
    const std::string rec(300, 'x');
    ASSERT_EQ(Append(c, "log.txt", rec), 0u);
    EXPECT_EQ(Served("log.txt"), rec + "\n");
    auto recv = server.Log("recv 50fd");
    ASSERT_EQ(recv.size(), 1u);
    const bool compressed = k.compression && (k.flags & 1);
    EXPECT_NE(recv[0].find(std::string("compressed ") + (compressed ? "1" : "0")), std::string::npos) << recv[0];
    EXPECT_NE(recv[0].find("mode " + std::to_string(k.modeAfter)), std::string::npos) << recv[0];
    EXPECT_EQ(LogoffFromFileManager(c), 0u);
    EXPECT_EQ(g()->connections, nullptr);
    EXPECT_EQ(server.Log("logoff").size(), 1u);
    server.Stop();
    // The directory outlives the server, and Append would add to the old file in the next case.
    std::remove((dir / "log.txt").c_str());
  }
}

TEST_F(SessionTest, RefusalsGiveTheirErrorsInBoundedTime) {
  struct Case {
    std::vector<std::string> args;
    bool clearPublic, clearLogon;
    uint32_t code;
    int32_t detail;
    const char* text;
  } cases[] = {
      {{"--flags", "0"}, false, false, 0x4982, 31, "DIRID PUBLIC KEY Required!"},
      {{"--flags", "6", "--logon", "99"}, false, true, 0x4982, 31, "LOGON KEY Required!"},
      {{"--flags", "2"}, true, false, 0x4982, 31, "PUBLIC KEY Required!"},
      {{"--flags", "6", "--logon", "99"}, false, false, 0x4982, 32, "DIRID PUBLIC KEY Conflict!"},
      {{"--flags", "2", "--public", "5555"}, false, false, 0x4982, 32, "DIRID PUBLIC KEY Conflict!"},
      {{"--refuse", "1"}, false, false, 0x4910, 3, "Logon refused"},
      {{"--logon-reply", "5100"}, false, false, 0x4981, 12, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // A cleared key leads to detail 31, a value other than the server's to 32, such as 77 against
    // 99.
    SetLogonKey(k.clearLogon ? 0 : 0x77);
    if (k.clearPublic) memset(gKeyPublic, 0, 8);
    else memcpy(gKeyPublic, savedPublic_, 16);
    // The public key was changed above, so its schedule must follow.
    Encrypt_Init_Key(1);
    std::vector<std::string> args{"--keepalive", "60"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    ASSERT_TRUE(StartServer(args));
    uint32_t err = 0;
    // Old text that the refusal has to replace; the last case expects it to be emptied.
    strcpy(g()->extErrorText, "stale");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Logon(&err), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
    EXPECT_EQ(err, k.code);
    EXPECT_EQ(blocks.err, k.detail);
    EXPECT_STREQ(g()->extErrorText, k.text);
    EXPECT_EQ(g()->connections, nullptr);  // a failed logon leaves nothing behind
    server.Stop();
  }
  memcpy(gKeyPublic, savedPublic_, 16);
  Encrypt_Init_Key(1);
  // No server at the address (nor any alternate).
  uint32_t err = 0;
  ASSERT_TRUE(StartServer({}));
  // Taken while the server runs; after the stop nothing listens there and the connect fails.
  const int port = server.port();
  server.Stop();
  EXPECT_EQ(Logon(&err, port), nullptr);
  EXPECT_EQ(err, 0x4981u);
  EXPECT_EQ(blocks.err, 5);
  // A record without the signature.
  FmanagerInfo rec = Address(port);
  // One flipped bit spoils the signature, and the record is refused before its address matters:
  // the port is the same as above, but the error is 0x4982 instead of 0x4981.
  rec.raw[0] ^= 1;
  EXPECT_EQ(LogonToFileManager(&rec, &err), nullptr);
  EXPECT_EQ(err, 0x4982u);
  EXPECT_EQ(blocks.err, 2);
}

// The second logon finds the connection by its address and only raises the count. The first logoff
// lowers it without a word to the server; the second sends the logoff and removes the connection.
TEST_F(SessionTest, FilesOnOneAddressShareOneConnection) {
  ASSERT_TRUE(StartServer(Args(0x2)));
  uint32_t err = 0;
  FileManagerConn* a = Logon(&err);
  FileManagerConn* b = Logon(&err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refCount, 2u);
  EXPECT_EQ(server.Log("accept").size(), 1u);
  EXPECT_EQ(LogoffFromFileManager(a), 0u);
  EXPECT_EQ(g()->connections, a);
  EXPECT_TRUE(server.Log("logoff").empty());
  EXPECT_EQ(LogoffFromFileManager(b), 0u);
  EXPECT_EQ(g()->connections, nullptr);
  EXPECT_EQ(server.Log("logoff").size(), 1u);
}

TEST_F(SessionTest, KeepConnectionsFlagKeepsTheLastOne) {
  ASSERT_TRUE(StartServer(Args(0x2)));
  uint32_t err = 0;
  FileManagerConn* a = Logon(&err);
  ASSERT_NE(a, nullptr);
  // Makes the logoff of the last user leave the connection open and listed.
  u()->keepConnections = 1;
  EXPECT_EQ(LogoffFromFileManager(a), 0u);
  EXPECT_EQ(g()->connections, a);
  EXPECT_FALSE(a->dead);
  u()->keepConnections = 0;
  // The process end logs off what nobody uses any more.
  FhDMKeepActiveLogoff(0);
  EXPECT_EQ(g()->connections, nullptr);
  EXPECT_EQ(server.Log("logoff").size(), 1u);
}

TEST_F(SessionTest, AlternateAcceptsWhenThePrimaryRefuses) {
  dataman::Server primary;
  ASSERT_TRUE(primary.Start({"--refuse", "1"}, dir / "primary.log"));
  ASSERT_TRUE(StartServer(Args(0x2)));
  // The list starts with the primary's own address, since alternates are looked up as the entries
  // behind it. dmDefaultAlt points into this string, so it is set back to null before the string
  // goes away.
  std::string alt = "127.0.0.1:" + std::to_string(primary.port()) + "|127.0.0.1:" + std::to_string(server.port());
  g()->dmDefaultAlt = alt.data();
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err, primary.port());
  ASSERT_NE(c, nullptr) << std::hex << err;
  EXPECT_EQ(ntohs(c->curAddr.sin_port), server.port());
  EXPECT_EQ(ntohs(c->primaryAddr.sin_port), primary.port());
  // Found again under either address.
  EXPECT_EQ(Logon(&err, server.port()), c);
  EXPECT_EQ(Logon(&err, primary.port()), c);
  EXPECT_EQ(c->refCount, 3u);
  g()->dmDefaultAlt = nullptr;
}

// Here the first address fails at the TCP connect rather than at the logon, and the same kind of
// list still leads to the second server.
TEST_F(SessionTest, AFailedConnectMovesToTheAlternate) {
  dataman::Server gone;
  ASSERT_TRUE(gone.Start({}, dir / "gone.log"));
  const int deadPort = gone.port();
  gone.Stop();
  ASSERT_TRUE(StartServer(Args(0x2)));
  std::string alt = "127.0.0.1:" + std::to_string(deadPort) + "|127.0.0.1:" + std::to_string(server.port());
  g()->dmDefaultAlt = alt.data();
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err, deadPort);
  ASSERT_NE(c, nullptr) << std::hex << err;
  EXPECT_EQ(ntohs(c->curAddr.sin_port), server.port());
  EXPECT_EQ(server.Log("logon accepted").size(), 1u);
  g()->dmDefaultAlt = nullptr;
}

TEST_F(SessionTest, ProcessEndKeepsReferencedConnectionsWhenAsked) {
  ASSERT_TRUE(StartServer(Args(0x2)));
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  u()->keepConnections = 1;
  FhDMKeepActiveLogoff(1);
  EXPECT_FALSE(c->dead);
  EXPECT_EQ(u()->keepConnections, 1);  // given back as it was
  EXPECT_TRUE(server.Log("logoff").empty());
  u()->keepConnections = 0;
  FhDMKeepActiveLogoff(0);  // still referenced: ended at once
  // The connection still counts a user, so it is marked dead but not freed, and c can be read
  // here.
  EXPECT_TRUE(c->dead);
  EXPECT_FALSE(c->childShutdown);
  EXPECT_EQ(server.Log("logoff").size(), 1u);
}

class ResumeTest : public SessionTest {
 protected:
  FileManagerConn* Resumable(std::vector<std::string> faults) {
    std::vector<std::string> more;
    for (auto& f : faults) more.insert(more.end(), {"--fault", f});
    if (!StartServer(Args(0x2 | kKeepAlive | kResume, more))) return nullptr;
    // Has to come before the logon, because that is where c->resume is decided.
    g()->options |= 0x2000;  // the host permits resume
    uint32_t err = 0;
    FileManagerConn* c = Logon(&err);
    return c;
  }
};

// After answer 1 the request had not been carried out and is sent again; after answer 2 it had,
// and the server repeats the lost reply instead. Either way the file ends up with one "first". The
// second append runs on the resumed connection, where the fault does not strike again.
TEST_F(ResumeTest, DroppedConnectionsResumeAndTheStatementRunsOnce) {
  struct Case {
    const char* fault;
    const char* answer;
  } cases[] = {
      {"50fd=drop-before", "resume answer 1"},
      {"50fd=drop-after", "resume answer 2"},
      {"50fd=drop-mid", "resume answer 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    FileManagerConn* c = Resumable({k.fault});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->resume);
    ASSERT_EQ(Append(c, "once.txt", "first"), 0u);
    ASSERT_EQ(Append(c, "once.txt", "second"), 0u);
    EXPECT_EQ(Served("once.txt"), "first\nsecond\n");
    auto answers = server.Log("resume answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].compare(0, strlen(k.answer), k.answer), 0) << answers[0];
    EXPECT_EQ(server.Log("reply-again").size(), std::string(k.answer) == "resume answer 2" ? 1u : 0u);
    EXPECT_EQ(server.Log("accept").size(), 2u);
    EXPECT_TRUE(c->resume);
    EXPECT_FALSE(c->dead);
    EXPECT_EQ(LogoffFromFileManager(c), 0u);
    server.Stop();
    std::remove((dir / "once.txt").c_str());
  }
}

TEST_F(ResumeTest, LostSessionMarksTheConnectionDead) {
  // The drop comes before the statement runs, so with the session gone nothing reaches the file.
  std::vector<std::string> more{"--lose-sessions", "1", "--fault", "50fd=drop-before"};
  ASSERT_TRUE(StartServer(Args(0x2 | kKeepAlive | kResume, more)));
  g()->options |= 0x2000;
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Append(c, "lost.txt", "x"), 0x4981u);
  EXPECT_EQ(blocks.err, 14);
  EXPECT_TRUE(c->dead);
  EXPECT_EQ(Served("lost.txt"), "");
}

// Same server flags as in Resumable, but without option 0x2000 on the client.
TEST_F(ResumeTest, ResumeNeedsTheHostsPermission) {
  ASSERT_TRUE(StartServer(Args(0x2 | kKeepAlive | kResume)));
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->resume);
}

TEST_F(SessionTest, KeepAliveTicksOnIdleConnections) {
  ASSERT_TRUE(StartServer(Args(0x2 | kKeepAlive)));
  g()->options |= kOptKeepAlive;
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->lastTraffic, 0u);  // the first tick sends at once
  EXPECT_EQ(FhGetKeepAliveTime(), 60u);
  FhCheckKeepAlive();
  EXPECT_EQ(server.Log("keepalive 500a").size(), 1u);
  // A tick is sent after more than half the interval without traffic: 60 / 2 = 30 seconds is not
  // enough, 31 is.
  c->lastTraffic = NowSeconds() - 30;
  FhCheckKeepAlive();
  EXPECT_EQ(server.Log("keepalive").size(), 1u);
  c->lastTraffic = NowSeconds() - 31;
  FhCheckKeepAlive();
  EXPECT_EQ(server.Log("keepalive 500a").size(), 2u);
  EXPECT_NE(g()->options & kOptKeepAlive, 0u);
  // Keep-alive off: nothing is sent.
  g()->options &= ~kOptKeepAlive;
  // Long overdue, so only the switched-off option can hold the tick back.
  c->lastTraffic = 0;
  FhCheckKeepAlive();
  EXPECT_EQ(server.Log("keepalive").size(), 2u);
  EXPECT_EQ(FhGetKeepAliveTime(), 0u);
  EXPECT_EQ(FhGetKeepAliveSuspendCount(), -1);
}

TEST_F(SessionTest, NoKeepAliveForAServerWithoutTheFlag) {
  ASSERT_TRUE(StartServer(Args(0x2)));
  g()->options |= kOptKeepAlive;
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  c->lastTraffic = 0;
  FhCheckKeepAlive();
  // A direct call for keep-alives has to respect the missing server flag as well.
  FhSendKeepAliveToAllDirid();
  EXPECT_TRUE(server.Log("keepalive").empty());
  EXPECT_EQ(FhGetKeepAliveTime(), 0u);
}

TEST_F(SessionTest, SuspendAndClear) {
  ASSERT_TRUE(StartServer(Args(0x2 | kKeepAlive | 0x1000)));
  g()->options |= kOptKeepAlive;
  g()->filepiWaits = 1;
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  // 0x5010 announces the suspension; a second call finds the connection suspended already and
  // sends nothing. Clearing it later sends an ordinary 0x500a and brings the count back to 0.
  FhSuspendKeepAliveLong(0);
  EXPECT_EQ(server.Log("keepalive 5010").size(), 1u);
  EXPECT_EQ(FhGetKeepAliveSuspendCount(), 1);
  FhSuspendKeepAliveLong(0);  // already suspended
  EXPECT_EQ(server.Log("keepalive 5010").size(), 1u);
  c->lastTraffic = 0;
  FhCheckKeepAlive();  // a suspended connection ticks with 0x5010 and stays so
  EXPECT_EQ(server.Log("keepalive 5010").size(), 2u);
  EXPECT_EQ(FhGetKeepAliveSuspendCount(), 1);
  FhSuspendKeepAliveClear();
  EXPECT_EQ(server.Log("keepalive 500a").size(), 1u);
  EXPECT_EQ(FhGetKeepAliveSuspendCount(), 0);
}

TEST_F(SessionTest, FiftyClosesGoInOneBatch) {
  ASSERT_TRUE(StartServer(Args(0x2 | kBatch)));
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  // The queue takes 50 closes. The 51st finds it full, so the 50 go out and it starts the next
  // batch, with a count of 1.
  for (uint32_t h = 1; h <= 50; ++h) ASSERT_EQ(FileManagerBufferClose(c, 0x5031, h), 0u);
  EXPECT_TRUE(server.Log("closes").empty());
  EXPECT_EQ(c->closeCount, 50u);
  ASSERT_EQ(FileManagerBufferClose(c, 0x5041, 51), 0u);
  auto batches = server.Log("closes");
  ASSERT_EQ(batches.size(), 1u);
  // The batch length is 408 plus 8 for each close: 808 for 50, and 416 for the single ones below.
  EXPECT_EQ(batches[0], "closes 50 len 808 first 5031:1 last 5031:50");
  EXPECT_EQ(c->closeCount, 1u);
  // The tick flushes a batch older than 2 seconds.
  c->closeFirstTime = NowSeconds() - 2;
  FhCheckKeepAlive();
  EXPECT_EQ(server.Log("closes").size(), 1u);
  c->closeFirstTime = NowSeconds() - 3;
  FhCheckKeepAlive();
  ASSERT_EQ(server.Log("closes").size(), 2u);
  EXPECT_EQ(server.Log("closes")[1], "closes 1 len 416 first 5041:51 last 5041:51");
  // The last logoff flushes what is queued, before the logoff itself.
  ASSERT_EQ(FileManagerBufferClose(c, 0x5051, 52), 0u);
  EXPECT_EQ(LogoffFromFileManager(c), 0u);
  auto log = server.Log();
  // Both start at the end of the log, meaning not found, so a missing batch line fails the
  // comparison below instead of passing as index 0.
  size_t flushAt = log.size(), logoffAt = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "closes 1 len 416 first 5051:52 last 5051:52") flushAt = i;
    if (log[i] == "logoff") logoffAt = i;
  }
  ASSERT_LT(logoffAt, log.size());
  EXPECT_LT(flushAt, logoffAt);
}

TEST_F(SessionTest, ChildShutdownRefusesLaterRoundTrips) {
  ASSERT_TRUE(StartServer(Args(0x2)));
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  // With 1 as the second argument childShutdown is set as well, and later round trips end at the
  // client with detail 34.
  FhDMKeepActiveLogoffEx(0, 1);
  EXPECT_TRUE(c->dead);
  EXPECT_TRUE(c->childShutdown);
  EXPECT_EQ(server.Log("logoff").size(), 1u);
  EXPECT_EQ(Append(c, "x.txt", "y"), 0x4982u);
  EXPECT_EQ(blocks.err, 34);
  // A dead connection is never reused by a logon.
  FileManagerConn* d = Logon(&err);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, c);
}

TEST_F(SessionTest, ProgramNameWhenBothSidesWantIt) {
  ASSERT_TRUE(StartServer(Args(0x2 | 0x40)));
  // Server flag 0x40 and client option 0x80 are both in place before the logon, which then sends
  // this name.
  strcpy(u()->nameSlot, "PAYROLL");
  g()->options |= 0x80;
  uint32_t err = 0;
  FileManagerConn* c = Logon(&err);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(server.Log("progname").size(), 1u);
  EXPECT_EQ(server.Log("progname")[0], "progname PAYROLL");
  FhResetProgramName();
  EXPECT_EQ(server.Log("progname").size(), 2u);
  // This sends the client information again, which the server logs under another name, so the
  // count for the logon stays at 1.
  FhResetGlobalData();
  EXPECT_EQ(server.Log("clientinfo len").size(), 1u);  // the one at logon
  EXPECT_EQ(server.Log("clientinfo-again").size(), 1u);
}

}  // namespace
