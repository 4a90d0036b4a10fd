// File-list statements: WRITE, UPDATE and DELETE through a list of one data
// file, two ISI indexes and one AAM index; the reads that tell the list which
// FCB holds the current record; the checks of the chain; the verification of
// the current record against the disk.
#include <gtest/gtest.h>

#include "tests/filelist_env.h"

using namespace zad;
using namespace zadtest;

namespace {

class FileList : public ListTest {};

TEST_F(FileList, WriteEntersTheRecordIntoEveryIndex) {
  Model m;
  ASSERT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);
  ASSERT_EQ(Write(ListRecord(2, "beta", "oslo", 502)), 0);
  m[0] = ListRecord(1, "alpha", "rome", 501);
  m[kListBlock] = ListRecord(2, "beta", "oslo", 502);
  CheckAll(m);
  EXPECT_EQ(ReadA(2), m[kListBlock]);
  EXPECT_EQ(ReadB(501), m[0]);
  EXPECT_EQ(ReadC("02Loslo"), m[kListBlock]);
}

// A read through any FCB of the list makes the F statements work on the
// record that FCB holds.
TEST_F(FileList, UpdateAndDeleteWorkOnTheRecordOfTheFcbThatReadLast) {
  const std::string r1 = ListRecord(1, "alpha", "rome", 501);
  const std::string r2 = ListRecord(2, "beta", "oslo", 502);
  const std::string r3 = ListRecord(3, "gamma", "bern", 503);
  for (const std::string& r : {r1, r2, r3}) ASSERT_EQ(Write(r), 0);
  Model m{{0, r1}, {kListBlock, r2}, {2 * kListBlock, r3}};

  // Through the unique member, the AAM member, the primary.
  ASSERT_EQ(ReadB(502), r2);
  const std::string r2new = ListRecord(2, "beta", "lima", 602);
  ASSERT_EQ(Update(r2new), 0);
  m[kListBlock] = r2new;
  CheckAll(m);
  EXPECT_EQ(ReadB(602), r2new);
  EXPECT_EQ(ReadB(502), "");

  ASSERT_EQ(ReadC("01Fgamm"), r3);
  const std::string r3new = ListRecord(33, "delta", "bern", 503);
  ASSERT_EQ(Update(r3new), 0);
  m[2 * kListBlock] = r3new;
  CheckAll(m);
  EXPECT_EQ(ReadA(33), r3new);

  ASSERT_EQ(ReadC("02Xrome"), r1);
  ASSERT_EQ(Delete(), 0);
  m.erase(0);
  CheckAll(m);

  ASSERT_EQ(ReadA(33), r3new);
  ASSERT_EQ(Delete(), 0);
  m.erase(2 * kListBlock);
  CheckAll(m);
}

// A key that did not change leaves that index untouched: its file keeps
// every byte.
TEST_F(FileList, UpdateThatKeepsAKeyLeavesThatIndexUntouched) {
  ASSERT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);
  ASSERT_EQ(Write(ListRecord(2, "beta", "oslo", 502)), 0);
  ASSERT_EQ(ReadA(1), ListRecord(1, "alpha", "rome", 501));
  const std::string before = Slurp(dir / "b.isi");
  const std::string beforeA = Slurp(dir / "a.isi");
  ASSERT_EQ(Update(ListRecord(1, "alpha", "paris", 501)), 0);
  EXPECT_EQ(Slurp(dir / "b.isi"), before);
  EXPECT_EQ(Slurp(dir / "a.isi"), beforeA);
  CheckAll({{0, ListRecord(1, "alpha", "paris", 501)}, {kListBlock, ListRecord(2, "beta", "oslo", 502)}});
  EXPECT_EQ(ReadC("02Lpari"), ListRecord(1, "alpha", "paris", 501));
  EXPECT_EQ(ReadC("02Lrome"), "");
}

// A fixed-length AAM index changes only the bits of the hashes that differ.
TEST_F(FileList, UpdateChangesOnlyTheDifferingHashBits) {
  ASSERT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);
  const std::string before = Slurp(dir / "c.aam");
  ASSERT_EQ(ReadA(1), ListRecord(1, "alpha", "rome", 501));
  ASSERT_EQ(Update(ListRecord(1, "alpha", "rome", 777)), 0);
  EXPECT_EQ(Slurp(dir / "c.aam"), before);  // no AAM key changed
  ASSERT_EQ(ReadA(1), ListRecord(1, "alpha", "rome", 777));
  ASSERT_EQ(Update(ListRecord(1, "alphb", "rome", 777)), 0);
  const std::string after = Slurp(dir / "c.aam");
  ASSERT_EQ(after.size(), before.size());
  // Only bytes of record 0 (byte 0 of each sector) may differ.
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i]) {
      EXPECT_EQ(i % 256, 0u) << i;
    }
  }
  CheckAll({{0, ListRecord(1, "alphb", "rome", 777)}});
}

TEST_F(FileList, RecordChangedOnDiskSinceTheReadIsRefused) {
  const std::string r1 = ListRecord(1, "alpha", "rome", 501);
  ASSERT_EQ(Write(r1), 0);
  ASSERT_EQ(ReadB(501), r1);
  // Another writer changes the record behind the list's back.
  std::string other = ListRecord(1, "alpha", "rime", 501) + "\n";
  int fd = open((dir / "d.dat").c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  close(fd);
  const std::string aBefore = Slurp(dir / "a.isi"), bBefore = Slurp(dir / "b.isi"),
                    cBefore = Slurp(dir / "c.aam");
  EXPECT_EQ(Update(ListRecord(1, "alpha", "rome", 999)), kErrListRecord);
  EXPECT_EQ(Err(), kListDetChanged);
  EXPECT_EQ(pGlobalU->lastErrFcb, b);
  EXPECT_EQ(Delete(), kErrListRecord);
  EXPECT_EQ(Err(), kListDetChanged);
  EXPECT_EQ(DataFile(), other);
  EXPECT_EQ(Slurp(dir / "a.isi"), aBefore);
  EXPECT_EQ(Slurp(dir / "b.isi"), bBefore);
  EXPECT_EQ(Slurp(dir / "c.aam"), cBefore);
}

TEST_F(FileList, DeleteOfARecordAlreadyDeletedOnDiskSucceedsWithOver) {
  const std::string r1 = ListRecord(1, "alpha", "rome", 501);
  ASSERT_EQ(Write(r1), 0);
  ASSERT_EQ(ReadA(1), r1);
  std::string nul(kListBlock, '\0');
  int fd = open((dir / "d.dat").c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, nul.data(), nul.size(), 0), static_cast<ssize_t>(nul.size()));
  close(fd);
  pGlobalU->over = 0;
  EXPECT_EQ(Delete(), 0);
  EXPECT_EQ(pGlobalU->over, 1);
  EXPECT_EQ(Err(), 0);
  // An update of it is refused: the record changed.
  ASSERT_EQ(ReadA(1), "");
}

TEST_F(FileList, StatementsWithoutACurrentRecordAreRefused) {
  ASSERT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);
  ASSERT_EQ(ReadB(999), "");  // no such key: the member has no current record
  EXPECT_EQ(Update(ListRecord(1, "alpha", "rome", 502)), 0x4940);
  EXPECT_EQ(pGlobalU->lastErrFcb, b);
  EXPECT_EQ(Delete(), 0x4940);
}

// The single-file statements refuse FCBs of a list; reads through them work.
TEST_F(FileList, SingleFileWritesRefuseListedFcbs) {
  const std::string r = ListRecord(1, "alpha", "rome", 501);
  IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
  EXPECT_EQ(FhWriteI(a, nullptr, 0, list), kErrFileList);
  EXPECT_EQ(Err(), 38);
  EXPECT_EQ(FhWriteA(c, list), kErrFileList);
  EXPECT_EQ(Err(), 38);
}

// ---- Checks of the chain ------------------------------------------------

struct ChainCase {
  const char* name;
  const char* prepare;  // second index file prepared for the case
  bool isi;
  const char* spec;
  uint32_t recLen;
  uint32_t opts;
  int32_t detail;
};

TEST_F(FileList, ChainsThatCannotWorkAreRefused) {
  const ChainCase cases[] = {
      {"other block length", "x.isi", true, "1-6", 40, VA_FIXED, kListDetBlockLen},
      {"variable member", "x.isi", true, "1-6", kListRec, 0, kListDetNotVariable},
      {"other data file", "x.isi", true, "1-6", kListRec, VA_FIXED, kListDetOtherData},
  };
  for (const ChainCase& k : cases) {
    SCOPED_TRACE(k.name);
    const char* data = k.detail == kListDetOtherData ? "e.dat" : "x.dat";
    VA_HANDLE h = VA_IsiPrep(data, 5, k.prepare, 5, k.recLen, k.spec, 0, VA_OPEN_SHARE | k.opts);
    ASSERT_GT(h, 0);
    FCB* x = Fcb(h);
    if (k.detail != kListDetOtherData) {
      // The member has to be on d.dat: its data file is replaced by d.dat's.
      VA_IsiClose(h);
      unlink("x.dat");
      ASSERT_EQ(symlink("d.dat", "x.dat"), 0);
      h = VA_IsiOpen(k.prepare, 5, VA_OPEN_SHARE);
      ASSERT_GT(h, 0);
      x = Fcb(h);
    }
    Chain({a, b, c, x});
    EXPECT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), kErrFileList);
    EXPECT_EQ(Err(), k.detail);
    EXPECT_EQ(pGlobalU->lastErrFcb, x);
    EXPECT_EQ(DataFile(), "");
    VA_IsiClose(h);
    unlink("x.dat");
    unlink(data);
    unlink(k.prepare);
  }
  Chain({a, b, c});
  EXPECT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);
}

// The same index twice in a list is found whenever the chain changes, also
// when each FCB was checked before in another chain.
TEST_F(FileList, TheSameIndexTwiceIsRefusedWheneverTheChainIsBuilt) {
  ASSERT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);  // a, b, c checked
  VA_HANDLE h = VA_IsiOpen("b.isi", 5, VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  FCB* b2 = Fcb(h);
  Chain({a, b2, c});
  ASSERT_EQ(Write(ListRecord(2, "beta", "oslo", 502)), 0);  // a, b2, c checked
  Chain({a, b, c, b2});
  EXPECT_EQ(Write(ListRecord(3, "gamma", "bern", 503)), kErrFileList);
  EXPECT_EQ(Err(), kListDetTwice);
  EXPECT_EQ(pGlobalU->lastErrFcb, b2);
  VA_IsiClose(h);
  Reopen();  // b's copy of its control area predates b2's write
  CheckAll({{0, ListRecord(1, "alpha", "rome", 501)}, {kListBlock, ListRecord(2, "beta", "oslo", 502)}});
}

TEST_F(FileList, ReadOnlyPrimaryIsRefused) {
  CloseAll();
  ha = VA_IsiOpen("a.isi", 5, VA_OPEN_READ);
  hb = VA_IsiOpen("b.isi", 5, VA_OPEN_SHARE);
  hc = VA_AamOpen("c.aam", 5, 0, VA_OPEN_SHARE);
  a = Fcb(ha);
  b = Fcb(hb);
  c = Fcb(hc);
  Chain({a, b, c});
  EXPECT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), kErrReadOnly);
  Chain({b, a, c});
  const std::string r = ListRecord(1, "alpha", "rome", 501);
  IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
  EXPECT_EQ(FhWriteF(b, list), kErrReadOnly);
  EXPECT_EQ(pGlobalU->lastErrFcb, a);
}

// In record-locking mode a read keeps its record's lock; a list UPDATE in
// single-lock mode and every list DELETE release the lock on that record in
// every FCB of the list.
TEST_F(FileList, UpdateAndDeleteReleaseTheRecordLocksOfEveryFcb) {
  ASSERT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), 0);
  ASSERT_EQ(Write(ListRecord(2, "beta", "oslo", 502)), 0);
  for (FCB* f : {a, b, c}) f->flagsG |= kFgRecLockMode;
  a->flagsH |= kFhSingle;
  ASSERT_EQ(ReadB(501), ListRecord(1, "alpha", "rome", 501));
  ASSERT_NE(b->heldLocks, nullptr);
  ASSERT_EQ(Update(ListRecord(1, "alpha", "roma", 501)), 0);
  EXPECT_EQ(b->heldLocks, nullptr);
  ASSERT_EQ(ReadA(2), ListRecord(2, "beta", "oslo", 502));
  ASSERT_NE(a->heldLocks, nullptr);
  a->flagsH = static_cast<uint8_t>(a->flagsH & ~kFhSingle);
  ASSERT_EQ(Delete(), 0);
  EXPECT_EQ(a->heldLocks, nullptr);
  for (FCB* f : {a, b, c}) f->flagsG = static_cast<uint8_t>(f->flagsG & ~kFgRecLockMode);
  CheckAll({{0, ListRecord(1, "alpha", "roma", 501)}});
}

// While a transaction is open every FCB of the list must be in it (or kept
// out of transactions); the list adds none.
TEST_F(FileList, AnFcbOutsideTheOpenTransactionIsRefused) {
  pGlobalFhData->transLevel = 1;
  a->flagsG |= kFgInTrans;
  b->flagsG |= kFgNoTrans;
  EXPECT_EQ(Write(ListRecord(1, "alpha", "rome", 501)), kErrTransaction);
  EXPECT_EQ(pGlobalU->lastErrFcb, c);
  EXPECT_EQ(c->flagsG & kFgInTrans, 0);
  pGlobalFhData->transLevel = 0;
  a->flagsG = static_cast<uint8_t>(a->flagsG & ~kFgInTrans);
  b->flagsG = static_cast<uint8_t>(b->flagsG & ~kFgNoTrans);
  EXPECT_EQ(DataFile(), "");
}

TEST_F(FileList, SqlPrimaryGoesToTheHostsListCalls) {
  a->mode |= kModeSql;
  const std::string r = ListRecord(1, "alpha", "rome", 501);
  IoWord list[] = {reinterpret_cast<IoWord>(r.data()), r.size(), kIoEnd};
  testhost::SetSqlResult(0);
  testhost::SqlCalls().clear();
  EXPECT_EQ(FhWriteF(a, list), 0);
  EXPECT_EQ(FhUpdateF(a, list), 0);
  EXPECT_EQ(FhDeleteF(a), 0);
  a->mode = static_cast<uint8_t>(a->mode & ~kModeSql);
  EXPECT_EQ(testhost::SqlCalls(),
            (std::vector<std::string>{"FhSqlWriteF(write)", "FhSqlWriteF(update)", "FhSqlDelF"}));
  EXPECT_EQ(DataFile(), "");
}

TEST_F(FileList, FindEorInBufferStopsAtTheMarkOrTheBytesHeld) {
  uint8_t buf[8] = {'a', 'b', '\n', 'c', 'd', 'e', 'f', 'g'};
  FCB f{};
  f.recordData = buf;
  f.blockLen = 8;
  f.eorLen = 1;
  f.eorBytes[0] = '\n';
  f.validLen = 8;
  FindEorInBuffer(&f);
  EXPECT_EQ(f.recordLen, 2);
  f.validLen = 2;  // the mark lies behind what the buffer holds
  FindEorInBuffer(&f);
  EXPECT_EQ(f.recordLen, 2);
  buf[2] = 'x';
  f.validLen = 5;
  FindEorInBuffer(&f);
  EXPECT_EQ(f.recordLen, 5);
}

}  // namespace
