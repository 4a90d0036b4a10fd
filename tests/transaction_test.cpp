// Transactions over text, ISI and AAM files: the request check and the
// savepoint limit; writes invisible to another process until the commit;
// rollback and restore to savepoints leaving the files byte for byte as at
// that point; files joining by their first read; the commit's checks
// against other processes, its locks, and failures in the apply step; out
// of memory at every allocation; the SQL and data-manager routes; and a
// randomized comparison with a model of committed and pending records.
#include "core/transaction.h"

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/os.h"
#include "core/trans.h"
#include "index/aam/aam.h"
#include "index/isi/isi_file.h"
#include "tests/group_env.h"

using namespace zadtest;

namespace {

constexpr FileKind kKinds[] = {FileKind::Text, FileKind::Isi, FileKind::Aam};

class Transaction : public GroupTest {
 protected:
  void TearDown() override {
    FhTransaction(nullptr);
    GroupTest::TearDown();
  }
  static uint32_t Op(uint32_t op, TransRequest* q = nullptr) {
    TransRequest local{};
    if (q == nullptr) q = &local;
    q->operation = op;
    return FhTransaction(q);
  }
  static uint32_t Start(const std::vector<FCB*>& fcbs) {
    TransRequest q{};
    for (auto it = fcbs.rbegin(); it != fcbs.rend(); ++it) {
      (*it)->transLink = q.list;
      q.list = *it;
    }
    return Op(kTransOpStart, &q);
  }
  static uint32_t Save(uint32_t* level = nullptr) {
    TransRequest q{};
    const uint32_t s = Op(kTransOpSave, &q);
    if (level) *level = q.level;
    return s;
  }
  static uint32_t Restore(uint32_t to) {
    TransRequest q{};
    q.restoreLevel = to;
    return Op(kTransOpRestore, &q);
  }
  static uint32_t Commit(uint32_t flags = 0) {
    TransRequest q{};
    q.checkFlags = flags;
    return Op(kTransOpCommit, &q);
  }
  static uint8_t Level() { return pGlobalFhData->transLevel; }
  // The bytes of a file's data and index files.
  std::string Disk(FileKind k, const std::string& name) {
    std::string s = Slurp(Path(name + ".dat"));
    if (k != FileKind::Text) s += "|" + Slurp(Path(name + ".idx"));
    return s;
  }
  // A file of the kind with three records k001..k003.
  VA_HANDLE Seeded(FileKind k, const std::string& name, uint32_t mode = VA_OPEN_SHARE) {
    VA_HANDLE h = Make(k, name, mode);
    EXPECT_GT(h, 0);
    for (int i = 1; i <= 3; ++i)
      EXPECT_GT(Put(k, h, GroupRec("k00" + std::to_string(i), "old")), 0);
    return h;
  }
};

TEST_F(Transaction, RequestCheck) {
  VA_HANDLE h = Seeded(FileKind::Text, "r");
  struct Case {
    uint32_t op;
    uint32_t atLevel0, atLevel1;
  };
  const Case cases[] = {
      {kTransOpCommit, 205, 0},
      {kTransOpRestore, 205, 207},
      {kTransOpRollback, 205, 0},
      {kTransOpSave, 205, 0},
      {kTransOpLevel, 0, 0},
      {kTransOpStart, 0, 204},
      {0, 205, 203},
      {7, 205, 203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    TransRequest q{};
    q.word8 = 77;
    q.level = 99;
    q.operation = c.op;
    if (c.op == kTransOpStart) q.list = Fcb(h);
    EXPECT_EQ(FhTransaction(&q), c.atLevel0);
    EXPECT_EQ(q.word8, 0u);
    EXPECT_EQ(q.level, 99u) << "the level is written only when asked";
    FhTransaction(nullptr);
    ASSERT_EQ(Start({Fcb(h)}), 0u);
    q = TransRequest{};
    q.operation = c.op;
    if (c.op == kTransOpStart) q.list = Fcb(h);
    EXPECT_EQ(FhTransaction(&q), c.atLevel1);
    FhTransaction(nullptr);
    EXPECT_EQ(Level(), 0);
  }
  // The level report.
  TransRequest q{};
  q.operation = kTransOpLevel;
  q.level = 5;
  q.report = 1;
  EXPECT_EQ(FhTransaction(&q), 0u);
  EXPECT_EQ(q.level, 0u);
  ASSERT_EQ(Start({Fcb(h)}), 0u);
  ASSERT_EQ(Save(), 0u);
  EXPECT_EQ(FhTransaction(&q), 0u);
  EXPECT_EQ(q.level, 2u);
  // A null request rolls everything back.
  EXPECT_EQ(FhTransaction(nullptr), 0u);
  EXPECT_EQ(Level(), 0);
  EXPECT_FALSE(Fcb(h)->flagsG & kFgInTrans);
}

TEST_F(Transaction, SavepointLimitAndRestoreLevels) {
  VA_HANDLE h = Seeded(FileKind::Isi, "s");
  ASSERT_EQ(Start({Fcb(h)}), 0u);
  uint32_t level = 0;
  for (uint32_t want = 2; want <= 250; ++want) {
    ASSERT_EQ(Save(&level), 0u);
    ASSERT_EQ(level, want);
  }
  EXPECT_EQ(Save(&level), zad::kTransTooDeep);
  EXPECT_EQ(level, 250u);
  EXPECT_EQ(Level(), 250);
  // Restore: 0 is one below; the current level and above do not exist.
  EXPECT_EQ(Restore(250), zad::kTransNoLevel);
  EXPECT_EQ(Restore(251), zad::kTransNoLevel);
  EXPECT_EQ(Restore(0), 0u);
  EXPECT_EQ(Level(), 249);
  EXPECT_EQ(Restore(3), 0u);
  EXPECT_EQ(Level(), 3);
  EXPECT_EQ(Restore(0), 0u);
  EXPECT_EQ(Level(), 2);
  EXPECT_EQ(Restore(0), 0u);
  EXPECT_EQ(Level(), 1);
  EXPECT_EQ(Restore(0), zad::kTransNoLevel);
  EXPECT_EQ(Level(), 1);
  EXPECT_EQ(Save(&level), 0u);
  EXPECT_EQ(level, 2u);
}

// Closing a file of the open transaction. One whose writes (or reads for
// the commit's checks) the transaction holds is refused with I27 and stays
// open and usable, through the FCB calls and the VA calls, with and without
// keep-open; after the commit the writes are on the disk, after a rollback
// they are not, and the close then succeeds. A file the transaction holds
// nothing for leaves it at the close, and the commit goes on with the rest.
TEST_F(Transaction, CloseOfAFileInTheTransaction) {
  auto vaClose = [](FileKind k, VA_HANDLE h) {
    switch (k) {
      case FileKind::Text: return VA_TxtClose(h);
      case FileKind::Isi: return VA_IsiClose(h);
      case FileKind::Aam: return VA_AamClose(h);
    }
    return 0;
  };
  auto fcbClose = [](FileKind k, FCB* f) -> uint16_t {
    switch (k) {
      case FileKind::Text: return FhCloseD(f, 0);
      case FileKind::Isi: return FhCloseI(f, 0);
      case FileKind::Aam: return FhCloseA(f, 0);
    }
    return 0;
  };
  struct Case {
    const char* what;
    bool viaVa, keepOpen, commit;
  };
  const Case cases[] = {
      {"VA close, commit", true, false, true},
      {"VA close, rollback", true, false, false},
      {"FCB close, commit", false, false, true},
      {"FCB close, rollback", false, false, false},
      {"keep-open FCB close, commit", false, true, true},
      {"keep-open FCB close, rollback", false, true, false},
  };
  int n = 0;
  for (FileKind k : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << KindName(k) << ": " << c.what);
      const std::string name = "w" + std::to_string(n++), idle = name + "i";
      VA_HANDLE h = Seeded(k, name);
      VA_HANDLE quiet = Seeded(k, idle);
      const std::string idleDisk = Disk(k, idle);
      ASSERT_EQ(Start({Fcb(h), Fcb(quiet)}), 0u);
      ASSERT_GT(Put(k, h, GroupRec("k009", "new")), 0);
      EXPECT_EQ(Get(k, quiet, "k002"), GroupRec("k002", "old"));
      pGlobalU->keepOpenMode = c.keepOpen ? 1 : 0;
      if (c.viaVa) {
        EXPECT_LT(vaClose(k, h), 0);
      } else {
        EXPECT_EQ(fcbClose(k, Fcb(h)), zad::kErrTransaction);
      }
      // Refused: still open, still in the transaction, its write still there.
      EXPECT_TRUE(Fcb(h)->flagsG & kFgInTrans);
      EXPECT_NE(Fcb(h)->descriptor, 0);
      EXPECT_EQ(Get(k, h, "k009"), GroupRec("k009", "new"));
      // The file the transaction holds nothing for closes and leaves it.
      if (c.viaVa) {
        EXPECT_EQ(vaClose(k, quiet), 1);
      } else {
        EXPECT_EQ(fcbClose(k, Fcb(quiet)), 0);
        EXPECT_FALSE(Fcb(quiet)->flagsG & kFgInTrans);
      }
      pGlobalU->keepOpenMode = 0;
      EXPECT_EQ(c.commit ? Commit() : Op(kTransOpRollback), 0u);
      EXPECT_EQ(Level(), 0);
      EXPECT_EQ(OtherReads(k, name, "k009"), c.commit ? GroupRec("k009", "new") : "");
      EXPECT_EQ(OtherReads(k, name, "k001"), GroupRec("k001", "old"));
      EXPECT_EQ(Disk(k, idle), idleDisk);
      EXPECT_EQ(vaClose(k, h), 1);
      if (!c.viaVa) {
        // The FCB closes are done; the VA handle of the idle file goes now
        // (a kept-open FCB is only released).
        EXPECT_EQ(vaClose(k, quiet), 1);
      }
      CloseAll();
    }
  }
}

// A file that joins by its first read is watched: the commit checks what it
// read, so it cannot leave before the end either.
TEST_F(Transaction, CloseOfAFileThatJoinedByReadingIsRefused) {
  for (FileKind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("j") + KindName(k);
    VA_HANDLE h = Seeded(k, name + "a");
    VA_HANDLE reader = Seeded(k, name + "b");
    ASSERT_EQ(Start({Fcb(h)}), 0u);
    ASSERT_GT(Put(k, h, GroupRec("k009", "new")), 0);
    EXPECT_EQ(Get(k, reader, "k002"), GroupRec("k002", "old"));
    ASSERT_TRUE(Fcb(reader)->flagsG & kFgInTrans);
    EXPECT_LT(k == FileKind::Text  ? VA_TxtClose(reader)
              : k == FileKind::Isi ? VA_IsiClose(reader)
                                   : VA_AamClose(reader),
              0);
    EXPECT_EQ(Get(k, reader, "k003"), GroupRec("k003", "old"));
    EXPECT_EQ(Commit(), 0u);
    EXPECT_EQ(OtherReads(k, name + "a", "k009"), GroupRec("k009", "new"));
    CloseAll();
  }
}

TEST_F(Transaction, WritesReachOtherProcessesOnlyAtCommit) {
  for (FileKind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("v") + KindName(k);
    VA_HANDLE h = Seeded(k, name);
    const std::string before = Disk(k, name);
    ASSERT_EQ(Start({Fcb(h)}), 0u);
    ASSERT_GT(Put(k, h, GroupRec("k009", "new")), 0);
    EXPECT_EQ(Get(k, h, "k009"), GroupRec("k009", "new")) << "the transaction sees its write";
    EXPECT_EQ(Disk(k, name), before);
    EXPECT_EQ(OtherReads(k, name, "k009"), "");
    EXPECT_EQ(OtherReads(k, name, "k002"), GroupRec("k002", "old"));
    EXPECT_EQ(Commit(), 0u);
    EXPECT_EQ(Level(), 0);
    EXPECT_FALSE(Fcb(h)->flagsG & kFgInTrans);
    EXPECT_EQ(OtherReads(k, name, "k009"), GroupRec("k009", "new"));
    EXPECT_EQ(Get(k, h, "k009"), GroupRec("k009", "new"));
    EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
  }
}

// The same statements on two copies of a file: one inside a transaction
// with savepoints and restores, one inside a transaction with only the
// statements that the restores keep. After the commits both are equal byte
// for byte; after a rollback the file is as before.
TEST_F(Transaction, RestoreAndRollbackLeaveFilesAsAtThatPoint) {
  struct Case {
    const char* what;
    // Steps: "p<key>" puts a record, "s" savepoint, "r<level>" restore,
    // "c" commit, "x" rollback.
    std::vector<std::string> steps, same;
  };
  const Case cases[] = {
      {"restore one level",
       {"pk101", "s", "pk102", "s", "pk103", "r0", "pk104", "c"},
       {"pk101", "pk102", "pk104", "c"}},
      {"restore to the start", {"pk101", "s", "pk102", "s", "pk103", "r1", "c"}, {"pk101", "c"}},
      {"restore then save again",
       {"s", "pk101", "r0", "s", "pk102", "s", "pk103", "r2", "c"},
       {"pk102", "c"}},
      {"rollback", {"pk101", "s", "pk102", "x"}, {"x"}},
  };
  int n = 0;
  for (FileKind k : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << KindName(k) << ": " << c.what);
      std::string disk[2];
      // Both runs use one name: the index files hold the data file's name.
      const std::string name = "c" + std::to_string(n++);
      for (int copy = 0; copy < 2; ++copy) {
        VA_HANDLE h = Seeded(k, name);
        ASSERT_EQ(Start({Fcb(h)}), 0u);
        for (const std::string& st : copy == 0 ? c.steps : c.same) {
          uint32_t s = 0;
          if (st[0] == 'p') {
            ASSERT_GT(Put(k, h, GroupRec(st.substr(1), "t")), 0) << st;
          } else if (st == "s") {
            s = Save();
          } else if (st[0] == 'r') {
            s = Restore(static_cast<uint32_t>(std::stoi(st.substr(1))));
          } else if (st == "c") {
            s = Commit();
          } else {
            s = Op(kTransOpRollback);
          }
          ASSERT_EQ(s, 0u) << st;
        }
        EXPECT_EQ(Level(), 0);
        disk[copy] = Disk(k, name);
        // The FCB goes on from where the kept statements left it.
        EXPECT_GT(Put(k, h, GroupRec("k201", "after")), 0);
        EXPECT_EQ(Get(k, h, "k201"), GroupRec("k201", "after"));
        EXPECT_EQ(Get(k, h, "k003"), GroupRec("k003", "old"));
        CloseAll();
        unlink(Path(name + ".dat").c_str());
        unlink(Path(name + ".idx").c_str());
      }
      EXPECT_EQ(disk[0].size(), disk[1].size());
      EXPECT_TRUE(disk[0] == disk[1]);
    }
  }
}

TEST_F(Transaction, RestoreBringsBackTheFcbPosition) {
  VA_HANDLE h = Seeded(FileKind::Text, "pos");
  char buf[64];
  ASSERT_GT(VA_TxtRead(h, buf, sizeof buf, 0), 0);
  ASSERT_EQ(Start({Fcb(h)}), 0u);
  ASSERT_GT(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 0);  // k002
  ASSERT_EQ(Save(), 0u);
  ASSERT_GT(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 0);  // k003
  ASSERT_EQ(VA_TxtUpdate(h, GroupRec("k003", "upd").data(), kGroupRec), kGroupRec);
  ASSERT_EQ(Restore(0), 0u);
  int32_t r = VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT);
  EXPECT_EQ(std::string(buf, r > 0 ? r - 1 : 0), GroupRec("k003", "old"));
  ASSERT_EQ(Op(kTransOpRollback), 0u);
  r = VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT);
  EXPECT_EQ(std::string(buf, r > 0 ? r - 1 : 0), GroupRec("k002", "old"))
      << "a rollback goes back to the position at the start";
}

TEST_F(Transaction, FilesJoinByTheirFirstRead) {
  for (FileKind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("j") + KindName(k);
    VA_HANDLE base = Seeded(FileKind::Text, name + "base");
    VA_HANDLE h = Seeded(k, name);
    ASSERT_EQ(Start({Fcb(base)}), 0u);
    // A write before any read is not part of the transaction.
    EXPECT_LT(Put(k, h, GroupRec("k010", "no")), 0);
    EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
    EXPECT_TRUE(Fcb(h)->flagsG & kFgInTrans);
    ASSERT_GT(Put(k, h, GroupRec("k011", "yes")), 0);
    ASSERT_EQ(Save(), 0u);
    ASSERT_EQ(Commit(), 0u);
    EXPECT_FALSE(Fcb(h)->flagsG & kFgInTrans);
    EXPECT_EQ(OtherReads(k, name, "k011"), GroupRec("k011", "yes"));
    EXPECT_EQ(OtherReads(k, name, "k010"), "");
    // Joined above the level a restore goes back to: out of it again.
    ASSERT_EQ(Start({Fcb(base)}), 0u);
    ASSERT_EQ(Save(), 0u);
    EXPECT_EQ(Get(k, h, "k011"), GroupRec("k011", "yes"));
    ASSERT_GT(Put(k, h, GroupRec("k012", "gone")), 0);
    ASSERT_EQ(Restore(1), 0u);
    EXPECT_FALSE(Fcb(h)->flagsG & kFgInTrans);
    EXPECT_LT(Put(k, h, GroupRec("k013", "no")), 0);
    EXPECT_EQ(Get(k, h, "k012"), "");
    ASSERT_GT(Put(k, h, GroupRec("k014", "again")), 0);
    ASSERT_EQ(Commit(), 0u);
    EXPECT_EQ(OtherReads(k, name, "k014"), GroupRec("k014", "again"));
    EXPECT_EQ(OtherReads(k, name, "k012"), "");
    EXPECT_EQ(OtherReads(k, name, "k013"), "");
  }
}

TEST_F(Transaction, CommitWithoutWritesMakesNoFileCall) {
  VA_HANDLE a = Seeded(FileKind::Text, "na");
  VA_HANDLE b = Seeded(FileKind::Isi, "nb");
  ASSERT_EQ(Start({Fcb(a), Fcb(b)}), 0u);
  EXPECT_EQ(Get(FileKind::Isi, b, "k002"), GroupRec("k002", "old"));
  const uint64_t before = zad::gFileSysCalls;
  EXPECT_EQ(Commit(), 0u);
  EXPECT_EQ(zad::gFileSysCalls, before);
}

TEST_F(Transaction, ChangesOfAnotherProcessFailTheCommit) {
  struct Case {
    const char* what;
    bool append;        // the transaction writes past the end (else over k002)
    bool otherAppends;  // the other process appends (else rewrites k002)
    uint32_t flags;
    uint32_t want;
  };
  const Case cases[] = {
      {"bytes under a write", false, false, 0, zad::kTransChanged},
      {"length of an extended file", true, true, 0, zad::kTransLengthChanged},
      {"an append elsewhere is no conflict", false, true, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "x" + std::to_string(n++);
    VA_HANDLE base = Seeded(FileKind::Text, name + "base");
    VA_HANDLE h = Seeded(FileKind::Text, name);
    ASSERT_EQ(Start({Fcb(base)}), 0u);
    ASSERT_GT(Put(FileKind::Text, base, GroupRec("b", "mine")), 0);
    char buf[64];
    ASSERT_GT(VA_TxtRead(h, buf, sizeof buf, 1), 0);  // joins watched
    if (c.append)
      ASSERT_GT(Put(FileKind::Text, h, GroupRec("k004", "mine")), 0);
    else
      ASSERT_EQ(VA_TxtWrite(h, GroupRec("k002", "mine").data(), kGroupRec, 1), kGroupRec);
    Child o([&](Steps&) {
      VA_HANDLE x = Make(FileKind::Text, name, VA_OPEN_SHARE, false);
      if (x <= 0) return 1;
      if (c.otherAppends) return Put(FileKind::Text, x, GroupRec("k005", "other")) > 0 ? 0 : 2;
      return VA_TxtWrite(x, GroupRec("k002", "other").data(), kGroupRec, 1) == kGroupRec ? 0 : 3;
    });
    ASSERT_EQ(o.Join(), 0);
    const std::string other = Slurp(Path(name + ".dat"));
    const std::string baseBefore = Slurp(Path(name + "base.dat"));
    EXPECT_EQ(Commit(c.flags), c.want);
    EXPECT_EQ(Level(), 0);
    if (c.want != 0) {
      EXPECT_EQ(Slurp(Path(name + ".dat")), other) << "as the other process left it";
      EXPECT_EQ(Slurp(Path(name + "base.dat")), baseBefore) << "nothing of the commit";
      EXPECT_EQ(Get(FileKind::Text, base, "b"), "");
    } else {
      EXPECT_EQ(Get(FileKind::Text, h, "k005"), GroupRec("k005", "other"));
      EXPECT_EQ(Get(FileKind::Text, h, "k002"), GroupRec("k002", "mine"));
    }
  }
}

TEST_F(Transaction, RememberedReadsAreCheckedWhenAsked) {
  for (uint32_t flags : {0u, kTransCheckReads, kTransCheckAll}) {
    SCOPED_TRACE(flags);
    const std::string name = "rr" + std::to_string(flags);
    VA_HANDLE base = Seeded(FileKind::Text, name + "base");
    VA_HANDLE h = Seeded(FileKind::Text, name);
    ASSERT_EQ(Start({Fcb(base)}), 0u);
    ASSERT_GT(Put(FileKind::Text, base, GroupRec("b", "mine")), 0);
    EXPECT_EQ(Get(FileKind::Text, h, "k002"), GroupRec("k002", "old"));
    Child o([&](Steps&) {
      VA_HANDLE x = Make(FileKind::Text, name, VA_OPEN_SHARE, false);
      return x > 0 && VA_TxtWrite(x, GroupRec("k002", "other").data(), kGroupRec, 1) == kGroupRec
                 ? 0
                 : 1;
    });
    ASSERT_EQ(o.Join(), 0);
    EXPECT_EQ(Commit(flags), flags ? zad::kTransChanged : 0u);
    EXPECT_EQ(Get(FileKind::Text, base, "b").empty(), flags != 0);
  }
}

// The apply step meets a write that the system refuses (the file size limit
// of the process): what was written is undone, every file keeps its length.
TEST_F(Transaction, FailedApplyUndoesWhatItWrote) {
  for (bool limitedFirst : {true, false}) {
    SCOPED_TRACE(limitedFirst);
    const std::string a = limitedFirst ? "fa1" : "fa2", b = a + "big";
    VA_HANDLE ha = Seeded(FileKind::Text, a);
    VA_HANDLE hb = Seeded(FileKind::Text, b);
    const std::string diskA = Slurp(Path(a + ".dat")), diskB = Slurp(Path(b + ".dat"));
    Child c([&](Steps&) {
      signal(SIGXFSZ, SIG_IGN);
      // Records are applied newest first: the start list's last file first.
      const std::vector<FCB*> list =
          limitedFirst ? std::vector<FCB*>{Fcb(ha), Fcb(hb)} : std::vector<FCB*>{Fcb(hb), Fcb(ha)};
      if (Start(list) != 0) return 1;
      if (VA_TxtWrite(ha, GroupRec("k001", "new").data(), kGroupRec, 0) != kGroupRec) return 2;
      if (Put(FileKind::Text, ha, GroupRec("k004", "new")) <= 0) return 3;
      for (int i = 0; i < 40; ++i)
        if (Put(FileKind::Text, hb, GroupRec("k1", std::to_string(i))) <= 0) return 4;
      struct rlimit lim {
        static_cast<rlim_t>(diskB.size() + 100), RLIM_INFINITY
      };
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
      const uint32_t s = Commit();
      if (s != zad::kTransWriteFailed) return 10 + static_cast<int>(s % 100);
      return Level() == 0 ? 0 : 6;
    });
    EXPECT_EQ(c.Join(), 0);
    EXPECT_EQ(Slurp(Path(a + ".dat")), diskA);
    EXPECT_EQ(Slurp(Path(b + ".dat")), diskB);
  }
}

// A whole-file lock of another process makes the commit wait; it goes on
// once the lock is free, and gives up after the time limit.
TEST_F(Transaction, CommitWaitsForTheLocksOfOtherProcesses) {
  VA_HANDLE h = Seeded(FileKind::Isi, "cl");
  for (bool letGo : {true, false}) {
    SCOPED_TRACE(letGo);
    ASSERT_EQ(Start({Fcb(h)}), 0u);
    ASSERT_GT(Put(FileKind::Isi, h, GroupRec(letGo ? "k101" : "k102", "new")), 0);
    Child holder([&](Steps& s) {
      FCB f{};
      f.descriptor = open(Path("cl.dat").c_str(), O_RDWR);
      f.fileLockStart = pGlobalFhData->fileLockStart;
      f.fileLockLen = pGlobalFhData->fileLockLen;
      if (f.descriptor < 0 || LockFH(&f, kLockNoWait, 0, 0) != 0) return 1;
      s.TellParent();
      s.WaitParent();
      return 0;
    });
    holder.steps().WaitChild();
    if (letGo) {
      holder.steps().TellChild();  // its exit drops the lock while the commit retries
      EXPECT_EQ(Commit(), 0u);
      EXPECT_EQ(OtherReads(FileKind::Isi, "cl", "k101"), GroupRec("k101", "new"));
    } else {
      // The level-1 commit with a limit of 0 seconds gives up within about a second.
      EXPECT_EQ(FhTransCommitLevel1(0, 0), zad::kTransLockTimeout);
      EXPECT_EQ(Level(), 0);
      holder.steps().TellChild();
      EXPECT_EQ(OtherReads(FileKind::Isi, "cl", "k102"), "");
    }
    EXPECT_EQ(holder.Join(), 0);
  }
}

// A file in record-locking mode is locked by its index lock at the commit,
// and the stretches the commit writes must not be locked by another
// process's records.
TEST_F(Transaction, RecordLockingFilesAtTheCommit) {
  struct Case {
    const char* what;
    bool indexLock;  // the other process holds the index lock, else a record
    bool inStretch;  // the record lies under the transaction's write
    uint32_t want;
  };
  const Case cases[] = {
      {"index lock held", true, false, zad::kTransLockTimeout},
      {"record under the write", false, true, zad::kTransLockTimeout},
      {"record elsewhere", false, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "rl" + std::to_string(n++);
    VA_HANDLE h = Seeded(FileKind::Text, name);
    Fcb(h)->flagsG |= kFgRecLockMode;
    ASSERT_EQ(Start({Fcb(h)}), 0u);
    ASSERT_EQ(VA_TxtWrite(h, GroupRec("k002", "new").data(), kGroupRec, 1), kGroupRec);
    Child holder([&](Steps& s) {
      FCB f{};
      f.descriptor = open(Path(name + ".dat").c_str(), O_RDWR);
      const uint64_t at = c.indexLock   ? pGlobalFhData->indexLockOffset
                          : c.inStretch ? kGroupRec + 3
                                        : 2 * (kGroupRec + 1) + 1;
      if (f.descriptor < 0 || LockRecord_Nowait(&f, at, c.indexLock ? 2 : 1) != 0) return 1;
      s.TellParent();
      s.WaitParent();
      return 0;
    });
    holder.steps().WaitChild();
    EXPECT_EQ(FhTransCommitLevel1(0, 0), c.want);
    if (c.want == 0) FhTransCommitLevel2(0);
    EXPECT_EQ(Level(), 0);
    holder.steps().TellChild();
    EXPECT_EQ(holder.Join(), 0);
    EXPECT_EQ(OtherReads(FileKind::Text, name, "k002"),
              GroupRec("k002", c.want == 0 ? "new" : "old"));
    EXPECT_EQ(Fcb(h)->heldLocks, nullptr) << "the commit's record locks are gone";
  }
}

// FILEPI's index lock of a record-locking file is FILEPI's: the commit
// neither takes nor releases it.
TEST_F(Transaction, CommitLeavesTheIndexLockOfFilepi) {
  VA_HANDLE h = Seeded(FileKind::Isi, "fil");
  Fcb(h)->flagsG |= kFgRecLockMode;
  Group({Fcb(h)});
  ASSERT_EQ(FhFilepi(1, 1), 0u);
  ASSERT_TRUE(Fcb(h)->flagsH & kFhIdxLockFilepi);
  ASSERT_EQ(Start({Fcb(h)}), 0u);
  ASSERT_GT(Put(FileKind::Isi, h, GroupRec("k100", "new")), 0);
  ASSERT_EQ(FhTransCommitLevel1(0, 0), 0u);
  ASSERT_EQ(FhTransCommitLevel2(0), 0u);
  Child other([&](Steps&) {
    FCB f{};
    f.descriptor = open(Path("fil.dat").c_str(), O_RDWR);
    return LockRecord_Nowait(&f, pGlobalFhData->indexLockOffset, 2) == 0 ? 0 : 1;
  });
  EXPECT_EQ(other.Join(), 1) << "still held by FILEPI";
  EXPECT_EQ(FhUnFilepi(), 0u);
  EXPECT_EQ(OtherReads(FileKind::Isi, "fil", "k100"), GroupRec("k100", "new"));
}

// A snapshot whose FCB has since been given another buffer cannot be laid
// back: the buffer is read again instead of showing stale bytes.
TEST_F(Transaction, RestoreOfASnapshotThatNoLongerFits) {
  VA_HANDLE h = Seeded(FileKind::Text, "fit");
  FCB* f = Fcb(h);
  ASSERT_EQ(Start({f}), 0u);
  ASSERT_EQ(Save(), 0u);
  char buf[64];
  ASSERT_GT(VA_TxtRead(h, buf, sizeof buf, 2), 0);
  ASSERT_TRUE(f->flagsB & kFbBufferValid);
  // The host replaces the buffer with a larger one.
  const uint32_t cap = f->bufferCap + 64;
  auto* bigger = static_cast<uint8_t*>(OsMalloc(cap));
  memcpy(bigger, f->bufferAlloc, f->bufferCap);
  OsFree(f->bufferAlloc);
  f->bufferAlloc = bigger;
  f->recordData = bigger + 2;
  f->bufferCap = cap;
  ASSERT_EQ(Restore(0), 0u);
  EXPECT_FALSE(f->flagsB & kFbBufferValid);
  const int32_t r = VA_TxtRead(h, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, r > 0 ? r - 1 : 0), GroupRec("k001", "old"));
}

TEST_F(Transaction, CommitAndRollbackEndFilepi) {
  for (uint32_t end : {kTransOpCommit, kTransOpRollback}) {
    VA_HANDLE a = Seeded(FileKind::Aam, "fp" + std::to_string(end));
    Group({Fcb(a)});
    ASSERT_EQ(FhFilepi(0, 0), 0u);
    ASSERT_EQ(Start({Fcb(a)}), 0u);
    ASSERT_GT(Put(FileKind::Aam, a, GroupRec("k100", "new")), 0);
    EXPECT_EQ(Op(end), 0u);
    EXPECT_TRUE(List().empty());
    EXPECT_FALSE(Fcb(a)->flagsA & kFaFilepi);
    EXPECT_EQ(OtherCanLock("fp" + std::to_string(end) + ".dat"), 0);
    EXPECT_EQ(OtherReads(FileKind::Aam, "fp" + std::to_string(end), "k100").empty(),
              end == kTransOpRollback);
  }
}

// Out of memory at each allocation of the start, a savepoint and the commit:
// each either succeeds or leaves no half-applied state behind.
TEST_F(Transaction, OutOfMemoryAtEveryAllocation) {
  for (FileKind k : kKinds) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("m") + KindName(k);
    VA_HANDLE h = Seeded(k, name);
    VA_HANDLE t = Seeded(FileKind::Text, name + "t");
    const std::string before = Disk(k, name);
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step == 0 ? "start" : step == 1 ? "savepoint" : "commit");
      // The host's memory (the compare buffer) and the layer's pool.
      for (bool host : {false, true}) {
        bool succeeded = false;
        for (uint64_t n = 1; !succeeded && n < 400; ++n) {
          SCOPED_TRACE(testing::Message() << (host ? "host " : "pool ") << n);
          auto fail = [&] {
            if (host)
              testhost::FailMallocAt(n);
            else
              zad::TransPoolFailAt(n);
          };
          auto stop = [] {
            testhost::FailMallocAt(0);
            zad::TransPoolFailAt(0);
          };
          if (step == 0) fail();
          uint32_t s = Start({Fcb(h), Fcb(t)});
          stop();
          if (step == 0) {
            if (s != 0) {
              EXPECT_EQ(s, zad::kTransNoMemory);
              EXPECT_EQ(Level(), 0);
              EXPECT_EQ(pGlobalFhData->transFiles, nullptr);
              EXPECT_FALSE(Fcb(h)->flagsG & kFgInTrans);
              continue;
            }
            succeeded = true;
            FhTransaction(nullptr);
            continue;
          }
          ASSERT_EQ(s, 0u);
          ASSERT_GT(Put(k, h, GroupRec("k050", "new")), 0);
          ASSERT_GT(Put(FileKind::Text, t, GroupRec("k060", "new")), 0);  // a dirty buffer
          if (step == 1) fail();
          s = Save();
          stop();
          if (step == 1) {
            if (s != 0) {
              EXPECT_EQ(s, zad::kTransNoMemory);
              EXPECT_EQ(Level(), 1) << "a failed savepoint is none";
            } else {
              succeeded = true;
            }
            ASSERT_GT(Put(k, h, GroupRec("k051", "new")), 0);
            ASSERT_EQ(Restore(s == 0 ? 0 : 1), s == 0 ? 0u : zad::kTransNoLevel);
            FhTransaction(nullptr);
            EXPECT_EQ(Disk(k, name), before);
            continue;
          }
          fail();
          s = Commit(kTransCheckAll);
          stop();
          EXPECT_EQ(Level(), 0);
          if (s != 0) {
            EXPECT_EQ(s, zad::kTransNoMemory);
            EXPECT_EQ(Disk(k, name), before);
            EXPECT_EQ(Get(k, h, "k050"), "");
            continue;
          }
          // The first allocation that is not needed: the whole commit.
          EXPECT_EQ(Get(k, h, "k050"), GroupRec("k050", "new"));
          EXPECT_EQ(OtherReads(k, name, "k050"), GroupRec("k050", "new"));
          succeeded = true;
        }
        EXPECT_TRUE(succeeded);
      }
    }
  }
}

TEST_F(Transaction, SqlRoutedFiles) {
  VA_HANDLE t = Seeded(FileKind::Text, "sq");
  FCB sql{};
  sql.mode = kModeSql | kModeShare;
  sql.descriptor = -1;
  testhost::Reset();
  ASSERT_EQ(Start({&sql, Fcb(t)}), 0u);
  EXPECT_TRUE(sql.flagsG & kFgInTrans);
  ASSERT_EQ(Save(), 0u);
  ASSERT_EQ(Save(), 0u);
  ASSERT_EQ(Restore(2), 0u);
  ASSERT_EQ(Commit(), 0u);
  EXPECT_FALSE(sql.flagsG & kFgInTrans);
  const std::vector<std::string> want = {"FhSqlTransStart", "FhSqlSaveTransaction",
                                         "FhSqlSaveTransaction", "FhSqlRestoreTransaction 2",
                                         "FhSqlCommitTransaction"};
  EXPECT_EQ(testhost::SqlCalls(), want);
  // A rollback restores them to the start; a refused start opens nothing.
  testhost::Reset();
  ASSERT_EQ(Start({Fcb(t), &sql}), 0u);
  ASSERT_EQ(Op(kTransOpRollback), 0u);
  EXPECT_EQ(testhost::SqlCalls(),
            (std::vector<std::string>{"FhSqlTransStart", "FhSqlRestoreTransaction 0"}));
  testhost::SetSqlResult(zad::kErrOther);
  EXPECT_EQ(Start({Fcb(t), &sql}), zad::kErrOther);
  EXPECT_EQ(Level(), 0);
  EXPECT_FALSE(Fcb(t)->flagsG & kFgInTrans);
  EXPECT_EQ(pGlobalFhData->transFiles, nullptr);
  // A savepoint the SQL layer refuses is no savepoint.
  testhost::SetSqlResult(0);
  ASSERT_EQ(Start({Fcb(t), &sql}), 0u);
  testhost::SetSqlResult(zad::kErrOther);
  uint32_t level = 0;
  EXPECT_EQ(Save(&level), zad::kErrOther);
  EXPECT_EQ(level, 1u);
  testhost::SetSqlResult(0);
}

// A stand-in data-manager client that records the transaction calls.
struct FakeDm {
  static inline std::vector<std::string> calls;
  static inline uint32_t commitResult = 0;
  static uint32_t StartFn(FCB* first, FCB** last) {
    std::string c = "start";
    for (FCB* p = first; p && p->conn == first->conn; p = p->transLink) {
      c += " ";
      c += p->name;
      *last = p;
    }
    calls.push_back(c);
    return 0;
  }
  static uint32_t Add(FCB*) { return 0; }
  static uint32_t SaveFn() {
    calls.push_back("save");
    return 0;
  }
  static uint32_t RestoreFn(uint32_t l) {
    calls.push_back("restore " + std::to_string(l));
    return 0;
  }
  static uint32_t C1(uint32_t, uint32_t s) {
    calls.push_back("commit1 " + std::to_string(s));
    return commitResult;
  }
  static uint32_t C2(uint8_t failed) {
    calls.push_back("commit2 " + std::to_string(failed));
    return 0;
  }
  static uint32_t Rollback() {
    calls.push_back("rollback");
    return 0;
  }
  static constexpr zad::TransRemoteOps kOps{StartFn, Add, SaveFn, RestoreFn, C1, C2, Rollback};
};

TEST_F(Transaction, DataManagerFiles) {
  VA_HANDLE t = Seeded(FileKind::Text, "dm");
  char n1[] = "r1", n2[] = "r2", n3[] = "r3";
  FCB r1{}, r2{}, r3{};
  r1.name = n1;
  r2.name = n2;
  r3.name = n3;
  r1.conn = r3.conn = reinterpret_cast<FileManagerConn*>(0x1000);
  r2.conn = reinterpret_cast<FileManagerConn*>(0x2000);
  // Without a client (the start-up installs the library's own): I81 and no
  // transaction.
  zad::TransSetRemoteOps(nullptr);
  EXPECT_EQ(Start({&r1, Fcb(t)}), zad::kErrDmTransport);
  EXPECT_EQ(Level(), 0);
  EXPECT_FALSE(r1.flagsG & kFgInTrans);
  zad::TransSetRemoteOps(&FakeDm::kOps);
  FakeDm::calls.clear();
  ASSERT_EQ(Start({&r1, &r2, Fcb(t), &r3}), 0u);
  for (FCB* r : {&r1, &r2, &r3}) EXPECT_TRUE(r->flagsG & kFgInTrans);
  EXPECT_EQ(pGlobalFhData->transFcbs, Fcb(t)) << "the local FCBs first";
  ASSERT_EQ(Save(), 0u);
  ASSERT_EQ(Restore(1), 0u);
  ASSERT_GT(Put(FileKind::Text, t, GroupRec("k100", "new")), 0);
  ASSERT_EQ(Commit(), 0u);
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"start r1 r3", "start r2", "save", "restore 1",
                                                     "commit1 60", "commit2 0"}));
  EXPECT_EQ(Get(FileKind::Text, t, "k100"), GroupRec("k100", "new"));
  // A refused remote first level: nothing of the local files is written.
  FakeDm::calls.clear();
  FakeDm::commitResult = 0x4982;
  ASSERT_EQ(Start({Fcb(t), &r2}), 0u);
  ASSERT_GT(Put(FileKind::Text, t, GroupRec("k101", "new")), 0);
  EXPECT_EQ(Commit(), 0x4982u);
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"start r2", "commit1 60", "commit2 1"}));
  EXPECT_EQ(Get(FileKind::Text, t, "k101"), "");
  FakeDm::commitResult = 0;
  zad::TransSetRemoteOps(nullptr);
}

// Random statements inside transactions against a model: the committed
// records and a stack of pending states, one per level.
TEST_F(Transaction, RandomStatementsAgreeWithAModel) {
  for (FileKind k : {FileKind::Text, FileKind::Isi}) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("rnd") + KindName(k);
    VA_HANDLE h = Make(k, name, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    std::mt19937 rng(k == FileKind::Text ? 11 : 12);
    std::map<std::string, std::string> committed;
    std::vector<std::map<std::string, std::string>> pending;  // [level - 1]
    int serial = 0;
    for (int step = 0; step < 400; ++step) {
      const unsigned dice = rng() % 100;
      if (pending.empty()) {
        if (dice < 60) {
          ASSERT_EQ(Start({Fcb(h)}), 0u);
          pending.push_back(committed);
        }
      } else if (dice < 50) {
        // New keys; text files append, ISI files insert.
        const std::string key = "k" + std::to_string(100 + serial % 900);
        if (pending.back().count(key) == 0) {
          const std::string rec = GroupRec(key, std::to_string(serial));
          ASSERT_GT(Put(k, h, rec), 0);
          pending.back()[key] = rec;
        }
        ++serial;
      } else if (dice < 62 && pending.size() < 20) {
        ASSERT_EQ(Save(), 0u);
        pending.push_back(pending.back());
      } else if (dice < 72 && pending.size() > 1) {
        const auto to = static_cast<uint32_t>(rng() % pending.size());  // 0: one below
        ASSERT_EQ(Restore(to), 0u);
        pending.resize(to == 0 ? pending.size() - 1 : to);
      } else if (dice < 80) {
        ASSERT_EQ(Commit(), 0u);
        committed = pending.back();
        pending.clear();
      } else if (dice < 84) {
        ASSERT_EQ(Op(kTransOpRollback), 0u);
        pending.clear();
      } else {
        // A key read: what the transaction sees now.
        const std::string key = "k" + std::to_string(100 + static_cast<int>(rng() % 900) % 60);
        auto it = pending.back().find(key);
        ASSERT_EQ(Get(k, h, key), it == pending.back().end() ? "" : it->second) << step;
      }
      ASSERT_EQ(Level(), pending.size());
    }
    if (!pending.empty()) {
      ASSERT_EQ(Commit(), 0u);
      committed = pending.back();
    }
    // Another process finds exactly the committed records.
    for (const auto& [key, rec] : committed) ASSERT_EQ(OtherReads(k, name, key), rec);
    EXPECT_EQ(OtherReads(k, name, "k999x"), "");
  }
}

}  // namespace
