// The AAM caches: an Exclusive index holds its blocks until close and reads
// candidates from the records the transaction layer caches, a Share write
// puts every block on disk when its statement ends, a Share read shares
// window reads within one statement, a reader in another process never sees
// a cached block or record, a transaction's rollback or restore leaves no
// cache ahead of the files, the hot paths keep to their system calls, and a
// long search lets the host see its events.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/os.h"
#include "core/trans.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "testing/steps.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::va;

namespace {

constexpr uint32_t kLen = 12;  // records: 6 characters of name, 6 of code

class AamCache : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
  void TearDown() override {
    if (pGlobalFhData && pGlobalFhData->transLevel) EndTransaction(false);
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    VaTest::TearDown();
  }
  // The end of the transaction the test opened; restore: a rollback.
  static void EndTransaction(bool restore) {
    GlobalFhData* g = pGlobalFhData;
    TransFreeAllRecords(restore);
    for (FCB* p = g->transFcbs; p;) {
      FCB* next = p->transLink;
      p->transLink = nullptr;
      p->flagsG &= static_cast<uint8_t>(~kFgInTrans);
      p = next;
    }
    g->transFcbs = nullptr;
    g->transLevel = 0;
  }
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static VA_HANDLE Prep(const std::string& stem, uint32_t mode, bool fixed = true) {
    const std::string data = stem + ".txt", index = stem + ".aam";
    return VA_AamPrep(data.c_str(), static_cast<int32_t>(data.size()), index.c_str(),
                      static_cast<int32_t>(index.size()), kLen, "1-6,7-12", 8,
                      mode | VA_EOR_LF | (fixed ? VA_FIXED : 0));
  }
  static VA_HANDLE Open(const std::string& stem, uint32_t mode) {
    const std::string index = stem + ".aam";
    return VA_AamOpen(index.c_str(), static_cast<int32_t>(index.size()), 0, mode);
  }
  static int32_t Write(VA_HANDLE h, const std::string& r) {
    return VA_AamWrite(h, r.data(), static_cast<int32_t>(r.size()));
  }
  // Every record a query finds, in the order found (blanks of fixed records cut).
  static std::vector<std::string> All(VA_HANDLE h, const std::string& key) {
    std::vector<std::string> out;
    char buf[64];
    for (int32_t r = VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
         r > 0; r = VA_AamReadKG(h, buf, sizeof buf)) {
      std::string s(buf, static_cast<size_t>(r - 1));
      out.push_back(s.substr(0, s.find_last_not_of(' ') + 1));
    }
    return out;
  }
  // Every record a query finds from the last one backwards.
  static std::vector<std::string> AllBack(VA_HANDLE h, const std::string& key) {
    std::vector<std::string> out;
    char buf[64];
    for (int32_t r = VA_AamReadLast(h, buf, sizeof buf, key.c_str(),
                                    static_cast<int32_t>(key.size()));
         r > 0; r = VA_AamReadKGP(h, buf, sizeof buf)) {
      std::string s(buf, static_cast<size_t>(r - 1));
      out.push_back(s.substr(0, s.find_last_not_of(' ') + 1));
    }
    return out;
  }
  // The first record a query finds, which becomes the current record.
  static std::string One(VA_HANDLE h, const std::string& key) {
    char buf[64];
    int32_t r = VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
    if (r <= 0) return "(" + std::to_string(r) + ")";
    std::string s(buf, static_cast<size_t>(r - 1));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static std::string Rec(const char* name, int code) {
    char r[24];
    snprintf(r, sizeof r, "%-6.6sc%05d", name, code);
    return r;
  }
};

// The same statements through an Exclusive and a Share open leave the same
// bytes in both files, for fixed- and variable-length records.
TEST_F(AamCache, ExclusiveAndShareLeaveTheSameFiles) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    for (const char* stem : {"x", "s"}) {
      VA_HANDLE h = Prep(stem, stem[0] == 'x' ? VA_OPEN_EXCL : VA_OPEN_SHARE, fixed);
      ASSERT_GT(h, 0);
      // 2100 records: the second block too.
      for (int i = 0; i < 2100; ++i)
        ASSERT_GT(Write(h, Rec(i % 3 ? "alpha" : "beta", i)), 0) << i;
      ASSERT_EQ(One(h, "02Xc00007"), Rec("alpha", 7));
      ASSERT_GT(VA_AamUpdate(h, Rec("gamma", 7).data(), kLen), 0);
      ASSERT_EQ(One(h, "02Xc02050"), Rec("alpha", 2050));
      ASSERT_EQ(VA_AamDelete(h), 1);
      ASSERT_GT(Write(h, Rec("delta", 9999)), 0);  // takes the freed slot
      EXPECT_EQ(All(h, "01Lgam"), std::vector<std::string>{Rec("gamma", 7)});
      EXPECT_EQ(All(h, "02Xc02050"), std::vector<std::string>{});
      ASSERT_EQ(VA_AamClose(h), 1);
    }
    // The headers differ in the data file's name only.
    const std::string x = Slurp("x.aam"), s = Slurp("s.aam");
    EXPECT_EQ(x.size(), 768u + 2 * 65536u);
    EXPECT_TRUE(x.size() == s.size() && x.compare(768, std::string::npos, s, 768) == 0);
    EXPECT_TRUE(Slurp("x.txt") == Slurp("s.txt"));
  }
}

// Share reads, whose candidates share window reads of the data file within a
// statement, find what Exclusive reads find, forwards and backwards, also
// where most candidates fail their check (an exact "alpha" among "alphas"),
// and where candidates lie far apart, across the end of a block and at the
// end of the file (sparse: every 29th record an "alpha" or an "alphas").
TEST_F(AamCache, ShareReadsFindWhatExclusiveReadsFind) {
  const char* names[] = {"alpha", "alphas", "alphax", "beta"};
  const std::vector<std::string> queries = {"01Xalpha", "01Lalp", "02Fc001", "01Xbeta",
                                            "01Ralphax"};
  for (bool sparse : {false, true})
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    const std::string stem = std::string(fixed ? "f" : "v") + (sparse ? "s" : "d");
    VA_HANDLE h = Prep(stem, VA_OPEN_EXCL, fixed);
    ASSERT_GT(h, 0);
    auto name = [&](int i) {
      if (!sparse) return names[i % 4];
      if (i == 2047 || i == 2048 || i == 2099) return names[i % 2];
      return i % 29 ? "beta" : names[i / 29 % 2];
    };
    for (int i = 0; i < 2100; ++i) ASSERT_GT(Write(h, Rec(name(i), i)), 0);
    std::vector<std::vector<std::string>> exclusive, share;
    for (const std::string& q : queries) {
      exclusive.push_back(All(h, q));
      exclusive.push_back(AllBack(h, q));
    }
    ASSERT_EQ(VA_AamClose(h), 1);
    h = Open(stem, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    for (const std::string& q : queries) {
      share.push_back(All(h, q));
      share.push_back(AllBack(h, q));
    }
    ASSERT_EQ(VA_AamClose(h), 1);
    EXPECT_EQ(exclusive[0].size(), sparse ? 38u : 525u);
    EXPECT_EQ(exclusive[1], std::vector<std::string>(exclusive[0].rbegin(), exclusive[0].rend()));
    EXPECT_EQ(exclusive[8].size(), sparse ? 0u : 525u);
    for (size_t i = 0; i < exclusive.size(); ++i) EXPECT_TRUE(share[i] == exclusive[i]) << i;
  }
}

// An index whose last block was cut short (a torn write): Share reads, which
// read a block's sectors in runs, find what Exclusive reads of whole blocks
// find, wherever the cut lies, forwards and backwards.
TEST_F(AamCache, ShareAndExclusiveReadsAgreeOnATornLastBlock) {
  VA_HANDLE h = Prep("t", VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  for (int i = 0; i < 2100; ++i) ASSERT_GT(Write(h, Rec(i % 2 ? "alpha" : "beta", i)), 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  const std::string whole = Slurp("t.aam");
  ASSERT_EQ(whole.size(), 768u + 2 * 65536u);
  const std::vector<std::string> queries = {"01Lalp", "01Xbeta", "02Fc0209"};
  // Inside the record map, right behind it, inside a hash sector, near the end.
  for (size_t cut : {100u, 256u, 256u * 40 + 17, 65536u - 256}) {
    SCOPED_TRACE(cut);
    {
      std::ofstream out(dir / "t.aam", std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(768 + 65536 + cut));
    }
    std::vector<std::vector<std::string>> found[2];
    for (int share = 0; share < 2; ++share) {
      h = Open("t", share ? VA_OPEN_SHARE : VA_OPEN_EXCL);
      ASSERT_GT(h, 0);
      for (const std::string& q : queries) {
        found[share].push_back(All(h, q));
        found[share].push_back(AllBack(h, q));
      }
      ASSERT_EQ(VA_AamClose(h), 1);
    }
    EXPECT_EQ(found[0], found[1]);
    // Block 0 is whole: its 1024 "alpha" records are found in any case.
    EXPECT_GE(found[1][0].size(), 1024u);
  }
}

// A cache smaller than the files: blocks that go make room are written back
// first and read again when needed, chunks are read again; files and answers
// are those of a cache that holds everything.
TEST_F(AamCache, ACacheSmallerThanTheFilesWritesBackWhatGoes) {
  auto play = [&](const std::string& stem, uint32_t limit) {
    zad::aam::AamCacheLimit(limit);
    std::vector<size_t> answers;
    VA_HANDLE h = Prep(stem, VA_OPEN_EXCL);
    EXPECT_GT(h, 0);
    // Four blocks of records, two chunks of data.
    for (int i = 0; i < 3 * 2048 + 100; ++i)
      EXPECT_GT(Write(h, Rec(i % 3 ? "alpha" : "beta", i)), 0) << i;
    answers.push_back(All(h, "01Lbet").size());
    EXPECT_EQ(One(h, "02Xc00005"), Rec("alpha", 5));  // block 0, after the last block
    EXPECT_GT(VA_AamUpdate(h, Rec("omega", 5).data(), kLen), 0);
    answers.push_back(All(h, "01Lalp").size());
    EXPECT_EQ(One(h, "02Xc04500"), Rec("beta", 4500));  // block 2
    EXPECT_EQ(VA_AamDelete(h), 1);
    EXPECT_GT(Write(h, Rec("kappa", 9000)), 0);
    answers.push_back(All(h, "01Lome").size());
    answers.push_back(All(h, "01Lkap").size());
    answers.push_back(All(h, "01Lbet").size());
    EXPECT_EQ(VA_AamClose(h), 1);
    zad::aam::AamCacheLimit(1024);
    return answers;
  };
  const std::vector<size_t> small = play("s", 1), whole = play("w", 1024);
  EXPECT_EQ(small, whole);
  EXPECT_EQ(small, (std::vector<size_t>{2082, 4161, 1, 1, 2081}));
  const std::string s = Slurp("s.aam"), w = Slurp("w.aam");
  EXPECT_EQ(s.size(), 768u + 4 * 65536u);
  EXPECT_TRUE(s.size() == w.size() && s.compare(768, std::string::npos, w, 768) == 0);
  EXPECT_TRUE(Slurp("s.txt") == Slurp("w.txt"));
}

// An Exclusive index is written at close; its data file is written at once,
// and candidates come from what the FCB itself wrote.
TEST_F(AamCache, ExclusiveHoldsIndexBlocksUntilCloseAndServesItsOwnWrites) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const std::string stem = fixed ? "f" : "v";
    VA_HANDLE h = Prep(stem, VA_OPEN_EXCL, fixed);
    ASSERT_GT(h, 0);
    ASSERT_EQ(VA_AamClose(h), 1);
    const std::string empty = Slurp(stem + ".aam");
    h = Open(stem, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 10; ++i) ASSERT_GT(Write(h, Rec("alpha", i)), 0);
    EXPECT_TRUE(Slurp(stem + ".aam") == empty);
    EXPECT_EQ(Slurp(stem + ".txt").size(), 10 * (kLen + 1));
    ASSERT_EQ(All(h, "01Lalp").size(), 10u);  // the data chunks are read now
    // A rewritten record is found by its new text only, a deleted one not at all.
    ASSERT_EQ(One(h, "02Xc00003"), Rec("alpha", 3));
    ASSERT_GT(VA_AamUpdate(h, Rec("omega", 3).data(), kLen), 0);
    ASSERT_EQ(One(h, "02Xc00004"), Rec("alpha", 4));
    ASSERT_EQ(VA_AamDelete(h), 1);
    EXPECT_EQ(All(h, "01Lome"), std::vector<std::string>{Rec("omega", 3)});
    EXPECT_EQ(All(h, "02Xc00004"), std::vector<std::string>{});
    EXPECT_EQ(All(h, "01Lalp").size(), 8u);
    // A fixed record's freed slot takes the next record (a variable one's slot
    // stays taken), and the chunk holds its new bytes.
    ASSERT_GT(Write(h, Rec("kappa", 77)), 0);
    EXPECT_EQ(All(h, "02Xc00077"), std::vector<std::string>{Rec("kappa", 77)});
    EXPECT_EQ(Slurp(stem + ".txt").substr((fixed ? 4 : 10) * (kLen + 1), kLen), Rec("kappa", 77));
    // A record behind the file's end, after its last chunk was read.
    ASSERT_GT(Write(h, Rec("kappa", 78)), 0);
    EXPECT_EQ(All(h, "01Lkap"), (std::vector<std::string>{Rec("kappa", 77), Rec("kappa", 78)}));
    ASSERT_EQ(One(h, "02Xc00078"), Rec("kappa", 78));
    ASSERT_GT(VA_AamUpdate(h, Rec("kappa", 79).data(), kLen), 0);
    EXPECT_EQ(All(h, "02Xc00079"), std::vector<std::string>{Rec("kappa", 79)});
    ASSERT_EQ(VA_AamClose(h), 1);
    EXPECT_TRUE(Slurp(stem + ".aam") != empty);
    h = Open(stem, VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    EXPECT_EQ(All(h, "01Lalp").size(), 8u);
    EXPECT_EQ(All(h, "01Lome"), std::vector<std::string>{Rec("omega", 3)});
    EXPECT_EQ(All(h, "02Xc00077"), std::vector<std::string>{Rec("kappa", 77)});
  }
}

// Two processes on one Share index, taking turns: every change the writer
// makes is what the reader finds at its next statement, never what it saw
// before.
TEST_F(AamCache, AShareReaderSeesEveryChangeOfAWriterInAnotherProcess) {
  VA_HANDLE h = Prep("d", VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  for (int i = 0; i < 5; ++i) ASSERT_GT(Write(h, Rec("alpha", i)), 0);
  // What the writer does in each round, then what the reader must find for
  // "01Lalp" and "01Lzet".
  auto change = [&](int round) {
    switch (round) {
      case 1: return Write(h, Rec("zeta", 10)) > 0;
      case 2:
        return One(h, "02Xc00002") == Rec("alpha", 2) &&
               VA_AamUpdate(h, Rec("zeta", 2).data(), kLen) > 0;
      case 3: return One(h, "02Xc00002") == Rec("zeta", 2) && VA_AamDelete(h) == 1;
      case 4:
        return One(h, "02Xc00010") == Rec("zeta", 10) &&
               VA_AamUpdate(h, Rec("alpha", 10).data(), kLen) > 0;
      case 5: return Write(h, Rec("zeta", 11)) > 0 && Write(h, Rec("zeta", 12)) > 0;
      default: return true;
    }
  };
  const std::vector<std::pair<size_t, size_t>> found = {{5, 0}, {5, 1}, {4, 2},
                                                        {4, 1}, {5, 0}, {5, 2}};
  zadtest::Steps steps;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VA_HANDLE r = Open("d", VA_OPEN_SHARE);
    int bad = r > 0 ? 0 : 1;
    for (const auto& [alpha, zeta] : found) {
      steps.WaitParent();
      if (All(r, "01Lalp").size() != alpha) bad |= 2;
      if (All(r, "01Lzet").size() != zeta) bad |= 4;
      steps.TellParent();
    }
    _exit(bad);
  }
  for (size_t round = 0; round < found.size(); ++round) {
    EXPECT_TRUE(change(static_cast<int>(round))) << round;
    steps.TellChild();
    steps.WaitChild();
    // The writer sees what the reader saw.
    EXPECT_EQ(All(h, "01Lalp").size(), found[round].first) << round;
    EXPECT_EQ(All(h, "01Lzet").size(), found[round].second) << round;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Within one query too: a Share read statement reads ahead only for itself,
// so a record another process changes between two statements of the query is
// delivered as it is then, or passed over when it no longer matches or is
// gone. The records stand close together, in one page of the data file.
TEST_F(AamCache, AShareQuerySeesChangesMadeBetweenItsStatements) {
  struct Case {
    const char* what;
    std::function<bool(VA_HANDLE)> change;  // on record 2, by the other process
    std::vector<std::string> rest;          // what the reader's query finds after record 1
  };
  const std::vector<Case> cases = {
      {"rewritten, still matching",
       [](VA_HANDLE w) {
         return One(w, "02Xc00002") == Rec("alpha", 2) &&
                VA_AamUpdate(w, Rec("alphaz", 2).data(), kLen) > 0;
       },
       {Rec("alphaz", 2), Rec("alpha", 3), Rec("alpha", 4)}},
      {"rewritten, no longer matching",
       [](VA_HANDLE w) {
         return One(w, "02Xc00002") == Rec("alpha", 2) &&
                VA_AamUpdate(w, Rec("zeta", 2).data(), kLen) > 0;
       },
       {Rec("alpha", 3), Rec("alpha", 4)}},
      {"deleted",
       [](VA_HANDLE w) { return One(w, "02Xc00002") == Rec("alpha", 2) && VA_AamDelete(w) == 1; },
       {Rec("alpha", 3), Rec("alpha", 4)}},
  };
  for (bool fixed : {true, false})
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    SCOPED_TRACE(c.what);
    const std::string stem = (fixed ? "f" : "v") + std::to_string(k);
    VA_HANDLE h = Prep(stem, VA_OPEN_SHARE, fixed);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 5; ++i) ASSERT_GT(Write(h, Rec("alpha", i)), 0);
    zadtest::Steps steps;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      VA_HANDLE w = Open(stem, VA_OPEN_SHARE);
      steps.WaitParent();
      const bool done = w > 0 && c.change(w);
      steps.TellParent();
      _exit(done ? 0 : 1);
    }
    char buf[64];
    const std::string key = "01Lalp";
    std::vector<std::string> got;
    auto take = [&](int32_t r) {
      if (r <= 0) return false;
      std::string s(buf, static_cast<size_t>(r - 1));
      got.push_back(s.substr(0, s.find_last_not_of(' ') + 1));
      return true;
    };
    ASSERT_TRUE(take(VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()))));
    ASSERT_TRUE(take(VA_AamReadKG(h, buf, sizeof buf)));
    EXPECT_EQ(got, (std::vector<std::string>{Rec("alpha", 0), Rec("alpha", 1)}));
    steps.TellChild();
    steps.WaitChild();
    got.clear();
    while (take(VA_AamReadKG(h, buf, sizeof buf))) {
    }
    EXPECT_EQ(got, c.rest);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(VA_AamClose(h), 1);
  }
}

// A transaction sees the cached changes, its rollback or restore takes back
// what it wrote, and no cache serves the bytes it took back.
TEST_F(AamCache, ExclusiveCachesAcrossRollbackAndSavepointRestore) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const std::string stem = fixed ? "f" : "v";
    VA_HANDLE h = Prep(stem, VA_OPEN_EXCL, fixed);
    ASSERT_GT(h, 0);
    for (int i = 0; i < 6; ++i) ASSERT_GT(Write(h, Rec("alpha", i)), 0);
    ASSERT_EQ(All(h, "01Lalp").size(), 6u);
    const std::string before = Slurp(stem + ".aam");
    // The join writes the blocks the cache holds changed.
    GlobalFhData* g = pGlobalFhData;
    g->transLevel = 1;
    FCB* f = Fcb(h);
    ASSERT_EQ(FhTransAddFcb(f), 0u);
    const std::string joined = Slurp(stem + ".aam");
    EXPECT_TRUE(joined != before);
    ASSERT_GT(Write(h, Rec("zeta", 20)), 0);
    ASSERT_EQ(One(h, "02Xc00001"), Rec("alpha", 1));
    ASSERT_GT(VA_AamUpdate(h, Rec("zeta", 1).data(), kLen), 0);
    EXPECT_EQ(All(h, "01Lzet").size(), 2u);
    EXPECT_EQ(All(h, "01Lalp").size(), 5u);
    // A savepoint, a change above it, and the restore to it.
    g->transLevel = 2;
    TransFileRec* r = TransFindRecord(f->descriptor);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(TransFlushFcb(f));
    ASSERT_TRUE(TransSnapshotFcb(r));
    ASSERT_EQ(One(h, "02Xc00002"), Rec("alpha", 2));
    ASSERT_EQ(VA_AamDelete(h), 1);
    EXPECT_EQ(All(h, "01Lalp").size(), 4u);
    TransRestoreRecords(1);
    EXPECT_EQ(All(h, "01Lalp").size(), 5u);
    EXPECT_EQ(All(h, "01Lzet").size(), 2u);
    // The rollback: the files and every read are as at the join.
    EndTransaction(true);
    EXPECT_EQ(All(h, "01Lalp").size(), 6u);
    EXPECT_EQ(All(h, "01Lzet"), std::vector<std::string>{});
    EXPECT_EQ(All(h, "02Xc00001"), std::vector<std::string>{Rec("alpha", 1)});
    ASSERT_EQ(VA_AamClose(h), 1);
    EXPECT_TRUE(Slurp(stem + ".aam") == joined);
  }
}

// System calls of the hot paths, so that a regression shows: an Exclusive
// load writes only its data records, a repeated Exclusive query makes none,
// and a Share statement reads and writes each block once.
uint32_t gEvents = 0;
uint32_t CountEvent(uint32_t) { return ++gEvents; }

// Records that hold both halves of a fragment but not the fragment itself
// are candidates that fail: one read statement passes over all of them, and
// the search polls before each candidate, giving the host's event check its
// turn every time.
TEST_F(AamCache, ALongSearchLetsTheHostSeeItsEvents) {
  for (uint32_t mode : {VA_OPEN_EXCL, VA_OPEN_SHARE}) {
    SCOPED_TRACE(mode == VA_OPEN_EXCL ? "exclusive" : "share");
    const std::string stem = mode == VA_OPEN_EXCL ? "ex" : "sh";
    VA_HANDLE h = Prep(stem, mode);
    ASSERT_GT(h, 0);
    constexpr int kFailing = 700;
    for (int i = 0; i < kFailing; ++i) ASSERT_GT(Write(h, Rec("abcbcd", i)), 0);
    ASSERT_GT(Write(h, Rec("abcdxx", kFailing)), 0);
    FhEventFn keep = pGlobalFhData->eventCheck;
    pGlobalFhData->eventCheck = CountEvent;
    gEvents = 0;
    EXPECT_EQ(One(h, "01Fabcd"), Rec("abcdxx", kFailing));
    pGlobalFhData->eventCheck = keep;
    EXPECT_GE(gEvents, static_cast<uint32_t>(kFailing));
    ASSERT_EQ(VA_AamClose(h), 1);
  }
}

TEST_F(AamCache, HotPathsKeepToTheirSystemCalls) {
  VA_HANDLE h = Prep("d", VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, Rec("alpha", 0)), 0);
  uint64_t at = gFileSysCalls;
  for (int i = 1; i <= 100; ++i) ASSERT_GT(Write(h, Rec(i % 2 ? "alpha" : "beta", i)), 0);
  const uint64_t load = gFileSysCalls - at;
  EXPECT_LE(load, 100u) << "Exclusive load, 100 records: one write each";
  ASSERT_EQ(All(h, "01Lalp").size(), 51u);
  at = gFileSysCalls;
  ASSERT_EQ(All(h, "01Lalp").size(), 51u);
  std::vector<std::string> nineties;
  for (int i = 90; i < 100; ++i) nineties.push_back(Rec(i % 2 ? "alpha" : "beta", i));
  ASSERT_EQ(All(h, "02Lc0009"), nineties);
  EXPECT_EQ(gFileSysCalls - at, 0u) << "two Exclusive queries over cached files";
  ASSERT_EQ(VA_AamClose(h), 1);

  h = Open("d", VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  at = gFileSysCalls;
  ASSERT_GT(Write(h, Rec("gamma", 200)), 0);
  const uint64_t write = gFileSysCalls - at;
  // The locks, the file's end, the free-slot search's record map, the data
  // record, one read and one write of the block.
  EXPECT_LE(write, 10u) << "Share write";
  at = gFileSysCalls;
  ASSERT_EQ(All(h, "01Lalp").size(), 51u);
  const uint64_t query = gFileSysCalls - at;
  // Over 52 statements: one read of the data file each (the records lie in
  // one page), the block's record map and hash sectors read together where
  // they lie close, and the look for a block after the last.
  EXPECT_LE(query, 52u + 5) << "Share query";
}

}  // namespace
