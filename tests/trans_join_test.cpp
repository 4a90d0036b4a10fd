// Files joining the open transaction from their first statement, and the
// text statements running over the transaction layer: what a transaction
// writes stays off the disk, reads see it, a rollback leaves the file as it
// was and applying the extents gives the file that the same statements make
// without a transaction.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "core/trans.h"
#include "testing/records.h"

using namespace zadtest;

namespace {

class TransJoin : public TextTest {
 protected:
  void TearDown() override {
    zad::TransFreeAllRecords(false);
    g()->transLevel = 0;
    g()->transFcbs = nullptr;
    TextTest::TearDown();
  }
  // The commit's apply step: every master's extents written to the disk.
  static void Apply() {
    for (TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next) {
      if (r->master != r) continue;
      for (const TransExtent* e = r->extents; e; e = e->next) {
        std::string c(e->length, 0);
        zad::ExtentContent(e, 0, e->length, reinterpret_cast<uint8_t*>(c.data()));
        ASSERT_EQ(pwrite(r->descriptor, c.data(), c.size(), static_cast<off_t>(e->offset)),
                  static_cast<ssize_t>(c.size()));
      }
    }
  }
  void End(bool commit) {
    if (commit) Apply();
    zad::TransFreeAllRecords(!commit);
    for (FCB* p = g()->transFcbs; p; p = p->transLink) p->flagsG &= ~kFgInTrans;
    g()->transFcbs = nullptr;
    g()->transLevel = 0;
  }
  // The same statements on a file: records written at the end, one
  // rewritten in place, then everything read back in sequence.
  std::vector<std::string> Script(FCB* f) {
    std::vector<std::string> seen;
    EXPECT_EQ(Write(f, kRecEof, "fourth record"), 0);
    EXPECT_EQ(Write(f, kRecEof, "fifth"), 0);
    EXPECT_EQ(Write(f, 0, "FIRST"), 0);
    f->recordNumber = 0;
    for (const std::string& r : ReadAll(f)) seen.push_back(r);
    return seen;
  }
};

TEST_F(TransJoin, ReadingStatementJoinsWatched) {
  Spit(Path("data"), "one\ntwo\n");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "data", 4 | kOpenExclusive), 0);
  g()->transLevel = 1;
  EXPECT_EQ(Read(f, kRecNext), "one");
  EXPECT_TRUE(f->flagsG & kFgInTrans);
  EXPECT_EQ(g()->transFcbs, f);
  TransFileRec* r = zad::TransFindRecord(f->descriptor);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->watch, 1);
  EXPECT_EQ(r->kind, zad::kTransKindData);
  EXPECT_EQ(FhTransAddFcb(f), 0u);  // already in it
  EXPECT_EQ(r->next, nullptr) << "no second record";
  // A writing statement on an FCB outside the transaction is refused.
  Spit(Path("other"), "x\n");
  FCB* o = NewFcb();
  ASSERT_EQ(Open(o, "other", 4 | kOpenExclusive), 0);
  EXPECT_EQ(Write(o, kRecEof, "y"), zad::kErrTransaction);
}

TEST_F(TransJoin, JoinFailuresAreI27) {
  Spit(Path("data"), "one\n");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "data", 4 | kOpenExclusive), 0);
  g()->transLevel = 1;
  // The pool used up and the host's memory refused.
  testhost::FailMallocFrom(1);
  std::vector<void*> taken;
  while (void* q = zad::TransPoolAlloc(8)) taken.push_back(q);
  blocks.err = 0;
  uint16_t rc = 0;
  Read(f, kRecNext, &rc);
  testhost::FailMallocFrom(0);
  for (void* q : taken) zad::TransPoolFree(q);
  EXPECT_EQ(rc, zad::kErrTransaction);
  EXPECT_EQ(blocks.err, zad::kTransNoMemory);
  EXPECT_FALSE(f->flagsG & kFgInTrans);
  EXPECT_EQ(g()->transFcbs, nullptr);
  // The SQL layer decides for an SQL-routed FCB.
  f->mode |= kModeSql;
  testhost::SetSqlResult(5);
  EXPECT_EQ(FhTransAddFcb(f), 5u);
  testhost::SetSqlResult(0);
  EXPECT_EQ(FhTransAddFcb(f), 0u);
  EXPECT_EQ(testhost::SqlCalls(),
            (std::vector<std::string>{"FhSqlTransAddFcb", "FhSqlTransAddFcb"}));
  EXPECT_EQ(zad::TransFindRecord(f->descriptor), nullptr);
  f->mode &= static_cast<uint8_t>(~kModeSql);
}

// An ISI FCB joins with its data file and its index file; when the index
// file cannot join, the data file's record goes too.
TEST_F(TransJoin, IndexFileJoinsWithItsFcb) {
  Spit(Path("data"), "one\n");
  Spit(Path("index"), "0123456789");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "data", 4 | kOpenExclusive), 0);
  int32_t desc[4] = {open(Path("index").c_str(), O_RDWR), 0, 0, 0};
  void* savedContext = f->context;
  f->context = desc;
  FcbSetKind(f, kKindIsi);
  g()->transLevel = 1;
  int32_t bad[4] = {-1, 0, 0, 0};
  f->context = bad;
  blocks.err = 0;
  EXPECT_EQ(FhTransAddFcb(f), static_cast<uint32_t>(zad::kTransJoinEnd));
  EXPECT_EQ(blocks.err, zad::kTransJoinEnd);
  EXPECT_EQ(g()->transFiles, nullptr);
  f->context = desc;
  ASSERT_EQ(FhTransAddFcb(f), 0u);
  TransFileRec* idx = zad::TransFindRecord(desc[0]);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->kind, zad::kTransKindIsi);
  EXPECT_EQ(idx->watch, 1);
  ASSERT_NE(zad::TransFindRecord(f->descriptor), nullptr);
  ASSERT_EQ(TransLseek(desc[0], 4, 0), 4);
  ASSERT_EQ(TransWrite(desc[0], "ab", 2), 2);
  EXPECT_EQ(Slurp(Path("index")), "0123456789");
  End(false);
  close(desc[0]);
  FcbSetKind(f, kKindText);
  f->context = savedContext;
}

TEST_F(TransJoin, TextStatementsOverTheLayer) {
  const std::string initial = "one\ntwo\nthree\n";
  Spit(Path("plain"), initial);
  Spit(Path("trans"), initial);
  FCB* p = NewFcb();
  ASSERT_EQ(Open(p, "plain", 4 | kOpenExclusive), 0);
  const std::vector<std::string> want = Script(p);
  ASSERT_EQ(FhCloseD(p, 0), 0);
  const std::string wantDisk = Slurp(Path("plain"));
  ASSERT_NE(wantDisk, initial);

  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "trans", 4 | kOpenExclusive), 0);
  const uint64_t startPos = f->curPos;
  g()->transLevel = 1;
  ASSERT_EQ(FhTransAddFcb(f), 0u);
  EXPECT_EQ(Script(f), want);
  EXPECT_EQ(Slurp(Path("trans")), initial) << "nothing reaches the disk before the commit";
  End(false);
  EXPECT_EQ(Slurp(Path("trans")), initial);
  EXPECT_EQ(f->curPos, startPos) << "the FCB is back where it joined";

  g()->transLevel = 1;
  ASSERT_EQ(FhTransAddFcb(f), 0u);
  EXPECT_EQ(Script(f), want);
  End(true);
  EXPECT_EQ(Slurp(Path("trans")), wantDisk);
}

// The dirty block buffer is written before the file joins, so that the
// transaction starts from the file as the statements left it.
TEST_F(TransJoin, DirtyBufferIsWrittenBeforeTheJoin) {
  Spit(Path("data"), "");
  FCB* f = NewFcb();
  ASSERT_EQ(Open(f, "data", 4 | kOpenExclusive), 0);
  ASSERT_EQ(Write(f, kRecEof, "kept", false, false), 0);  // record left open
  g()->transLevel = 1;
  ASSERT_EQ(FhTransAddFcb(f), 0u);
  EXPECT_EQ(Slurp(Path("data")).substr(0, 4), "kept");
  EXPECT_FALSE(f->flagsB & kFbDirty);
}

}  // namespace
