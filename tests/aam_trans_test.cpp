// AAM files in a transaction: the FCB snapshot of a savepoint holds the AAM
// descriptor, so that a restore brings a search back to where it stood.
#include <cstring>
#include <string>
#include <vector>

#include "core/trans.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::aam;

namespace {

// The state of a search, with the pointers as offsets into their buffers.
struct SearchState {
  AamDescriptor d;
  int64_t recordData, slotScan, slotEnd;
  std::vector<int64_t> queryText;
  std::string keyText;
};

int64_t Off(const void* p, const void* base) {
  return p ? reinterpret_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(base) : -1;
}

SearchState Take(const FCB* f) {
  SearchState s;
  memcpy(&s.d, f->context, sizeof s.d);
  s.recordData = Off(f->recordData, f->bufferAlloc);
  s.slotScan = Off(s.d.slotScan, f->bufferAlloc);
  s.slotEnd = Off(s.d.slotEnd, f->bufferAlloc);
  for (const AamQueryEntry* q = s.d.query; q->kind != kQueryEnd; ++q)
    s.queryText.push_back(Off(q->text, s.d.keyText));
  s.keyText = s.d.keyText ? s.d.keyText : "";
  return s;
}

void ExpectSame(const SearchState& a, const SearchState& b) {
  EXPECT_EQ(a.d.queryState, b.d.queryState);
  EXPECT_EQ(a.d.aamFlags, b.d.aamFlags);
  EXPECT_EQ(a.d.curByte, b.d.curByte);
  EXPECT_EQ(a.d.curMask, b.d.curMask);
  EXPECT_EQ(a.d.mapByte, b.d.mapByte);
  EXPECT_EQ(a.d.mapBit, b.d.mapBit);
  EXPECT_EQ(a.d.mapMask, b.d.mapMask);
  EXPECT_EQ(a.d.baseSector, b.d.baseSector);
  EXPECT_EQ(a.d.dataPos, b.d.dataPos);
  EXPECT_EQ(a.d.slotPos, b.d.slotPos);
  EXPECT_EQ(a.d.slotValid, b.d.slotValid);
  EXPECT_EQ(a.recordData, b.recordData);
  EXPECT_EQ(a.slotScan, b.slotScan);
  EXPECT_EQ(a.slotEnd, b.slotEnd);
  EXPECT_EQ(memcmp(a.d.sector, b.d.sector, sizeof a.d.sector), 0) << "candidate map";
  EXPECT_EQ(memcmp(a.d.signature, b.d.signature, sizeof a.d.signature), 0) << "signature";
  EXPECT_EQ(a.queryText, b.queryText);
  for (size_t i = 0; i < a.queryText.size(); ++i) {
    EXPECT_EQ(a.d.query[i].kind, b.d.query[i].kind);
    EXPECT_EQ(a.d.query[i].start, b.d.query[i].start);
    EXPECT_EQ(a.d.query[i].length, b.d.query[i].length);
    EXPECT_EQ(a.d.query[i].extra, b.d.query[i].extra);
  }
  EXPECT_EQ(a.keyText, b.keyText);
}

class AamTrans : public zadtest::VaTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    const bool variable = GetParam();
    h = VA_AamPrep("d.txt", 5, "d.aam", 5, 10, "1-5", 3,
                   VA_OPEN_EXCL | VA_EOR_LF | (variable ? 0 : VA_FIXED));
    ASSERT_GT(h, 0);
    f = &reinterpret_cast<VaHandle*>(h)->fcb;
    d = AamDesc(f);
    for (const char* r : {"abc1", "xyz1", "abc22", "abc333", "xyz22", "abc4444", "abc55555"})
      ASSERT_GT(VA_AamWrite(h, r, static_cast<int32_t>(strlen(r))), 0) << r;
  }
  void TearDown() override {
    TransFreeAllRecords(false);
    GlobalFhData* g = pGlobalFhData;
    for (FCB* p = g->transFcbs; p;) {
      FCB* next = p->transLink;
      p->transLink = nullptr;
      p->flagsG &= static_cast<uint8_t>(~kFgInTrans);
      p = next;
    }
    g->transFcbs = nullptr;
    g->transLevel = 0;
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    VaTest::TearDown();
  }
  // The record read, without the blanks that fill fixed-length records.
  static std::string Text(int32_t r, const char* buf) {
    if (r <= 0) return "(" + std::to_string(r) + ")";
    std::string s(buf, strnlen(buf, 10));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  std::string Read(const char* key) {
    char buf[40] = {};
    return Text(VA_AamRead(h, buf, sizeof buf - 1, key, static_cast<int32_t>(strlen(key))), buf);
  }
  std::string Next(bool forward = true) {
    char buf[40] = {};
    return Text(forward ? VA_AamReadKG(h, buf, sizeof buf - 1) : VA_AamReadKGP(h, buf, sizeof buf - 1),
                buf);
  }
  // Joins the file at level 1 and takes the snapshot of a savepoint (level 2).
  TransFileRec* Savepoint() {
    GlobalFhData* g = pGlobalFhData;
    g->transLevel = 1;
    EXPECT_EQ(FhTransAddFcb(f), 0u);
    g->transLevel = 2;
    TransFileRec* r = TransFindRecord(f->descriptor);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return nullptr;
    EXPECT_EQ(r->kind, kTransKindData);
    EXPECT_TRUE(TransFlushFcb(f));
    EXPECT_TRUE(TransSnapshotFcb(r));
    return r;
  }
  VA_HANDLE h = 0;
  FCB* f = nullptr;
  AamDescriptor* d = nullptr;
};

TEST_P(AamTrans, ARestoreBringsTheSearchBackToTheSavepoint) {
  ASSERT_EQ(Read("01Fabc"), "abc1");
  ASSERT_EQ(Next(), "abc22");
  ASSERT_NE(Savepoint(), nullptr);
  const SearchState atSavepoint = Take(f);
  // The search goes on, then a new query of the same length replaces it.
  const std::vector<std::string> after = {Next(), Next(), Next()};
  EXPECT_EQ(after, (std::vector<std::string>{"abc333", "abc4444", "abc55555"}));
  ASSERT_EQ(Read("01Fxyz"), "xyz1");
  ASSERT_EQ(Next(), "xyz22");
  EXPECT_EQ(d->keyText, std::string("01Fxyz"));

  TransRestoreRecords(1);
  {
    SCOPED_TRACE("restored");
    ExpectSame(Take(f), atSavepoint);
  }
  // The search continues from the savepoint: the same records follow, and
  // backwards the ones before it.
  EXPECT_EQ((std::vector<std::string>{Next(), Next(), Next()}), after);
  // A second savepoint at the end of the search.
  pGlobalFhData->transLevel = 2;
  TransFileRec* r = TransFindRecord(f->descriptor);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(TransSnapshotFcb(r));
  const SearchState atEnd = Take(f);
  EXPECT_EQ(Next(false), "abc4444");
  TransRestoreRecords(1);
  ExpectSame(Take(f), atEnd);
  EXPECT_EQ(Next(false), "abc4444");
}

TEST_P(AamTrans, TheJoinSnapshotComesBackAtTheEndOfAFailedTransaction) {
  ASSERT_EQ(Read("01Fabc"), "abc1");
  pGlobalFhData->transLevel = 1;
  ASSERT_EQ(FhTransAddFcb(f), 0u);
  const SearchState atJoin = Take(f);
  ASSERT_EQ(Next(), "abc22");
  ASSERT_EQ(Read("01Fxyz"), "xyz1");
  TransFreeAllRecords(true);
  pGlobalFhData->transLevel = 0;
  ExpectSame(Take(f), atJoin);
  EXPECT_EQ(Next(), "abc22");
}

TEST_P(AamTrans, ALongerKeyTextAfterTheSavepointKeepsTheCurrentSearch) {
  // The key text buffer grows: the snapshot no longer fits the FCB and
  // nothing is brought back, the search of now stays whole.
  ASSERT_EQ(Read("01Fabc"), "abc1");
  ASSERT_NE(Savepoint(), nullptr);
  ASSERT_EQ(Read("01Fxyz\r01Fxy"), "xyz1");
  const SearchState now = Take(f);
  TransRestoreRecords(1);
  ExpectSame(Take(f), now);
  EXPECT_EQ(Next(), "xyz22");
}

INSTANTIATE_TEST_SUITE_P(RecordForms, AamTrans, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Variable" : "Fixed");
                         });

}  // namespace
