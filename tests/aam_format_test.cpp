// The AAM file format: hash table cells, triplet hashes worked out by hand,
// key hashing over records, header layouts in both byte orders, and the
// refusal of corrupt headers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "index/aam/aam_format.h"

using namespace zad::aam;

namespace {

// Returns the hash values whose signature byte has a bit of mask set. A signature holds one byte
// per hash value, so several signatures can share an array, each under its own bit; a mask of two
// bits would give their union.
std::set<int> Hashes(const uint8_t sig[256], uint8_t mask) {
  std::set<int> s;
  for (int i = 0; i < 256; ++i)
    if (sig[i] & mask) s.insert(i);
  return s;
}

// Expected cells of one byte value. Each hash table is three rows of 256 cells, and c is an int so
// that values from 0x80 up index the rows without becoming negative.
struct TableCase {
  int c;
  int row1, row2, row3;         // HashLower
  int urow1, urow2, urow3;      // HashUpper
};

TEST(AamHashTables, CellsFollowTheOrdinalRule) {
  // Row 3 holds the ordinal n of the character, row 2 holds 10n and row 1 holds 100n, both modulo
  // 256. For '9', n is 10, giving 10, 100 and 1000 - 768 = 232. Products that are multiples of 256
  // have cells of their own: '"' has n = 64, and 6400 = 25 * 256 gives 255, while 0xA0 has n = 128
  // and gives 1. Characters that take no part in hashing have 0 in all three rows.
  const TableCase cases[] = {
      {'0', 100, 10, 1, 100, 10, 1},
      {'9', 232, 100, 10, 232, 100, 10},
      {'A', 76, 110, 11, 76, 110, 11},
      {'a', 116, 114, 37, 76, 110, 11},
      {'z', 56, 108, 62, 56 + 0, 0, 0},  // upper: filled below from 'Z'
      {'!', 156, 118, 63, 156, 118, 63},
      {'"', 255, 128, 64, 255, 128, 64},
      {'/', 20, 2, 77, 20, 2, 77},
      {':', 120, 12, 78, 120, 12, 78},
      {'@', 208, 72, 84, 208, 72, 84},
      {'[', 52, 82, 85, 52, 82, 85},
      {'`', 40, 132, 90, 40, 132, 90},
      {'{', 140, 142, 91, 140, 142, 91},
      {'~', 184, 172, 94, 184, 172, 94},
      {0x80, 128, 192, 96, 128, 192, 96},
      {0x81, 228, 202, 97, 168, 196, 122},
      {0xA0, 1, 1, 128, 1, 0, 128},
      {0xA4, 144, 40, 132, 244, 50, 133},
      {0xE0, 1, 128, 192, 1, 128, 192},
      {0xFE, 184, 172, 222, 184, 172, 222},
      {' ', 0, 0, 0, 0, 0, 0},
      {'\t', 0, 0, 0, 0, 0, 0},
      {0x00, 0, 0, 0, 0, 0, 0},
      {0x7F, 0, 0, 0, 0, 0, 0},
      {0xFF, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c);
    EXPECT_EQ(HashLower[t.c], t.row1);
    EXPECT_EQ(HashLower[256 + t.c], t.row2);
    EXPECT_EQ(HashLower[512 + t.c], t.row3);
    // The upper cells in the 'z' row of the case list are fillers and are not read. The values
    // expected here are 3600 % 256 = 16, 360 % 256 = 104 and 36.
    if (t.c == 'z') {
      // 'z' takes the ordinal of 'Z' (36) in the upper-case table.
      EXPECT_EQ(HashUpper[t.c], 3600 % 256);
      EXPECT_EQ(HashUpper[256 + t.c], 360 % 256);
      EXPECT_EQ(HashUpper[512 + t.c], 36);
      continue;
    }
    EXPECT_EQ(HashUpper[t.c], t.urow1);
    EXPECT_EQ(HashUpper[256 + t.c], t.urow2);
    EXPECT_EQ(HashUpper[512 + t.c], t.urow3);
  }
}

// Folding has to agree in two places: XlatUpper maps the character itself, and HashUpper must hold
// the same cells for both members of a pair. Otherwise a query in one case would look for hashes
// that a record in the other case never set.
TEST(AamHashTables, UpperTableFoldsTheCodePageLetters) {
  const int pairs[][2] = {{0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F},
                          {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}};
  for (auto& p : pairs) {
    SCOPED_TRACE(p[0]);
    EXPECT_EQ(XlatUpper[p[0]], p[1]);
    // A character can stand in any of the three positions of a triplet, and each position reads
    // its own row, so all three rows must agree.
    for (int row = 0; row < 3; ++row)
      EXPECT_EQ(HashUpper[row * 256 + p[0]], HashUpper[row * 256 + p[1]]);
    // The lower-case table keeps the two apart. Row 3 is compared because it holds the plain
    // ordinal.
    EXPECT_NE(HashLower[512 + p[0]], HashLower[512 + p[1]]);
  }
  // Bytes outside a to z and outside the left column of pairs must map to themselves, including
  // the upper-case partners on the right.
  for (int c = 0; c < 256; ++c) {
    bool folded = (c >= 'a' && c <= 'z');
    for (auto& p : pairs) folded |= p[0] == c;
    if (!folded) {
      EXPECT_EQ(XlatUpper[c], c) << c;
    }
  }
  // The loop leaves a to z out, so one of those letters is checked here.
  EXPECT_EQ(XlatUpper['q'], 'Q');
}

// Hashes computed by hand from the table cells: 'a' (37, 114, 116),
// 'b' (38, 124, 216), 'c' (39, 134, 60), 'd' (40, 144, 160), 'A' (11, 110, 76),
// 'B' (12, 120, 176), 'C' (13, 130, 20); key term 3 per key number.
struct TripletCase {
  const char* name;
  std::string text;
  size_t length;  // columns
  int mode;
  bool upper;
  bool old87;
  int key;
  std::set<int> expect;
};

TEST(AamTriplet, HashVectors) {
  // A triplet takes row 1 of its first character, row 2 of the second and row 3 of the third, plus
  // the key term, modulo 256. For abc under key 1 that is 116 + 124 + 39 + 3 = 282, so 26. The
  // left anchor acts as if blanks came before the field: 37 + 3 = 40 for a, and 114 + 38 + 3 = 155
  // for ab. The right anchor acts as if blanks followed: 216 + 134 + 3 = 353, so 97 for bc, and 60
  // + 3 = 63 for c.
  const TripletCase cases[] = {
      {"field abc, key 1", "abc", 3, 3, false, false, 1, {40, 155, 26, 63, 97}},
      {"field abc, key 2 adds 3", "abc", 3, 3, false, false, 2, {43, 158, 29, 66, 100}},
      {"field abc, 87 layout has no key term", "abc", 3, 3, false, true, 2,
       {37, 152, 23, 60, 94}},
      {"upper ABC", "ABC", 3, 3, true, false, 1, {14, 125, 212, 23, 53}},
      {"upper abc equals ABC", "abc", 3, 3, true, false, 1, {14, 125, 212, 23, 53}},
      {"inner triplet only", "bcd", 3, 0, false, false, 1, {137}},
      {"left anchor only", "ab", 2, 1, false, false, 1, {40, 155}},
      {"right anchor only", "bc", 2, 2, false, false, 1, {63, 97}},
      {"one character, both anchors", "a", 1, 3, false, false, 1, {40, 119}},
      {"sum 0 becomes 1", "A\xB2", 2, 3, false, true, 1, {11, 1, 8}},
      {"spaces give nothing", "   ", 3, 3, false, false, 1, {}},
      {"space splits the triplets", "ab cd", 5, 0, false, false, 1, {}},
      {"don't-care stops the triplet", "a?c", 3, 0, false, false, 1, {}},
      {"don't-care as anchor", "?bc", 3, 1, false, false, 1, {}},
      // a, b, TAB (columns 2-7), c, d over 10 columns: no triplet touches the
      // TAB, the right anchor is the pair cd.
      {"TAB counts as its columns", "ab\tcd\n", 10, 3, false, false, 1, {40, 155, 163, 207}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    uint8_t sig[256] = {};
    HashCtx ctx;
    ctx.old87 = t.old87;
    // The two counts are the columns of the field and the bytes available to the scan. The '?' is
    // the don't-care character, so the cases that contain one depend on this argument.
    int r = TripletEx(t.mode, reinterpret_cast<const uint8_t*>(t.text.data()), t.length,
                      t.text.size() > t.length ? t.text.size() : t.length, 0, '?', t.upper,
                      kSigQuery, sig, ctx, t.key);
    EXPECT_EQ(Hashes(sig, kSigQuery), t.expect);
    // The result is 2 as soon as the text gives a hash and 0 when it gives none, so callers can
    // use it as a truth value.
    EXPECT_EQ(r, t.expect.empty() ? 0 : 2);
    // Value 0 is not a hash, because sector 0 of an index block holds the record map. A sum of 0
    // is moved to 1: 'A' and 0xB2 add up to 110 + 146 = 256, and to 76 + 180 = 256 at the right
    // end, so both pairs land on 1.
    EXPECT_EQ(sig[0], 0);
  }
}

// TripletEx must add its bit to the signature and leave the other bits alone, since old and new
// signatures of a record share one array.
TEST(AamTriplet, OnlyTheMaskBitIsSetAndOthersStay) {
  uint8_t sig[256];
  // Starting with the other bit set in every byte shows a store that overwrites instead of adding,
  // as well as one that touches a byte outside the five hashes.
  memset(sig, kSigOld, sizeof sig);
  HashCtx ctx;
  TripletEx(3, reinterpret_cast<const uint8_t*>("abc"), 3, 3, 0, 0xFF, false, kSigNew, sig,
            ctx, 1);
  for (int i = 0; i < 256; ++i) {
    bool hashed = i == 40 || i == 155 || i == 26 || i == 63 || i == 97;
    EXPECT_EQ(sig[i], hashed ? (kSigOld | kSigNew) : kSigOld) << i;
  }
}

// The scan ends either at the last column of the field or at the end-of-record mark. Only the
// first way produces a right anchor, because only then has the real end of the field been seen.
TEST(AamTriplet, EndOfRecordStopsTheField) {
  HashCtx crlf;
  crlf.eor0 = 13;
  crlf.eor1 = 10;
  crlf.eorLen = 2;
  // "abcd" then CR LF inside a 8-column field: the triplets and the left
  // anchor of abcd, no right anchor (the scan stopped at the mark).
  const uint8_t rec[] = {'a', 'b', 'c', 'd', 13, 10, 'x', 'y', 'z', 'z'};
  uint8_t sig[256] = {};
  TripletEx(3, rec, 8, sizeof rec, 0, 0xFF, false, 1, sig, crlf, 1);
  EXPECT_EQ(Hashes(sig, 1), (std::set<int>{40, 155, 26, 137}));
  // A CR that is not followed by LF is only a character of ordinal 0.
  const uint8_t rec2[] = {'a', 'b', 13, 'c', 'd', 13, 10};
  uint8_t sig2[256] = {};
  // The field is five columns long and ends just before the CR LF, so the right anchor of cd
  // appears: 160 + 3 = 163 and 60 + 144 + 3 = 207. The single CR at column 2 breaks the triplets
  // around it but does not end the scan.
  TripletEx(3, rec2, 5, sizeof rec2, 0, 0xFF, false, 1, sig2, crlf, 1);
  EXPECT_EQ(Hashes(sig2, 1), (std::set<int>{40, 155, 163, 207}));
}

TEST(AamTriplet, TranslationTableOfTheHostIsUsedForUpperKeys) {
  // An identity table with one changed entry, so that any difference in the hashes must come from
  // '#'.
  uint8_t xlat[256];
  for (int i = 0; i < 256; ++i) xlat[i] = static_cast<uint8_t>(i);
  xlat['#'] = 'A';  // the host maps '#' to 'A'
  HashCtx ctx;
  ctx.xlat = xlat;
  uint8_t s1[256] = {}, s2[256] = {};
  TripletEx(3, reinterpret_cast<const uint8_t*>("#BC"), 3, 3, 0, 0xFF, true, 1, s1, ctx, 1);
  TripletEx(3, reinterpret_cast<const uint8_t*>("ABC"), 3, 3, 0, 0xFF, true, 1, s2, ctx, 1);
  EXPECT_EQ(Hashes(s1, 1), Hashes(s2, 1));
  // Lower-case files never translate.
  uint8_t s3[256] = {};
  TripletEx(3, reinterpret_cast<const uint8_t*>("#BC"), 3, 3, 0, 0xFF, false, 1, s3, ctx, 1);
  // 'A' has the same cells in both hash tables, so a translated '#' would have made these sets
  // equal.
  EXPECT_NE(Hashes(s3, 1), Hashes(s2, 1));
}

// A valid header that the layout tests encode, and that the corruption test then damages one field
// at a time, so each value here must pass the decoder. The keys end at columns 10, 15 and 294,
// inside the 400 columns of the record. Values such as 0x0123 have two different bytes, which
// makes a missing byte swap visible.
AamHeader SampleHeader() {
  AamHeader h;
  InitAamHeader(&h);
  h.flags = kHfUpper | (2 << kHfEorShift);
  h.recordLen = 400;
  h.primaryCol = 3;
  h.primaryLen = 2;
  h.primaryOp = '=';
  memcpy(h.primaryChars, "AB", 2);
  h.aamdexOpts = 0x08;
  h.reserved23 = 0x5A;
  h.dontCare = '?';
  h.keyStart[0] = 0;
  h.keyLen[0] = 10;
  // The flag shares the word with the column, so the stored value is 0x800A and readers must mask
  // the bit off before using the column.
  h.keyStart[1] = 10 | kKeyNotHashed;
  h.keyLen[1] = 5;
  h.keyStart[2] = 0x0123;
  h.keyLen[2] = 3;
  strcpy(h.dataName, "cust.txt");
  return h;
}

// Compares the fields that both layouts carry, for the first keys slots only. The version is left
// out because it differs with the byte order of the image.
void ExpectSameHeader(const AamHeader& a, const AamHeader& b, int keys) {
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.recordLen, b.recordLen);
  EXPECT_EQ(a.primaryCol, b.primaryCol);
  EXPECT_EQ(a.primaryLen, b.primaryLen);
  EXPECT_EQ(a.primaryOp, b.primaryOp);
  EXPECT_EQ(0, memcmp(a.primaryChars, b.primaryChars, 8));
  EXPECT_EQ(a.aamdexOpts, b.aamdexOpts);
  EXPECT_EQ(a.reserved23, b.reserved23);
  EXPECT_EQ(a.dontCare, b.dontCare);
  for (int i = 0; i < keys; ++i) {
    EXPECT_EQ(a.keyStart[i], b.keyStart[i]) << i;
    EXPECT_EQ(a.keyLen[i], b.keyLen[i]) << i;
  }
  EXPECT_STREQ(a.dataName, b.dataName);
}

// Pins the offsets of the 768-byte header. Key starts fill 32 to 223 and key lengths 224 to 415,
// two bytes for each of 96 slots, and the data name has the 352 bytes from 416 to the end.
TEST(AamHeaderLayout, CurrentLayoutBytes) {
  AamHeader h = SampleHeader();
  // 300 is used in place of 400 so that the expected bytes are 0x2C and 0x01, low byte first.
  h.recordLen = 300;  // 0x012C
  h.primaryCol = 3;
  uint8_t b[kHeaderSize];
  EncodeAamHeader(h, b);
  EXPECT_EQ(0, memcmp(b, "VAAM", 4));
  EXPECT_EQ(b[4], 0x04);
  EXPECT_EQ(b[5], 0xFB);
  EXPECT_EQ(b[6], h.flags);
  EXPECT_EQ(b[8], 0x2C);
  EXPECT_EQ(b[9], 0x01);
  EXPECT_EQ(b[10], 3);
  EXPECT_EQ(b[12], 2);
  EXPECT_EQ(b[13], '=');
  EXPECT_EQ(b[14], 'A');
  EXPECT_EQ(b[22], 0x08);
  EXPECT_EQ(b[23], 0x5A);
  EXPECT_EQ(b[24], '?');
  EXPECT_EQ(b[32 + 2], 10);     // key 2 start, low byte
  EXPECT_EQ(b[32 + 3], 0x80);   // its bit 15
  EXPECT_EQ(b[32 + 4], 0x23);
  EXPECT_EQ(b[32 + 5], 0x01);
  EXPECT_EQ(b[224], 10);
  EXPECT_EQ(b[226], 5);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 416), "cust.txt");
  // The loop starts at the NUL of the eight-character name, so it covers both the terminator and
  // the padding.
  for (size_t i = 416 + 8; i < kHeaderSize; ++i) ASSERT_EQ(b[i], 0) << i;

  uint8_t s[kHeaderSize];
  // In the other byte order only the 16-bit words change. The version word swaps as well, and that
  // is how a reader can recognise the order.
  EncodeAamHeader(h, s, true);
  EXPECT_EQ(s[4], 0xFB);
  EXPECT_EQ(s[5], 0x04);
  EXPECT_EQ(s[8], 0x01);
  EXPECT_EQ(s[9], 0x2C);
  EXPECT_EQ(s[32 + 4], 0x01);
  EXPECT_EQ(s[32 + 5], 0x23);
}

// The decoder returns fields in native order whatever the image used, so one comparison serves all
// four combinations. Only info and the version still tell where the header came from.
TEST(AamHeaderLayout, BothLayoutsAndByteOrdersDecodeToTheSameImage) {
  const AamHeader h = SampleHeader();
  for (bool old87 : {false, true}) {
    for (bool other : {false, true}) {
      SCOPED_TRACE(std::string(old87 ? "87 " : "current ") + (other ? "other order" : "native"));
      // The buffer is larger than either layout; n is what tells the decoder how many bytes count.
      uint8_t b[1024] = {};
      size_t n;
      if (old87) {
        EncodeAamHeader87(h, b, other);
        n = kHeader87Size;
      } else {
        EncodeAamHeader(h, b, other);
        n = kHeaderSize;
      }
      AamHeader d;
      DecodedHeader info;
      uint16_t detail = 0;
      ASSERT_EQ(DecodeAamHeader(b, n, &d, &info, &detail), 0) << detail;
      EXPECT_EQ(info.old87, old87);
      EXPECT_EQ(info.otherOrder, other);
      // Header sectors are 256 bytes, so 512 bytes make 2 and 768 make 3. The index blocks start
      // right behind them.
      EXPECT_EQ(info.headerSectors, old87 ? 2u : 3u);
      EXPECT_EQ(d.version, other ? kVersionSwapped : kVersionNative);
      ExpectSameHeader(d, h, 3);
    }
  }
}

// Pins the offsets of the 512-byte layout. The name comes first with a count byte, the key starts
// run from 64 to 253, the tag word sits at 254 and the key lengths run from 256 to 445. That
// leaves room for 95 keys, one fewer than the current layout holds.
TEST(AamHeaderLayout, The87LayoutBytes) {
  AamHeader h = SampleHeader();
  // Every slot is filled, including the last one that has no place in this layout, so the encoder
  // must drop it without running into the tag at 254. Taking i % 30 keeps the columns inside the
  // record.
  for (int i = 0; i < kMaxKeys; ++i) {
    h.keyStart[i] = static_cast<uint16_t>(i % 30);
    h.keyLen[i] = 1;
  }
  uint8_t b[kHeader87Size];
  EncodeAamHeader87(h, b);
  EXPECT_EQ(b[0], 8);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 1), "cust.txt");
  EXPECT_EQ(b[47], 0);
  EXPECT_EQ(b[48], '?');
  EXPECT_EQ(b[49], h.flags);
  EXPECT_EQ(b[50], 0x90);
  EXPECT_EQ(b[51], 0x01);
  EXPECT_EQ(b[52], 3);
  EXPECT_EQ(b[54], 2);
  EXPECT_EQ(b[55], '=');
  EXPECT_EQ(b[56], 'A');
  // The last start lies at 64 + 188 = 252, directly before the tag, and its low byte is 94 % 30 =
  // 4.
  EXPECT_EQ(b[64 + 2 * 94], 94 % 30);
  EXPECT_EQ(b[254], 0x03);
  EXPECT_EQ(b[255], 0xFC);
  EXPECT_EQ(b[256 + 2 * 94], 1);
  EXPECT_EQ(b[446], 0x08);
  EXPECT_EQ(b[447], 0x5A);
  for (size_t i = 448; i < kHeader87Size; ++i) ASSERT_EQ(b[i], 0) << i;
  // Slot 96 never comes back from an 87 file; the 95 keys do.
  AamHeader d;
  DecodedHeader info;
  uint16_t detail;
  ASSERT_EQ(DecodeAamHeader(b, sizeof b, &d, &info, &detail), 0) << detail;
  // Counting stops at 95 although 96 slots were filled before encoding.
  EXPECT_EQ(KeyCount(d), 95);
  EXPECT_EQ(d.keyLen[95], 0);
  EXPECT_EQ(d.keyStart[94], 94 % 30);
  // A data name longer than 46 characters is cut to 46.
  memset(h.dataName, 'n', 60);
  h.dataName[60] = 0;
  EncodeAamHeader87(h, b);
  EXPECT_EQ(b[0], 46);
  EXPECT_EQ(b[47], 0);
}

// The encoder writes one tag value, while the decoder accepts a second one for the same byte
// order. Only the tag is replaced, so the other words are still swapped and the record length
// shows whether the decoder swaps them.
TEST(AamHeaderLayout, The87TagAltValueAlsoMeansOtherOrder) {
  AamHeader h = SampleHeader();
  uint8_t b[kHeader87Size];
  EncodeAamHeader87(h, b, true);
  b[254] = 0xFD;  // 0x02FD as read
  b[255] = 0x02;
  AamHeader d;
  DecodedHeader info;
  uint16_t detail;
  ASSERT_EQ(DecodeAamHeader(b, sizeof b, &d, &info, &detail), 0);
  EXPECT_TRUE(info.otherOrder);
  EXPECT_EQ(d.recordLen, 400);
}

// A small set of corrupt headers: each must be refused with its code.
struct Corruption {
  const char* name;
  void (*mutate)(uint8_t* b);
  size_t n;
  uint16_t code;
  uint16_t detail;
};

// Stores a word low byte first, the order in which EncodeAamHeader writes by default in these
// tests.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

TEST(AamHeaderLayout, CorruptHeadersAreRefused) {
  // The column cases follow from the sample header: key 1 is 10 long, so a start of 395 reaches
  // 405, and the primary test is 2 long, so column 399 reaches 401, both past 400. A primary
  // length of 9 exceeds the 8 stored characters. The data name case fills its whole field, so no
  // terminator is left.
  const Corruption cases[] = {
      {"bad version word", [](uint8_t* b) { Put16(b + 4, 0x1234); }, 768, 0x4915, 0},
      {"os type 1", [](uint8_t* b) { b[7] = 1; }, 768, 0x4920, kDetOsType},
      {"os type 3", [](uint8_t* b) { b[7] = 3; }, 768, 0x4920, kDetOsType},
      {"current layout cut to 512 bytes", [](uint8_t*) {}, 512, 0x4980, kDetShort},
      {"record length 0", [](uint8_t* b) { Put16(b + 8, 0); }, 768, 0x4980, kDetRecordLen},
      {"record length 65535", [](uint8_t* b) { Put16(b + 8, 0xFFFF); }, 768, 0x4980,
       kDetRecordLen},
      {"key past the fixed record", [](uint8_t* b) { Put16(b + 32, 395); }, 768, 0x4980,
       kDetKeyColumns},
      {"key length near 64K", [](uint8_t* b) { Put16(b + 224, 0xFFF0); }, 768, 0x4980,
       kDetKeyLen},
      {"primary length 9", [](uint8_t* b) { b[12] = 9; }, 768, 0x4980, kDetPrimaryLen},
      {"primary operator", [](uint8_t* b) { b[13] = '<'; }, 768, 0x4980, kDetPrimaryOp},
      {"primary past the record", [](uint8_t* b) { Put16(b + 10, 399); }, 768, 0x4980,
       kDetPrimaryColumns},
      {"data name without NUL",
       [](uint8_t* b) { memset(b + 416, 'x', 352); }, 768, 0x4980, kDetDataName},
  };
  const AamHeader h = SampleHeader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t b[1024] = {};
    // The header is encoded afresh for each case, so damage from one case cannot hide the next.
    EncodeAamHeader(h, b);
    c.mutate(b);
    AamHeader d;
    DecodedHeader info;
    // Set before the call because the version word case expects 0 here.
    uint16_t detail = 0;
    EXPECT_EQ(DecodeAamHeader(b, c.n, &d, &info, &detail), c.code);
    EXPECT_EQ(detail, c.detail);
  }
  // 87 layout: a name length beyond 46, and a record length 0.
  uint8_t b[kHeader87Size];
  AamHeader d;
  DecodedHeader info;
  uint16_t detail;
  EncodeAamHeader87(h, b);
  // The count byte may be at most 46; 47 would extend over the byte at offset 47.
  b[0] = 47;
  EXPECT_EQ(DecodeAamHeader(b, sizeof b, &d, &info, &detail), 0x4980);
  EXPECT_EQ(detail, kDetDataName);
  EncodeAamHeader87(h, b);
  b[50] = b[51] = 0;
  EXPECT_EQ(DecodeAamHeader(b, sizeof b, &d, &info, &detail), 0x4980);
  EXPECT_EQ(detail, kDetRecordLen);
  EXPECT_EQ(DecodeAamHeader(b, 300, &d, &info, &detail), 0x4980);
}

TEST(AamHeaderLayout, VariableFilesMayNameKeysBeyondTheRecordLength) {
  AamHeader h = SampleHeader();
  h.flags |= kHfVariable;
  h.keyStart[0] = 100;
  uint8_t b[kHeaderSize];
  EncodeAamHeader(h, b);
  AamHeader d;
  DecodedHeader info;
  uint16_t detail;
  EXPECT_EQ(DecodeAamHeader(b, sizeof b, &d, &info, &detail), 0);
}

// A sector of 256 bytes has one bit for each of 2048 records, and a block is 256 sectors, one per
// hash value. Record 2047 is the top bit of byte 255 and record 2048 starts block 1. With 3 header
// sectors, block 1, sector 0 lies at (3 + 256) * 256 = 66304.
TEST(AamAddressing, BitsAndSectors) {
  EXPECT_EQ(ByteOf(2047), 255);
  EXPECT_EQ(MaskOf(2047), 0x80);
  EXPECT_EQ(BlockOf(2047), 0u);
  EXPECT_EQ(BlockOf(2048), 1u);
  EXPECT_EQ(ByteOf(2048), 0);
  EXPECT_EQ(MaskOf(2048), 0x01);
  EXPECT_EQ(SectorOffset(3, 1, 0), 66304u);
  EXPECT_EQ(SectorOffset(2, 0, 255), (2u + 255u) * 256u);
}

// Checks that keys are read at their own columns and that the key number enters each hash, since
// both hashed fields hold the same text.
TEST(AamRecordKeys, FixedRecordHashesEachKeyAtItsColumn) {
  AamHeader h;
  InitAamHeader(&h);
  h.recordLen = 12;
  h.keyStart[0] = 0;
  h.keyLen[0] = 3;
  h.keyStart[1] = 6;
  h.keyLen[1] = 3;
  h.keyStart[2] = 3 | kKeyNotHashed;
  h.keyLen[2] = 3;
  HashCtx ctx;
  const char* rec = "abcXYZabc   \n";
  uint8_t sig[256];
  // Both bits start set everywhere. HashRecordKeys must therefore clear its own bit before it adds
  // the new hashes, or the first comparison would find all 256 values, and it must do so without
  // clearing the query bit.
  memset(sig, kSigQuery | kSigNew, sizeof sig);
  HashRecordKeys(h, ctx, false, reinterpret_cast<const uint8_t*>(rec), 13, kSigNew, sig);
  // Key 1 gives the abc hashes of key 1, key 2 those of key 2 (3 higher);
  // key 3 is not hashed; the query bit stays everywhere.
  std::set<int> expect = {40, 155, 26, 63, 97, 43, 158, 29, 66, 100};
  EXPECT_EQ(Hashes(sig, kSigNew), expect);
  EXPECT_EQ(Hashes(sig, kSigQuery).size(), 256u);
}

// A key that starts beyond the end of the record must be skipped without ending the loop over the
// keys, because keys need not be in column order.
TEST(AamRecordKeys, ShortVariableRecordStillHashesLaterKeysInEarlierColumns) {
  AamHeader h;
  InitAamHeader(&h);
  h.flags = kHfVariable;
  h.recordLen = 40;
  h.keyStart[0] = 0;
  h.keyLen[0] = 3;
  h.keyStart[1] = 30;  // beyond the end of the short record
  h.keyLen[1] = 5;
  h.keyStart[2] = 4;
  h.keyLen[2] = 3;
  HashCtx ctx;
  const char* rec = "abc abc\n";
  uint8_t sig[256] = {};
  // The key number is the slot number, not a count of the keys that were hashed. The skipped
  // second key still counts, so the third adds 9: 116 + 124 + 39 + 9 = 288, which gives 32.
  HashRecordKeys(h, ctx, true, reinterpret_cast<const uint8_t*>(rec), 8, kSigNew, sig);
  // Key 1 (+3) and key 3 (+9) both hashed.
  std::set<int> expect = {40, 155, 26, 63, 97, 46, 161, 32, 69, 103};
  EXPECT_EQ(Hashes(sig, kSigNew), expect);
}

TEST(AamRecordKeys, VariableRecordWalksTabsToTheKeyColumn) {
  HashCtx ctx;
  // a, TAB (columns 1-7), then "abc" at column 8.
  const uint8_t rec[] = {'a', '\t', 'a', 'b', 'c', '\n'};
  // The walk returns a byte offset, or -1 when the mark comes first. Columns 1 to 7 all belong to
  // the TAB and give its offset 1, column 8 gives offset 2, and column 11 is where the LF stands.
  EXPECT_EQ(WalkToColumn(rec, sizeof rec, 0, ctx), 0);
  EXPECT_EQ(WalkToColumn(rec, sizeof rec, 1, ctx), 1);
  EXPECT_EQ(WalkToColumn(rec, sizeof rec, 7, ctx), 1);
  EXPECT_EQ(WalkToColumn(rec, sizeof rec, 8, ctx), 2);
  EXPECT_EQ(WalkToColumn(rec, sizeof rec, 11, ctx), -1);
  AamHeader h;
  InitAamHeader(&h);
  h.flags = kHfVariable;
  h.recordLen = 20;
  h.keyStart[0] = 8;
  h.keyLen[0] = 3;
  uint8_t sig[256] = {};
  HashRecordKeys(h, ctx, true, rec, sizeof rec, kSigNew, sig);
  // The hashes equal those of a plain abc under key 1. Taking the key column as a byte offset
  // would point past this six-byte record.
  EXPECT_EQ(Hashes(sig, kSigNew), (std::set<int>{40, 155, 26, 63, 97}));
}

}  // namespace
