// FILEPI between processes over text, ISI and AAM files: a group is held
// against another process's locks and writes until it is released, busy
// files with and without waiting, overlapping groups, the shape of the list
// (duplicates, Exclusive and Read files), record-locking files, the SQL and
// data-manager routes, the close of grouped files, and UNLOCK.
#include "core/filepi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "tests/group_env.h"

using namespace zadtest;

namespace {

constexpr uint32_t kBusy = static_cast<uint32_t>(-3);

class Filepi : public GroupTest {};

TEST_F(Filepi, GroupIsHeldUntilReleasedAndWritesReachOthers) {
  for (FileKind k : {FileKind::Text, FileKind::Isi, FileKind::Aam}) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("g") + KindName(k);
    VA_HANDLE a = Make(k, name, VA_OPEN_SHARE);
    VA_HANDLE b = Make(FileKind::Text, name + "b", VA_OPEN_SHARE);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(Put(k, a, GroupRec("k001", "before")), 0);
    // Another process adds a record while this one holds the file open.
    {
      Child c([&](Steps&) {
        VA_HANDLE o = Make(k, name, VA_OPEN_SHARE, false);
        return o > 0 && Put(k, o, GroupRec("k002", "other")) > 0 ? 0 : 1;
      });
      ASSERT_EQ(c.Join(), 0);
    }
    pGlobalU->filepiWord = 9;
    Group({Fcb(a), Fcb(b)});
    ASSERT_EQ(FhFilepi(0, 0), 0u);
    EXPECT_EQ(List(), (std::vector<FCB*>{Fcb(a), Fcb(b)}));
    EXPECT_TRUE(Fcb(a)->flagsA & kFaFilepi);
    EXPECT_TRUE(Fcb(b)->flagsA & kFaFilepi);
    // The group sees what the other process wrote before the lock.
    EXPECT_EQ(Get(k, a, "k002"), GroupRec("k002", "other"));
    EXPECT_EQ(OtherCanLock(name + ".dat"), 1);
    EXPECT_EQ(OtherCanLock(name + "b.dat"), 1);
    // Statements under FILEPI take and release no lock of their own.
    ASSERT_GT(Put(k, a, GroupRec("k003", "held")), 0);
    ASSERT_GT(Put(FileKind::Text, b, GroupRec("b001", "held")), 0);
    EXPECT_EQ(OtherCanLock(name + ".dat"), 1);
    EXPECT_EQ(FhUnFilepi(), 0u);
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(pGlobalU->filepiWord, 0);
    EXPECT_FALSE(Fcb(a)->flagsA & kFaFilepi);
    EXPECT_EQ(OtherCanLock(name + ".dat"), 0);
    EXPECT_EQ(OtherCanLock(name + "b.dat"), 0);
    // Everything written under the group is on disk for others at once.
    Child c([&](Steps&) {
      VA_HANDLE o = Make(k, name, VA_OPEN_SHARE, false);
      VA_HANDLE ob = Make(FileKind::Text, name + "b", VA_OPEN_SHARE, false);
      if (o <= 0 || ob <= 0) return 1;
      if (Get(k, o, "k003") != GroupRec("k003", "held")) return 2;
      if (Get(k, o, "k001") != GroupRec("k001", "before")) return 3;
      return Get(FileKind::Text, ob, "b001") == GroupRec("b001", "held") ? 0 : 4;
    });
    EXPECT_EQ(c.Join(), 0);
  }
}

TEST_F(Filepi, WriteOfAnotherProcessWaitsForTheRelease) {
  VA_HANDLE a = Make(FileKind::Text, "w", VA_OPEN_SHARE);
  ASSERT_GT(a, 0);
  Group({Fcb(a)});
  ASSERT_EQ(FhFilepi(0, 0), 0u);
  Child c([&](Steps& s) {
    VA_HANDLE o = Make(FileKind::Text, "w", VA_OPEN_SHARE, false);
    if (o <= 0) return 1;
    s.TellParent();
    // The statement's whole-file lock waits until the group is released.
    return Put(FileKind::Text, o, GroupRec("c", "child")) > 0 ? 0 : 2;
  });
  c.steps().WaitChild();
  for (int i = 0; i < 3; ++i) ASSERT_GT(Put(FileKind::Text, a, GroupRec("p", std::to_string(i))), 0);
  EXPECT_EQ(FhUnFilepi(), 0u);
  ASSERT_EQ(c.Join(), 0);
  std::string want;
  for (int i = 0; i < 3; ++i) want += GroupRec("p", std::to_string(i)) + "\n";
  want += GroupRec("c", "child") + "\n";
  EXPECT_EQ(Slurp(Path("w.dat")), want);
}

// An ISI read takes the index lock, which the group's whole-file lock covers.
TEST_F(Filepi, IsiReadOfAnotherProcessWaitsForTheRelease) {
  for (FileKind k : {FileKind::Isi}) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("rd") + KindName(k);
    VA_HANDLE a = Make(k, name, VA_OPEN_SHARE);
    ASSERT_GT(a, 0);
    ASSERT_GT(Put(k, a, GroupRec("k001", "first")), 0);
    Group({Fcb(a)});
    ASSERT_EQ(FhFilepi(0, 0), 0u);
    Child c([&](Steps& s) {
      VA_HANDLE o = Make(k, name, VA_OPEN_SHARE, false);
      if (o <= 0) return 1;
      s.TellParent();
      // The read's statement lock waits for the group: it finds what the
      // group wrote after this process had opened the file.
      return Get(k, o, "k002") == GroupRec("k002", "late") ? 0 : 2;
    });
    c.steps().WaitChild();
    ASSERT_GT(Put(k, a, GroupRec("k002", "late")), 0);
    EXPECT_EQ(FhUnFilepi(), 0u);
    EXPECT_EQ(c.Join(), 0);
  }
}

// A child holds the whole-file lock of "busy.dat" until told to let go.
class Holder {
 public:
  explicit Holder(const std::string& path)
      : child_([path](Steps& s) {
          FCB f{};
          f.descriptor = open(path.c_str(), O_RDWR);
          f.fileLockStart = pGlobalFhData->fileLockStart;
          f.fileLockLen = pGlobalFhData->fileLockLen;
          if (f.descriptor < 0 || LockFH(&f, kLockNoWait, 0, 0) != 0) return 1;
          s.TellParent();
          s.WaitParent();
          return UnlockFH(&f, 0, 0) == 0 ? 0 : 2;
        }) {
    child_.steps().WaitChild();
  }
  void LetGo() { child_.steps().TellChild(); }
  int Release() {
    LetGo();
    return child_.Join();
  }
  int Join() { return child_.Join(); }

 private:
  Child child_;
};

TEST_F(Filepi, BusyFileWithoutWaitReleasesWhatThePassTook) {
  VA_HANDLE a = Make(FileKind::Isi, "free", VA_OPEN_SHARE);
  VA_HANDLE b = Make(FileKind::Text, "busy", VA_OPEN_SHARE);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  Holder h(Path("busy.dat"));
  Group({Fcb(a), Fcb(b)});
  EXPECT_EQ(FhFilepi(0, 0), kBusy);
  EXPECT_TRUE(List().empty());
  EXPECT_FALSE(Fcb(a)->flagsA & kFaFilepi);
  EXPECT_EQ(OtherCanLock("free.dat"), 0) << "the first file's lock went again";
  // The files stay usable with their statement locks.
  EXPECT_GT(Put(FileKind::Isi, a, GroupRec("k001", "x")), 0);
  EXPECT_EQ(h.Release(), 0);
}

TEST_F(Filepi, WaitTakesTheGroupOnceTheOtherProcessLetsGo) {
  struct Case {
    bool twoFiles;
    uint8_t waitsOption;  // one file and the option: the lock waits in the system
  };
  for (const Case& t : {Case{true, 0}, Case{true, 1}, Case{false, 0}, Case{false, 1}}) {
    SCOPED_TRACE(testing::Message() << t.twoFiles << " " << int(t.waitsOption));
    VA_HANDLE a = Make(FileKind::Text, "wa", VA_OPEN_SHARE);
    VA_HANDLE b = Make(FileKind::Aam, "busy", VA_OPEN_SHARE);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    pGlobalFhData->filepiWaits = t.waitsOption;
    pGlobalFhData->filepiRetryUsec = 50;
    Holder h(Path("busy.dat"));
    if (t.twoFiles)
      Group({Fcb(a), Fcb(b)});
    else
      Group({Fcb(b)});
    // The holder lets go while this process tries the group.
    h.LetGo();
    EXPECT_EQ(FhFilepi(1, 0), 0u);
    EXPECT_EQ(h.Join(), 0);
    EXPECT_EQ(OtherCanLock("busy.dat"), 1);
    EXPECT_EQ(FhUnFilepi(), 0u);
    VA_TxtClose(a);
    VA_AamClose(b);
  }
}

TEST_F(Filepi, OverlappingGroupsOfTwoProcessesDoNotHang) {
  VA_HANDLE a = Make(FileKind::Text, "oa", VA_OPEN_SHARE);
  VA_HANDLE b = Make(FileKind::Text, "ob", VA_OPEN_SHARE);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  pGlobalFhData->filepiRetryUsec = 20;
  constexpr int kRounds = 40;
  auto rounds = [](VA_HANDLE x, VA_HANDLE y, const std::string& tag) {
    for (int i = 0; i < kRounds; ++i) {
      Group({Fcb(x), Fcb(y)});
      if (FhFilepi(1, 0) != 0) return 1;
      if (Put(FileKind::Text, x, GroupRec(tag, std::to_string(i))) <= 0) return 2;
      if (Put(FileKind::Text, y, GroupRec(tag, std::to_string(i))) <= 0) return 3;
      FhUnFilepi();
    }
    return 0;
  };
  Child c([&](Steps&) {
    VA_HANDLE oa = Make(FileKind::Text, "oa", VA_OPEN_SHARE, false);
    VA_HANDLE ob = Make(FileKind::Text, "ob", VA_OPEN_SHARE, false);
    return oa > 0 && ob > 0 ? rounds(ob, oa, "c") : 9;  // the other order
  });
  EXPECT_EQ(rounds(a, b, "p"), 0);
  EXPECT_EQ(c.Join(), 0);
  // Each round wrote both files under one group: the two files list the
  // rounds in the same order.
  EXPECT_EQ(Slurp(Path("oa.dat")), Slurp(Path("ob.dat")));
  EXPECT_EQ(Slurp(Path("oa.dat")).size(), 2u * kRounds * (kGroupRec + 1));
}

TEST_F(Filepi, ListShape) {
  std::filesystem::create_directory(Path("sub"));
  VA_HANDLE a = Make(FileKind::Text, "same", VA_OPEN_SHARE);
  VA_HANDLE a2 = Make(FileKind::Text, "same", VA_OPEN_SHARE, false);
  ASSERT_EQ(link(Path("same.dat").c_str(), Path("linked.dat").c_str()), 0);
  VA_HANDLE al = Make(FileKind::Text, "linked", VA_OPEN_SHARE, false);
  // The same last name in another directory is another file.
  VA_HANDLE s = Make(FileKind::Text, "sub/same", VA_OPEN_SHARE);
  VA_HANDLE x = Make(FileKind::Text, "excl", VA_OPEN_EXCL);
  VA_HANDLE r = Make(FileKind::Text, "excl", VA_OPEN_READ, false);
  for (VA_HANDLE h : {a, a2, al, s, x, r}) ASSERT_GT(h, 0);
  Group({Fcb(a), Fcb(a2), Fcb(x), Fcb(al), Fcb(s), Fcb(r)});
  ASSERT_EQ(FhFilepi(0, 0), 0u);
  EXPECT_EQ(List(), (std::vector<FCB*>{Fcb(a), Fcb(s)}));
  for (VA_HANDLE h : {a2, al, x, r}) {
    EXPECT_FALSE(Fcb(h)->flagsA & kFaFilepi);
    EXPECT_EQ(Fcb(h)->filepiLink, nullptr);
  }
  EXPECT_EQ(OtherCanLock("sub/same.dat"), 1);
  // FhChkLst: the file of an FCB in the list (before the stop).
  struct Case {
    VA_HANDLE fcb;
    FCB* stop;
    int32_t want;
  };
  const Case cases[] = {
      {a, nullptr, 0},   {a2, nullptr, 0},  {al, nullptr, 0},     {s, nullptr, 0},
      {x, nullptr, -1},  {s, Fcb(s), -1},   {a2, Fcb(a), -1},     {a2, Fcb(s), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FhChkLst(Fcb(c.fcb), c.stop), c.want);
  EXPECT_EQ(FhUnFilepi(), 0u);
  EXPECT_EQ(FhChkLst(Fcb(a), nullptr), -1);
  EXPECT_EQ(OtherCanLock("same.dat"), 0);
}

TEST_F(Filepi, RecordLockingFiles) {
  VA_HANDLE t = Make(FileKind::Text, "first", VA_OPEN_SHARE);
  VA_HANDLE rt = Make(FileKind::Text, "rl", VA_OPEN_SHARE);
  VA_HANDLE ri = Make(FileKind::Isi, "ri", VA_OPEN_SHARE);
  for (VA_HANDLE h : {t, rt, ri}) ASSERT_GT(h, 0);
  Fcb(rt)->flagsG |= kFgRecLockMode;
  Fcb(ri)->flagsG |= kFgRecLockMode;
  struct Case {
    VA_HANDLE h;
    uint8_t allow;
    uint32_t want;
  };
  for (const Case& c : {Case{rt, 0, zad::kErrA03}, Case{rt, 1, zad::kErrA03},
                        Case{ri, 0, zad::kErrA03}, Case{ri, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << (c.h == rt ? "text" : "ISI") << " allow " << int(c.allow));
    Group({Fcb(t), Fcb(c.h)});
    EXPECT_EQ(FhFilepi(1, c.allow), c.want);
    if (c.want != 0) {
      EXPECT_TRUE(List().empty());
      EXPECT_EQ(OtherCanLock("first.dat"), 0) << "the file before it is released";
      continue;
    }
    // The index lock is held through FILEPI, not the whole file.
    EXPECT_TRUE(Fcb(ri)->flagsH & kFhIdxLockFilepi);
    EXPECT_FALSE(Fcb(ri)->flagsA & kFaFilepi);
    auto indexLockFree = [&] {
      Child ch([&](Steps&) {
        FCB f{};
        f.descriptor = open(Path("ri.dat").c_str(), O_RDWR);
        return LockRecord_Nowait(&f, pGlobalFhData->indexLockOffset, 2) == 0 ? 0 : 1;
      });
      return ch.Join();
    };
    EXPECT_EQ(indexLockFree(), 1);
    // A statement keeps it.
    EXPECT_GT(Put(FileKind::Isi, ri, GroupRec("k001", "x")), 0);
    EXPECT_EQ(indexLockFree(), 1);
    EXPECT_EQ(FhUnFilepi(), 0u);
    EXPECT_FALSE(Fcb(ri)->flagsH & kFhIdxLockFilepi);
    EXPECT_EQ(indexLockFree(), 0);
  }
}

TEST_F(Filepi, ClosingEveryFileEndsTheGroup) {
  VA_HANDLE t = Make(FileKind::Text, "ct", VA_OPEN_SHARE);
  VA_HANDLE i = Make(FileKind::Isi, "ci", VA_OPEN_SHARE);
  VA_HANDLE m = Make(FileKind::Aam, "cm", VA_OPEN_SHARE);
  // A file prepared and untouched is deleted by its close.
  VA_HANDLE d = Make(FileKind::Text, "cu", VA_OPEN_SHARE);
  for (VA_HANDLE h : {t, i, m, d}) ASSERT_GT(h, 0);
  ASSERT_GT(Put(FileKind::Text, t, GroupRec("r", "1")), 0);
  ASSERT_GT(Put(FileKind::Isi, i, GroupRec("k001", "1")), 0);
  ASSERT_GT(Put(FileKind::Aam, m, GroupRec("k001", "1")), 0);
  Group({Fcb(t), Fcb(d), Fcb(i), Fcb(m)});
  ASSERT_EQ(FhFilepi(0, 0), 0u);
  pGlobalU->filepiWord = 3;
  ASSERT_EQ(VA_IsiClose(i), 1);
  EXPECT_EQ(List(), (std::vector<FCB*>{Fcb(t), Fcb(d), Fcb(m)}));
  EXPECT_EQ(pGlobalU->filepiWord, 3);
  ASSERT_EQ(VA_TxtClose(d), 1);
  EXPECT_FALSE(Exists(Path("cu.dat")));
  EXPECT_EQ(List(), (std::vector<FCB*>{Fcb(t), Fcb(m)}));
  ASSERT_EQ(VA_TxtClose(t), 1);
  ASSERT_EQ(VA_AamClose(m), 1);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(pGlobalU->filepiWord, 0);
  for (const char* n : {"ct.dat", "ci.dat", "cm.dat"}) EXPECT_EQ(OtherCanLock(n), 0) << n;
  // An empty FILEPI ends as well.
  pGlobalU->filepiWord = 5;
  EXPECT_EQ(FhUnFilepi(), 0u);
  EXPECT_EQ(pGlobalU->filepiWord, 0);
}

// A keep-open close leaves the FCB in the group with the number of a closed
// descriptor; the release must not touch whatever file has that number now.
TEST_F(Filepi, ReleaseSkipsAFileKeptByAKeepOpenClose) {
  VA_HANDLE t = Make(FileKind::Text, "kept", VA_OPEN_SHARE);
  ASSERT_GT(t, 0);
  ASSERT_GT(Put(FileKind::Text, t, GroupRec("r", "1")), 0);
  FCB* f = Fcb(t);
  Group({f});
  ASSERT_EQ(FhFilepi(0, 0), 0u);
  pGlobalU->keepOpenMode = 1;
  ASSERT_EQ(FhCloseD(f, 0), 0);
  pGlobalU->keepOpenMode = 0;
  ASSERT_TRUE(f->mode & kModeReopenable);
  // Another file takes the number and is locked through it.
  Spit(Path("other.dat"), "x\n");
  const int fd = open(Path("other.dat").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  if (fd != f->descriptor) {
    ASSERT_EQ(dup2(fd, f->descriptor), f->descriptor);
    close(fd);
  }
  FCB x{};
  x.descriptor = f->descriptor;
  x.fileLockStart = pGlobalFhData->fileLockStart;
  x.fileLockLen = pGlobalFhData->fileLockLen;
  ASSERT_EQ(LockFH(&x, kLockNoWait, 0, 0), 0);
  EXPECT_EQ(FhUnFilepi(), 0u);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(OtherCanLock("other.dat"), 1) << "the other file's lock stays";
  UnlockFH(&x, 0, 0);
  zad::CloseDescriptor(x.descriptor);
  TxtFree(f);  // the kept FCB goes without a close of the number it holds
}

TEST_F(Filepi, SqlRoutedFiles) {
  VA_HANDLE t = Make(FileKind::Text, "local", VA_OPEN_SHARE);
  ASSERT_GT(t, 0);
  FCB sql{};
  sql.mode = kModeSql | kModeShare;
  sql.descriptor = -1;
  struct Case {
    uint32_t sqlResult;
    uint8_t wait;
    uint32_t want;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{kBusy, 0, kBusy}, Case{zad::kErrOther, 1, zad::kErrOther}}) {
    SCOPED_TRACE(c.sqlResult);
    testhost::Reset();
    testhost::SetSqlResult(c.sqlResult);
    Group({Fcb(t), &sql});
    EXPECT_EQ(FhFilepi(c.wait, 0), c.want);
    if (c.want == 0) {
      EXPECT_TRUE(sql.flagsA & kFaFilepi);
      EXPECT_EQ(List().size(), 2u);
      FhUnFilepi();
      EXPECT_EQ(testhost::SqlCalls(), (std::vector<std::string>{"FhSqlFilepi", "FhSqlUnFilepi"}));
    } else {
      EXPECT_TRUE(List().empty());
      EXPECT_EQ(testhost::SqlCalls(), (std::vector<std::string>{"FhSqlFilepi"}));
    }
    EXPECT_FALSE(sql.flagsA & kFaFilepi);
    EXPECT_EQ(OtherCanLock("local.dat"), 0);
  }
}

// A stand-in data-manager client: records each group it is asked to lock.
struct FakeDm {
  static inline std::vector<std::string> calls;
  static inline std::vector<uint32_t> results;  // one per group asked, then 0
  static std::string Name(FCB* f) { return f->name ? f->name : "?"; }
  static uint32_t Filepi(FCB* first, FCB** last, uint8_t firstOfPass, uint8_t) {
    std::string c = "lock" + std::to_string(firstOfPass);
    for (FCB* p = first; p && p->conn == first->conn; p = p->filepiLink) {
      c += " " + Name(p);
      *last = p;
    }
    calls.push_back(c);
    if (results.empty()) return 0;
    const uint32_t r = results.front();
    results.erase(results.begin());
    return r;
  }
  static uint32_t UnFilepi(FCB* f) {
    calls.push_back("unlock " + Name(f));
    return 0;
  }
  static uint32_t UnlockD(FCB* f) {
    calls.push_back("unlockd " + Name(f));
    return 0;
  }
  static constexpr zad::FilepiRemoteOps kOps{Filepi, UnFilepi, UnlockD};
};

TEST_F(Filepi, DataManagerGroups) {
  VA_HANDLE t = Make(FileKind::Text, "loc", VA_OPEN_SHARE);
  ASSERT_GT(t, 0);
  char n1[] = "r1", n2[] = "r2", n3[] = "r3";
  auto* c1 = reinterpret_cast<FileManagerConn*>(0x1000);
  auto* c2 = reinterpret_cast<FileManagerConn*>(0x2000);
  FCB r1{}, r2{}, r3{};
  r1.name = n1;
  r2.name = n2;
  r3.name = n3;
  r1.conn = c1;
  r2.conn = c2;
  r3.conn = c1;
  for (FCB* r : {&r1, &r2, &r3}) r->descriptor = 1000;
  // Without a client (the start-up installs the library's own): I81 and
  // nothing held.
  zad::FilepiSetRemoteOps(nullptr);
  Group({&r1, Fcb(t)});
  EXPECT_EQ(FhFilepi(1, 0), zad::kErrDmTransport);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(OtherCanLock("loc.dat"), 0);
  EXPECT_EQ(FhUnlock(&r1), zad::kErrDmTransport);

  zad::FilepiSetRemoteOps(&FakeDm::kOps);
  FakeDm::calls.clear();
  Group({&r1, &r2, Fcb(t), &r3});
  EXPECT_EQ(FhFilepi(1, 0), 0u);
  // The local file first, then each connection's FCBs together.
  EXPECT_EQ(List(), (std::vector<FCB*>{Fcb(t), &r1, &r3, &r2}));
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"lock0 r1 r3", "lock0 r2"}));
  for (FCB* r : {&r1, &r2, &r3}) EXPECT_TRUE(r->flagsA & kFaFilepi);
  FakeDm::calls.clear();
  FhUnFilepi();
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"unlock r1", "unlock r3", "unlock r2"}));
  EXPECT_EQ(FhUnlock(&r2), 0u);
  // The first group of a pass is marked as such.
  FakeDm::calls.clear();
  Group({&r1});
  EXPECT_EQ(FhFilepi(0, 0), 0u);
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"lock1 r1"}));
  FhUnFilepi();
  // A busy group without wait: busy, and what the pass took is released.
  FakeDm::calls.clear();
  FakeDm::results = {0, kBusy};
  Group({&r1, &r2, Fcb(t)});
  EXPECT_EQ(FhFilepi(0, 0), kBusy);
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"lock0 r1", "lock0 r2", "unlock r1"}));
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(OtherCanLock("loc.dat"), 0);
  // With wait the pass starts again at once and takes the group.
  FakeDm::calls.clear();
  FakeDm::results = {kBusy};
  Group({&r2});
  EXPECT_EQ(FhFilepi(1, 0), 0u);
  EXPECT_EQ(FakeDm::calls, (std::vector<std::string>{"lock1 r2", "lock1 r2"}));
  FhUnFilepi();
  zad::FilepiSetRemoteOps(nullptr);
}

TEST_F(Filepi, UnlockReleasesTheRecordLocks) {
  VA_HANDLE t = Make(FileKind::Text, "u", VA_OPEN_SHARE);
  ASSERT_GT(t, 0);
  for (int i = 0; i < 3; ++i) ASSERT_GT(Put(FileKind::Text, t, GroupRec("r", std::to_string(i))), 0);
  FCB* f = Fcb(t);
  ASSERT_EQ(LockFileRecord(f, 0, 1), 0);
  ASSERT_EQ(LockFileRecord(f, kGroupRec + 1, 1), 0);
  auto recordFree = [&](uint64_t pos) {
    Child ch([&](Steps&) {
      FCB o{};
      o.descriptor = open(Path("u.dat").c_str(), O_RDWR);
      return LockRecord_Nowait(&o, pos, 1) == 0 ? 0 : 1;
    });
    return ch.Join();
  };
  EXPECT_EQ(recordFree(0), 1);
  EXPECT_EQ(FhUnlock(f), 0u);
  EXPECT_EQ(f->heldLocks, nullptr);
  EXPECT_EQ(recordFree(0), 0);
  EXPECT_EQ(recordFree(kGroupRec + 1), 0);
  EXPECT_EQ(FhUnlock(nullptr), zad::kErrNotOpen);
  FCB sql{};
  sql.mode = kModeSql;
  sql.descriptor = -1;
  testhost::SetSqlResult(0x4980);
  EXPECT_EQ(FhUnlock(&sql), 0x4980u);
  EXPECT_EQ(testhost::SqlCalls().back(), "FhSqlUnlockD");
}

TEST_F(Filepi, HandOffCountsDown) {
  pGlobalFhData->handOffCount = 2;
  pGlobalFhData->startupState = 2;
  FhUnFilepi();
  EXPECT_EQ(pGlobalFhData->startupState, 1u);
  FhUnFilepi();
  EXPECT_EQ(pGlobalFhData->startupState, 2u) << "at 0 it is loaded again";
  pGlobalFhData->handOffCount = 0;
  FhUnFilepi();
  EXPECT_EQ(pGlobalFhData->startupState, 2u);
}

}  // namespace
