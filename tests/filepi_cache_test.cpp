// The record cache of a Share ISI or AAM file while FILEPI holds it: what
// another process changed before the hold or after its release is read,
// nothing cached survives a release and a new hold, the FCB's own writes are
// read back and are on disk at once, transactions and savepoints under the
// hold read what they must, what ends the cache ends it, and a repeated
// read under the hold costs no system call.
#include <cstring>
#include <string>
#include <vector>

#include "core/os.h"
#include "core/stream.h"
#include "core/trans.h"
#include "core/trans_cache.h"
#include "core/transaction.h"
#include "tests/group_env.h"

using namespace zadtest;

namespace {

constexpr FileKind kCached[] = {FileKind::Isi, FileKind::Aam};

class FilepiCache : public GroupTest {
 protected:
  void TearDown() override {
    FhTransaction(nullptr);
    GroupTest::TearDown();
  }
  // A Share file of the kind with records k001..k003, "old".
  VA_HANDLE Seeded(FileKind k, const std::string& name) {
    VA_HANDLE h = Make(k, name, VA_OPEN_SHARE);
    EXPECT_GT(h, 0);
    for (int i = 1; i <= 3; ++i)
      EXPECT_GT(Put(k, h, GroupRec("k00" + std::to_string(i), "old")), 0);
    return h;
  }
  // Reads the record of the key and rewrites it with another rest: > 0.
  static int32_t Update(FileKind k, VA_HANDLE h, const std::string& key, const std::string& rest) {
    if (Get(k, h, key).empty()) return -1000;
    const std::string r = GroupRec(key, rest);
    const auto n = static_cast<int32_t>(r.size());
    return k == FileKind::Isi ? VA_IsiUpdate(h, r.data(), n) : VA_AamUpdate(h, r.data(), n);
  }
  static int32_t Hold(VA_HANDLE h) {
    const VA_HANDLE list[] = {h, 0};
    return VA_FilePI(list);
  }
  static bool Cached(VA_HANDLE h) { return zad::TransCacheOf(Fcb(h)->descriptor) != nullptr; }
  static uint32_t Trans(uint32_t op, FCB* list = nullptr, uint32_t restoreTo = 0) {
    TransRequest q{};
    q.operation = op;
    q.list = list;
    q.restoreLevel = restoreTo;
    if (list) list->transLink = nullptr;
    return FhTransaction(&q);
  }
};

// Another process rewrites a record (its key unchanged, so that the index
// shows no change) between two holds and after the last: every hold and
// every read after a release reads the record as it stands.
TEST_F(FilepiCache, AnotherProcessesChangesAreReadAcrossHolds) {
  for (FileKind k : kCached) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("a") + KindName(k);
    VA_HANDLE h = Seeded(k, name);
    Child other([&](Steps& s) {
      int bad = 0;
      for (const char* rest : {"between", "after"}) {
        s.WaitParent();
        VA_HANDLE o = Make(k, name, VA_OPEN_SHARE, false);
        if (o <= 0 || Update(k, o, "k002", rest) <= 0) bad |= 1;
        CloseAll();
        s.TellParent();
      }
      return bad;
    });
    ASSERT_EQ(Hold(h), 1);
    EXPECT_TRUE(Cached(h));
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "old"));
    EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
    ASSERT_EQ(VA_FilePIEnd(), 1);
    EXPECT_FALSE(Cached(h)) << "nothing cached outlives the hold";
    other.steps().TellChild();
    other.steps().WaitChild();
    // A change made before the hold, over a record the last hold read.
    ASSERT_EQ(Hold(h), 1);
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "between"));
    EXPECT_EQ(Get(k, h, "k003"), GroupRec("k003", "old"));
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "between"));
    ASSERT_EQ(VA_FilePIEnd(), 1);
    other.steps().TellChild();
    other.steps().WaitChild();
    // A change made after the release.
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "after"));
    ASSERT_EQ(Hold(h), 1);
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "after"));
    ASSERT_EQ(VA_FilePIEnd(), 1);
    EXPECT_EQ(other.Join(), 0);
  }
}

// The FCB's own writes under the hold are read back from the cache, are in
// the data file at once (not only at the release), and another process
// reads them after the release.
TEST_F(FilepiCache, OwnWritesUnderTheHoldAreReadBackAndWrittenThrough) {
  for (FileKind k : kCached) {
    SCOPED_TRACE(KindName(k));
    const std::string name = std::string("w") + KindName(k);
    VA_HANDLE h = Seeded(k, name);
    ASSERT_EQ(Hold(h), 1);
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "old"));  // in the cache now
    ASSERT_GT(Update(k, h, "k002", "mine"), 0);
    ASSERT_GT(Put(k, h, GroupRec("k100", "added")), 0);
    EXPECT_TRUE(Cached(h));
    EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "mine"));
    EXPECT_EQ(Get(k, h, "k100"), GroupRec("k100", "added"));
    const std::string disk = Slurp(Path(name + ".dat"));
    EXPECT_NE(disk.find(GroupRec("k002", "mine")), std::string::npos);
    EXPECT_NE(disk.find(GroupRec("k100", "added")), std::string::npos);
    EXPECT_EQ(disk.find(GroupRec("k002", "old")), std::string::npos);
    ASSERT_EQ(VA_FilePIEnd(), 1);
    EXPECT_EQ(OtherReads(k, name, "k002"), GroupRec("k002", "mine"));
    EXPECT_EQ(OtherReads(k, name, "k100"), GroupRec("k100", "added"));
  }
}

// A transaction under the hold: a savepoint's restore and a rollback read
// the records as they were, a commit writes its records and ends the hold
// with its cache; another process reads what the commit wrote.
TEST_F(FilepiCache, TransactionsUnderTheHold) {
  for (FileKind k : kCached) {
    for (uint32_t end : {kTransOpCommit, kTransOpRollback}) {
      const bool commit = end == kTransOpCommit;
      SCOPED_TRACE(std::string(KindName(k)) + (commit ? " commit" : " rollback"));
      const std::string name = std::string("t") + KindName(k) + (commit ? "c" : "r");
      VA_HANDLE h = Seeded(k, name);
      ASSERT_EQ(Hold(h), 1);
      EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
      ASSERT_EQ(Trans(kTransOpStart, Fcb(h)), 0u);
      ASSERT_GT(Update(k, h, "k001", "level1"), 0);
      ASSERT_EQ(Trans(kTransOpSave), 0u);
      ASSERT_GT(Update(k, h, "k002", "level2"), 0);
      ASSERT_GT(Update(k, h, "k001", "level2"), 0);
      EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "level2"));
      ASSERT_EQ(Trans(kTransOpRestore, nullptr, 1), 0u);
      EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "old"));
      EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "level1"));
      EXPECT_TRUE(Cached(h));
      ASSERT_EQ(Trans(end), 0u);
      EXPECT_FALSE(Cached(h)) << "the end of the transaction ends the hold";
      const std::string want = GroupRec("k001", commit ? "level1" : "old");
      EXPECT_EQ(Get(k, h, "k001"), want);
      EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "old"));
      EXPECT_EQ(OtherReads(k, name, "k001"), want);
      // A new hold reads what the transaction left.
      ASSERT_EQ(Hold(h), 1);
      EXPECT_EQ(Get(k, h, "k001"), want);
      ASSERT_EQ(VA_FilePIEnd(), 1);
    }
  }
}

// Which holds cache the records, and what ends the cache of a hold early;
// after each, reads give the file's records.
TEST_F(FilepiCache, WhatTakesAndEndsTheCacheOfAHold) {
  // A Share file held as a whole caches its records; a text file and a
  // file held by its index lock (record-locking mode) do not.
  VA_HANDLE t = Make(FileKind::Text, "text", VA_OPEN_SHARE);
  ASSERT_GT(t, 0);
  ASSERT_GT(Put(FileKind::Text, t, GroupRec("k001", "old")), 0);
  VA_HANDLE i = Seeded(FileKind::Isi, "isi");
  VA_HANDLE a = Seeded(FileKind::Aam, "aam");
  const VA_HANDLE all[] = {t, i, a, 0};
  ASSERT_EQ(VA_FilePI(all), 1);
  EXPECT_FALSE(Cached(t));
  EXPECT_TRUE(Cached(i));
  EXPECT_TRUE(Cached(a));
  ASSERT_EQ(VA_FilePIEnd(), 1);
  EXPECT_FALSE(Cached(i) || Cached(a));
  Fcb(i)->flagsG |= kFgRecLockMode;
  Group({Fcb(i)});
  ASSERT_EQ(FhFilepi(1, 1), 0u);
  EXPECT_TRUE(Fcb(i)->flagsH & kFhIdxLockFilepi);
  EXPECT_FALSE(Cached(i)) << "other processes may still write records";
  ASSERT_EQ(FhUnFilepi(), 0u);
  Fcb(i)->flagsG &= static_cast<uint8_t>(~kFgRecLockMode);

  for (FileKind k : kCached) {
    SCOPED_TRACE(KindName(k));
    VA_HANDLE h = k == FileKind::Isi ? i : a;
    const std::string name = k == FileKind::Isi ? "isi" : "aam";
    // A child of fork() starts without the parent's cache and reads the file.
    ASSERT_EQ(Hold(h), 1);
    EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
    ASSERT_TRUE(Cached(h));
    Child child([&](Steps&) {
      if (Cached(h)) return 1;
      const int fd = Fcb(h)->descriptor;
      char buf[kGroupRec];
      return pread(fd, buf, sizeof buf, 0) == kGroupRec ? 0 : 2;
    });
    EXPECT_EQ(child.Join(), 0);
    EXPECT_TRUE(Cached(h)) << "the parent keeps its cache";
    ASSERT_EQ(VA_FilePIEnd(), 1);
    // A second open of the same file in this process ends it; writes through
    // either FCB are read through the other.
    ASSERT_EQ(Hold(h), 1);
    EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
    ASSERT_TRUE(Cached(h));
    VA_HANDLE second = Make(k, name, VA_OPEN_SHARE, false);
    ASSERT_GT(second, 0);
    EXPECT_FALSE(Cached(h));
    ASSERT_GT(Update(k, second, "k001", "second"), 0);
    EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "second"));
    ASSERT_GT(Update(k, h, "k001", "first"), 0);
    EXPECT_EQ(Get(k, second, "k001"), GroupRec("k001", "first"));
    ASSERT_EQ(VA_FilePIEnd(), 1);
  }
}

// A stream opened for writing on a data file whose records this process
// caches (held by FILEPI, or open Exclusive) ends the cache: what the stream
// writes is what the next keyed read returns.
TEST_F(FilepiCache, AStreamWritingTheDataFileEndsTheCache) {
  for (FileKind k : kCached) {
    for (const bool exclusive : {false, true}) {
      SCOPED_TRACE(std::string(KindName(k)) + (exclusive ? " exclusive" : " held"));
      const std::string name = std::string(exclusive ? "x" : "h") + KindName(k);
      VA_HANDLE h = Make(k, name, exclusive ? VA_OPEN_EXCL : VA_OPEN_SHARE);
      ASSERT_GT(h, 0);
      for (int i = 1; i <= 3; ++i) ASSERT_GT(Put(k, h, GroupRec("k00" + std::to_string(i), "old")), 0);
      if (!exclusive) {
        ASSERT_EQ(Hold(h), 1);
      }
      EXPECT_EQ(Get(k, h, "k001"), GroupRec("k001", "old"));
      ASSERT_TRUE(Cached(h));
      const std::string data = name + ".dat";
      FhStreamHandle s = FhOpenVor(data.c_str(), 0, 0);
      ASSERT_NE(s, kNoStream);
      EXPECT_FALSE(Cached(h));
      const std::string rec = GroupRec("k001", "new");
      ASSERT_EQ(FhLseek(s, 0, 0), 0);
      ASSERT_EQ(FhWrite(s, rec.data(), static_cast<uint32_t>(rec.size())), static_cast<int32_t>(rec.size()));
      EXPECT_EQ(Get(k, h, "k001"), rec);
      FhClose(s);
      if (!exclusive) {
        ASSERT_EQ(VA_FilePIEnd(), 1);
      }
      EXPECT_EQ(k == FileKind::Isi ? VA_IsiClose(h) : VA_AamClose(h), 1);
    }
  }
}

// A repeated keyed read of a Share file costs its statement's locks and
// reads; under the hold, with the record cached, the data file costs none:
// an ISI read makes no system call at all, an AAM read still reads the
// index sectors of its query.
TEST_F(FilepiCache, RepeatedReadsUnderTheHoldCostFewerSystemCalls) {
  constexpr int kReads = 20;
  const struct {
    FileKind kind;
    bool none;  // no system call at all under the hold
  } cases[] = {{FileKind::Isi, true}, {FileKind::Aam, false}};
  for (const auto& c : cases) {
    const FileKind k = c.kind;
    SCOPED_TRACE(KindName(k));
    VA_HANDLE h = Seeded(k, std::string("s") + KindName(k));
    auto callsPerRead = [&] {
      EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "old"));
      const uint64_t before = zad::gFileSysCalls;
      for (int n = 0; n < kReads; ++n) EXPECT_EQ(Get(k, h, "k002"), GroupRec("k002", "old"));
      return static_cast<double>(zad::gFileSysCalls - before) / kReads;
    };
    const double free = callsPerRead();
    ASSERT_EQ(Hold(h), 1);
    const double held = callsPerRead();
    ASSERT_EQ(VA_FilePIEnd(), 1);
    EXPECT_LE(held, free - 2);
    if (c.none) {
      EXPECT_EQ(held, 0.0);
    }
  }
}

}  // namespace
