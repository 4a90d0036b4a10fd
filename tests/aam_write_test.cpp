// AAM writes, updates, inserts and deletes: slot reuse and append mode, the
// bits that updates and deletes change, inserts from the last-record
// information, blocks created at their offsets, and the faults that the
// engine guards against (slots of records whose data stays, bits that other
// records of a variable slot need, short records and later keys, reads that
// deliver nothing).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/trans_cache.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::va;

namespace {

class AamWrite : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    pGlobalU->lastRecInode = 0;
  }
  void TearDown() override {
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    VaTest::TearDown();
  }
  std::string Slurp(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  VA_HANDLE Prep(const std::string& keys, uint32_t recLen, bool fixed = true,
                 const std::string& data = "d.txt", const std::string& index = "d.aam",
                 uint32_t extra = VA_OPEN_EXCL, uint32_t eor = VA_EOR_LF) {
    uint32_t opts = extra | eor | (fixed ? VA_FIXED : 0);
    return VA_AamPrep(data.c_str(), static_cast<int32_t>(data.size()), index.c_str(),
                      static_cast<int32_t>(index.size()), recLen, keys.c_str(),
                      static_cast<int32_t>(keys.size()), opts);
  }
  int32_t Write(VA_HANDLE h, const std::string& rec) {
    return VA_AamWrite(h, rec.data(), static_cast<int32_t>(rec.size()));
  }
  int32_t Update(VA_HANDLE h, const std::string& rec) {
    return VA_AamUpdate(h, rec.data(), static_cast<int32_t>(rec.size()));
  }
  std::string Read(VA_HANDLE h, const std::string& key) {
    char buf[200];
    int32_t r = VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
    if (r < 0) return "#" + std::to_string(r);
    return r == 0 ? "" : std::string(buf, static_cast<size_t>(r - 1));
  }
  std::string Next(VA_HANDLE h) {
    char buf[200];
    int32_t r = VA_AamReadKG(h, buf, sizeof buf);
    if (r < 0) return "#" + std::to_string(r);
    return r == 0 ? "" : std::string(buf, static_cast<size_t>(r - 1));
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
};

TEST_F(AamWrite, FreedSlotsAreReusedButNotSlotsWhoseDataStays) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "aaaaaa"), 0);
  ASSERT_GT(Write(h, "bbbbbb"), 0);
  ASSERT_GT(Write(h, "cccccc"), 0);
  // Keys only: the record stays in the data file and keeps its slot.
  ASSERT_EQ(Read(h, "01Xaaaaaa"), "aaaaaa");
  ASSERT_EQ(VA_AamDeleteKey(h), 1);
  EXPECT_EQ(Read(h, "01Xaaaaaa"), "");
  // Record and keys: the slot is free for the next write.
  ASSERT_EQ(Read(h, "01Xbbbbbb"), "bbbbbb");
  ASSERT_EQ(VA_AamDelete(h), 1);
  ASSERT_GT(Write(h, "dddddd"), 0);
  EXPECT_EQ(Fcb(h)->targetPos, 7u);
  ASSERT_GT(Write(h, "eeeeee"), 0);
  EXPECT_EQ(Fcb(h)->targetPos, 21u);
  EXPECT_EQ(Slurp("d.txt"), "aaaaaa\ndddddd\ncccccc\neeeeee\n");
}

TEST_F(AamWrite, ADeleteWhoseDataCannotBeWrittenKeepsTheRecordIndexed) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "aaaaaa"), 0);
  ASSERT_GT(Write(h, "bbbbbb"), 0);
  ASSERT_EQ(Read(h, "01Xaaaaaa"), "aaaaaa");
  // The data file refuses every write for the delete.
  FCB* f = Fcb(h);
  const int saved = dup(f->descriptor);
  const int ro = open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(ro, 0);
  ASSERT_GE(dup2(ro, f->descriptor), 0);
  EXPECT_LT(VA_AamDelete(h), 0);
  ASSERT_GE(dup2(saved, f->descriptor), 0);
  close(saved);
  close(ro);
  // The descriptor changed files behind the transaction layer's back.
  TransCacheDrop(f->descriptor);
  // The record is still found and its slot is not given to the next write.
  EXPECT_EQ(Read(h, "01Xaaaaaa"), "aaaaaa");
  ASSERT_GT(Write(h, "cccccc"), 0);
  EXPECT_EQ(Slurp("d.txt"), "aaaaaa\nbbbbbb\ncccccc\n");
}

TEST_F(AamWrite, AppendModeNeverReusesSlots) {
  VA_HANDLE h = Prep("W 1-6", 6);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "aaaaaa"), 0);
  ASSERT_EQ(Read(h, "01Xaaaaaa"), "aaaaaa");
  ASSERT_EQ(VA_AamDelete(h), 1);
  ASSERT_GT(Write(h, "bbbbbb"), 0);
  EXPECT_EQ(Fcb(h)->targetPos, 7u);
  EXPECT_EQ(Slurp("d.txt"), std::string(7, '\0') + "bbbbbb\n");
  EXPECT_EQ(Read(h, "01Xbbbbbb"), "bbbbbb");
}

TEST_F(AamWrite, UpdateInAVariableSlotKeepsTheBitsOfTheOtherRecords) {
  // Both short records start in slot 0 (record length 40). That slot has no
  // byte before it: the mark stands in for it, two bytes of it for the
  // two-byte forms.
  const struct {
    uint32_t eor;
    const char* mark;
  } cases[] = {{VA_EOR_LF, "\n"}, {VA_EOR_CR, "\r"}, {VA_EOR_CRLF, "\r\n"},
               {VA_EOR_LFCR, "\n\r"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    const std::string data = "e" + std::to_string(n) + ".txt";
    const std::string index = "e" + std::to_string(n++) + ".aam";
    VA_HANDLE h = Prep("1-40", 40, false, data, index, VA_OPEN_EXCL, c.eor);
    ASSERT_GT(h, 0);
    ASSERT_GT(Write(h, "abc xyz"), 0);
    ASSERT_GT(Write(h, "def xyz"), 0);
    ASSERT_EQ(Read(h, "01Fabc"), "abc xyz");
    ASSERT_GT(Update(h, "abc qqq"), 0);
    EXPECT_EQ(Read(h, "01Fxyz"), "def xyz");
    EXPECT_EQ(Next(h), "");
    EXPECT_EQ(Read(h, "01Fqqq"), "abc qqq");
    EXPECT_EQ(Read(h, "01Fabc"), "abc qqq");
    // A longer update stays within the old record.
    ASSERT_GT(Update(h, "abc qqqqqqqqqq"), 0);
    EXPECT_EQ(Slurp(data), std::string("abc qqq") + c.mark + "def xyz" + c.mark);
    VA_AamClose(h);
  }
}

TEST_F(AamWrite, TwoShortRecordsOfOneSlotInOrderBothWays) {
  VA_HANDLE h = Prep("1-40", 40, false);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "one xyz"), 0);
  ASSERT_GT(Write(h, "two xyz"), 0);
  EXPECT_EQ(Read(h, "01Fxyz"), "one xyz");
  EXPECT_EQ(Next(h), "two xyz");
  EXPECT_EQ(Next(h), "");
  char buf[50];
  ASSERT_GT(VA_AamReadLast(h, buf, sizeof buf, "01Fxyz", 6), 0);
  EXPECT_STREQ(buf, "two xyz");
  ASSERT_GT(VA_AamReadKGP(h, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "one xyz");
  EXPECT_EQ(VA_AamReadKGP(h, buf, sizeof buf), 0);
}

TEST_F(AamWrite, DeletingKeysOfAVariableRecordChangesNothingOnDisk) {
  VA_HANDLE h = Prep("1-40", 40, false);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "abc xyz"), 0);
  const std::string idx = Slurp("d.aam"), data = Slurp("d.txt");
  ASSERT_EQ(Read(h, "01Fabc"), "abc xyz");
  ASSERT_EQ(VA_AamDeleteKey(h), 1);
  EXPECT_EQ(Slurp("d.aam"), idx);
  EXPECT_EQ(Slurp("d.txt"), data);
  // With its data, only the record and its mark become NUL bytes.
  ASSERT_GT(Write(h, "def"), 0);
  ASSERT_EQ(Read(h, "01Fabc"), "abc xyz");
  ASSERT_EQ(VA_AamDelete(h), 1);
  EXPECT_EQ(Slurp("d.txt"), std::string(8, '\0') + "def\n");
  EXPECT_EQ(Read(h, "01Ldef"), "def");
}

TEST_F(AamWrite, AShortRecordStillHashesLaterKeysInEarlierColumns) {
  VA_HANDLE h = Prep("30-35,1-5", 40, false);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "hello"), 0);
  EXPECT_EQ(Read(h, "02Lhel"), "hello");
  EXPECT_EQ(Read(h, "02Xhello"), "hello");
  EXPECT_EQ(Read(h, "01Lhel"), "");
}

// A search that ran out leaves the last record it delivered current: an
// update rewrites it, in fixed- and variable-length files alike.
TEST_F(AamWrite, AnUpdateAfterASearchRanOutRewritesTheCurrentRecord) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    const std::string stem = fixed ? "f" : "v";
    VA_HANDLE h = Prep("1-6", 6, fixed, stem + ".txt", stem + ".aam");
    ASSERT_GT(h, 0);
    for (const char* r : {"aaaaaa", "bbbbbb", "cccccc"}) ASSERT_GT(Write(h, r), 0);
    ASSERT_EQ(Read(h, "01Fbbb"), "bbbbbb");
    ASSERT_EQ(Next(h), "");  // OVER
    EXPECT_GT(Update(h, "xxxxxx"), 0);
    EXPECT_EQ(Read(h, "01Fxxx"), "xxxxxx");
    EXPECT_EQ(Read(h, "01Fbbb"), "");
    ASSERT_EQ(VA_AamClose(h), 1);
    EXPECT_EQ(Slurp(stem + ".txt"), "aaaaaa\nxxxxxx\ncccccc\n");
  }
}

TEST_F(AamWrite, UpdatesChangeOnlyTheBitsThatDiffer) {
  // Share: every changed byte is on disk when the statement ends.
  VA_HANDLE h = Prep("1-10", 10, true, "d.txt", "d.aam", VA_OPEN_SHARE);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "abcdefghij"), 0);
  ASSERT_EQ(Read(h, "01Fdef"), "abcdefghij");
  const uint32_t* writes = &pGlobalFhData->sectorCounters[1];
  const std::string start = Slurp("d.aam");
  uint32_t before = *writes;
  ASSERT_GT(Update(h, "abcdefghij"), 0);
  EXPECT_EQ(*writes, before);  // nothing differs, nothing is written
  EXPECT_EQ(Slurp("d.aam"), start);
  // One character changes three triplets: cde def efg (hashes 248 103 214)
  // become cdX dXf Xfg (241 33 26); 26 is also the hash of abc, which the
  // record keeps, so two bits are set (33 241) and three cleared (103 214
  // 248): five bytes of the index differ, each in the sector of its hash.
  before = *writes;
  ASSERT_GT(Update(h, "abcdXfghij"), 0);
  EXPECT_EQ(*writes - before, 1u);  // the block's changed bytes in one write
  const std::string after = Slurp("d.aam");
  ASSERT_EQ(after.size(), start.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != start[i]) changed.push_back(i);
  const std::vector<size_t> want = {768 + 33 * 256, 768 + 103 * 256, 768 + 214 * 256,
                                    768 + 241 * 256, 768 + 248 * 256};
  EXPECT_EQ(changed, want);
  EXPECT_EQ(Read(h, "01Fdef"), "");
  EXPECT_EQ(Read(h, "01FdXf"), "abcdXfghij");
  EXPECT_EQ(Read(h, "01Fghi"), "abcdXfghij");
  // Exclusive: the same changes reach the file when it closes, and a close
  // after an update that changed nothing writes nothing.
  ASSERT_EQ(VA_AamClose(h), 1);
  h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  ASSERT_EQ(Read(h, "01FdXf"), "abcdXfghij");
  before = *writes;
  ASSERT_GT(Update(h, "abcdXfghij"), 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(*writes, before);
  h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  ASSERT_EQ(Read(h, "01FdXf"), "abcdXfghij");
  ASSERT_GT(Update(h, "abcdefghij"), 0);
  EXPECT_EQ(Slurp("d.aam"), after);  // held until the close
  ASSERT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Slurp("d.aam"), start);
}

TEST_F(AamWrite, ReadsThatDeliverNoRecordLeaveTheLastRecordAlone) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "aaaaaa"), 0);
  ASSERT_GT(Write(h, "bbbbbb"), 0);
  UserData* u = pGlobalU;
  EXPECT_EQ(u->lastRecPos, 7u);
  EXPECT_EQ(u->lastRecFcb, Fcb(h));
  EXPECT_EQ(Read(h, "01Fzzz"), "");  // OVER
  EXPECT_EQ(u->lastRecPos, 7u);
  EXPECT_EQ(Read(h, "07Fzzz"), "#-43");
  EXPECT_EQ(u->lastRecPos, 7u);
  EXPECT_EQ(Read(h, "01Faaa"), "aaaaaa");
  EXPECT_EQ(u->lastRecPos, 0u);
  EXPECT_EQ(u->lastRecLen, 7u);
  EXPECT_EQ(Next(h), "");
  EXPECT_EQ(u->lastRecPos, 0u);
}

TEST_F(AamWrite, InsertIndexesTheLastRecordOfTheSameDataFile) {
  // Two indexes over one data file, opened Share; the second keeps the data.
  VA_HANDLE a = Prep("1-3", 6, true, "d.txt", "a.aam", VA_OPEN_SHARE);
  ASSERT_GT(a, 0);
  ASSERT_GT(Write(a, "abcxyz"), 0);
  VA_HANDLE b = Prep("4-6", 6, true, "d.txt", "b.aam", VA_OPEN_SHARE | 0x400);
  ASSERT_GT(b, 0);
  EXPECT_EQ(Slurp("d.txt"), "abcxyz\n");
  EXPECT_EQ(VA_AamInsert(b), -39);  // the prepare let go of the last record's FCB
  ASSERT_GT(Write(a, "defuvw"), 0);
  EXPECT_EQ(VA_AamInsert(b), 1);
  EXPECT_EQ(Read(b, "01Luvw"), "defuvw");
  EXPECT_EQ(Read(b, "01Lxyz"), "");  // never inserted
  // After a read of a record through the first index, that record.
  ASSERT_EQ(Read(a, "01Labc"), "abcxyz");
  EXPECT_EQ(VA_AamInsert(b), 1);
  EXPECT_EQ(Read(b, "01Lxyz"), "abcxyz");
  // A record of another data file is refused.
  VA_HANDLE c = Prep("1-3", 6, true, "e.txt", "c.aam", VA_OPEN_SHARE);
  ASSERT_GT(c, 0);
  ASSERT_GT(Write(c, "ghirst"), 0);
  EXPECT_EQ(VA_AamInsert(b), -39);
}

TEST_F(AamWrite, AnInsertInAnotherBlockLeavesTheSearchWhereItStood) {
  // Records 0, 1 and 2049 end in xyz; index b holds every record.
  VA_HANDLE a = Prep("1-3", 6, true, "d.txt", "a.aam", VA_OPEN_SHARE);
  ASSERT_GT(a, 0);
  VA_HANDLE b = Prep("4-6", 6, true, "d.txt", "b.aam", VA_OPEN_SHARE | 0x400);
  ASSERT_GT(b, 0);
  auto rec = [](int i) {
    std::string r = {static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26),
                     static_cast<char>('a' + i % 26)};
    return r + (i == 0 || i == 1 || i == 2049 ? "xyz" : "uvw");
  };
  for (int i = 0; i < 2050; ++i) {
    ASSERT_GT(Write(a, rec(i)), 0);
    ASSERT_EQ(VA_AamInsert(b), 1);
  }
  ASSERT_EQ(Read(b, "01Lxyz"), rec(0));
  ASSERT_EQ(Next(b), rec(1));
  // Record 2049 (block 1) becomes the last record and is indexed again.
  ASSERT_EQ(Read(a, "01X" + rec(2049).substr(0, 3)), rec(2049));
  ASSERT_EQ(VA_AamInsert(b), 1);
  EXPECT_EQ(Next(b), rec(2049));
  EXPECT_EQ(Next(b), "");
}

TEST_F(AamWrite, TheRecordAfter2048AddsTheSecondBlock) {
  VA_HANDLE h = Prep("1-4", 4);
  ASSERT_GT(h, 0);
  char rec[16];
  for (int i = 0; i <= 2048; ++i) {
    snprintf(rec, sizeof rec, "%04d", i);
    ASSERT_GT(Write(h, rec), 0);
  }
  EXPECT_EQ(Read(h, "01X2048"), "2048");
  EXPECT_EQ(Read(h, "01X2047"), "2047");
  ASSERT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Slurp("d.aam").size(), 768u + 2 * 65536u);
  // Record 2048 owns bit 0x01 of byte 0 of block 1's record map.
  EXPECT_EQ(static_cast<uint8_t>(Slurp("d.aam")[66304]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(Slurp("d.aam")[768 + 255]), 0xFF);
}

TEST_F(AamWrite, BlocksAreWrittenAtTheirOwnOffset) {
  // Append mode: 2048 records fill block 0.
  VA_HANDLE h = Prep("W 1-4", 4);
  ASSERT_GT(h, 0);
  char rec[16];
  for (int i = 0; i < 2048; ++i) {
    snprintf(rec, sizeof rec, "%04d", i);
    ASSERT_GT(Write(h, rec), 0);
  }
  ASSERT_EQ(VA_AamClose(h), 1);
  // A torn index: 100 bytes of block 1 made it to the disk.
  ASSERT_EQ(truncate((dir / "d.aam").c_str(), 768 + 65536 + 100), 0);
  h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "abcd"), 0);
  EXPECT_EQ(Fcb(h)->targetPos, 2048u * 5u);
  EXPECT_EQ(Read(h, "01Xabcd"), "abcd");
  EXPECT_EQ(Read(h, "01X2047"), "2047");
  ASSERT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Slurp("d.aam").size(), 768u + 2 * 65536u);
  // A header without any block opens, and the first write makes block 0.
  h = Prep("1-4", 4);
  ASSERT_GT(h, 0);
  ASSERT_EQ(VA_AamClose(h), 1);
  ASSERT_EQ(truncate((dir / "d.aam").c_str(), 768), 0);
  h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Read(h, "01Xabcd"), "");
  ASSERT_GT(Write(h, "efgh"), 0);
  EXPECT_EQ(Read(h, "01Xefgh"), "efgh");
  ASSERT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Slurp("d.aam").size(), 768u + 65536u);
  // Any other length of a first read is no index file.
  ASSERT_EQ(truncate((dir / "d.aam").c_str(), 868), 0);
  EXPECT_EQ(VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL), -80);
}

TEST_F(AamWrite, SequentialReadsWalkTheDataFile) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "aaaaaa"), 0);
  ASSERT_GT(Write(h, "bbbbbb"), 0);
  FCB* f = Fcb(h);
  ASSERT_EQ(VA_AamClose(h), 1);
  h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  f = Fcb(h);
  char buf[20];
  IoWord list[4] = {reinterpret_cast<IoWord>(buf), sizeof buf - 1, kIoEnd, 0};
  pGlobalU->over = 0;
  f->recordNumber = kRecNext;
  ASSERT_EQ(FhReadA(f, list, 1, 0, nullptr), 0);
  EXPECT_STREQ(buf, "aaaaaa");
  ASSERT_EQ(FhReadA(f, list, 1, 0, nullptr), 0);
  EXPECT_STREQ(buf, "bbbbbb");
  EXPECT_EQ(pGlobalU->lastRecPos, 7u);
  // The record read in sequence is the one an update rewrites.
  ASSERT_GT(Update(h, "cccccc"), 0);
  EXPECT_EQ(Slurp("d.txt"), "aaaaaa\ncccccc\n");
  EXPECT_EQ(Read(h, "01Xcccccc"), "cccccc");
  ASSERT_EQ(FhReadA(f, list, 1, 0, nullptr), 0);
  EXPECT_EQ(pGlobalU->over, 1);
}

TEST_F(AamWrite, AKeyTextOfOnlyAnEmptyEntryRereadsTheCurrentRecord) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  ASSERT_GT(Write(h, "aaaaaa"), 0);
  ASSERT_GT(Write(h, "bbbbbb"), 0);
  EXPECT_EQ(Read(h, "01F"), "#-40");  // no query was active
  ASSERT_EQ(Read(h, "01Fbbb"), "bbbbbb");
  EXPECT_EQ(Read(h, "01F"), "bbbbbb");
  EXPECT_EQ(Read(h, "\r"), "bbbbbb");
}

// A position record is outside input: every field is checked before use.
TEST_F(AamWrite, PositionRecordsAreCheckedBeforeUse) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  for (const char* r : {"aaaaaa", "abaaaa", "bbbbbb", "aacaaa"}) ASSERT_GT(Write(h, r), 0);
  FCB* f = Fcb(h);
  ASSERT_EQ(Read(h, "01Faaa"), "aaaaaa");
  ASSERT_EQ(Next(h), "abaaaa");
  uint8_t rec[100];
  uint32_t size = 10;
  EXPECT_EQ(FhFpositA(f, rec, &size), zad::kErrAamPosition);  // too small
  size = sizeof rec;
  ASSERT_EQ(FhFpositA(f, rec, &size), 0);
  ASSERT_EQ(size, 24u + 7u);
  EXPECT_EQ(rec[0], 7);  // data position of "abaaaa", little-endian
  EXPECT_EQ(rec[16], 7);  // key text length with its NUL
  EXPECT_EQ(rec[20], 0);  // byte 0 of the map, bit 1
  EXPECT_EQ(rec[22], 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 24), "01Faaa");
  ASSERT_EQ(Next(h), "aacaaa");

  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    uint32_t size;
    int32_t detail;
  } cases[] = {
      {"head cut short", 0, 0, 20, 41},
      {"no key text", 16, 0, 31, 43},
      {"key text longer than the record", 16, 40, 31, 44},
      {"key text without its end", 30, 'x', 31, 45},
      {"map byte beyond the map", 21, 1, 31, 45},
      {"bit beyond the byte", 22, 8, 31, 45},
      {"position inside a fixed record", 0, 9, 31, 45},
      {"slot offset in a fixed file", 8, 1, 31, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t bad[100];
    memcpy(bad, rec, sizeof bad);
    bad[c.at] = c.value;
    char key[100] = "";
    EXPECT_EQ(FhRepositA(f, key, bad, c.size), zad::kErrAamPosition);
    EXPECT_EQ(*pGlobalFhData->errCell, c.detail);
  }
  char key[100] = "";
  EXPECT_EQ(FhRepositA(f, nullptr, rec, size), zad::kErrAamPosition);
  EXPECT_EQ(*pGlobalFhData->errCell, 40);
  strcpy(key, "\r");
  EXPECT_EQ(FhRepositA(f, key, rec, size), zad::kErrAamPosition);
  EXPECT_EQ(*pGlobalFhData->errCell, 42);
  // The good record: the search goes on behind "abaaaa", forwards and back.
  key[0] = 0;
  ASSERT_EQ(FhRepositA(f, key, rec, size), 0);
  EXPECT_STREQ(key, "01Faaa");
  EXPECT_EQ(Next(h), "aacaaa");
  EXPECT_EQ(Next(h), "");
  key[0] = 0;
  ASSERT_EQ(FhRepositA(f, key, rec, size), 0);
  char buf[20];
  ASSERT_GT(VA_AamReadKGP(h, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "aaaaaa");
  // A key text given replaces the saved one.
  strcpy(key, "01Fbbb");
  EXPECT_EQ(FhRepositA(f, key, rec, size), 0);
  EXPECT_EQ(Next(h), "bbbbbb");
}

TEST_F(AamWrite, APositionSavedAfterAWriteRestores) {
  VA_HANDLE h = Prep("1-6", 6);
  ASSERT_GT(h, 0);
  for (const char* r : {"aaaaaa", "abaaaa", "bbbbbb"}) ASSERT_GT(Write(h, r), 0);
  FCB* f = Fcb(h);
  ASSERT_EQ(Read(h, "01Faaa"), "aaaaaa");
  // The write moves the data position to record 3; the map still stands on
  // the search's bit 0.
  ASSERT_GT(Write(h, "aadaaa"), 0);
  uint8_t rec[100];
  uint32_t size = sizeof rec;
  ASSERT_EQ(FhFpositA(f, rec, &size), 0);
  EXPECT_EQ(rec[0], 21);
  char key[100] = "";
  ASSERT_EQ(FhRepositA(f, key, rec, size), 0);
  EXPECT_STREQ(key, "01Faaa");
  EXPECT_EQ(Next(h), "abaaaa");
  EXPECT_EQ(Next(h), "aadaaa");
  EXPECT_EQ(Next(h), "");
}

}  // namespace
