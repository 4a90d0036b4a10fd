// Transactions and FILEPI over data-manager files: the requests as the test
// data manager receives them, the levels each connection takes, the failures
// that are reported and the limits of one request.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/filepi.h"
#include "core/transaction.h"
#include "testing/dataman/svc_client.h"

using namespace zad;
using namespace zad::remote;
using dataman::Expect;

namespace {

// Tests that send transaction and FILEPI calls for hand-made FCBs and check the requests each
// server received. Files builds a chain of FCBs that carry a connection and a server handle but
// were never opened, so the log holds just the requests under test. Trans wraps one statement in a
// TransRequest. The level in each connection and in the global block is followed alongside the
// messages, because it decides which connections take part in the next statement. Two servers with
// separate logs show how work is split between connections.
class RemoteTrans : public dataman::SvcTest {
 protected:
  // FCBs of data-manager files on c with server handles from first on,
  // linked through link.
  FCB* Files(FileManagerConn* c, uint32_t n, uint32_t first, FCB* FCB::*link) {
    // The deque grows at its end without moving the FCBs already there, so chains from earlier
    // calls stay valid. A vector could move them and leave the links dangling.
    fcbs_.resize(fcbs_.size() + n);
    FCB* head = nullptr;
    // Building from the last FCB to the first lets each one link to the head made before it. The
    // test of i before the decrement also suits an unsigned count, and n = 0 returns null.
    for (uint32_t i = n; i-- > 0;) {
      // Only the FCBs just added are filled. With 3 already there and n = 1, the index is 4 - 1 +
      // 0 = 3.
      FCB& f = fcbs_[fcbs_.size() - n + i];
      f = FCB{};
      // The FCBs of a fixture share one name array that belongs to the fixture, so none of them
      // may be passed to a close that frees its name.
      f.name = name_;
      f.conn = c;
      f.descriptor = static_cast<int32_t>(first + i);
      f.*link = head;
      head = &f;
    }
    return head;
  }
  // The defaults fit the statements that need no list, level or flags, and the rest of the request
  // is zero.
  uint32_t Trans(uint32_t op, FCB* list = nullptr, uint32_t restoreTo = 0, uint32_t flags = 0) {
    TransRequest q{};
    q.operation = op;
    q.list = list;
    q.restoreLevel = restoreTo;
    q.checkFlags = flags;
    return FhTransaction(&q);
  }
  std::deque<FCB> fcbs_;
  char name_[8] = "remote";
};

TEST_F(RemoteTrans, StatementsSendTheirRequests) {
  ASSERT_TRUE(StartServer(Args()));
  FileManagerConn* c = Logon(server);
  ASSERT_NE(c, nullptr);
  FCB* list = Files(c, 3, 11, &FCB::transLink);
  ASSERT_EQ(Trans(kTransOpStart, list), 0u);
  EXPECT_EQ(c->transLevel, 1);
  // The save raises the level to 2, and the restore to 1 then undoes it. The commit afterwards
  // still covers the whole transaction.
  ASSERT_EQ(Trans(kTransOpSave), 0u);
  ASSERT_EQ(Trans(kTransOpRestore, nullptr, 1), 0u);
  // A commit takes two requests: 0x5024 with the check flags in word 16, then 0x5025 with byte 12
  // as 0 to finish.
  ASSERT_EQ(Trans(kTransOpCommit, nullptr, 0, kTransCheckAll), 0u);
  EXPECT_EQ(c->transLevel, 0) << "the commit ends the connection's part";
  ASSERT_EQ(Trans(kTransOpStart, Files(c, 1, 40, &FCB::transLink)), 0u);
  ASSERT_EQ(Trans(kTransOpRollback), 0u);
  EXPECT_EQ(c->transLevel, 0);
  const std::vector<std::string> want{
      Expect(32, 0x5020).W(12, 3).W(16, 11).W(20, 12).W(24, 13).Hex(),
      Expect(12, 0x5021).Hex(),
      Expect(16, 0x5022).W(12, 1).Hex(),
      Expect(20, 0x5024).W(12, 60).W(16, kTransCheckAll).Hex(),
      Expect(13, 0x5025).B(12, 0).Hex(),
      Expect(24, 0x5020).W(12, 1).W(16, 40).Hex(),
      Expect(12, 0x5023).Hex(),
  };
  EXPECT_EQ(Reqs(server), want);
}

TEST_F(RemoteTrans, FailuresOfEachPhase) {
  struct Case {
    const char* fault;
    uint32_t result;
    const char* lastOp;  // opcode of the last request the server saw
  };
  // The two faults hit different phases. If the second phase fails the result is kTransUndoFailed,
  // while a failed first phase returns the server's own code and is still followed by a 0x5025.
  const Case cases[] = {
      {"5025=error", kTransUndoFailed, "5025"},  // the second phase fails: 209
      {"5024=error", 0x4903, "5025"},            // the first fails: its code, then the undo phase
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    std::vector<std::string> a = Args();
    a.push_back("--fault");
    a.push_back(k.fault);
    // The stop comes before the start, so that each case gets a server with its own fault and an
    // empty part in any transaction.
    server.Stop();
    ASSERT_TRUE(StartServer(a));
    FileManagerConn* c = Logon(server);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Trans(kTransOpStart, Files(c, 1, 5, &FCB::transLink)), 0u);
    EXPECT_EQ(Trans(kTransOpCommit), k.result);
    // Both levels must return to 0 even though the commit failed, or the next start would be taken
    // as part of this transaction.
    EXPECT_EQ(c->transLevel, 0);
    EXPECT_EQ(g()->transLevel, 0);
    const std::vector<std::string> got = server.Log("recv ");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().substr(5, 4), k.lastOp);
    // The FCBs made by Files are never closed, so the use count is set by hand before the logoff.
    c->refCount = 1;
    LogoffFromFileManager(c);
  }
}

TEST_F(RemoteTrans, RestoreBelowAJoinRollsThatConnectionBack) {
  ASSERT_TRUE(StartServer(Args()));
  dataman::Server other;
  ASSERT_TRUE(other.Start(Args(), dir / "other.log"));
  FileManagerConn* a = Logon(server);
  FileManagerConn* b = Logon(other);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  ASSERT_EQ(Trans(kTransOpStart, Files(a, 1, 3, &FCB::transLink)), 0u);
  ASSERT_EQ(Trans(kTransOpSave), 0u);
  // The save happened while only the first server took part, so level 1 is one that the second
  // server never sees.
  ASSERT_EQ(g()->transLevel, 2);
  FCB* late = Files(b, 1, 9, &FCB::transLink);
  // The join sends the handle together with the current level, 9 and 2 in the expected 0x5026.
  ASSERT_EQ(FhManTransAddFcb(late), 0u);
  EXPECT_EQ(b->transLevel, 2) << "a connection joins at the current level";
  // Level 1 lies below the level 2 at which b joined, so b has nothing to restore to. It gets the
  // full rollback 0x5023 and leaves, while a gets 0x5022 with level 1.
  ASSERT_EQ(Trans(kTransOpRestore, nullptr, 1), 0u);
  EXPECT_EQ(a->transLevel, 1);
  EXPECT_EQ(b->transLevel, 0);
  EXPECT_EQ(Reqs(server).back(), Expect(16, 0x5022).W(12, 1).Hex());
  EXPECT_EQ(Reqs(other), (std::vector<std::string>{Expect(20, 0x5026).W(12, 9).W(16, 2).Hex(),
                                                    Expect(12, 0x5023).Hex()}));
  // Only connections that take part hear of the rollback.
  ASSERT_EQ(Trans(kTransOpRollback), 0u);
  // The count stays at the join and the earlier rollback, because b was already out of the
  // transaction.
  EXPECT_EQ(Reqs(other).size(), 2u);
  EXPECT_EQ(Reqs(server).back(), Expect(12, 0x5023).Hex());
}

TEST_F(RemoteTrans, StartWithMoreHandlesThanTheBufferHolds) {
  ASSERT_TRUE(StartServer(Args()));
  FileManagerConn* c = Logon(server);
  ASSERT_NE(c, nullptr);
  const uint32_t n = 700;  // 4 * 705 bytes: beyond the 2048 of a new connection
  FCB* last = nullptr;
  // The call also reports the last FCB it covered, here the one with handle 100 + 700 - 1 = 799.
  ASSERT_EQ(FhManTransStart(Files(c, n, 100, &FCB::transLink), &last), 0u);
  EXPECT_EQ(last->descriptor, static_cast<int32_t>(100 + n - 1));
  const std::vector<std::string> reqs = Reqs(server);
  // The handles travel in one request: the buffer is enlarged, and the list is not split.
  ASSERT_EQ(reqs.size(), 1u);
  Expect e(4 * (n + 5), 0x5020);
  e.W(12, n);
  for (uint32_t i = 0; i < n; ++i) e.W(16 + 4 * i, 100 + i);
  EXPECT_EQ(reqs[0], e.Hex());
  EXPECT_FALSE(server.Log("client-size").empty()) << "the larger buffer was announced";
}

TEST_F(RemoteTrans, FilepiCarriesFiftyFilesAndItsFlags) {
  struct Case {
    uint32_t srvFlags;
    uint8_t first, second;
    uint32_t bits;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, 1, 0, 0},  // the first flag only reaches a server that knows it
      {kSrvFilepiFlag, 1, 0, kFilepiBitFirst},
      {0, 0, 1, kFilepiBitSecond},
      {kSrvFilepiFlag, 1, 1, kFilepiBitFirst | kFilepiBitSecond},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.srvFlags + k.first * 2 + k.second * 4);
    server.Stop();
    // The server's flags are fixed when it starts, so each case needs a new server and a new
    // logon.
    ASSERT_TRUE(StartServer(Args(k.srvFlags)));
    FileManagerConn* c = Logon(server);
    ASSERT_NE(c, nullptr);
    FCB* head = Files(c, kFilepiMaxFiles, 1, &FCB::filepiLink);
    FCB* last = nullptr;
    ASSERT_EQ(FhManFilepi(head, &last, k.first, k.second), 0u);
    EXPECT_EQ(last->descriptor, 50);
    EXPECT_EQ(c->filepiActive, 1);
    ASSERT_EQ(FhManUnFilepi(head), 0u);
    EXPECT_EQ(c->filepiActive, 0);
    EXPECT_EQ(FhManUnFilepi(head), 0u);  // nothing active: nothing sent
    // The length is 16 + 4 * 50 = 216, with the handles from byte 16 to the end.
    Expect e(216, 0x5067);
    // The count and the flag bits share word 12, so the bits must lie outside the range of the
    // count.
    e.W(12, 50 | k.bits);
    for (uint32_t i = 0; i < 50; ++i) e.W(16 + 4 * i, 1 + i);
    EXPECT_EQ(Reqs(server), (std::vector<std::string>{e.Hex(), Expect(12, 0x5068).Hex()}));
    c->refCount = 1;
    LogoffFromFileManager(c);
  }
}

TEST_F(RemoteTrans, FilepiOfFiftyOneFilesIsRefusedBeforeSending) {
  ASSERT_TRUE(StartServer(Args()));
  FileManagerConn* c = Logon(server);
  ASSERT_NE(c, nullptr);
  FCB* head = Files(c, kFilepiMaxFiles + 1, 1, &FCB::filepiLink);
  FCB* last = nullptr;
  // The limit is tested with one file too many. The refusal must leave filepiActive at 0, or a
  // later release would send a request for files the server never got.
  EXPECT_EQ(FhManFilepi(head, &last, 0, 0), kErrFilepiTooMany);
  EXPECT_EQ(c->filepiActive, 0);
  EXPECT_TRUE(Reqs(server).empty());
}

TEST_F(RemoteTrans, FilepiStatementGroupsByConnection) {
  ASSERT_TRUE(StartServer(Args()));
  dataman::Server other;
  ASSERT_TRUE(other.Start(Args(), dir / "other.log"));
  FileManagerConn* a = Logon(server);
  FileManagerConn* b = Logon(other);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // a1, b1, a2 as the host lists them: one request per connection.
  FCB* a1 = Files(a, 1, 21, &FCB::filepiLink);
  FCB* b1 = Files(b, 1, 31, &FCB::filepiLink);
  FCB* a2 = Files(a, 1, 22, &FCB::filepiLink);
  // Each FCB was made as a chain of its own; these links join them so that the two files of a are
  // not neighbours.
  a1->filepiLink = b1;
  b1->filepiLink = a2;
  u()->filepiList = a1;
  ASSERT_EQ(FhFilepi(1, 0), 0u);
  // Handles 21 and 22 travel together although b1 stands between them, and they keep the order of
  // the list.
  EXPECT_EQ(Reqs(server), (std::vector<std::string>{Expect(24, 0x5067).W(12, 2).W(16, 21).W(20, 22).Hex()}));
  EXPECT_EQ(Reqs(other), (std::vector<std::string>{Expect(20, 0x5067).W(12, 1).W(16, 31).Hex()}));
  // One call releases both connections, each with its own 0x5068.
  FhUnFilepi();
  EXPECT_EQ(Reqs(server).back(), Expect(12, 0x5068).Hex());
  EXPECT_EQ(Reqs(other).back(), Expect(12, 0x5068).Hex());
  EXPECT_EQ(a->filepiActive + b->filepiActive, 0);
}

}  // namespace
