// ISI control area and sectors on real files: the control area written and
// read back in both byte orders and both layouts, every sector kind through
// the single-sector calls, allocation and the free chain, the change counter
// seen by a second process, and a set of damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "core/host.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_sector.h"
#include "testing/fixture.h"

using namespace zad;

namespace {

// Assembles the value byte by byte with the highest byte first, so a check of an other-order file
// does not lean on the conversion being tested. The bytes FC 03 give 0xFC03.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The first byte is widened to uint32_t before the shift. As a plain int, a byte of 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One kind of index file. In sector mode an LFA counts 512-byte sectors, in byte mode it is a byte
// position. "other" means the writer had the opposite byte order, and "is87" selects the layout
// with the 512-byte header. The table has no 87 layout in sector mode.
struct Layout {
  const char* name;
  bool sectorMode;
  bool other;
  bool is87;
};
// Tests pick entries by position, for example 0 for sector mode, 2 for sector mode in the other
// order and 4 for 87. New layouts belong at the end, because a change of order would silently
// change what those tests cover.
const Layout kLayouts[] = {
    {"sector mode", true, false, false}, {"byte mode", false, false, false},
    {"sector mode, other order", true, true, false}, {"byte mode, other order", false, true, false},
    {"87", false, false, true}, {"87, other order", false, true, true},
};

// Holds two descriptors on one file: d, which creates and changes it, and r, which Twin opens to
// see what reached the disk. Prepare has to run before the helpers that use lay or the geometry of
// d. Tests that loop over layouts put a new descriptor into d before each Prepare.
class IsiControl : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    path = dir / "t.idx";
    d = NewDesc();
  }
  // Releases what the test left open. r is null unless Twin was called, and the global block is
  // still used here, so the base class is torn down last.
  void TearDown() override {
    for (auto* x : {d.get(), r.get()})
      if (x) {
        IsiShutdownCache(x);
        // A descriptor from NewDesc has handle 0 until a file is opened. Without the test for 2 or
        // more, a test that never called Prepare would close standard input.
        if (x->handle >= 2) close(x->handle);
      }
    // The block-allocation buffer lives as long as the global block.
    OsFree(blocks.g->sectorBlock);
    // The pointer is cleared after the free so that nothing later takes the released buffer for a
    // usable one.
    blocks.g->sectorBlock = nullptr;
    LibTest::TearDown();
  }
  // The memory is cleared first and the buffers bound afterwards. In the other order the memset
  // would wipe out what the binding stored in the descriptor.
  static std::unique_ptr<IsiDescriptor> NewDesc() {
    auto x = std::make_unique<IsiDescriptor>();
    memset(x.get(), 0, sizeof(IsiDescriptor));
    IsiBindBuffers(x.get());
    return x;
  }
  // Creates the index file as a prepare leaves it: a fresh control area of
  // 2048 bytes (1536 for 87) written with WriteHeaderSector.
  void Prepare(const Layout& l, uint16_t keyLength = 9) {
    // Lfa converts sector numbers by this copy, so it follows the layout prepared last.
    lay = l;
    // The layout and order flags are set before the control area is built and written, since the
    // write takes its format from them. They are only added, never cleared, which is why each
    // further layout needs a fresh descriptor.
    if (l.is87) d->flags3 |= kId3Old87;
    if (l.other) d->flags2 |= kId2OtherOrder;
    IsiSetTags(d.get(), l.sectorMode);
    // With the default key length of 9 an entry has 12 bytes of fields and 9 of key, padded to 24.
    // The entries end before the count at offset 500, so 20 of them fit: 20 * 24 = 480.
    IsiSetKeyGeometry(d.get(), keyLength);
    uint8_t flag1 = l.sectorMode ? 0x40 : 0x62;
    IsiInitControl(d->control, {flag1, uint8_t(l.sectorMode ? 1 : 0), 100, keyLength, l.is87});
    // The version as the writing machine stores it: other-order files carry
    // 0xFC03 in big-endian, which reads 0x03FC here.
    if (l.other) IsiHeader{d->header}.SetVersion(kIsiVersionOther);
    // A single segment starting at column 0 covers the whole key.
    IsiHeader{d->header}.SetSeg(0, 0, keyLength);
    strcpy(IsiHeader{d->header}.DataName(), "t.dat");
    d->handle = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    // The fixture closes handles of 2 and above only, so a lower one would never be closed.
    ASSERT_GE(d->handle, 2);
    d->name = path.data();
    // All three parts are marked dirty, so that this first write puts header, root and DDR sector
    // into the file and gives it its full size.
    d->flags1 |= kId1DirtyMask;
    ASSERT_EQ(WriteHeaderSector(d.get()), 0);
    fcb = FCB{};
    fcb.descriptor = d->handle;
    // Share mode makes the header checks look at the file. Tests that need another mode change a
    // copy of this block.
    fcb.mode = kModeShare;
  }
  // A second descriptor on the same file, as another open would set it up.
  IsiDescriptor* Twin() {
    // A second call replaces r, so the pointer returned by an earlier call is no longer valid. The
    // old handle is closed first because the descriptor being replaced is the only holder of it.
    if (r && r->handle >= 2) close(r->handle);
    r = NewDesc();
    // Only format flags, tags and key geometry are copied. The buffers stay zero, so whatever a
    // test finds in them came from the file.
    r->flags2 = d->flags2 & (kId2OtherOrder | kId2SectorMode | kId2BlockAlloc);
    r->flags3 = d->flags3;
    r->rootTag = d->rootTag;
    r->ddrTag = d->ddrTag;
    r->cbKey = d->cbKey;
    r->cbTotalKey = d->cbTotalKey;
    r->cKeysPerSector = d->cKeysPerSector;
    r->handle = open(path.c_str(), O_RDWR);
    r->name = path.data();
    return r.get();
  }
  // Reads through a handle of its own. The result is what was really written, not what d still
  // holds as dirty, and the file position of d->handle does not move.
  std::vector<uint8_t> File() const {
    std::vector<uint8_t> b;
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t tmp[4096];
    for (ssize_t n; (n = read(fd, tmp, sizeof tmp)) > 0;) b.insert(b.end(), tmp, tmp + n);
    close(fd);
    return b;
  }
  // Truncates and refills the same file instead of replacing it, so handles that are already open
  // on the path see the new contents.
  void WriteFile(const std::vector<uint8_t>& b) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
  }
  // Changes the file behind the back of d, whose copies in memory are stale afterwards. This is
  // how tests play another process or damage a file.
  void PokeFile(uint64_t pos, const void* p, size_t n) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, p, n, static_cast<off_t>(pos)), ssize_t(n));
    close(fd);
  }
  // A tree sector with n entries whose fields tell them apart.
  void FillTree(uint8_t* s, uint32_t n, uint16_t level, uint32_t lgmax) {
    // The numbers have different bytes within one field and differ from entry to entry, so a wrong
    // byte order or a wrong offset shows. n must not exceed cKeysPerSector, otherwise the entries
    // would run into the count at offset 500.
    memset(s, 0, kIsiSector);
    IsiTree t{s};
    t.SetCount(static_cast<uint8_t>(n));
    t.SetLevel(level);
    t.SetLGmax(lgmax);
    for (uint32_t i = 0; i < n; ++i) {
      IsiEntry e = t.Entry(i, d->cbTotalKey);
      e.SetDrn(0x01020300 + i);
      e.SetLessThan(0x0A0B0C00 + i);
      e.SetDupId(static_cast<uint16_t>(0x0100 + i));
      e.SetRecLen(102);
      memcpy(e.Key(), "key-abcde", 9);
    }
  }
  // Counts transfers, not sectors: header, root and DDR sector written in one piece add 1. Tests
  // compare differences, because Prepare has already written.
  uint32_t Writes() const { return blocks.g->sectorCounters[2]; }
  uint32_t Reads() const { return blocks.g->sectorCounters[0]; }
  std::string Ext() const { return blocks.g->extErrorText; }
  // Sector 4, the first behind a 2048-byte control area, is LFA 4 in sector mode and 4 * 512 =
  // 2048 in byte mode.
  uint32_t Lfa(uint32_t sector) const { return lay.sectorMode ? sector : sector * kIsiSector; }

  std::string path;
  std::unique_ptr<IsiDescriptor> d, r;
  FCB fcb{};
  Layout lay{};
};

}  // namespace

// Compares a freshly prepared file with fixed offsets. In the machine's own order the file is a
// plain image of d->control, while the other-order and 87 files differ from it and are checked
// field by field.
TEST_F(IsiControl, PreparedFileBytes) {
  Prepare(kLayouts[0]);
  auto f = File();
  ASSERT_EQ(f.size(), kIsiControlSize);
  EXPECT_EQ(memcmp(f.data(), d->control, kIsiControlSize), 0);

  // The same index prepared by a big-endian machine.
  d = NewDesc();
  // The root tag is 2 in sector mode, because the root starts at byte 1024 = 2 * 512. The DDR tag
  // and the head of the free chain are both kIsiNone in a new index.
  Prepare(kLayouts[2]);
  f = File();
  ASSERT_EQ(f.size(), kIsiControlSize);
  EXPECT_EQ(memcmp(f.data(), "VISI", 4), 0);
  EXPECT_EQ(Be16(&f[4]), 0xFC03);
  EXPECT_EQ(f[6], 0x40);
  EXPECT_EQ(f[7], 0x01);
  EXPECT_EQ(Be16(&f[8]), 100);
  EXPECT_EQ(Be16(&f[10]), 9);
  EXPECT_EQ(Be32(&f[16]), kIsiNone);
  EXPECT_EQ(Be32(&f[20]), 2u);
  EXPECT_EQ(Be32(&f[24]), kIsiNone);
  EXPECT_EQ(Be16(&f[112]), 0);
  EXPECT_EQ(Be16(&f[114]), 9);
  EXPECT_STREQ(reinterpret_cast<char*>(&f[240]), "t.dat");
  for (size_t i = 1024; i < 2048; ++i) ASSERT_EQ(f[i], 0) << i;  // empty root, DDR

  // 87: a 512-byte header before root and DDR sector.
  d = NewDesc();
  // This layout is in byte mode, so its root tag is the position 512. The fields are read with
  // Ld16 and Ld32 because the file is in the machine's own order.
  Prepare(kLayouts[4]);
  f = File();
  ASSERT_EQ(f.size(), kIsi87ControlSize);
  EXPECT_STREQ(reinterpret_cast<char*>(&f[0]), "t.dat");
  EXPECT_EQ(Ld16(&f[48]), 100);
  EXPECT_EQ(Ld16(&f[50]), 9);
  EXPECT_EQ(Ld16(&f[52]), kIsi87Tag);
  EXPECT_EQ(Ld32(&f[60]), kIsiNone);
  EXPECT_EQ(Ld32(&f[64]), 512u);
  EXPECT_EQ(Ld16(&f[386]), 9);
}

// Every field of the control area as it lies on disk, from the layout tables:
// the header, the root and the DDR sector of the current and the 87 layout,
// written by a machine of either byte order. Bytes not listed are zero.
TEST_F(IsiControl, ControlAreaBytesOnDisk) {
  // One expected number on disk: its offset, its width in bytes and its value. The byte order is
  // applied later, so one table serves both orders.
  struct Field { size_t off, size; uint32_t value; };
  for (const auto& l : kLayouts) {
    d = NewDesc();
    Prepare(l);
    IsiHeader h{d->header};
    h.SetFlag1(0x45);
    h.SetFlag2(static_cast<uint8_t>((l.sectorMode ? 1 : 0) | kIsiF2Os2));
    h.SetTxtRecLen(0x0164);
    h.SetKeyLength(9);
    h.SetNextSeqDRN(0x11121314);
    h.SetDDRSector(d->ddrTag);
    h.SetFreeSector(0x21222324);
    // The descriptor keeps its header in the current layout even for an 87 file, and the write
    // moves the fields. This one is stored at the same place in memory for all layouts but lands
    // at byte 28 in the current file and at 72 in the 87 file.
    St32(d->header + hdr::kFirstMapSector, 0x31323334);
    h.SetSpinCntr(0x41424344);
    h.SetEndLFA(0x51525354);
    St32(d->header + hdr::kReserved40, 0x61626364);
    h.SetRecordCount(0x71727374);
    h.SetDeletedCount(0x01020304);
    h.SetCrit(0, 0x0105, kIsiCritEqual, 'A');
    h.SetCrit(1, 0x0207, kIsiCritDiffer, 'B');
    h.SetSeg(0, 0x0001, 0x0002);
    h.SetSeg(1, 0x0103, 0x0004);
    h.SetSeg(2, 0x0205, 0x0003);
    strcpy(h.Command(), "t.dat,t.idx,L356 -2-3");
    FillTree(d->root, 2, 1, 0x0C0D0E0F);
    IsiDdr x{d->ddr};
    x.SetDrn(0, 0x81828384);
    x.SetDrn(1, 0x91929394);
    x.SetLink(0xA1A2A3A4);
    x.SetCount(2);
    x.SetMarkers();
    // The setters above change only memory. Without the dirty bits IsamFlush would write nothing,
    // and the file would still hold the prepared state.
    d->flags1 = kId1DirtyMask;
    ASSERT_EQ(IsamFlush(d.get()), 0) << l.name;

    std::vector<Field> fields;
    // Both layouts have the root directly behind the header and the DDR sector 512 bytes later:
    // 1024 and 1536 in the current layout, 512 and 1024 in the 87 one.
    const size_t root = l.is87 ? 512 : 1024, ddr = root + 512, head = l.is87 ? 512 : 1024;
    if (!l.is87) {
      fields = {{4, 2, 0xFC03}, {6, 1, 0x45}, {7, 1, uint32_t(l.sectorMode ? 0x11 : 0x10)},
                {8, 2, 0x0164}, {10, 2, 9}, {12, 4, 0x11121314}, {16, 4, d->ddrTag},
                {20, 4, d->rootTag}, {24, 4, 0x21222324}, {28, 4, 0x31323334},
                {32, 4, 0x41424344}, {36, 4, 0x51525354}, {40, 4, 0x61626364},
                {44, 4, 0x71727374}, {48, 4, 0x01020304},
                {64, 2, 0x0105}, {66, 1, 0x20}, {67, 1, 'A'},
                {68, 2, 0x0207}, {70, 1, 0x10}, {71, 1, 'B'},
                {112, 2, 1}, {114, 2, 2}, {116, 2, 0x0103}, {118, 2, 4}, {120, 2, 0x0205},
                {122, 2, 3}};
    } else {  // RecordCount and DeletedCount have no place here
      fields = {{48, 2, 0x0164}, {50, 2, 9}, {52, 2, 0xFD02}, {54, 1, 0x45}, {55, 1, 0x10},
                {56, 4, 0x11121314}, {60, 4, d->ddrTag}, {64, 4, d->rootTag},
                {68, 4, 0x21222324}, {72, 4, 0x31323334}, {76, 4, 0x41424344},
                {80, 2, 0x0105}, {82, 1, 0x20}, {83, 1, 'A'},
                {84, 2, 0x0207}, {86, 1, 0x10}, {87, 1, 'B'},
                {120, 4, 0x51525354}, {124, 4, 0x61626364},
                {384, 2, 1}, {386, 2, 2}, {388, 2, 0x0103}, {390, 2, 4}, {392, 2, 0x0205},
                {394, 2, 3}};
    }
    // The root: two 24-byte entries, count, level, LGmax. The DDR sector:
    // two DRNs, link, count and markers.
    for (uint32_t i = 0; i < 2; ++i) {
      // Each entry holds DRN, less-than link, duplicate id and record length at 0, 4, 8 and 10,
      // then the key at 12. The second entry starts 24 bytes after the first.
      size_t e = root + 24 * i;
      fields.push_back({e, 4, 0x01020300 + i});
      fields.push_back({e + 4, 4, 0x0A0B0C00 + i});
      fields.push_back({e + 8, 2, 0x0100 + i});
      fields.push_back({e + 10, 2, 102});
    }
    fields.push_back({root + 500, 1, 2});
    fields.push_back({root + 506, 2, 1});
    fields.push_back({root + 508, 4, 0x0C0D0E0F});
    fields.push_back({ddr, 4, 0x81828384});
    fields.push_back({ddr + 4, 4, 0x91929394});
    fields.push_back({ddr + 504, 4, 0xA1A2A3A4});
    fields.push_back({ddr + 508, 2, 2});
    fields.push_back({ddr + 510, 1, 0xF9});
    fields.push_back({ddr + 511, 1, 0xFD});

    std::vector<uint8_t> want(ddr + 512, 0);
    for (const auto& f : fields)
      for (size_t i = 0; i < f.size; ++i) {
        // For 0xFC03 with size 2, byte 0 is shifted by 0 in the own order and gives 03. In the
        // other order it is shifted by 8 and gives FC.
        size_t shift = l.other ? f.size - 1 - i : i;  // the writer's byte order
        want[f.off + i] = static_cast<uint8_t>(f.value >> (8 * shift));
      }
    // Text is copied without its NUL, which the zero-filled image supplies. It is put in after the
    // numbers because its bytes are the same in both orders.
    auto text = [&](size_t off, const char* t) { memcpy(&want[off], t, strlen(t)); };
    if (!l.is87) {
      text(0, "VISI");
      text(240, "t.dat");
      text(496, "t.dat,t.idx,L356 -2-3");
    } else {
      text(0, "t.dat");
      text(128, "t.dat,t.idx,L356 -2-3");
    }
    for (uint32_t i = 0; i < 2; ++i) text(root + 24 * i + 12, "key-abcde");
    auto f = File();
    ASSERT_EQ(f.size(), l.is87 ? 1536u : 2048u) << l.name;
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(f[i], want[i]) << l.name << ": byte " << i << (i < head ? " of the header" : "");

    // Read back, the descriptor's copies are what was written (the 87 header
    // has no counts).
    IsiDescriptor* t = Twin();
    uint32_t count;
    // The size asked for is 2048 for the 87 layouts too. There it stands for the whole control
    // area, which has 1536 bytes on disk.
    ASSERT_EQ(ReadControlSectors(t, kIsiControlSize, &count), 0) << l.name;
    if (l.is87) {
      h.SetRecordCount(0);
      h.SetDeletedCount(0);
    }
    EXPECT_EQ(memcmp(t->control, d->control, kIsiControlSize), 0) << l.name;
  }
}

// Checks that what one descriptor flushes another reads back in its own byte order, whatever the
// order and layout of the file. The raw bytes are then looked at for other-order files, since a
// conversion missing on both the write and the read would otherwise go unnoticed.
TEST_F(IsiControl, ControlAreaRoundTrip) {
  for (const auto& l : kLayouts) {
    d = NewDesc();
    Prepare(l);
    IsiHeader h{d->header};
    h.SetNextSeqDRN(0x00012345);
    h.SetSpinCntr(0x0BADCAFE);
    h.SetDDRSector(d->ddrTag);
    h.SetCrit(0, 5, kIsiCritEqual, 'Z');
    FillTree(d->root, 3, 1, Lfa(9));
    IsiDdr x{d->ddr};
    x.SetCount(2);
    x.SetDrn(0, 0x11);
    x.SetDrn(1, 0x22);
    x.SetLink(kIsiNone);
    x.SetMarkers();
    d->flags1 |= kId1DirtyMask;
    ASSERT_EQ(IsamFlush(d.get()), 0) << l.name;
    EXPECT_EQ(d->flags1 & kId1DirtyMask, 0) << l.name;

    IsiDescriptor* t = Twin();
    // Starts at a value that is not 0, so the check below proves that a complete read stores 0.
    uint32_t count = 7;
    ASSERT_EQ(ReadControlSectors(t, kIsiControlSize, &count), 0) << l.name;
    EXPECT_EQ(count, 0u);
    IsiHeader th{t->header};
    EXPECT_EQ(th.NextSeqDRN(), 0x12345u) << l.name;
    EXPECT_EQ(th.SpinCntr(), 0x0BADCAFEu) << l.name;
    EXPECT_EQ(th.KeyLength(), 9) << l.name;
    EXPECT_EQ(th.CritPos(0), 5) << l.name;
    EXPECT_EQ(th.SegLength(0), 9) << l.name;
    EXPECT_EQ(memcmp(t->root, d->root, kIsiSector), 0) << l.name;
    EXPECT_EQ(memcmp(t->ddr, d->ddr, kIsiSector), 0) << l.name;
    if (!l.is87) {
      EXPECT_EQ(memcmp(t->header, d->header, kIsiHeaderSize), 0) << l.name;
    }
    if (l.other) {  // the file holds the writer's order
      auto f = File();
      uint32_t rootPos = l.is87 ? 512 : 1024;
      EXPECT_EQ(Be32(&f[rootPos]), 0x01020300u) << l.name;
      EXPECT_EQ(Be16(&f[rootPos + 512 + 508]), 2) << l.name;  // DDR count
    }
  }
}

TEST_F(IsiControl, OpenReadRecognisesLayoutAndOrder) {
  for (const auto& l : kLayouts) {
    d = NewDesc();
    Prepare(l);
    FillTree(d->root, 1, 0, 0);
    d->flags1 |= kId1RootDirty;
    ASSERT_EQ(IsamFlush(d.get()), 0);
    // Grow the file so that the 2048-byte read of the open is whole.
    std::vector<uint8_t> tail(2048, 0);
    PokeFile(l.is87 ? 1536 : 2048, tail.data(), tail.size());
    // The open does not know the order yet: the version tells it.
    IsiDescriptor* t = Twin();
    // Order, 87 flag and key geometry copied by Twin are taken away again. What the checks find
    // afterwards must have been derived from the file.
    t->flags2 &= static_cast<uint8_t>(~kId2OtherOrder);
    t->flags3 = 0;
    IsiSetKeyGeometry(t, 0);
    FCB f{};
    uint32_t count;
    ASSERT_EQ(ReadControlSectorsForOpen(&f, t, kIsiControlSize, &count), 0) << l.name;
    EXPECT_EQ(Isi87(t), l.is87) << l.name;
    EXPECT_EQ((f.flagsG & kFgOld87) != 0, l.is87) << l.name;
    // The open works in two steps. The read recognises the 87 layout, then IsiSettleHeader settles
    // the byte order and works out the geometry. That is why order, key sizes and header fields
    // are checked only after this call.
    ASSERT_EQ(IsiSettleHeader(t), 0) << l.name;
    EXPECT_EQ(IsiOtherOrder(t), l.other) << l.name;
    EXPECT_EQ(t->cbKey, 9) << l.name;
    EXPECT_EQ(t->cbTotalKey, 24) << l.name;
    EXPECT_EQ(t->cKeysPerSector, 20) << l.name;
    IsiHeader h{t->header};
    EXPECT_EQ(h.TxtRecLen(), 100) << l.name;
    EXPECT_EQ(h.RootSector(), d->rootTag) << l.name;
    EXPECT_EQ(IsiEntry{t->root}.Drn(), 0x01020300u) << l.name;
  }
}

TEST_F(IsiControl, OpenRefusesHeadersItCannotUse) {
  // The bytes are written at the offset over a good header in the machine's own order: 04 FC reads
  // as version 0xFC04 instead of 0xFC03, and 157, 0 as a key length of 157.
  struct Case { const char* what; size_t off; std::vector<uint8_t> bytes; int32_t result; };
  const Case cases[] = {
      {"version of no index file", 4, {0x04, 0xFC}, kIsiResultI15},
      {"key length above the limit", 10, {157, 0}, -0x60},
      {"key length far above the limit", 10, {0xFF, 0xFF}, -0x60},
      {"unknown operating-system type", 7, {0x09}, 0x4920},
  };
  for (const auto& c : cases) {
    d = NewDesc();
    Prepare(kLayouts[0]);
    PokeFile(c.off, c.bytes.data(), c.bytes.size());
    IsiDescriptor* t = Twin();
    IsiSetKeyGeometry(t, 0);
    FCB f{};
    uint32_t count;
    // The read itself succeeds, because the file has its full size and these fields are not judged
    // there. The refusal comes from IsiSettleHeader.
    ASSERT_EQ(ReadControlSectorsForOpen(&f, t, kIsiControlSize, &count), 0) << c.what;
    EXPECT_EQ(IsiSettleHeader(t), c.result) << c.what;
    EXPECT_EQ(t->cbKey, 0) << c.what;  // no geometry from a refused header
  }
}

// Takes a tree sector, a DDR sector and a free sector through write and read. Each time the buffer
// is compared with a saved copy and the raw bytes in the file are looked at in the writer's order.
TEST_F(IsiControl, EverySectorKindRoundTrips) {
  for (const auto& l : kLayouts) {
    if (l.is87) continue;  // same sectors as the current layout
    d = NewDesc();
    Prepare(l);
    IsiHeader{d->header}.SetDDRSector(d->ddrTag);
    uint32_t lfa = AllocateSector(d.get());
    ASSERT_EQ(lfa, Lfa(4)) << l.name;
    // Tree sector.
    FillTree(d->work, 20, 2, Lfa(6));
    uint8_t tree[kIsiSector];
    // WriteSector and ReadSector both use d->work, so the contents are saved first and the buffer
    // is cleared before the read. A read that did nothing would then fail the comparison.
    memcpy(tree, d->work, sizeof tree);
    ASSERT_EQ(WriteSector(d.get(), lfa), 0);
    memset(d->work, 0, kIsiSector);
    ASSERT_EQ(ReadSector(d.get(), lfa), 0) << l.name;
    EXPECT_EQ(memcmp(d->work, tree, sizeof tree), 0) << l.name;
    auto f = File();
    const uint8_t* disk = &f[IsiLfaToPos(d.get(), lfa)];
    uint32_t drn = l.other ? Be32(disk) : Ld32(disk);
    EXPECT_EQ(drn, 0x01020300u) << l.name;
    EXPECT_EQ(memcmp(disk + 12, "key-abcde", 9), 0) << l.name;  // keys never translated
    // The same through the extra buffer with verification.
    ASSERT_EQ(ReadExtraSector(d.get(), lfa, kIsiExtraTree), 0);
    EXPECT_EQ(memcmp(d->extra, tree, sizeof tree), 0) << l.name;
    // DDR sector: written from the DDR copy, read back into it.
    uint32_t dlfa = AllocateSector(d.get());
    IsiDdr x{d->ddr};
    // 126 DRNs of 4 bytes fill the sector up to offset 504, where the link begins, so this is a
    // full DDR sector.
    for (uint32_t i = 0; i < 126; ++i) x.SetDrn(i, 0x7000 + i);
    x.SetCount(126);
    x.SetLink(Lfa(9));
    x.SetMarkers();
    uint8_t ddr[kIsiSector];
    memcpy(ddr, d->ddr, sizeof ddr);
    ASSERT_EQ(WriteDDRSectorAt(d.get(), dlfa), 0);
    memset(d->ddr, 0, kIsiSector);
    ASSERT_EQ(ReadNewDDRSector(d.get(), dlfa), 0) << l.name;
    EXPECT_EQ(memcmp(d->ddr, ddr, sizeof ddr), 0) << l.name;
    ASSERT_EQ(ReadExtraSector(d.get(), dlfa, kIsiExtraDdr), 0) << l.name;
    EXPECT_EQ(memcmp(d->extra, ddr, sizeof ddr), 0) << l.name;
    f = File();
    disk = &f[IsiLfaToPos(d.get(), dlfa)];
    EXPECT_EQ(l.other ? Be16(disk + 508) : Ld16(disk + 508), 126) << l.name;
    EXPECT_EQ(l.other ? Be32(disk + 4) : Ld32(disk + 4), 0x7001u) << l.name;
    // Free sector: freed and taken back through the chain.
    ASSERT_EQ(FreeIsiSector(d.get(), lfa), 0);
    // Freed second, so this sector becomes the head of the chain and links to lfa. The two
    // allocations below therefore return dlfa first, then lfa, and leave the chain empty.
    ASSERT_EQ(FreeIsiSector(d.get(), dlfa), 0);
    f = File();
    disk = &f[IsiLfaToPos(d.get(), dlfa)];
    EXPECT_EQ(l.other ? Be32(disk) : Ld32(disk), lfa) << l.name;
    // The marker is read with Ld32 for both orders: its bytes on disk do not depend on the writer,
    // unlike those of the link before it.
    EXPECT_EQ(Ld32(disk + 4), kIsiFreeMarker);
    EXPECT_EQ(disk[500], 0);
    EXPECT_EQ(AllocateSector(d.get()), dlfa) << l.name;
    EXPECT_EQ(AllocateSector(d.get()), lfa) << l.name;
    EXPECT_EQ(IsiHeader{d->header}.FreeSector(), kIsiNone) << l.name;
  }
}

// A read or write addressed to the root or DDR tag is a copy between buffers. A write sets the
// dirty bit of that part, and the transfer counters must not move.
TEST_F(IsiControl, RootAndDdrTagsAreServedFromTheCopies) {
  Prepare(kLayouts[0]);
  uint32_t writes = Writes(), reads = Reads();
  FillTree(d->work, 2, 0, 0);
  d->flags1 = 0;
  ASSERT_EQ(WriteSector(d.get(), d->rootTag), 0);
  EXPECT_EQ(d->flags1, kId1RootDirty);
  EXPECT_EQ(IsiTree{d->root}.Count(), 2);
  // Makes the work buffer differ from the root copy, so that the next write cannot pass by leaving
  // or reading the wrong contents.
  memset(d->work, 0xAA, 4);
  ASSERT_EQ(WriteExtraSector(d.get(), d->ddrTag), 0);
  EXPECT_EQ(d->flags1, kId1RootDirty | kId1DdrDirty);
  memset(d->work, 0, kIsiSector);
  ASSERT_EQ(ReadTreeSector(d.get(), d->rootTag), 0);
  EXPECT_EQ(IsiTree{d->work}.Count(), 2);
  uint8_t to[kIsiSector];
  ASSERT_EQ(ReadSectorTo(d.get(), d->ddrTag, to), 0);
  EXPECT_EQ(memcmp(to, d->ddr, kIsiSector), 0);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(Reads(), reads);
  // WriteKeySector goes to the file for the DDR tag. ReadTreeSector does not
  // serve it, and no tree sector can lie there: a link to it is damaged.
  ASSERT_EQ(WriteKeySector(d.get(), d->ddrTag), 0);
  EXPECT_EQ(Writes(), writes + 1);
  EXPECT_EQ(ReadTreeSector(d.get(), d->ddrTag), -0x60);
  // The message gives the byte position, not the LFA: the DDR tag 3 in sector mode is 3 * 512 =
  // 0x600.
  EXPECT_EQ(Ext(), "SECRD:00000600h Invalid LFA!");
  EXPECT_EQ(Reads(), reads);
}

TEST_F(IsiControl, FlushWritesWhatIsDirty) {
  // "writes" is the expected number of transfers and "left" the dirty bits that remain. In the own
  // order neighbouring dirty parts go out together. In the other order each part is written
  // separately, so three dirty parts cost 3 transfers instead of 1.
  struct Case { uint8_t dirty; bool other; uint32_t writes; uint8_t left; };
  const Case cases[] = {
      {kId1HeaderDirty | kId1RootDirty | kId1DdrDirty, false, 1, 0},  // one piece
      {kId1HeaderDirty | kId1RootDirty | kId1DdrDirty, true, 3, 0},
      {kId1HeaderDirty, false, 1, 0},
      {kId1RootDirty | kId1DdrDirty, false, 1, 0},  // root and DDR together
      {kId1RootDirty | kId1DdrDirty, true, 2, 0},
      {kId1DdrDirty, false, 1, 0},
      {0, false, 0, 0},
  };
  for (const auto& c : cases) {
    d = NewDesc();
    Prepare(c.other ? kLayouts[2] : kLayouts[0]);
    d->flags1 = c.dirty;
    // Taken after Prepare, which writes the control area itself.
    uint32_t w = Writes();
    ASSERT_EQ(IsamFlush(d.get()), 0);
    EXPECT_EQ(Writes() - w, c.writes) << int(c.dirty) << c.other;
    EXPECT_EQ(d->flags1 & kId1DirtyMask, c.left);
  }
}

// With a clean root between two dirty parts, WriteHeaderSector writes the header of an other-order
// file and leaves the DDR sector dirty. The dirty bit has to survive, or the DDR change would be
// lost.
TEST_F(IsiControl, OtherOrderHeaderWithDirtyDdrAndCleanRoot) {
  Prepare(kLayouts[2]);
  IsiHeader{d->header}.SetDDRSector(d->ddrTag);
  IsiDdr x{d->ddr};
  x.SetCount(5);
  x.SetDrn(4, 0x44);
  x.SetLink(kIsiNone);
  x.SetMarkers();
  d->flags1 = kId1HeaderDirty | kId1DdrDirty;
  ASSERT_EQ(WriteHeaderSector(d.get()), 0);
  EXPECT_EQ(d->flags1 & kId1DirtyMask, kId1DdrDirty);  // waits for the flush
  // The DDR sector lies at byte 1536 and its count at 508 within it. The file still holds the
  // count of 0 from Prepare, although memory says 5.
  EXPECT_EQ(Be16(&File()[1536 + 508]), 0);
  ASSERT_EQ(IsamFlush(d.get()), 0);
  auto f = File();
  EXPECT_EQ(Be16(&f[1536 + 508]), 5);
  // DRN number 4 lies at 4 * 4 = 16 within the sector.
  EXPECT_EQ(Be32(&f[1536 + 16]), 0x44u);
  EXPECT_EQ(Be32(&f[1536 + 504]), kIsiNone);
}

TEST_F(IsiControl, AppendWhenTheChainIsEmpty) {
  for (int sectorMode = 1; sectorMode >= 0; --sectorMode) {
    d = NewDesc();
    Prepare(sectorMode ? kLayouts[0] : kLayouts[1]);
    // A pattern that nothing else writes, so the check of the file below shows that an appended
    // sector takes the contents of the extra buffer. The caller has to fill the new sector itself.
    memset(d->extra, 0x3C, kIsiSector);
    d->flags1 = 0;
    EXPECT_EQ(AllocateSector(d.get()), Lfa(4));
    EXPECT_EQ(IsiHeader{d->header}.EndLFA(), Lfa(5));
    // endPos is in bytes in both modes, while EndLFA follows the mode: after sector 4 is appended
    // they are 2560 and 5 in sector mode, and both 2560 in byte mode.
    EXPECT_EQ(d->endPos, 5u * kIsiSector);
    EXPECT_EQ(d->flags1, kId1HeaderDirty);
    EXPECT_EQ(AllocateSector(d.get()), Lfa(5));
    EXPECT_EQ(IsiHeader{d->header}.EndLFA(), Lfa(6));
    auto f = File();
    ASSERT_EQ(f.size(), 6u * kIsiSector);
    EXPECT_EQ(f[4 * kIsiSector], 0x3C);  // whatever the extra buffer held
  }
}

// Freeing 5, 7 and 4 gives the chain 4, 7, 5. The fourth request finds it empty and appends sector
// 8, which makes the file 9 sectors long.
TEST_F(IsiControl, FreeChainIsLastInFirstOut) {
  Prepare(kLayouts[0]);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(AllocateSector(d.get()), uint32_t(4 + i));
  for (uint32_t s : {5u, 7u, 4u}) ASSERT_EQ(FreeIsiSector(d.get(), s), 0);
  EXPECT_EQ(IsiHeader{d->header}.FreeSector(), 4u);
  std::vector<uint32_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(AllocateSector(d.get()));
  EXPECT_EQ(got, (std::vector<uint32_t>{4, 7, 5, 8}));
  EXPECT_EQ(File().size(), 9u * kIsiSector);
}

TEST_F(IsiControl, BlockAllocation) {
  for (const auto& l : {kLayouts[0], kLayouts[1], kLayouts[2]}) {
    d = NewDesc();
    // One request appends eight sectors, 4096 bytes, hands out the first and chains the rest. Here
    // the sectors are 4 to 11, so the end moves to 12.
    d->flags2 |= kId2BlockAlloc;
    Prepare(l);
    uint32_t first = AllocateSector(d.get());
    EXPECT_EQ(first, Lfa(4)) << l.name;
    EXPECT_EQ(File().size(), 4u * kIsiSector + 4096) << l.name;
    IsiHeader h{d->header};
    EXPECT_EQ(h.EndLFA(), Lfa(12)) << l.name;
    EXPECT_EQ(d->endPos, 12u * kIsiSector) << l.name;
    // Seven left on the chain, in order, the last ending it.
    uint32_t lfa = h.FreeSector();
    auto f = File();
    for (uint32_t i = 5; i < 12; ++i) {
      ASSERT_EQ(lfa, Lfa(i)) << l.name;
      const uint8_t* s = &f[IsiLfaToPos(d.get(), lfa)];
      EXPECT_EQ(Ld32(s + 4), kIsiFreeMarker);
      EXPECT_EQ(s[500], 0);
      // The link is in the writer's order and has to be turned before it can be followed, while
      // the marker above is compared as it is.
      lfa = l.other ? Be32(s) : Ld32(s);
    }
    EXPECT_EQ(lfa, kIsiNone) << l.name;
    // The chain is used before the file grows again.
    for (uint32_t i = 5; i < 12; ++i) EXPECT_EQ(AllocateSector(d.get()), Lfa(i)) << l.name;
    EXPECT_EQ(AllocateSector(d.get()), Lfa(12)) << l.name;
    EXPECT_EQ(File().size(), 12u * kIsiSector + 4096) << l.name;
  }
}

TEST_F(IsiControl, FreeChainHeadWithoutMarker) {
  Prepare(kLayouts[0]);
  ASSERT_EQ(AllocateSector(d.get()), 4u);
  ASSERT_EQ(FreeIsiSector(d.get(), 4), 0);
  uint32_t zero = 0;
  PokeFile(4 * kIsiSector + 4, &zero, 4);
  // AllocateSector returns an unsigned LFA, so an error comes back as the negative code cast to
  // uint32_t. Such values must be sorted out with IsiAllocFailed before the result is used as a
  // sector.
  EXPECT_EQ(AllocateSector(d.get()), uint32_t(-0x37));
  EXPECT_EQ(Ext(), "FreeErr:00000004h");
  EXPECT_EQ(blocks.err, 91);
  EXPECT_EQ(IsiHeader{d->header}.FreeSector(), 4u);  // the chain stays as it was
  d->flags3 |= kId3Old87B;  // 87B takes it without the marker
  EXPECT_EQ(AllocateSector(d.get()), 4u);
}

TEST_F(IsiControl, FileShorterThanItsEndLfa) {
  for (bool block : {false, true}) {
    d = NewDesc();
    if (block) d->flags2 |= kId2BlockAlloc;
    Prepare(kLayouts[0]);
    // The header claims an end at sector 9 while the file has only 4. The allocation is refused
    // with and without block mode, and the file keeps its size.
    IsiHeader{d->header}.SetEndLFA(9);
    uint32_t size = static_cast<uint32_t>(File().size());
    EXPECT_EQ(AllocateSector(d.get()), uint32_t(-0x56)) << block;
    EXPECT_EQ(Ext(), "EofErr:00000009h > 00000004h") << block;
    EXPECT_EQ(blocks.err, 90);
    EXPECT_EQ(File().size(), size);
  }
}

// Appends start at the last whole sector: a torn tail is overwritten; a file
// cut into its control area has no place for a sector.
TEST_F(IsiControl, AppendAtTheEndOfWholeSectors) {
  // "result" is the expected LFA or the error code. A size of 2148 has four whole sectors, 2148 /
  // 512 = 4, so the new sector starts at 2048. At 1500 bytes the 87 control area of 1536 is
  // incomplete, and the allocation must fail.
  struct Case { const char* what; int layout; bool block; uint32_t size; uint32_t result; };
  const Case cases[] = {
      {"sector mode, torn tail", 0, false, 2148, 4},
      {"byte mode, torn tail", 1, false, 2148, 2048},
      {"byte mode, torn tail, block", 1, true, 2148, 2048},
      {"87, torn tail", 4, false, 1600, 1536},
      {"sector mode, cut into the DDR sector", 0, false, 2047, uint32_t(-0x56)},
      {"byte mode, cut into the root, block", 1, true, 1100, uint32_t(-0x56)},
      {"87, cut into the DDR sector", 4, false, 1500, uint32_t(-0x56)},
  };
  for (const auto& c : cases) {
    d = NewDesc();
    if (c.block) d->flags2 |= kId2BlockAlloc;
    Prepare(kLayouts[c.layout]);
    ASSERT_EQ(ftruncate(d->handle, c.size), 0);
    memset(d->extra, 0x3C, kIsiSector);
    // The detail code is cleared so that a value left by an earlier case cannot satisfy the check
    // below.
    blocks.err = 0;
    uint32_t got = AllocateSector(d.get());
    EXPECT_EQ(got, c.result) << c.what;
    auto f = File();
    if (IsiAllocFailed(c.result)) {
      EXPECT_EQ(blocks.err, 90) << c.what;
      EXPECT_EQ(Ext().substr(0, 8), "SizeErr:") << c.what;
      EXPECT_EQ(f.size(), c.size) << c.what;  // nothing written
      continue;
    }
    uint64_t pos = IsiLfaToPos(d.get(), got);
    EXPECT_EQ(pos, c.size / kIsiSector * kIsiSector) << c.what;
    // The new size counts from the start of the overwritten tail: 2048 + 512 = 2560 for one
    // sector, 2048 + 4096 = 6144 for a block.
    EXPECT_EQ(f.size(), pos + (c.block ? 4096 : 512)) << c.what;
    uint32_t sectors = c.block ? 8 : 1;
    // The end moves on by the number of sectors in sector mode and by their bytes otherwise: a
    // block adds 8 or 4096.
    EXPECT_EQ(IsiHeader{d->header}.EndLFA(),
              got + (IsiSectorMode(d.get()) ? sectors : sectors * kIsiSector))
        << c.what;
  }
}

TEST_F(IsiControl, AllocationFailures) {
  // "grows" is how far the file gets longer. Without memory for the block buffer, allocation falls
  // back to one sector, hence 512 and a normal result. After a failed seek or write, the file
  // size, the chain and EndLFA stay as they were.
  struct Case { const char* what; bool block; int handle; uint32_t result; uint32_t grows; };
  // handle: 0 the file, 1 read-only, 2 closed
  const Case cases[] = {
      {"no memory for the block buffer", true, 0, 4, 512},
      {"seek fails", false, 2, uint32_t(-0x56), 0},
      {"seek fails, block", true, 2, uint32_t(-0x56), 0},
      {"write fails", false, 1, uint32_t(-0x61), 0},
      {"write fails, block", true, 1, uint32_t(-0x61), 0},
  };
  for (const auto& c : cases) {
    d = NewDesc();
    if (c.block) d->flags2 |= kId2BlockAlloc;
    Prepare(kLayouts[0]);
    // The buffer is kept in the global block between calls. If one from an earlier case were still
    // there, no allocation would take place and the planned failure would not hit it.
    OsFree(blocks.g->sectorBlock);
    blocks.g->sectorBlock = nullptr;
    int rw = d->handle;
    if (c.handle == 1) d->handle = open(path.c_str(), O_RDONLY);
    if (c.handle == 2) {
      d->handle = open(path.c_str(), O_RDONLY);
      // Opening and closing at once leaves a handle number that refers to no open file, so the
      // seek already fails. With the read-only handle the seek works and the write fails.
      close(d->handle);
    }
    if (c.handle == 0) testhost::FailMallocAt(1);
    d->flags1 = 0;
    EXPECT_EQ(AllocateSector(d.get()), c.result) << c.what;
    EXPECT_EQ(File().size(), kIsiControlSize + c.grows) << c.what;
    if (IsiAllocFailed(c.result)) {
      EXPECT_EQ(IsiHeader{d->header}.FreeSector(), kIsiNone) << c.what;
      EXPECT_EQ(IsiHeader{d->header}.EndLFA(), 0u) << c.what;
    }
    if (c.handle == 1) close(d->handle);
    // The working handle goes back into d, because TearDown closes whatever d->handle holds.
    d->handle = rw;
  }
}

TEST_F(IsiControl, FreeChainIntoTheControlAreaIsRefused) {
  Prepare(kLayouts[0]);
  // In sector mode the header takes sectors 0 and 1, the root is 2 and the DDR sector 3. None of
  // them may be handed out or freed, and neither may the last value, which is far beyond the file.
  for (uint32_t bad : {0u, 1u, 2u, 3u, 0xFFFFFF10u}) {
    IsiHeader{d->header}.SetFreeSector(bad);
    EXPECT_EQ(AllocateSector(d.get()), uint32_t(-0x37)) << bad;
    EXPECT_EQ(FreeIsiSector(d.get(), bad), -0x37) << bad;
  }
  // A sector write to the root tag would land in the root copy, so its being all zero shows that
  // the refused calls did not build a free sector over it.
  EXPECT_EQ(memcmp(d->root, std::vector<uint8_t>(512).data(), 512), 0);
}

// The change counter seen from a second process.
TEST_F(IsiControl, ChangeCounterReadByASharingProcess) {
  Prepare(kLayouts[0]);
  // The number of slots has to be set before IsiStartupCache, which builds the cache from it.
  d->cacheSlotsWanted = 4;
  ASSERT_EQ(IsiStartupCache(d.get()), 0);
  ASSERT_EQ(AllocateSector(d.get()), 4u);
  FillTree(d->work, 1, 0, 0);
  ASSERT_EQ(WriteSector(d.get(), 4), 0);
  // The header must be on disk before the other process reads it. Otherwise that process would
  // work from the end and counter of the prepared file.
  ASSERT_EQ(IsamFlush(d.get()), 0);
  ASSERT_EQ(ReadTreeSector(d.get(), 4), 0);  // now cached
  ASSERT_GT(IsiCachedSectors(d.get()), 0u);
  // qSpinCntr is the value against which the counter in the file is compared. Taking it over here
  // means that this process is up to date.
  d->qSpinCntr = IsiHeader{d->header}.SpinCntr();

  // Unchanged: a reader reads the 4-byte counter and no control sector.
  uint32_t reads = Reads();
  EXPECT_EQ(IcheckOpenForReadIfBadHeader(&fcb, d.get()), 0);
  EXPECT_EQ(Reads(), reads);

  // Another process inserts a key: counter + 1, a new root.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child works on a handle of its own and leaves through _exit, so that it runs neither the
  // rest of the test nor its cleanup. Exit code 1 means that the read failed, 2 that the flush
  // did.
  if (pid == 0) {
    IsiDescriptor* t = Twin();
    if (IcheckOpen(t, kIsiControlSize) != 0) _exit(1);
    IsiHeader h{t->header};
    h.SetSpinCntr(h.SpinCntr() + 1);
    h.SetRecordCount(1);
    IsiTree{t->root}.SetCount(1);
    IsiEntry{t->root}.SetDrn(0x99);
    t->flags1 |= kId1HeaderDirty | kId1RootDirty;
    _exit(IsamFlush(t) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // An Exclusive or FILEPI-held file does not look.
  FCB excl = fcb;
  excl.mode = kModeExclusive;
  FCB held = fcb;
  held.flagsA |= kFaFilepi;
  EXPECT_EQ(IcheckOpenForReadIfBadHeader(&excl, d.get()), 0);
  EXPECT_EQ(IcheckOpenForReadIfBadHeader(&held, d.get()), 0);
  EXPECT_EQ(Reads(), reads);
  // The root in memory is still the old one, although the file has already changed: these two
  // modes rely on no other process writing.
  EXPECT_EQ(IsiTree{d->root}.Count(), 0);

  // A position in the old tree. After the re-read it may point to entries that have moved, so the
  // checks below expect it to be set back to the root with an empty stack.
  d->curIndex = 5;
  d->pStack = 3;
  d->qCurrentSector = 4;
  EXPECT_EQ(IcheckOpenForReadIfBadHeader(&fcb, d.get()), 0);
  EXPECT_EQ(Reads(), reads + 1);  // header and root in one read
  EXPECT_EQ(IsiTree{d->root}.Count(), 1);
  EXPECT_EQ(IsiEntry{d->root}.Drn(), 0x99u);
  EXPECT_EQ(IsiHeader{d->header}.RecordCount(), 1u);
  EXPECT_EQ(d->curIndex, 1);
  EXPECT_EQ(d->pStack, 0);
  EXPECT_EQ(d->qCurrentSector, d->rootTag);
  // The cached sectors belong to the tree before the change and have to be dropped together with
  // the old root.
  EXPECT_EQ(IsiCachedSectors(d.get()), 0u);
  // The counter copy is taken over by the operation that follows.
  EXPECT_NE(d->qSpinCntr, IsiHeader{d->header}.SpinCntr());
}

// A reader finds the counter at 32 (76 in the 87 header) in the file's own
// byte order, and re-reads header and root only when it has moved.
TEST_F(IsiControl, ReaderCounterInEveryLayoutAndOrder) {
  for (const auto& l : kLayouts) {
    d = NewDesc();
    Prepare(l);
    d->qSpinCntr = 0;
    uint32_t reads = Reads();
    ASSERT_EQ(IcheckOpenForRead(d.get()), 0) << l.name;
    EXPECT_EQ(Reads(), reads) << l.name;

    // Another process counts to 0x01000203 and changes the root.
    const uint8_t counter[4] = {0x01, 0x00, 0x02, 0x03};  // big-endian
    uint8_t bytes[4];
    // The same number in the file's order: 01 00 02 03 for another-order writer, 03 02 00 01 for
    // the own order.
    for (int i = 0; i < 4; ++i) bytes[i] = l.other ? counter[i] : counter[3 - i];
    PokeFile(l.is87 ? 76 : 32, bytes, 4);
    const uint8_t one = 1;
    // The entry count is a single byte at offset 500 of the root, so it needs no conversion.
    PokeFile((l.is87 ? 512 : 1024) + 500, &one, 1);
    d->pStack = 2;
    ASSERT_EQ(IcheckOpenForRead(d.get()), 0) << l.name;
    EXPECT_EQ(IsiHeader{d->header}.SpinCntr(), 0x01000203u) << l.name;
    EXPECT_EQ(Reads(), reads + 1) << l.name;
    EXPECT_EQ(IsiTree{d->root}.Count(), 1) << l.name;
    EXPECT_EQ(d->pStack, 0) << l.name;
  }
}

// With this flag the look at the counter is itself a read of header and root. An unchanged file
// costs one transfer and a changed one two, which gives 1 and then 3 in total.
TEST_F(IsiControl, ReaderWithTheFullReReadFlag) {
  Prepare(kLayouts[0]);
  d->flags3 |= kId3FullReread;
  d->qSpinCntr = 0;
  uint32_t reads = Reads();
  ASSERT_EQ(IcheckOpenForRead(d.get()), 0);
  EXPECT_EQ(Reads(), reads + 1);  // header and root instead of the counter
  const uint8_t five = 5;
  PokeFile(32, &five, 1);
  ASSERT_EQ(IcheckOpenForRead(d.get()), 0);
  EXPECT_EQ(Reads(), reads + 3);  // the look, then the re-read of a change
  EXPECT_EQ(IsiHeader{d->header}.SpinCntr(), 5u);
  // A look that fails sets the copied counter to 0 so that a change is seen;
  // the re-read then fails too and is reported.
  d->qSpinCntr = 5;
  // The 1000 bytes left do not cover header and root, so both the look and the re-read come up
  // short. With the counter at 5 in memory, the 0 from the failed look counts as a change, and the
  // failure is not taken for an unchanged file.
  ASSERT_EQ(ftruncate(d->handle, 1000), 0);
  EXPECT_EQ(IcheckOpenForRead(d.get()), -0x60);
}

TEST_F(IsiControl, ReReadOf87SizesAndAShortRead) {
  Prepare(kLayouts[4]);
  uint32_t count = 9;
  EXPECT_EQ(ReadControlSectorsFor87(d.get(), 1000, &count), -0x60);
  EXPECT_EQ(count, 0u);
  // 1024 asks for the 87 header alone, 1536 for header and root.
  uint32_t reads = Reads();
  // Changes the root in memory only. If the count is still 7 after a call, the root was not read;
  // if it is 0, it came from the file.
  IsiTree{d->root}.SetCount(7);
  ASSERT_EQ(ReadControlSectors(d.get(), 1024, &count), 0);
  EXPECT_EQ(IsiTree{d->root}.Count(), 7);
  ASSERT_EQ(ReadControlSectors(d.get(), 1536, &count), 0);
  EXPECT_EQ(IsiTree{d->root}.Count(), 0);
  EXPECT_EQ(Reads(), reads + 2);
  // 2048 needs the whole 87 control area of 1536 bytes; a file cut to 1200
  // gives I60 with the bytes it had.
  ASSERT_EQ(ftruncate(d->handle, 1200), 0);
  EXPECT_EQ(ReadControlSectors(d.get(), kIsiControlSize, &count), -0x60);
  EXPECT_EQ(count, 1200u);
  EXPECT_EQ(memcmp(d->control, "t.dat", 5), 0);
}

TEST_F(IsiControl, WriterChecksByModeAndTransaction) {
  // "reads" tells whether the control area is read again. Share mode reads it unless FILEPI is
  // held. Exclusive mode relies on its copies, except inside a transaction or with the
  // always-recheck flag.
  struct Case { uint8_t mode; uint8_t flagsA, flagsG, flags2; bool reads; };
  const Case cases[] = {
      {kModeShare, 0, 0, 0, true},
      {kModeShare, kFaFilepi, 0, 0, false},
      {kModeExclusive, 0, 0, 0, false},
      {kModeExclusive, 0, kFgInTrans, 0, true},
      {kModeExclusive, 0, 0, kId2AlwaysRecheck, true},
  };
  Prepare(kLayouts[0]);
  for (const auto& c : cases) {
    FCB f{};
    f.mode = c.mode;
    f.flagsA = c.flagsA;
    f.flagsG = c.flagsG;
    // The descriptor is shared by all cases, so the bit of the previous case is removed before
    // this one is set.
    d->flags2 = static_cast<uint8_t>((d->flags2 & ~kId2AlwaysRecheck) | c.flags2);
    uint32_t reads = Reads();
    EXPECT_EQ(IcheckOpenIfBadHeader(&f, d.get(), kIsiControlSize), 0);
    EXPECT_EQ(Reads() - reads, c.reads ? 1u : 0u) << int(c.mode) << int(c.flagsA) << int(c.flagsG);
  }
}

// Damaged and foreign files.

TEST_F(IsiControl, OpenOfDamagedControlAreas) {
  Prepare(kLayouts[0]);
  auto good = File();
  // A failed read reports in "count" how many bytes it got, a good one 0. Of the 1536-byte files
  // only the one with the 87 tag is accepted, whereas a full 2048-byte read without VISI is taken
  // as 87 without that tag.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int32_t result;
    bool is87;
    uint32_t count;
  };
  auto trunc = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> old87(1536, 0);
  St16(&old87[52], kIsi87Tag);
  std::vector<uint8_t> foreign(1536, 0x41);
  std::vector<uint8_t> noVisi(2048, 0x41);
  std::vector<uint8_t> redirect(772, 0x20);
  const Case cases[] = {
      {"truncated", trunc(1000), -0x60, false, 1000},
      {"header only", trunc(1024), -0x60, false, 1024},
      {"empty", {}, -0x60, false, 0},
      {"1536 bytes with an 87 tag", old87, 0, true, 0},
      {"1536 bytes with another tag", foreign, -0x60, false, 1536},
      {"2048 bytes without VISI", noVisi, 0, true, 0},
      {"redirect-file size", redirect, -0x60, false, 772},
  };
  for (const auto& c : cases) {
    WriteFile(c.file);
    IsiDescriptor* t = Twin();
    FCB f{};
    uint32_t count = 99;
    EXPECT_EQ(ReadControlSectorsForOpen(&f, t, kIsiControlSize, &count), c.result) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(Isi87(t), c.is87) << c.what;
    EXPECT_EQ((f.flagsG & kFgOld87) != 0, c.is87) << c.what;
    if (c.result != 0 && !c.file.empty()) {  // the bytes read, for the open to inspect
      EXPECT_EQ(memcmp(t->control, c.file.data(), c.file.size()), 0) << c.what;
    }
  }
  WriteFile(trunc(1000));
  IsiDescriptor* t = Twin();
  uint32_t count;
  FCB f{};
  ReadControlSectorsForOpen(&f, t, kIsiControlSize, &count);
  // The size in the message is hexadecimal: 0x3e8 are the 1000 bytes read.
  EXPECT_EQ(Ext(), "SECRD:00000000h SIZERR:0x3e8h");
}

TEST_F(IsiControl, ReReadOfADamagedHeader) {
  // Each case damages one field of a file that d has already prepared. The 256 bytes from 240 run
  // up to the command text at 496, so no NUL is left in the whole name field.
  struct Case { const char* what; size_t off; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {"key length above the limit", 10, {200, 0}},
      {"data file name without its NUL", 240, std::vector<uint8_t>(256, 'n')},
      {"sector-size code", 7, {0x03}},
  };
  for (const auto& c : cases) {
    d = NewDesc();
    Prepare(kLayouts[0]);
    PokeFile(c.off, c.bytes.data(), c.bytes.size());
    uint32_t count = 0;
    EXPECT_EQ(IcheckOpen(d.get(), kIsiControlSize), -0x60) << c.what;
    EXPECT_EQ(blocks.err, 90) << c.what;
    EXPECT_EQ(Ext().substr(0, 7), "HdrErr:") << c.what;
    // Header and root alone are checked in the same way as the full control area.
    EXPECT_EQ(ReadControlSectors(d.get(), 1536, &count), -0x60) << c.what;
  }
}

TEST_F(IsiControl, SectorReadsOfDamagedSectors) {
  Prepare(kLayouts[1]);  // byte mode, 20 entries per sector
  ASSERT_EQ(AllocateSector(d.get()), 2048u);
  FillTree(d->work, 20, 0, 0);
  // FillTree stores the legal maximum of 20, and this raises the count by one. WriteSector does
  // not check it, so the damage reaches the file and has to be caught by the readers.
  d->work[500] = 21;  // count beyond cKeysPerSector
  ASSERT_EQ(WriteSector(d.get(), 2048), 0);
  // The lambdas capture nothing and so convert to plain function pointers, which lets one loop run
  // all four readers. The detail code in blocks.err depends on the reader: the same bad count
  // gives 20, 21 or 22.
  struct Case { const char* what; int32_t (*read)(IsiDescriptor*, uint32_t); int32_t detail; };
  const Case cases[] = {
      {"ReadTreeSector", [](IsiDescriptor* x, uint32_t l) { return ReadTreeSector(x, l); }, 20},
      {"ReadSector", [](IsiDescriptor* x, uint32_t l) { return ReadSector(x, l); }, 21},
      {"ReadSectorTo", [](IsiDescriptor* x, uint32_t l) { return ReadSectorTo(x, l, x->spare); }, 21},
      {"ReadExtraSector", [](IsiDescriptor* x, uint32_t l) { return ReadExtraSector(x, l, kIsiExtraTree); }, 22},
  };
  for (const auto& c : cases) {
    blocks.err = 0;
    EXPECT_EQ(c.read(d.get(), 2048), kIsiResultI58) << c.what;
    EXPECT_EQ(blocks.err, c.detail) << c.what;
    // Out of range: past the end, and not on a sector boundary.
    EXPECT_EQ(c.read(d.get(), 2048 + 40 * 512), -0x60) << c.what;
    EXPECT_EQ(c.read(d.get(), 2048 + 4), -0x60) << c.what;
    EXPECT_EQ(Ext(), "SECRD:00000804h Invalid LFA!") << c.what;
    // Links into the header: no sector of the tree lies there.
    uint32_t reads = Reads();
    for (uint32_t lfa : {0u, 512u}) {
      EXPECT_EQ(c.read(d.get(), lfa), -0x60) << c.what << " " << lfa;
      // The message holds the byte position in hexadecimal. For LFA 512 the expression gives 2,
      // which makes 00000200h, and for LFA 0 it gives 00000000h.
      EXPECT_EQ(Ext(), "SECRD:00000" + std::to_string(lfa / 512 * 2) + "00h Invalid LFA!") << c.what;
    }
    // The position is judged before the transfer, so a bad link causes no read at all.
    EXPECT_EQ(Reads(), reads) << c.what;
  }
  // The same for the chain of DDR sectors, which leaves the DDR copy alone.
  IsiDdr{d->ddr}.SetCount(7);
  EXPECT_EQ(ReadNewDDRSector(d.get(), 512), -0x60);
  EXPECT_EQ(IsiDdr{d->ddr}.Count(), 7);
  EXPECT_EQ(ReadExtraSector(d.get(), 2048, kIsiExtraPlain), 0);  // mode 0 checks nothing
  // The root copy is checked when it is served.
  d->root[500] = 200;
  EXPECT_EQ(ReadTreeSector(d.get(), d->rootTag), kIsiResultI58);
}

TEST_F(IsiControl, DamagedDdrSectors) {
  // The first pair is the result and detail code of ReadExtraSector, the second pair those of
  // ReadNewDDRSector. The two use different detail codes for the same damage. Valid counts run
  // from 1 to 126, and an 87 file is not checked for the markers.
  struct Case {
    const char* what;
    bool is87;
    uint8_t m1, m2;
    uint16_t count;
    int32_t extra, extraDetail, fresh, freshDetail;
  };
  const Case cases[] = {
      {"valid", false, 0xF9, 0xFD, 3, 0, 0, 0, 0},
      {"markers", false, 0xF9, 0x00, 3, -0x37, 92, -0x37, 93},
      {"count 0", false, 0xF9, 0xFD, 0, -0x65, 34, -0x65, 32},
      {"count 127", false, 0xF9, 0xFD, 127, -0x65, 34, -0x65, 32},
      {"87 without markers", true, 0, 0, 3, 0, 0, 0, 0},
      {"87 count 300", true, 0, 0, 300, -0x65, 34, -0x65, 32},
  };
  for (const auto& c : cases) {
    d = NewDesc();
    Prepare(c.is87 ? kLayouts[4] : kLayouts[1]);
    IsiHeader{d->header}.SetDDRSector(d->ddrTag);
    uint32_t lfa = AllocateSector(d.get());
    uint8_t s[kIsiSector] = {};
    St16(s + 508, c.count);
    s[510] = c.m1;
    s[511] = c.m2;
    // The LFA can serve as the file position here because both layouts used are in byte mode.
    PokeFile(lfa, s, sizeof s);
    blocks.err = 0;
    EXPECT_EQ(ReadExtraSector(d.get(), lfa, kIsiExtraDdr), c.extra) << c.what;
    EXPECT_EQ(blocks.err, c.extraDetail) << c.what;
    blocks.err = 0;
    EXPECT_EQ(ReadNewDDRSector(d.get(), lfa), c.fresh) << c.what;
    EXPECT_EQ(blocks.err, c.freshDetail) << c.what;
  }
}

// Reads that would otherwise report I60 report I27 while transLevel is set. The number of bytes
// from a short control read is still passed on.
TEST_F(IsiControl, FailedTransferInsideATransactionIsI27) {
  Prepare(kLayouts[0]);
  blocks.g->transLevel = 1;
  blocks.err = 105;  // what the transaction layer left
  uint32_t count;
  EXPECT_EQ(ReadTreeSector(d.get(), 40), kIsiResultI27);
  EXPECT_EQ(ReadNewDDRSector(d.get(), 40), kIsiResultI27);
  ASSERT_EQ(ftruncate(d->handle, 1000), 0);
  EXPECT_EQ(ReadControlSectors(d.get(), kIsiControlSize, &count), kIsiResultI27);
  EXPECT_EQ(count, 1000u);
  // Set back so that the cleanup does not run as if a transaction were open.
  blocks.g->transLevel = 0;
}

// The verify-log hook: entries and tree checks go to the installed functions
// only while the verify option is on.
namespace {
// The hooks are plain function pointers and cannot carry state, so they write into this one global
// record. Tests assign a new value to it between steps to forget earlier entries.
struct Recorded {
  std::vector<std::string> texts;
  std::vector<uint32_t> flags;
  std::vector<uint32_t> mfdBytes;
  std::string title;
  // What the recorded tree check returns. Any value other than 0 makes it report a damaged tree.
  int32_t verifyCode = 0;
} rec;
IsiVerifyHooks RecordingHooks() {
  IsiVerifyHooks h{};
  h.openAndLog = [](IsiDescriptor*, const char* t, uint32_t f) {
    rec.texts.push_back(t);
    rec.flags.push_back(f);
    return 0;
  };
  h.mfdOpenAndLog = [](IsiDescriptor*, const char* t, uint32_t f, uint32_t, uint32_t, uint32_t b) {
    rec.texts.push_back(t);
    rec.flags.push_back(f);
    rec.mfdBytes.push_back(b);
    return 0;
  };
  h.log = [](IsiDescriptor*, const char* t, uint32_t f) {
    rec.texts.push_back(t);
    rec.flags.push_back(f);
    return 0;
  };
  h.logSector = [](IsiDescriptor*, const char* t, const uint8_t*, uint32_t) {
    rec.title = t;
    return 0;
  };
  h.verifyTree = [](IsiDescriptor*, const uint8_t*, uint32_t, uint32_t, uint32_t* off) {
    *off = 508;
    return rec.verifyCode;
  };
  return h;
}
}  // namespace

// First shows that installed hooks stay silent while the option is off, then checks the exact text
// written for a damaged tree, a failed read and a redirect file.
TEST_F(IsiControl, VerifyLogHook) {
  Prepare(kLayouts[0]);
  rec = Recorded{};
  gIsiVerifyHooks = RecordingHooks();
  ASSERT_EQ(AllocateSector(d.get()), 4u);
  FillTree(d->work, 1, 0, 0);
  ASSERT_EQ(WriteSector(d.get(), 4), 0);

  rec.verifyCode = 15;
  EXPECT_EQ(ReadSector(d.get(), 4), 0);  // option off: no check, no entry
  EXPECT_EQ(ReadSector(d.get(), 9), -0x60);
  EXPECT_TRUE(rec.texts.empty());

  blocks.g->options |= kOptIsiVerify;
  EXPECT_EQ(ReadSector(d.get(), 4), kIsiResultI58);
  ASSERT_EQ(rec.texts.size(), 1u);
  EXPECT_EQ(rec.texts[0],
            "ReadSector: (Function)\r\n  Error='I58'\r\n  LFA=0x00000004  Verify Error: 15\r\n");
  EXPECT_EQ(rec.flags[0], 3u);
  // 0x1fc is the offset 508 that the recording tree check hands back.
  EXPECT_EQ(rec.title, "  Bad Data Offset=0x1fc\r\n  Sector Data=\r\n");

  // This also sets verifyCode back to 0, so that from here on only failed reads make entries.
  // Sector 9 lies at 9 * 512 = 0x1200, and the size of zero bytes read appears as (nil).
  rec = Recorded{};
  EXPECT_EQ(ReadSector(d.get(), 9), -0x60);
  ASSERT_EQ(rec.texts.size(), 1u);
  EXPECT_EQ(rec.texts[0],
            "ReadSector: (I60)\r\n  LFA=0x00000009\r\n  Extended Error='SECRD:00001200h SIZERR:(nil)h'\r\n");

  // A redirect file read at open goes to the redirect-aware entry.
  rec = Recorded{};
  WriteFile(std::vector<uint8_t>(772, 0x20));
  IsiDescriptor* t = Twin();
  uint32_t count;
  FCB f{};
  EXPECT_EQ(ReadControlSectorsForOpen(&f, t, kIsiControlSize, &count), -0x60);
  ASSERT_EQ(rec.mfdBytes.size(), 1u);
  EXPECT_EQ(rec.mfdBytes[0], 772u);
  EXPECT_EQ(rec.texts[0].substr(0, 28), "ReadControlSectors: (I60)\r\n ");
  // The hooks are global, so they are removed here. Later tests would otherwise go on writing into
  // the record.
  gIsiVerifyHooks = {};
}

// Allocation and freeing in random order against a model: the free chain is
// a stack, appends follow the end of the file (8 at a time with block
// allocation), and the chain on disk, EndLFA and the file size agree with it.
TEST_F(IsiControl, AllocationAgainstAModel) {
  // A fixed seed, so that a failing step can be repeated.
  std::mt19937 rng(20261221);
  for (const auto& l : {kLayouts[0], kLayouts[1], kLayouts[2], kLayouts[3], kLayouts[5]}) {
    for (bool block : {false, true}) {
      d = NewDesc();
      if (block) d->flags2 |= kId2BlockAlloc;
      Prepare(l);
      const uint32_t step = l.sectorMode ? 1 : kIsiSector;
      // The first LFA behind the control area: 4 in sector mode, 2048 in byte mode and 1536 for 87
      // in byte mode.
      uint32_t next = l.sectorMode ? (l.is87 ? 3 : 4) : (l.is87 ? 1536 : 2048);
      std::vector<uint32_t> chain;  // back = head
      std::vector<uint32_t> owned;
      for (int i = 0; i < 300; ++i) {
        // About two steps in five free a sector when one is owned. Allocations outnumber them, so
        // the file keeps growing while the chain is used again and again.
        bool doFree = !owned.empty() && rng() % 5 < 2;
        if (doFree) {
          size_t k = rng() % owned.size();
          uint32_t lfa = owned[k];
          owned.erase(owned.begin() + k);
          ASSERT_EQ(FreeIsiSector(d.get(), lfa), 0);
          chain.push_back(lfa);
        } else {
          uint32_t want;
          if (!chain.empty()) {
            want = chain.back();
            chain.pop_back();
          } else if (block) {
            want = next;
            // Pushed from the highest to the lowest, because the back of the vector is the head of
            // the chain. With next = 4 the vector gets 11 down to 5, so 5 is the one handed out
            // after 4.
            for (uint32_t j = 7; j >= 1; --j) chain.push_back(next + j * step);
            next += 8 * step;
          } else {
            want = next;
            next += step;
          }
          uint32_t got = AllocateSector(d.get());
          ASSERT_EQ(got, want) << l.name << " block " << block << " step " << i;
          owned.push_back(got);
        }
        // Changes reach the file through the flush of the dirty header.
        if (rng() % 3 == 0) {
          ASSERT_EQ(IsamFlush(d.get()), 0);
        }
        if (i % 50 != 49) continue;
        // The twin knows only the file, so the header with the chain head and the end has to be
        // written before it is compared.
        ASSERT_EQ(IsamFlush(d.get()), 0);
        IsiDescriptor* t = Twin();
        uint32_t count;
        ASSERT_EQ(ReadControlSectors(t, kIsiControlSize, &count), 0);
        IsiHeader h{t->header};
        EXPECT_EQ(h.EndLFA(), next) << l.name;
        EXPECT_EQ(File().size(), IsiLfaToPos(t, next)) << l.name;
        std::vector<uint32_t> onDisk;
        // The limit lets the walk go one sector beyond the expected length. A chain that is too
        // long or runs in a circle then ends the loop and fails the comparison instead of never
        // stopping.
        for (uint32_t lfa = h.FreeSector(); lfa != kIsiNone && onDisk.size() <= chain.size();) {
          onDisk.push_back(lfa);
          ASSERT_EQ(ReadExtraSector(t, lfa, kIsiExtraFree), 0);
          EXPECT_EQ(IsiFree{t->extra}.Marker(), kIsiFreeMarker);
          lfa = IsiFree{t->extra}.Link();
        }
        // The model keeps the head at the back, so it is reversed to match the order in which the
        // links were followed.
        EXPECT_EQ(onDisk, std::vector<uint32_t>(chain.rbegin(), chain.rend())) << l.name;
      }
    }
  }
}
