// AAM key texts and candidate comparison: parsing of entries into the query
// table with its errors, and the match kinds checked against records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "core/errors.h"
#include "core/host.h"
#include "index/aam/aam_engine.h"
#include "testing/fixture.h"

using namespace zad;
using namespace zad::aam;

namespace {

class AamQuery : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    memset(&f, 0, sizeof f);
    f.eorType = kEorLF;
    InitEor(&f);
    f.flagsB = kFbFixed;
    d.reset(new AamDescriptor());
    InitAamHeader(&d->header);
    d->header.recordLen = 30;
    d->header.dontCare = '?';
    d->header.keyStart[0] = 0;  // key 1: columns 1-10
    d->header.keyLen[0] = 10;
    d->header.keyStart[1] = 10;  // key 2: columns 11-15
    d->header.keyLen[1] = 5;
    d->header.keyStart[2] = 15 | kKeyNotHashed;  // key 3: columns 16-20, not hashed
    d->header.keyLen[2] = 5;
    f.context = d.get();
  }
  void TearDown() override {
    if (d->keyTextAlloc) OsFree(d->keyTextAlloc);
    LibTest::TearDown();
  }
  uint16_t Parse(const std::string& text, bool letterFirst = true) {
    EXPECT_EQ(StoreKeyText(d.get(), text.c_str()), 0);
    bool lone = false;
    return ParseKeyText(&f, d.get(), letterFirst, &lone);
  }
  bool Match(const std::string& key, const std::string& rec) {
    EXPECT_EQ(Parse(key), 0) << key;
    std::string r = rec + "\n";
    return CheckTxtRecord(&f, d.get(), reinterpret_cast<const uint8_t*>(r.data()), r.size());
  }
  FCB f;
  std::unique_ptr<AamDescriptor> d;
};

TEST_F(AamQuery, EntriesBecomeQueryTableEntries) {
  ASSERT_EQ(Parse("01Fabc\r02lxy\r 2Rz\r01xabcdefghijkl"), 0);
  const AamQueryEntry* q = d->query;
  EXPECT_EQ(q[0].kind, kKindF);
  EXPECT_EQ(q[0].start, 0);
  EXPECT_EQ(q[0].length, 3);
  EXPECT_EQ(q[0].extra, 8);  // 10 - 3 + 1 start positions
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q[0].text), 3), "abc");
  EXPECT_EQ(q[1].kind, kKindL);
  EXPECT_EQ(q[1].start, 10);
  EXPECT_EQ(q[1].extra, 0);
  EXPECT_EQ(q[2].kind, kKindR);
  EXPECT_EQ(q[2].start, 14);  // aligned to the field's last column
  // A text longer than its field is kind X over the field, cut to it.
  EXPECT_EQ(q[3].kind, kKindX);
  EXPECT_EQ(q[3].length, 10);
  EXPECT_EQ(q[3].extra, 0);
  EXPECT_EQ(q[4].kind, kQueryEnd);
  EXPECT_EQ(d->queryState, kQsEntry | kQsHashed);
}

TEST_F(AamQuery, ParseErrorsAndSkippedEntries) {
  struct Case {
    const char* text;
    uint16_t code;
    uint8_t state;
  } cases[] = {
      {"00Fabc", kErrAamKeyNumber, 0},
      {"97Fabc", kErrAamKeyNumber, 0},
      {"04Fabc", kErrAamKeyNumber, 0},  // key 4 has length 0
      {"A1Fabc", kErrAamKeyNumber, 0},
      {"1 Fabc", kErrAamKeyNumber, 0},
      {"01Qabc", kErrAamKind, 0},
      {"01F\r02L", 0, 0},               // entries shorter than 4 are skipped
      {"01Fab", 0, kQsEntry},           // F shorter than 3: no hash
      {"01Lab", 0, kQsEntry | kQsHashed},  // L hashes through its anchor
      {"03Fabcde", 0, kQsEntry},        // key not hashed: entry, no hash
      {"01fabc", 0, kQsEntry | kQsHashed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text), c.code);
    if (c.code == 0) {
      EXPECT_EQ(d->queryState, c.state);
    }
  }
  // The letter is only looked at for texts shorter than the field when
  // repositioning.
  EXPECT_EQ(Parse("02Qabcde", false), 0);
  EXPECT_EQ(d->query[0].kind, kKindX);
  EXPECT_EQ(Parse("02Qabcde", true), kErrAamKind);
}

TEST_F(AamQuery, AtMost95Entries) {
  std::string t;
  for (int i = 0; i < 95; ++i) t += "01Fabc\r";
  EXPECT_EQ(Parse(t), 0);
  EXPECT_EQ(Parse(t + "01Fabc"), kErrAamTooManyKeys);
}

TEST_F(AamQuery, LoneCrIsReported) {
  ASSERT_EQ(StoreKeyText(d.get(), "\r"), 0);
  bool lone = false;
  EXPECT_EQ(ParseKeyText(&f, d.get(), true, &lone), 0);
  EXPECT_TRUE(lone);
  EXPECT_EQ(d->queryState, 0);
}

TEST_F(AamQuery, KeyTextCopyKeepsTheOldBufferWhenItCannotGrow) {
  ASSERT_EQ(StoreKeyText(d.get(), "01Fabc"), 0);
  testhost::FailMallocAt(1);
  EXPECT_EQ(StoreKeyText(d.get(), "01Fabcdefghijklmnop"), kErrNoMemory);
  EXPECT_STREQ(d->keyText, "01Fabc");
  EXPECT_EQ(StoreKeyText(d.get(), "01Fxy"), 0);  // fits: no allocation
  EXPECT_STREQ(d->keyText, "01Fxy");
}

TEST_F(AamQuery, MatchKinds) {
  // Key 1 holds "xxabcxx" and three blanks.
  const std::string rec = "xxabcxx   22222333334444444444";
  struct Case {
    const char* key;
    bool match;
  } cases[] = {
      {"01Fabc", true},
      {"01Fxxabcxx", true},
      {"01Fzzz", false},
      {"01Fx   ", true},       // at the field's last start position
      {"01F   2", false},      // a fragment does not reach into the next field
      {"01Labc", false},
      {"01Lxxab", true},
      {"01Rcxx", false},      // the field ends in blanks
      {"01Rcxx   ", true},
      {"01Xxxabcxx", true},   // the rest of the field is blank
      {"01Xxxabc", false},
      {"01Fa?c", true},       // don't-care matches any one character
      {"01FABC", false},      // lower-case file: exact
      {"02L22", true},
      {"03L333", true},       // compared although not hashed
      {"03L334", false},
      {"01Fabc\r02R22", true},
      {"01Fabc\r02R23", false},  // every entry must match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Match(c.key, rec), c.match);
  }
  EXPECT_FALSE(Match("01Xxxabcxx", "xxabcxxq  22222333334444444444"));
}

TEST_F(AamQuery, FieldEdgesTabsAndShortRecords) {
  // Fixed-length records: TABs inside a field expand to the next multiple of
  // eight columns, a record that ends inside a field reads as blanks there.
  struct Case {
    const char* key;
    const char* rec;
    bool match;
  } cases[] = {
      {"01F?bc", "xxabcxx   22222333334444444444", true},    // a leading don't-care
      {"01F???", "xxabcxx   22222333334444444444", true},    // nothing but don't-cares
      {"01Fc?x", "xxabcxx   22222333334444444444", true},
      {"01Fc?y", "xxabcxx   22222333334444444444", false},
      {"01Fxx", "abcdefghxx22222333334444444444", true},     // the last start position
      {"01Fhx2", "abcdefghxx22222333334444444444", false},   // past the field's end
      {"01Fcd", "ab\tcd    22222333334444444444", true},    // behind a TAB, column 8
      {"01Fcd", "ab\t\tcd  22222333334444444444", false},  // pushed out to column 16
      {"01F      c", "ab\tcd    22222333334444444444", true},  // the TAB's six blanks
      {"01F c", "ab\tcd    22222333334444444444", false},  // no start inside a TAB
      {"01Lab ", "ab\tcd    22222333334444444444", true},
      {"01Fi ", "abcdefghi\t22222333334444444444", true},   // a TAB as the field's last byte
      {"01Fab", "xxab", true},                               // the record ends in the field
      {"01Xxxab", "xxab", true},                             // its missing rest is blank
      {"01Fab  ", "xxab", true},
      {"02Fa", "xxab", false},                               // a field beyond the record
      {"03R333", "xxabcxx   2222233333", true},              // a field that ends the record
      {"03X33333", "xxabcxx   2222233333", true},
      {"03X3333", "xxabcxx   2222233333", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.rec);
    EXPECT_EQ(Match(c.key, c.rec), c.match);
  }
}

TEST(AamMapBits, NextAndPriorBitAgreeWithAWalkOfTheMap) {
  // Maps with bits at byte and word edges and at random, against a walk of
  // every bit.
  std::mt19937 rng(12);
  constexpr uint32_t kBits = kSectorSize * 8;
  for (int round = 0; round < 60; ++round) {
    uint8_t map[kSectorSize] = {};
    const uint32_t edges[] = {0, 7, 8, 63, 64, 65, 1023, 1024, 2046, 2047};
    for (uint32_t k : edges)
      if (rng() % 3 == 0) map[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    const int extra = round % 4 == 0 ? 0 : static_cast<int>(rng() % 40);
    for (int i = 0; i < extra; ++i) {
      const uint32_t k = rng() % kBits;
      map[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    auto set = [&](uint32_t k) { return (map[k / 8] >> (k % 8)) & 1; };
    for (uint32_t from = 0; from <= kBits; ++from) {
      uint32_t next = from;
      while (next < kBits && !set(next)) ++next;
      ASSERT_EQ(MapNextBit(map, from), next) << from;
    }
    for (int t = 0; t < 300; ++t) {
      uint32_t a = rng() % kBits, b = rng() % kBits;
      if (t % 5 == 0) b = a;
      if (a > b) std::swap(a, b);
      uint32_t prior = kBits;
      for (uint32_t k = b + 1; k-- > a;)
        if (set(k)) {
          prior = k;
          break;
        }
      ASSERT_EQ(MapPriorBit(map, a, b), prior) << a << "-" << b;
    }
    EXPECT_EQ(MapPriorBit(map, 5, 4), kBits);  // an empty range
  }
}

TEST_F(AamQuery, UpperCaseFilesCompareWithoutCase) {
  d->header.flags |= kHfUpper;
  EXPECT_TRUE(Match("01FABC", "xxabcxx   22222333334444444444"));
  EXPECT_TRUE(Match("01Fabc", "xxABCxx   22222333334444444444"));
  EXPECT_TRUE(Match("01F\x81", "\x9A         22222333334444444444"));
  // The host's table replaces the built-in one.
  uint8_t xlat[256];
  for (int i = 0; i < 256; ++i) xlat[i] = static_cast<uint8_t>(i);
  xlat['#'] = 'Q';
  g()->aamXlatTable = xlat;
  EXPECT_TRUE(Match("01F#", "Q         22222333334444444444"));
  EXPECT_FALSE(Match("01Fq", "Q         22222333334444444444"));
  g()->aamXlatTable = nullptr;
}

TEST_F(AamQuery, VariableRecordsWalkColumnsAndEndAtTheMark) {
  f.flagsB = 0;
  // "ab", TAB (columns 2-7), then key 2 at column 10: "zz" + "key22".
  EXPECT_TRUE(Match("02Lkey22", "ab\tzzkey22"));
  // A record ending inside key 1: the missing columns read as blanks.
  EXPECT_TRUE(Match("01Xab", "ab"));
  EXPECT_FALSE(Match("02Lk", "ab"));  // key 2 lies beyond the record
  EXPECT_FALSE(Match("01Rc ", "abc"));  // the field's end lies beyond the record
  // Primary selection is checked on variable records.
  d->header.primaryCol = 2;
  d->header.primaryLen = 2;
  d->header.primaryOp = '=';
  memcpy(d->header.primaryChars, "PQ", 2);
  EXPECT_TRUE(Match("01Fab", "abPQ"));
  EXPECT_FALSE(Match("01Fab", "abPR"));
  d->header.primaryOp = '#';
  EXPECT_TRUE(Match("01Fab", "abPR"));
}

TEST_F(AamQuery, PrimarySelectionOfWrites) {
  d->header.primaryCol = 3;
  d->header.primaryLen = 2;
  d->header.primaryOp = '=';
  memcpy(d->header.primaryChars, "AB", 2);
  auto rec = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  EXPECT_TRUE(SelectFixed(d.get(), rec("xxxABx\n"), 7));
  EXPECT_FALSE(SelectFixed(d.get(), rec("xxxAcx\n"), 7));
  d->header.primaryOp = '#';
  EXPECT_TRUE(SelectFixed(d.get(), rec("xxxAcx\n"), 7));
  d->header.primaryOp = '=';
  f.flagsB = 0;
  // The variable form walks TABs: "a", TAB reaches column 8.
  d->header.primaryCol = 8;
  EXPECT_TRUE(FhSelectRecord(&f, d.get(), rec("a\tAB\n"), 5));
  EXPECT_FALSE(FhSelectRecord(&f, d.get(), rec("a\n"), 2));
  d->header.primaryLen = 0;
  EXPECT_TRUE(FhSelectRecord(&f, d.get(), rec("a\n"), 2));
}

}  // namespace
