// Failures inside a list statement: an I/O error in each index file and in
// the data file, the host refusing memory at each of the statement's
// requests, and the unique index refusing a key. A failed WRITE leaves no
// entry for the record in any index and no record in the data file; a failed
// UPDATE or DELETE leaves the data file and every index as they were.
#include <gtest/gtest.h>

#include "tests/filelist_env.h"

using namespace zad;
using namespace zadtest;

namespace {

enum class Op { Write, Update, Delete };

class FileListFault : public ListTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    if (GetParam()) {
      aamPrimary = true;
      Chain({c, a, b});
    }
    for (int i = 1; i <= 6; ++i) {
      const std::string r = ListRecord(i, "name" + std::to_string(i), "city" + std::to_string(i), 500 + i);
      ASSERT_EQ(Write(r), 0);
      model[pGlobalU->lastRecPos] = r;
    }
  }
  // The record in the third slot becomes current through the unique member.
  void ReadTarget() {
    const std::string& r = model[2 * kListBlock];
    EXPECT_EQ(ReadB(std::stoi(r.substr(24, 6))), r);
  }
  // Runs the statement on the record in the third slot; an update changes
  // every key of it.
  uint16_t Run(Op op, bool read = true) {
    if (read && op != Op::Write) ReadTarget();
    switch (op) {
      case Op::Write: return Write(ListRecord(7, "name7", "city7", 507));
      case Op::Update: return Update(ListRecord(33, "other", "place", 603));
      case Op::Delete: return Delete();
    }
    return 0;
  }
  void Apply(Op op) {
    switch (op) {
      case Op::Write: model[pGlobalU->lastRecPos] = ListRecord(7, "name7", "city7", 507); break;
      case Op::Update: model[2 * kListBlock] = ListRecord(33, "other", "place", 603); break;
      case Op::Delete: model.erase(2 * kListBlock); break;
    }
  }
  int FdOf(const std::string& file) {
    if (file == "a.isi") return IsiOf(a)->handle;
    if (file == "b.isi") return IsiOf(b)->handle;
    if (file == "c.aam") return AamOf(c)->descriptor;
    return Primary()->descriptor;
  }
  FCB* FcbOf(const std::string& file) {
    if (file == "b.isi") return b;
    if (file == "c.aam") return c;
    if (file == "a.isi") return a;
    return Primary();
  }
  Model model;
};

const char* Name(Op op) {
  return op == Op::Write ? "write" : op == Op::Update ? "update" : "delete";
}

TEST_P(FileListFault, AnIoErrorInAnyFileLeavesEveryIndexInStepWithTheData) {
  for (Op op : {Op::Write, Op::Update, Op::Delete}) {
    for (const char* file : {"a.isi", "b.isi", "d.dat", "c.aam"}) {
      SCOPED_TRACE(std::string(Name(op)) + " with " + file + " read-only");
      uint16_t rc;
      {
        ReadOnlyFd ro(FdOf(file), dir / file);
        rc = Run(op);
      }
      if (op == Op::Delete && std::string(file) == "c.aam") {
        // Hash bits that cannot be cleared only leave an extra candidate,
        // which the comparison with the data rejects: the delete goes on.
        ASSERT_EQ(rc, 0);
        model.erase(2 * kListBlock);
        Reopen();
        CheckData(model);
        CheckIsi(a, 0, 6, model, "a");
        CheckIsi(b, 24, 6, model, "b");
        EXPECT_EQ(ReadC("01Xname3"), "");
        continue;
      }
      EXPECT_NE(rc, 0) << rc;
      EXPECT_EQ(pGlobalU->lastErrFcb, FcbOf(file));
      Reopen();
      CheckAll(model);
      if (HasFailure()) return;
      // The same statement goes through once the file can be written again.
      ASSERT_EQ(Run(op), 0);
      Apply(op);
      CheckAll(model);
      // Back to the six records for the next case.
      Reopen();
      for (auto& [pos, r] : Model(model)) {
        if (r.substr(0, 6) == "000007" || r.substr(0, 6) == "000033") {
          ASSERT_EQ(ReadA(std::stoi(r.substr(0, 6))), r);
          ASSERT_EQ(Delete(), 0);
          model.erase(pos);
        }
      }
      if (!model.count(2 * kListBlock)) {
        ASSERT_EQ(Write(ListRecord(3, "name3", "city3", 503)), 0);
        model[pGlobalU->lastRecPos] = ListRecord(3, "name3", "city3", 503);
      }
      CheckAll(model);
    }
  }
}

// Every request for memory the statement makes is refused in turn; each
// refusal fails the statement with nothing changed, until it goes through.
TEST_P(FileListFault, RefusedMemoryAtAnyRequestChangesNothing) {
  for (Op op : {Op::Update, Op::Delete, Op::Write}) {
    SCOPED_TRACE(Name(op));
    Reopen();  // the list's buffers are requested again
    uint16_t rc = 1;
    int refused = 0;
    for (uint64_t k = 1; k < 100 && rc != 0; ++k) {
      if (op != Op::Write) ReadTarget();
      testhost::FailMallocFrom(k);
      rc = Run(op, false);
      testhost::FailMallocFrom(0);
      if (rc != 0) {
        EXPECT_EQ(rc, kErrNoMemory);
        ++refused;
        CheckAll(model);
        if (HasFailure()) return;
      }
    }
    ASSERT_EQ(rc, 0);
    EXPECT_GT(refused, 0);
    Apply(op);
    CheckAll(model);
  }
}

// The unique member refuses the key after the primary took the record: the
// primary's entry and the data record go again; on UPDATE every index gets
// its old entry back.
TEST_P(FileListFault, AUniqueKeyRefusedByAMemberIsTakenBackEverywhere) {
  EXPECT_EQ(Write(ListRecord(8, "name8", "city8", 501)), 0x4955);
  EXPECT_EQ(pGlobalU->lastErrFcb, b);
  CheckAll(model);
  ASSERT_EQ(ReadA(3), model[2 * kListBlock]);
  EXPECT_EQ(Update(ListRecord(3, "renamed", "moved", 504)), 0x4955);
  EXPECT_EQ(pGlobalU->lastErrFcb, b);
  CheckAll(model);
  // The slot the refused write took is used by the next write.
  ASSERT_EQ(Write(ListRecord(8, "name8", "city8", 508)), 0);
  EXPECT_EQ(pGlobalU->lastRecPos, 6u * kListBlock);
  model[6 * kListBlock] = ListRecord(8, "name8", "city8", 508);
  CheckAll(model);
}

}  // namespace

namespace {

// A primary that FILEPI holds takes no statement lock on the data file, so
// a data file that cannot be written fails the DELETE only after every index
// gave up its entry: the entries come back and the record stays. An UPDATE
// that cannot rewrite the record leaves every index as it was.
TEST_P(FileListFault, ADataFileThatCannotBeWrittenLeavesEveryEntryInPlace) {
  for (Op op : {Op::Delete, Op::Update}) {
    SCOPED_TRACE(Name(op));
    ReadTarget();
    uint16_t rc;
    FCB* p = Primary();
    p->flagsA |= kFaFilepi;
    {
      ReadOnlyFd ro(p->descriptor, dir / "d.dat");
      rc = Run(op, false);
    }
    p->flagsA = static_cast<uint8_t>(p->flagsA & ~kFaFilepi);
    // The delete got as far as the data: its failure is the result.
    if (op == Op::Delete) {
      EXPECT_EQ(rc, kErrUpdateDeleted);
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(pGlobalU->lastErrFcb, p);
    CheckAll(model);
    Reopen();
    CheckAll(model);
  }
}

}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Primaries, FileListFault, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("aam_primary") : std::string("isi_primary");
                         });
}  // namespace
