// ISI file layout: fresh control areas against byte tables, the byte-order
// translations of every sector kind, the 87 conversions and the header checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "testing/fixture.h"

using namespace zad;

namespace {

struct Bytes {
  size_t off;
  std::vector<uint8_t> b;
};

// Checks that buf holds exactly the listed bytes and zero everywhere else.
void ExpectExactly(const uint8_t* buf, size_t size, const std::vector<Bytes>& table) {
  std::vector<uint8_t> want(size, 0);
  for (const auto& t : table)
    for (size_t i = 0; i < t.b.size(); ++i) want[t.off + i] = t.b[i];
  for (size_t i = 0; i < size; ++i)
    ASSERT_EQ(buf[i], want[i]) << "byte " << i;
}

// Big-endian (other order) and little-endian (native order) stores.
void Be16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
void Be32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

std::unique_ptr<IsiDescriptor> NewDesc(uint16_t keyLength) {
  auto d = std::make_unique<IsiDescriptor>();
  memset(d.get(), 0, sizeof(IsiDescriptor));
  IsiBindBuffers(d.get());
  IsiSetKeyGeometry(d.get(), keyLength);
  return d;
}

class IsiFormat : public zadtest::LibTest {};

}  // namespace

TEST(IsiFormatGeometry, EntrySizeAndEntriesPerSector) {
  struct Case { uint16_t keyLength, total, perSector; };
  const Case cases[] = {{0, 12, 41}, {1, 16, 31}, {4, 16, 31}, {5, 20, 25},
                        {9, 24, 20}, {10, 24, 20}, {12, 24, 20}, {156, 168, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsiTotalKey(c.keyLength), c.total) << c.keyLength;
    EXPECT_EQ(IsiKeysPerSector(IsiTotalKey(c.keyLength)), c.perSector) << c.keyLength;
  }
}

TEST(IsiFormatLayout, FreshSectorModeControlArea) {
  uint8_t control[kIsiControlSize];
  memset(control, 0x5A, sizeof control);
  // Fixed-length records of 100 bytes, CR LF, 9-byte keys without duplicates.
  IsiInitControl(control, {static_cast<uint8_t>(0x04 | (1 << 6)), 0x01, 100, 9, false});
  ExpectExactly(control, sizeof control, {
      {0, {'V', 'I', 'S', 'I'}},
      {4, {0x03, 0xFC}},        // I_Version 0xFC03, little-endian writer
      {6, {0x44}},              // Flag1: NoDupKey, EOR 1
      {7, {0x01}},              // Flag2: sector mode
      {8, {100, 0}},            // TxtRecLen
      {10, {9, 0}},             // KeyLength
      {16, {0xFF, 0xFF, 0xFF, 0xFF}},  // DDRSector -1
      {20, {2, 0, 0, 0}},       // RootSector: the root tag 2
      {24, {0xFF, 0xFF, 0xFF, 0xFF}},  // FreeSector -1
  });
}

TEST(IsiFormatLayout, FreshByteModeAnd87ControlAreas) {
  uint8_t control[kIsiControlSize];
  IsiInitControl(control, {'"' | (2 << 6), 0, 300, 20, false});
  ExpectExactly(control, sizeof control, {
      {0, {'V', 'I', 'S', 'I'}}, {4, {0x03, 0xFC}}, {6, {0xA2}}, {8, {0x2C, 0x01}},
      {10, {20, 0}}, {16, {0xFF, 0xFF, 0xFF, 0xFF}}, {20, {0x00, 0x04, 0, 0}},
      {24, {0xFF, 0xFF, 0xFF, 0xFF}}});
  // An 87 file is always in byte mode, with its root at 512.
  IsiInitControl(control, {' ', 0x01, 80, 8, true});
  ExpectExactly(control, sizeof control, {
      {0, {'V', 'I', 'S', 'I'}}, {4, {0x03, 0xFC}}, {6, {0x20}}, {8, {80, 0}},
      {10, {8, 0}}, {16, {0xFF, 0xFF, 0xFF, 0xFF}}, {20, {0x00, 0x02, 0, 0}},
      {24, {0xFF, 0xFF, 0xFF, 0xFF}}});
}

TEST(IsiFormatOrder, DetectionFromVersionAnd87Tag) {
  EXPECT_EQ(IsiVersionOrder(0xFC03), IsiOrder::Native);
  EXPECT_EQ(IsiVersionOrder(0x03FC), IsiOrder::Other);
  EXPECT_EQ(IsiVersionOrder(0xFC04), IsiOrder::NotIndex);
  EXPECT_EQ(IsiVersionOrder(0), IsiOrder::NotIndex);
  struct Case { uint16_t tag; IsiOrder order; bool lf; };
  const Case cases[] = {{0xFD02, IsiOrder::Native, false}, {0x02FD, IsiOrder::Other, false},
                        {0xFE01, IsiOrder::Native, true},  {0x01FE, IsiOrder::Other, true},
                        {0xFD03, IsiOrder::NotIndex, false}, {0, IsiOrder::NotIndex, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Isi87TagOrder(c.tag), c.order) << std::hex << c.tag;
    EXPECT_EQ(Isi87TagForcesLf(c.tag), c.lf) << std::hex << c.tag;
  }
  // The version as a big-endian writer stores it reads 0x03FC here.
  uint8_t h[4] = {0xFC, 0x03};
  EXPECT_EQ(IsiVersionOrder(Ld16(h)), IsiOrder::Other);
}

TEST(IsiFormatXlat, HeaderOfTheOtherOrder) {
  uint8_t h[kIsiHeaderSize] = {};
  memcpy(h, "VISI", 4);
  h[4] = 0xFC; h[5] = 0x03;
  h[6] = 0x41; h[7] = 0x01;
  Be16(h + 8, 0x0102);
  Be16(h + 10, 0x0304);
  for (uint32_t i = 0; i < 10; ++i) Be32(h + 12 + 4 * i, 0x11223300 + i);
  Be16(h + 64, 7); h[66] = 0x20; h[67] = 'A';
  Be16(h + 68, 0x0102); h[70] = 0x10; h[71] = 'B';
  for (uint32_t i = 0; i < 32; ++i) { Be16(h + 112 + 4 * i, i * 3); Be16(h + 114 + 4 * i, 1 + i); }
  strcpy(reinterpret_cast<char*>(h + 240), "data.dat");
  uint8_t orig[kIsiHeaderSize];
  memcpy(orig, h, sizeof h);

  EXPECT_EQ(XlatIsiHeader(nullptr, h), 0u);
  IsiHeader v{h};
  EXPECT_EQ(Ld16(h + 4), 0x03FC);  // never translated
  EXPECT_EQ(v.Flag1(), 0x41);
  EXPECT_EQ(v.TxtRecLen(), 0x0102);
  EXPECT_EQ(v.KeyLength(), 0x0304);
  EXPECT_EQ(v.NextSeqDRN(), 0x11223300u);
  EXPECT_EQ(v.DDRSector(), 0x11223301u);
  EXPECT_EQ(v.SpinCntr(), 0x11223305u);
  EXPECT_EQ(Ld32(h + 40), 0x11223307u);
  EXPECT_EQ(v.DeletedCount(), 0x11223309u);
  EXPECT_EQ(v.CritPos(0), 7);
  EXPECT_EQ(v.CritKind(0), 0x20);
  EXPECT_EQ(v.CritChar(0), 'A');
  EXPECT_EQ(v.CritPos(1), 0x0102);
  EXPECT_EQ(v.SegCount(), 32u);  // a full table is translated over all 32
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(v.SegStart(i), i * 3);
    EXPECT_EQ(v.SegLength(i), 1 + i);
  }
  EXPECT_STREQ(v.DataName(), "data.dat");
  XlatIsiHeader(nullptr, h);
  EXPECT_EQ(memcmp(h, orig, sizeof h), 0);
}

TEST(IsiFormatXlat, HeaderSegmentsStopAtTheFirstZeroLength) {
  uint8_t h[kIsiHeaderSize] = {};
  Be16(h + 112, 5); Be16(h + 114, 4);  // segment 0: 5, 4
  Be16(h + 116, 9); Be16(h + 118, 0);  // segment 1 ends the table
  Be16(h + 120, 1); Be16(h + 122, 2);  // behind the end: left alone
  XlatIsiHeader(nullptr, h);
  IsiHeader v{h};
  EXPECT_EQ(v.SegStart(0), 5);
  EXPECT_EQ(v.SegLength(0), 4);
  EXPECT_EQ(h[116], 0x00);
  EXPECT_EQ(h[117], 0x09);
  EXPECT_EQ(h[120], 0x00);
  EXPECT_EQ(h[121], 0x01);

  uint8_t none[kIsiHeaderSize] = {};
  Be16(none + 112, 5);  // first length 0: no segment translated
  XlatIsiHeader(nullptr, none);
  EXPECT_EQ(none[112], 0x00);
  EXPECT_EQ(none[113], 0x05);
}

TEST(IsiFormatXlat, TreeSectorOfTheOtherOrder) {
  auto d = NewDesc(9);  // 24-byte entries, 20 per sector
  uint8_t s[kIsiSector];
  for (size_t i = 0; i < sizeof s; ++i) s[i] = static_cast<uint8_t>(i * 7);
  s[500] = 3;
  Be16(s + 506, 2);
  Be32(s + 508, 0x00000123);
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* e = s + 24 * i;
    Be32(e, 0x1000 + i);
    Be32(e + 4, 0x20 + i);
    Be16(e + 8, i);
    Be16(e + 10, 0x0102);
    memcpy(e + 12, "KEY-ABCDE", 9);
  }
  uint8_t orig[kIsiSector];
  memcpy(orig, s, sizeof s);
  EXPECT_EQ(XlatIsiTree(d.get(), s), 0u);
  IsiTree t{s};
  EXPECT_EQ(t.Count(), 3);
  EXPECT_EQ(t.Level(), 2);
  EXPECT_EQ(t.LGmax(), 0x123u);
  for (uint32_t i = 0; i < 3; ++i) {
    IsiEntry e = t.Entry(i, d->cbTotalKey);
    EXPECT_EQ(e.Drn(), 0x1000 + i);
    EXPECT_EQ(e.LessThan(), 0x20 + i);
    EXPECT_EQ(e.DupId(), i);
    EXPECT_EQ(e.RecLen(), 0x0102);
    EXPECT_EQ(memcmp(e.Key(), "KEY-ABCDE", 9), 0);  // keys are bytes
  }
  // Bytes outside the fields (key padding, entries beyond the count, the
  // reserved bytes) are untouched.
  for (size_t i = 72; i < 500; ++i) ASSERT_EQ(s[i], orig[i]) << i;
  for (size_t i = 501; i < 506; ++i) EXPECT_EQ(s[i], orig[i]);
  XlatIsiTree(d.get(), s);
  EXPECT_EQ(memcmp(s, orig, sizeof s), 0);
}

TEST(IsiFormatXlat, TreeCountBeyondTheSectorStaysInside) {
  // Key length 156: 168-byte entries, 2 fit. A damaged count of 255 may not
  // make the translation run past the sector (the sanitizer build checks).
  auto d = NewDesc(156);
  std::vector<uint8_t> s(kIsiSector);
  s[500] = 255;
  Be32(s.data(), 1);
  Be32(s.data() + 168, 2);
  Be32(s.data() + 336, 3);  // a third entry would cross offset 500
  XlatIsiTree(d.get(), s.data());
  EXPECT_EQ(Ld32(s.data()), 1u);
  EXPECT_EQ(Ld32(s.data() + 168), 2u);
  EXPECT_EQ(s[336], 0);
  EXPECT_EQ(s[339], 3);
}

TEST(IsiFormatXlat, DdrSectorOfTheOtherOrder) {
  auto d = NewDesc(9);
  IsiHeader{d->header}.SetDDRSector(kIsiDdrTagSector);
  uint8_t s[kIsiSector] = {};
  for (uint32_t i = 0; i < 7; ++i) Be32(s + 4 * i, 0xA0000000 + i);
  Be32(s + 504, 0x00000040);
  s[508] = 0x00; s[509] = 0x05;  // count 5, read here as 0x0500
  s[510] = 0xF9; s[511] = 0xFD;
  uint8_t orig[kIsiSector];
  memcpy(orig, s, sizeof s);
  EXPECT_EQ(XlatIsiDDR(d.get(), s), 0u);
  IsiDdr v{s};
  EXPECT_EQ(v.Count(), 5);
  EXPECT_EQ(v.Link(), 0x40u);
  EXPECT_TRUE(v.MarkersOk());
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(v.Drn(i), 0xA0000000 + i);
  // Entries beyond the count stay in file order.
  EXPECT_EQ(memcmp(s + 20, orig + 20, 8), 0);
  // Before a write the count is native and is found the same way.
  XlatIsiDDR(d.get(), s);
  EXPECT_EQ(memcmp(s, orig, sizeof s), 0);
}

TEST(IsiFormatXlat, DdrNothingWhileTheListIsEmpty) {
  auto d = NewDesc(9);
  IsiHeader{d->header}.SetDDRSector(kIsiNone);
  uint8_t s[kIsiSector];
  for (size_t i = 0; i < sizeof s; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t orig[kIsiSector];
  memcpy(orig, s, sizeof s);
  XlatIsiDDR(d.get(), s);
  EXPECT_EQ(memcmp(s, orig, sizeof s), 0);
}

TEST(IsiFormatXlat, DdrCountOutsideTheRangeTranslatesNoEntry) {
  auto d = NewDesc(9);
  IsiHeader{d->header}.SetDDRSector(kIsiDdrTagSector);
  uint8_t s[kIsiSector] = {};
  Be32(s, 0x01020304);
  s[508] = 0x00; s[509] = 200;  // 200 > 126
  XlatIsiDDR(d.get(), s);
  EXPECT_EQ(IsiDdr{s}.Count(), 200);
  EXPECT_EQ(s[0], 0x01);  // entries untouched
}

TEST(IsiFormatXlat, FreeSectorLink) {
  uint8_t s[kIsiSector];
  memset(s, 0x77, sizeof s);
  IsiFree f{s};
  f.Make(0x00000901);
  EXPECT_EQ(s[500], 0);
  EXPECT_EQ(s[501], 0x77);  // other bytes stay as they were
  EXPECT_EQ(f.Marker(), kIsiFreeMarker);
  XlatIsiFree(s);
  EXPECT_EQ(s[0], 0x00);
  EXPECT_EQ(s[3], 0x01);
  EXPECT_EQ(Ld32(s + 4), kIsiFreeMarker);
  XlatIsiFree(s);
  EXPECT_EQ(f.Link(), 0x901u);
}

namespace {

// A native 87 file's first 1536 bytes, laid out from the 87 table.
std::vector<uint8_t> Make87(uint16_t tag, bool bigEndian) {
  std::vector<uint8_t> f(kIsi87ControlSize, 0);
  uint8_t* p = f.data();
  auto w16 = [&](size_t o, uint16_t v) { bigEndian ? Be16(p + o, v) : St16(p + o, v); };
  auto w32 = [&](size_t o, uint32_t v) { bigEndian ? Be32(p + o, v) : St32(p + o, v); };
  memcpy(p, "old.dat", 7);
  w16(48, 120);      // TxtRecLen
  w16(50, 10);       // KeyLength
  St16(p + 52, tag);
  p[54] = 0x62;      // Flag1: variable, append, EOR 1
  p[55] = 0x00;
  w32(56, 0x5000);   // NextSeqDRN
  w32(60, 0x400);    // DDRSector = the 87 DDR tag
  w32(64, 0x200);    // RootSector
  w32(68, 0x800);    // FreeSector
  w32(72, 0);        // FirstMapSector
  w32(76, 77);       // SpinCntr
  w16(80, 3); p[82] = 0x20; p[83] = 'X';
  w32(120, 0x1000);  // EndLFA
  w32(124, 0xABCD);
  memcpy(p + 128, "old.dat,old.idx,L120 -1-10", 26);
  for (uint32_t i = 0; i < 32; ++i) { w16(384 + 4 * i, i); w16(386 + 4 * i, 1); }
  p[512 + 500] = 1;  // root: one entry
  w32(512, 0x40);
  w16(1024 + 508, 2);  // DDR: two entries
  w32(1024, 0x80);
  w32(1028, 0xF0);
  w32(1024 + 504, kIsiNone);
  p[1024 + 510] = 0xF9; p[1024 + 511] = 0xFD;
  return f;
}

}  // namespace

TEST_F(IsiFormat, Read87NativeLayout) {
  auto f = Make87(kIsi87Tag, false);
  auto d = NewDesc(10);
  IsiConvertFrom87(d.get(), f.data(), kIsi87ControlSize);
  IsiHeader h{d->header};
  EXPECT_TRUE(h.HasSignature());
  EXPECT_EQ(h.Version(), kIsiVersion);
  EXPECT_TRUE(Isi87(d.get()));
  EXPECT_EQ(h.Flag1(), 0x62);
  EXPECT_EQ(h.TxtRecLen(), 120);
  EXPECT_EQ(h.KeyLength(), 10);
  EXPECT_EQ(h.NextSeqDRN(), 0x5000u);
  EXPECT_EQ(h.DDRSector(), 0x400u);
  EXPECT_EQ(h.RootSector(), 0x200u);
  EXPECT_EQ(h.FreeSector(), 0x800u);
  EXPECT_EQ(h.SpinCntr(), 77u);
  EXPECT_EQ(h.EndLFA(), 0x1000u);
  EXPECT_EQ(Ld32(d->header + 40), 0xABCDu);
  EXPECT_EQ(h.RecordCount(), 0u);
  EXPECT_EQ(h.DeletedCount(), 0u);
  EXPECT_EQ(h.CritPos(0), 3);
  EXPECT_EQ(h.CritChar(0), 'X');
  EXPECT_EQ(h.SegCount(), 31u);  // 32 written, 31 read back
  EXPECT_STREQ(h.DataName(), "old.dat");
  EXPECT_STREQ(h.Command(), "old.dat,old.idx,L120 -1-10");
  EXPECT_EQ(IsiTree{d->root}.Count(), 1);
  EXPECT_EQ(Ld32(d->root), 0x40u);
  EXPECT_EQ(IsiDdr{d->ddr}.Count(), 2);
  EXPECT_EQ(IsiCheckHeader(d->header), 0);
}

TEST_F(IsiFormat, Read87TagsForLfAndTheOtherOrder) {
  auto lf = Make87(kIsi87TagLf, false);
  auto d = NewDesc(10);
  IsiConvertFrom87(d.get(), lf.data(), kIsi87ControlSize);
  EXPECT_EQ(IsiHeader{d->header}.Flag1(), (0x62 & 0x3F) | 0x80);  // EOR forced to LF
  EXPECT_EQ(IsiHeader{d->header}.Version(), kIsiVersion);

  // A big-endian file: the first conversion leaves fields in file order and
  // marks the version; the open then translates.
  auto be = Make87(kIsi87TagOther, true);
  auto o = NewDesc(10);
  IsiConvertFrom87(o.get(), be.data(), kIsi87ControlSize);
  IsiHeader h{o->header};
  EXPECT_EQ(h.Version(), kIsiVersionOther);
  EXPECT_EQ(h.TxtRecLen(), __builtin_bswap16(120));
  XlatIsiHeader(o.get(), o->header);
  EXPECT_EQ(h.TxtRecLen(), 120);
  EXPECT_EQ(h.SpinCntr(), 77u);
  EXPECT_EQ(h.SegCount(), 31u);

  // Re-read of a file already known to be of the other order: all translated.
  auto r = NewDesc(10);
  r->flags2 |= kId2OtherOrder;
  IsiConvertFrom87(r.get(), be.data(), kIsi87ControlSize);
  EXPECT_EQ(IsiHeader{r->header}.NextSeqDRN(), 0x5000u);
  EXPECT_EQ(Ld32(r->root), 0x40u);
  EXPECT_EQ(IsiDdr{r->ddr}.Count(), 2);
  EXPECT_EQ(IsiDdr{r->ddr}.Drn(1), 0xF0u);
}

TEST(IsiFormat87, WriteHeaderAs87) {
  uint8_t h[kIsiHeaderSize];
  memset(h, 0, sizeof h);
  memcpy(h, "VISI", 4);
  St16(h + 4, kIsiVersion);
  h[6] = 0x22; h[7] = 0x00;
  St16(h + 8, 64);
  St16(h + 10, 6);
  for (uint32_t i = 0; i < 6; ++i) St32(h + 12 + 4 * i, 100 + i);
  St32(h + 36, 0x3000);
  St32(h + 40, 9);
  St32(h + 44, 55);  // RecordCount has no place in the 87 header
  St16(h + 64, 2); h[66] = 0x10; h[67] = 'Q';
  for (uint32_t i = 0; i < 32; ++i) { St16(h + 112 + 4 * i, i); St16(h + 114 + 4 * i, 1); }
  std::string name(60, 'n');
  memcpy(h + 240, name.c_str(), name.size());
  std::string cmd(300, 'c');
  memcpy(h + 496, cmd.c_str(), cmd.size());

  uint8_t o[kIsi87HeaderSize];
  memset(o, 0xEE, sizeof o);
  IsiHeaderTo87(h, o);
  EXPECT_EQ(memcmp(o, name.data(), 47), 0);
  EXPECT_EQ(o[47], 0);
  EXPECT_EQ(Ld16(o + 48), 64);
  EXPECT_EQ(Ld16(o + 50), 6);
  EXPECT_EQ(Ld16(o + 52), kIsi87Tag);
  EXPECT_EQ(o[54], 0x22);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Ld32(o + 56 + 4 * i), 100 + i);
  EXPECT_EQ(Ld16(o + 80), 2);
  EXPECT_EQ(o[83], 'Q');
  EXPECT_EQ(Ld32(o + 120), 0x3000u);
  EXPECT_EQ(Ld32(o + 124), 9u);
  EXPECT_EQ(memcmp(o + 128, cmd.data(), 255), 0);
  EXPECT_EQ(o[383], 0);
  EXPECT_EQ(Ld16(o + 508), 31);  // all 32 segments written, the last at 508
  EXPECT_EQ(Ld16(o + 510), 1);

  St16(h + 4, kIsiVersionOther);
  IsiHeaderTo87(h, o);
  EXPECT_EQ(Ld16(o + 52), kIsi87TagOther);
}

TEST_F(IsiFormat, HeaderChecks) {
  struct Case {
    const char* what;
    void (*damage)(uint8_t*);
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](uint8_t*) {}, true},
      {"key length 156", [](uint8_t* h) { St16(h + 10, 156); }, true},
      {"key length 157", [](uint8_t* h) { St16(h + 10, 157); }, false},
      {"key length 0xFFFF", [](uint8_t* h) { St16(h + 10, 0xFFFF); }, false},
      {"sector-size code 2", [](uint8_t* h) { h[7] |= 0x02; }, false},
      // The INDEX utility writes key columns and selections beyond the
      // record length, and a descending range 20-10 as start 19, length
      // 0xFFF7: such files open.
      {"segment past the record", [](uint8_t* h) { St16(h + 116, 95); St16(h + 118, 6); }, true},
      {"descending range", [](uint8_t* h) { St16(h + 116, 19); St16(h + 118, 0xFFF7); }, true},
      {"criterion past the record", [](uint8_t* h) { St16(h + 64, 101); h[66] = 0x20; }, true},
      {"name of 255 characters", [](uint8_t* h) { memset(h + 240, 'x', 255); }, true},
      {"command of 527 characters", [](uint8_t* h) { memset(h + 496, 'x', 527); }, true},
      {"name without NUL", [](uint8_t* h) { memset(h + 240, 'x', 256); }, false},
      {"command without NUL", [](uint8_t* h) { memset(h + 496, 'x', 528); }, false},
      {"sector-size code 6", [](uint8_t* h) { h[7] |= 0x06; }, false},
      {"OS type bits are the open's business", [](uint8_t* h) { h[7] |= 0x18; }, true},
  };
  for (const auto& c : cases) {
    uint8_t control[kIsiControlSize];
    IsiInitControl(control, {0, 1, 100, 10, false});
    IsiHeader{control}.SetSeg(0, 0, 10);
    c.damage(control);
    g()->extErrorText[0] = 0;
    blocks.err = 0;
    int32_t r = IsiCheckHeader(control);
    if (c.ok) {
      EXPECT_EQ(r, 0) << c.what;
    } else {
      EXPECT_EQ(r, -0x60) << c.what;
      EXPECT_EQ(blocks.err, 90) << c.what;
      EXPECT_EQ(std::string(g()->extErrorText).substr(0, 7), "HdrErr:") << c.what;
    }
  }
}

TEST(IsiFormatTree, CountCheck) {
  uint8_t s[kIsiSector] = {};
  s[500] = 20;
  EXPECT_EQ(IsiCheckTreeCount(s, 20), 0);
  s[500] = 21;
  EXPECT_EQ(IsiCheckTreeCount(s, 20), 10);
  s[500] = 0;
  EXPECT_EQ(IsiCheckTreeCount(s, 2), 0);
}
