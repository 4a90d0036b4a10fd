// The B-tree engine against an in-memory ordered multimap: random inserts,
// deletes, keyed reads, scans both ways and counts, with the invariant
// checker after every step; plus the byte layout of the first split.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/isi/isi_btree.h"
#include "index/isi/isi_check.h"
#include "index/isi/isi_sector.h"
#include "testing/fixture.h"

using namespace zad;

namespace {

// An empty index in sector mode over fixed records, built the way a prepare
// leaves it: control area written, root empty, no free or deleted sectors.
class Tree : public zadtest::LibTest {
 protected:
  std::unique_ptr<IsiDescriptor> dp{new IsiDescriptor()};
  IsiDescriptor* d = dp.get();
  FCB fcbStore{};
  FCB* f = &fcbStore;

  void Make(uint16_t keyLength, bool noDup, bool byteMode = false, bool otherOrder = false,
            uint16_t recLen = 100) {
    memset(d, 0, sizeof *d);
    fcbStore = FCB{};
    f->mode = kModeExclusive;
    f->context = d;
    d->handle = open((dir / "t.isi").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(d->handle, 2);
    IsiBindBuffers(d);
    IsiSetTags(d, !byteMode);
    IsiSetKeyGeometry(d, keyLength);
    d->cbTxtOpSize = recLen;
    d->flags1 = noDup ? kId1NoDupKey : 0;
    d->flags3 = kId3NoCompact;
    d->qCurrentSector = d->rootTag;
    IsiInitControl(d->control, IsiNewIndex{static_cast<uint8_t>(noDup ? kIsiF1NoDup : 0),
                                            byteMode ? uint8_t{0} : kIsiF2SectorMode,
                                            static_cast<uint16_t>(recLen - 1), keyLength, false});
    if (otherOrder) {
      // The file is kept in the other byte order; the copies stay native.
      d->flags2 |= kId2OtherOrder;
      IsiHeader{d->header}.SetVersion(kIsiVersionOther);
    }
    d->flags1 |= kId1DirtyMask;
    d->flags2 |= kId2BeforeFirst | kId2PastEnd;
    SetCurrent(d, 1);
    ASSERT_EQ(IsamFlush(d), 0);
  }
  // A sector cache of the given size, its writes held back until the flush
  // (held alone) or written through.
  void Cache(uint32_t slots, bool alone) {
    if (alone) d->mode |= kModeExclusive;
    d->cacheSlotsWanted = slots;
    ASSERT_EQ(IsiStartupCache(d), 0);
  }
  void TearDown() override {
    if (d->cache) {
      EXPECT_EQ(IsiFlushCache(d), 0);
      IsiShutdownCache(d);
    }
    if (d->handle > 0) close(d->handle);
    LibTest::TearDown();
  }

  std::string Key(const std::string& k) {
    std::string s = k;
    s.resize(d->cbKey, ' ');
    return s;
  }
  void SetKey(const std::string& k) {
    MovKeyBuf(d, reinterpret_cast<const uint8_t*>(k.data()), static_cast<uint16_t>(k.size()));
  }
  std::string PrevKey() { return std::string(reinterpret_cast<char*>(d->Prev.key), d->cbKey); }

  // Inserts with a DRN taken from the DDR list or appended.
  int32_t Insert(const std::string& k) {
    SetKey(k);
    d->Prev.cRecordLength = d->cbTxtOpSize;
    return Iwrite_Direct(f, d, kInsAllocate, 0);
  }
  int32_t Delete(const std::string& k) {
    SetKey(k);
    d->flags1 |= kId1FreeRecord;
    return Idelete(f, d);
  }
};

// What the index must hold: keys in order, equal keys in the order written.
struct Model {
  std::multimap<std::string, uint32_t> keys;
  std::vector<uint32_t> freed;  // the DDR list: the newest slot is reused first
  uint32_t next = 0;
  uint32_t step = 1;  // record numbers, or byte positions of 100-byte records
  uint32_t Allocate() {
    if (!freed.empty()) {
      uint32_t v = freed.back();
      freed.pop_back();
      return v;
    }
    uint32_t v = next;
    next += step;
    return v;
  }
};

struct ProbeCtx {
  Model* m;
  uint16_t kb;
};
bool Probe(void* c, uint32_t drn, const uint8_t* key, uint16_t n) {
  auto* p = static_cast<ProbeCtx*>(c);
  auto range = p->m->keys.equal_range(std::string(reinterpret_cast<const char*>(key), n));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == drn) return true;
  return false;
}

struct Shape {
  uint16_t keyLength;
  bool noDup;
  int ops;
  int keySpace;  // distinct keys drawn from
  bool byteMode = false;
  bool otherOrder = false;
  // With a sector cache this small, searches pass through sectors whose
  // places in it are taken by the next read.
  uint32_t cacheSlots = 0;  // 0: no cache
  bool alone = false;       // the cache holds the tree's writes until the flush
};

class RandomModel : public Tree, public ::testing::WithParamInterface<Shape> {};

TEST_P(RandomModel, MatchesOrderedMultimap) {
  const Shape sh = GetParam();
  Make(sh.keyLength, sh.noDup, sh.byteMode, sh.otherOrder);
  if (sh.cacheSlots) Cache(sh.cacheSlots, sh.alone);
  Model m;
  if (sh.byteMode) m.step = d->cbTxtOpSize;
  ProbeCtx pc{&m, d->cbKey};
  std::mt19937 rng(1234 + sh.keyLength + (sh.noDup ? 7 : 0));
  auto randomKey = [&] {
    char b[32];
    snprintf(b, sizeof b, "k%05d", static_cast<int>(rng() % sh.keySpace));
    return Key(b);
  };
  // The current position as the model sees it: an iterator on the entry last
  // returned, or none.
  auto pos = m.keys.end();
  bool positioned = false;
  for (int step = 0; step < sh.ops; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Three phases: growing, mixed, shrinking (which frees sectors and lets
    // the DDR list grow past one sector).
    const int phase = step * 3 / sh.ops;
    const int inserts = phase == 0 ? 60 : phase == 1 ? 45 : 10;
    int op = static_cast<int>(rng() % 100);
    if (op >= inserts && op < 45) op = 45 + static_cast<int>(rng() % 25);
    if (op < inserts || m.keys.size() < 5) {
      std::string k = randomKey();
      bool exists = m.keys.count(k) != 0;
      int32_t r = Insert(k);
      if (sh.noDup && exists) {
        // Refused, and the statement leaves no current record.
        ASSERT_EQ(r, kIsiDuplicate);
        positioned = false;
      } else {
        ASSERT_EQ(r, 0);
        uint32_t want = m.Allocate();
        ASSERT_EQ(d->Prev.qDataRecordNo, want);
        ASSERT_EQ(PrevKey(), k);
        pos = m.keys.emplace(k, want);  // equal keys: at the end of their run
        positioned = true;
      }
    } else if (op < 70) {
      std::string k = randomKey();
      auto it = m.keys.find(k);
      int32_t r = Delete(k);
      if (it == m.keys.end()) {
        ASSERT_EQ(r, kIsiNoKey);
        positioned = false;
      } else {
        ASSERT_EQ(r, 0);
        ASSERT_EQ(d->Prev.qDataRecordNo, it->second);
        m.freed.push_back(it->second);
        m.keys.erase(it);
        positioned = false;
      }
    } else if (op < 80) {
      // Keyed read, then a short walk in either direction.
      std::string k = randomKey();
      SetKey(k);
      int32_t r = Iread(f, d);
      auto it = m.keys.lower_bound(k);
      if (it != m.keys.end() && it->first == k) {
        ASSERT_EQ(r, 0);
        ASSERT_EQ(d->Prev.qDataRecordNo, it->second);
        pos = it;
        positioned = true;
      } else {
        ASSERT_EQ(r, kIsiNoKey);
        // Not found: the next read gives the next greater key.
        r = IreadSeq(f, d);
        if (it == m.keys.end()) {
          ASSERT_EQ(r, kIsiNoKey);
          positioned = false;
          continue;
        }
        ASSERT_EQ(r, 0);
        ASSERT_EQ(PrevKey(), it->first);
        ASSERT_EQ(d->Prev.qDataRecordNo, it->second);
        pos = it;
        positioned = true;
      }
      const bool forward = rng() & 1;
      for (int j = 0; j < 6; ++j) {
        r = forward ? IreadSeq(f, d) : IreadPrior(f, d);
        if (forward) {
          ++pos;
          if (pos == m.keys.end()) {
            ASSERT_EQ(r, kIsiNoKey);
            positioned = false;
            break;
          }
        } else {
          if (pos == m.keys.begin()) {
            ASSERT_EQ(r, kIsiNoKey);
            positioned = false;
            break;
          }
          --pos;
        }
        ASSERT_EQ(r, 0);
        ASSERT_EQ(PrevKey(), pos->first);
        ASSERT_EQ(d->Prev.qDataRecordNo, pos->second);
      }
    } else if (op < 88) {
      // Delete the entry the position is on.
      if (!positioned) continue;
      d->flags1 |= kId1FreeRecord;
      int32_t r = IverifyDelete(f, d);
      ASSERT_EQ(r, 0);
      ASSERT_EQ(d->Prev.qDataRecordNo, pos->second);
      m.freed.push_back(pos->second);
      auto after = m.keys.erase(pos);
      // The position is now just before the entry that followed.
      r = IreadSeq(f, d);
      if (after == m.keys.end()) {
        ASSERT_EQ(r, kIsiNoKey);
        positioned = false;
      } else {
        ASSERT_EQ(r, 0);
        ASSERT_EQ(PrevKey(), after->first);
        ASSERT_EQ(d->Prev.qDataRecordNo, after->second);
        pos = after;
      }
    } else if (op < 94) {
      std::string a = randomKey(), b = randomKey();
      SetKey(a);
      int32_t r = ICount(f, d, reinterpret_cast<const uint8_t*>(b.data()),
                         static_cast<uint16_t>(b.size()));
      int32_t want = 0;
      if (a <= b)
        want = static_cast<int32_t>(std::distance(m.keys.lower_bound(a), m.keys.upper_bound(b)));
      ASSERT_EQ(r, want);
      positioned = false;
    } else {
      // A full scan from the start in key order.
      d->flags2 |= kId2BeforeFirst;
      d->flags2 &= static_cast<uint8_t>(~(kId2PastEnd | kId2NextReady));
      d->flags1 &= static_cast<uint8_t>(~kId1PastSector);
      for (auto it = m.keys.begin(); it != m.keys.end(); ++it) {
        ASSERT_EQ(IreadSeq(f, d), 0);
        ASSERT_EQ(PrevKey(), it->first);
        ASSERT_EQ(d->Prev.qDataRecordNo, it->second);
      }
      ASSERT_EQ(IreadSeq(f, d), kIsiNoKey);
      positioned = false;
    }
    std::string why = IsiCheck(d, Probe, &pc);
    ASSERT_EQ(why, "");
  }
  IsiCheckStats st;
  ASSERT_EQ(IsiCheck(d, Probe, &pc, &st), "");
  EXPECT_EQ(st.keys, m.keys.size());
  EXPECT_EQ(st.ddrEntries, m.freed.size());
  EXPECT_GT(st.rootLevel, 0);
  if (sh.cacheSlots) {
    // The searches did meet sectors in the cache, and sectors it had let go.
    EXPECT_GT(d->cache->hits, 0u);
    EXPECT_GT(d->cache->misses, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomModel,
                         ::testing::Values(Shape{156, false, 500, 40}, Shape{156, true, 500, 60},
                                           Shape{9, false, 4000, 300}, Shape{9, true, 4000, 600},
                                           Shape{40, false, 3000, 50},
                                           Shape{12, false, 3000, 200, true, true},
                                           Shape{156, false, 400, 30, true, true},
                                           Shape{9, false, 4000, 300, false, false, 2},
                                           Shape{9, true, 4000, 600, false, false, 2, true},
                                           Shape{12, false, 3000, 200, true, true, 2}),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                           return "key" + std::to_string(i.param.keyLength) +
                                  (i.param.noDup ? "_nodup" : "_dup") +
                                  (i.param.byteMode ? "_bytes" : "") +
                                  (i.param.otherOrder ? "_swapped" : "") +
                                  (i.param.cacheSlots ? "_cache" + std::to_string(i.param.cacheSlots) : "") +
                                  (i.param.alone ? "_alone" : "");
                         });

// ---------------------------------------------------------------------------
// Single behaviours.

uint32_t At(int fd, uint64_t pos, unsigned width) {
  uint8_t b[4] = {0, 0, 0, 0};
  EXPECT_EQ(pread(fd, b, width, static_cast<off_t>(pos)), static_cast<ssize_t>(width));
  return width == 1 ? b[0] : width == 2 ? Ld16(b) : Ld32(b);
}

struct Cell {
  uint32_t sector;  // sector number; 0 is the header
  uint32_t offset;
  unsigned width;
  uint32_t value;
};

// 20 entries per sector (key length 9, 24-byte entries): the 21st key splits
// the full root leaf into a left half, the root's single entry (old entry 10)
// and a right half; the new key joins the half it sorts into.
struct SplitCase {
  const char* newKey;
  uint32_t leftCount, rightCount;
  std::vector<Cell> cells;
};

class FirstSplit : public Tree, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(FirstSplit, ByteLayoutMatchesTable) {
  const SplitCase& c = GetParam();
  Make(9, false);
  ASSERT_EQ(d->cKeysPerSector, 20);
  for (int i = 0; i < 20; ++i) {
    char k[16];
    snprintf(k, sizeof k, "k%02d", i);
    ASSERT_EQ(Insert(k), 0);
  }
  ASSERT_EQ(IsiTree{d->root}.Level(), 0);
  ASSERT_EQ(Insert(c.newKey), 0);
  EXPECT_EQ(PrevKey(), Key(c.newKey));  // positioned on the new key
  EXPECT_EQ(d->Prev.qDataRecordNo, 20u);
  ASSERT_EQ(IsamFlush(d), 0);
  EXPECT_EQ(lseek(d->handle, 0, SEEK_END), 6 * 512);
  for (const Cell& x : c.cells) {
    SCOPED_TRACE("sector " + std::to_string(x.sector) + " offset " + std::to_string(x.offset));
    EXPECT_EQ(At(d->handle, x.sector * 512ull + x.offset, x.width), x.value);
  }
  // The root's entry carries old entry 10, "k10" blank-padded.
  char key[10] = {};
  ASSERT_EQ(pread(d->handle, key, 9, 1024 + 12), 9);
  EXPECT_EQ(std::string(key, 9), Key("k10"));
  EXPECT_EQ(At(d->handle, 4 * 512 + 500, 1), c.leftCount);
  EXPECT_EQ(At(d->handle, 5 * 512 + 500, 1), c.rightCount);
  EXPECT_EQ(IsiCheck(d, nullptr, nullptr), "");
}

const std::vector<Cell> kSplitCommon = {
    {0, 12, 4, 21},           // NextSeqDRN
    {0, 16, 4, 0xFFFFFFFF},   // DDRSector
    {0, 24, 4, 0xFFFFFFFF},   // FreeSector: both halves appended
    {0, 32, 4, 21},           // SpinCntr
    {0, 36, 4, 6},            // EndLFA
    {0, 44, 4, 21},           // RecordCount
    {2, 0, 4, 10},            // root entry: DRN of old entry 10
    {2, 4, 4, 4},             // its left child, the left half
    {2, 8, 2, 0},             // duplicatID
    {2, 10, 2, 100},          // record length
    {2, 501, 4, 0},           // reserved
    {2, 506, 2, 1},           // root level
    {2, 508, 4, 5},           // LGmax: the right half
    {4, 506, 2, 0},           {4, 508, 4, 0},
    {5, 506, 2, 0},           {5, 508, 4, 0},
    {4, 0, 4, 0},             {4, 4, 4, 0},  // left half starts with k00
};

std::vector<Cell> With(std::vector<Cell> extra) {
  std::vector<Cell> v = kSplitCommon;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FirstSplit,
    ::testing::Values(
        // After every key: left k00..k09, right k11..k19 and the new key.
        SplitCase{"k20", 10, 10, With({{4, 9 * 24, 4, 9}, {5, 0, 4, 11}, {5, 9 * 24, 4, 20}})},
        // Before the median: the new key is the 6th of 11 on the left.
        SplitCase{"k05a", 11, 9,
                  With({{4, 5 * 24, 4, 5}, {4, 6 * 24, 4, 20}, {4, 10 * 24, 4, 9},
                        {5, 0, 4, 11}, {5, 8 * 24, 4, 19}})}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return i.index ? "left" : "right"; });

// Keys order as unsigned bytes, the first differing byte deciding, whatever
// the key's length and wherever the difference lies (in a whole word or in
// the short pieces of its end), and bytes above 0x7F after the others.
TEST(KeyOrder, FirstDifferingUnsignedByteDecides) {
  const std::pair<uint8_t, uint8_t> pairs[] = {{'a', 'b'}, {0x7F, 0x80}, {0x00, 0xFF}, {'z', 'Z'}};
  for (unsigned n = 1; n <= 24; ++n)
    for (unsigned at = 0; at < n; ++at)
      for (const auto& [lo, hi] : pairs) {
        SCOPED_TRACE(testing::Message() << "length " << n << " difference at " << at);
        std::vector<uint8_t> a(n), b(n);
        for (unsigned i = 0; i < n; ++i) a[i] = b[i] = static_cast<uint8_t>('A' + i);
        a[at] = lo;
        b[at] = hi;
        // Bytes after the difference that point the other way change nothing.
        for (unsigned i = at + 1; i < n; ++i) a[i] = 0xFF, b[i] = 0x00;
        const int want = memcmp(a.data(), b.data(), n) < 0 ? -1 : 1;
        EXPECT_EQ(scomp(a.data(), b.data(), n) < 0 ? -1 : 1, want);
        EXPECT_EQ(scomp(b.data(), a.data(), n) < 0 ? -1 : 1, -want);
        EXPECT_EQ(scomp(a.data(), a.data(), n), 0);
        // Only the first n bytes count.
        EXPECT_EQ(scomp(a.data(), b.data(), at), 0);
      }
}

TEST_F(Tree, EmptyIndexHasNoKeyAnyWay) {
  Make(9, false);
  SetKey("abc");
  EXPECT_EQ(Iread(f, d), kIsiNoKey);
  EXPECT_TRUE(d->flags2 & kId2BeforeFirst);
  EXPECT_TRUE(d->flags2 & kId2PastEnd);
  EXPECT_EQ(IreadSeq(f, d), kIsiNoKey);
  EXPECT_EQ(IreadPrior(f, d), kIsiNoKey);
}

TEST_F(Tree, EqualKeysAreNumberedInWritingOrder) {
  Make(9, false);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Insert("A"), 0);
  ASSERT_EQ(Insert("B"), 0);
  SetKey("A");
  ASSERT_EQ(Iread(f, d), 0);
  EXPECT_EQ(d->Prev.qDataRecordNo, 0u);
  for (uint16_t did = 1; did < 3; ++did) {
    ASSERT_EQ(IreadSeq(f, d), 0);
    EXPECT_EQ(d->Prev.duplicatID, did);
    EXPECT_EQ(d->Prev.qDataRecordNo, did);
  }
  // Deleting the first passes number 0 on to the next equal key.
  ASSERT_EQ(Delete("A"), 0);
  SetKey("A");
  ASSERT_EQ(Iread(f, d), 0);
  EXPECT_EQ(d->Prev.qDataRecordNo, 1u);
  ASSERT_EQ(IsiCheck(d, nullptr, nullptr), "");
  uint8_t first[512];
  memcpy(first, d->work, 512);
  EXPECT_EQ(EntDid(d->curEntry), 0);
}

TEST_F(Tree, RefusedDuplicateChangesNothing) {
  Make(9, true);
  ASSERT_EQ(Insert("A"), 0);
  ASSERT_EQ(IsamFlush(d), 0);
  uint8_t before[2048];
  memcpy(before, d->control, sizeof before);
  EXPECT_EQ(Insert("A"), kIsiDuplicate);
  EXPECT_EQ(memcmp(before, d->control, sizeof before), 0);
}

TEST_F(Tree, DeletingTheOnlyKeyEmptiesTheRoot) {
  Make(9, false);
  ASSERT_EQ(Insert("A"), 0);
  ASSERT_EQ(Delete("A"), 0);
  EXPECT_EQ(IsiTree{d->root}.Count(), 0);
  EXPECT_TRUE(d->flags2 & kId2BeforeFirst);
  EXPECT_TRUE(d->flags2 & kId2PastEnd);
  EXPECT_EQ(IsiCheck(d, nullptr, nullptr), "");
}

// 127 deleted slots fill the DDR sector in the control area, move its 126
// entries to a sector of their own and leave 1; 127 writes take the slots
// back newest first and free that sector again.
TEST_F(Tree, DeletedListSpillsAndComesBack) {
  Make(9, false);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(Insert("k" + std::to_string(1000 + i)), 0);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(Delete("k" + std::to_string(1000 + i)), 0);
  IsiCheckStats st;
  ASSERT_EQ(IsiCheck(d, nullptr, nullptr, &st), "");
  EXPECT_EQ(HdrGet(d, hdr::kDDRSector), d->ddrTag);
  IsiDdr newest{d->ddr};
  EXPECT_EQ(newest.Count(), 1);
  EXPECT_EQ(newest.Drn(0), 126u);
  const uint32_t older = newest.Link();
  EXPECT_NE(older, kIsiNone);
  EXPECT_EQ(st.ddrSectors, 1u);
  EXPECT_EQ(st.ddrEntries, 127u);
  EXPECT_EQ(HdrGet(d, hdr::kDeletedCount), 127u);
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(Insert("n" + std::to_string(i)), 0);
    EXPECT_EQ(d->Prev.qDataRecordNo, static_cast<uint32_t>(126 - i));
    // The first write empties the newest sector: the older one's content
    // moves back into it and that sector is freed.
    if (i == 0) {
      EXPECT_EQ(HdrGet(d, hdr::kFreeSector), older);
    }
  }
  EXPECT_EQ(HdrGet(d, hdr::kDDRSector), kIsiNone);
  EXPECT_EQ(HdrGet(d, hdr::kNextSeqDRN), 127u);
  ASSERT_EQ(IsiCheck(d, nullptr, nullptr, &st), "");
  EXPECT_EQ(st.ddrEntries, 0u);
}

// Taking a slot off the list rewrites the chain sector that holds it in the
// file's own byte order: the chain reads back whole, and every other slot is
// still listed.
struct EraseCase {
  bool otherOrder;
  std::vector<uint32_t> erased;
};
class EraseListed : public Tree, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseListed, ChainReadsBackWithoutTheErasedSlots) {
  const EraseCase c = GetParam();
  Make(9, false, false, c.otherOrder);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Insert("k" + std::to_string(1000 + i)), 0);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(Delete("k" + std::to_string(1000 + i)), 0);
  std::set<uint32_t> listed;
  for (uint32_t i = 0; i < 127; ++i) listed.insert(i);
  for (uint32_t drn : c.erased) {
    ASSERT_EQ(EraseDRN(d, drn), 0) << drn;
    listed.erase(drn);
  }
  for (uint32_t i = 0; i < 128; ++i)
    EXPECT_EQ(CheckDRN(d, i, 0), listed.count(i) ? 1 : 0) << i;
  ASSERT_EQ(IsamFlush(d), 0);
  IsiCheckStats st;
  ASSERT_EQ(IsiCheck(d, nullptr, nullptr, &st), "");
  EXPECT_EQ(st.ddrEntries, listed.size());
  EXPECT_EQ(HdrGet(d, hdr::kDeletedCount), listed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, EraseListed,
    ::testing::Values(EraseCase{false, {5}}, EraseCase{true, {5}},
                      EraseCase{true, {0, 125, 60}},
                      // the newest slot: the emptied control-area sector takes
                      // over the older one's content
                      EraseCase{true, {126, 7}}));

// A damaged file whose deleted-list chain runs in a circle: looking a slot up
// and taking one off both stop and report the damage instead of walking on.
struct CycleCase {
  const char* name;
  bool backToNewest;  // the older sector links to the newest, or to itself
  bool erase;         // EraseDRN, or CheckDRN
};
class CyclicChain : public Tree, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CyclicChain, WalkStopsWithDamage) {
  const CycleCase c = GetParam();
  Make(9, false);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(Insert("k" + std::to_string(1000 + i)), 0);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(Delete("k" + std::to_string(1000 + i)), 0);
  const uint32_t older = IsiDdr{d->ddr}.Link();
  ASSERT_NE(older, kIsiNone);
  ASSERT_EQ(ReadExtraSector(d, older, kIsiExtraDdr), 0);
  St32(d->extra + sec::kDdrLink, c.backToNewest ? d->ddrTag : older);
  ASSERT_EQ(WriteExtraSectorAs(d, older, IsiKind::Ddr), 0);
  SetErrCell(0);
  const int32_t r = c.erase ? EraseDRN(d, 127) : CheckDRN(d, 127, 0);
  EXPECT_EQ(r, kIsiErrDamaged);
  EXPECT_EQ(GetErrCell(), 94);
}

INSTANTIATE_TEST_SUITE_P(Cycles, CyclicChain,
                         ::testing::Values(CycleCase{"self_check", false, false},
                                           CycleCase{"self_erase", false, true},
                                           CycleCase{"newest_check", true, false},
                                           CycleCase{"newest_erase", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Tree, AppendModeListsNoDeletedSlot) {
  Make(9, false);
  d->flags2 |= kId2Append;
  ASSERT_EQ(Insert("A"), 0);
  ASSERT_EQ(Delete("A"), 0);
  EXPECT_EQ(HdrGet(d, hdr::kDDRSector), kIsiNone);
}

TEST_F(Tree, TooDeepTreeRefusedBeforeAnyChange) {
  Make(9, false);
  ASSERT_EQ(Insert("A"), 0);
  IsiTree{d->root}.SetLevel(19);
  uint8_t before[2048];
  memcpy(before, d->control, sizeof before);
  EXPECT_EQ(Insert("B"), kIsiTooDeep);
  EXPECT_EQ(memcmp(before, d->control, sizeof before), 0);
}

TEST_F(Tree, CountIsInclusiveOfBothBounds) {
  Make(9, false);
  for (const char* k : {"A", "B", "B", "C", "D"}) ASSERT_EQ(Insert(k), 0);
  struct {
    const char *lo, *hi;
    int32_t want;
  } cases[] = {{"A", "C", 4}, {"E", "Z", 0}, {"C", "A", 0}, {"B", "B", 2}, {"", "Z", 5}};
  for (auto& c : cases) {
    SetKey(c.lo);
    EXPECT_EQ(ICount(f, d, reinterpret_cast<const uint8_t*>(c.hi), static_cast<uint16_t>(strlen(c.hi))),
              c.want)
        << c.lo << ".." << c.hi;
  }
}

// ---------------------------------------------------------------------------
// Two descriptors on one shared file: what one changes, the other's scan and
// delete of the current entry must see.

class Shared : public Tree {
 protected:
  std::unique_ptr<IsiDescriptor> op{new IsiDescriptor()};
  IsiDescriptor* o = op.get();
  FCB ofcbStore{};
  FCB* of = &ofcbStore;

  void SetUp() override {
    Tree::SetUp();
    Make(9, false);
    f->mode = kModeShare;
    for (const char* k : {"A", "A", "A", "B"}) ASSERT_EQ(Insert(k), 0);  // DRN 0 1 2 3
    ASSERT_EQ(IsamFlush(d), 0);
    memset(o, 0, sizeof *o);
    o->handle = open((dir / "t.isi").c_str(), O_RDWR);
    IsiBindBuffers(o);
    IsiSetTags(o, true);
    IsiSetKeyGeometry(o, 9);
    o->cbTxtOpSize = 100;
    uint32_t count = 0;
    ASSERT_EQ(ReadControlSectors(o, 2048, &count), 0);
    o->qSpinCntr = HdrGet(o, hdr::kSpinCntr);
    o->qCurrentSector = o->rootTag;
    o->flags2 |= kId2BeforeFirst;
    of->mode = kModeShare;
    of->context = o;
  }
  void TearDown() override {
    close(o->handle);
    Tree::TearDown();
  }
  // The other process deletes the entry of key k with record drn.
  void OtherDeletes(const char* k, uint32_t drn) {
    MovKeyBuf(o, reinterpret_cast<const uint8_t*>(k), static_cast<uint16_t>(strlen(k)));
    o->Prev.qDataRecordNo = drn;
    o->flags1 |= kId1FreeRecord;
    ASSERT_EQ(Idelete_ByKeyAndPosition(of, o), 0);
  }
  void OtherInserts(const char* k) {
    MovKeyBuf(o, reinterpret_cast<const uint8_t*>(k), static_cast<uint16_t>(strlen(k)));
    o->Prev.cRecordLength = 100;
    ASSERT_EQ(Iwrite_Direct(of, o, kInsAllocate, 1), 0);
  }
  // This descriptor's scan from the first key: the DRNs of `reads` keys.
  void ScanFromStart(int reads) {
    d->flags2 |= kId2BeforeFirst;
    d->flags2 &= static_cast<uint8_t>(~(kId2PastEnd | kId2NextReady));
    for (int i = 0; i < reads; ++i) ASSERT_EQ(IreadSeq(f, d), 0);
  }
  std::vector<uint32_t> Rest(bool forward) {
    std::vector<uint32_t> v;
    while ((forward ? IreadSeq(f, d) : IreadPrior(f, d)) == 0) v.push_back(d->Prev.qDataRecordNo);
    return v;
  }
};

struct ScanCase {
  const char* name;
  int readsBefore;           // keys read by the scan before the other process acts
  uint32_t deletedDrn;       // the entry that the other process deletes
  bool forward;
  std::vector<uint32_t> rest;  // DRNs the scan returns afterwards
  const char* deletedKey = "A";
};

class ScanWhileOtherDeletes : public Shared, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanWhileOtherDeletes, NeitherSkipsNorRepeats) {
  const ScanCase& c = GetParam();
  ScanFromStart(c.readsBefore);
  OtherDeletes(c.deletedKey, c.deletedDrn);
  EXPECT_EQ(Rest(c.forward), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanWhileOtherDeletes,
    ::testing::Values(
        // On A0, A0 itself goes: A1 takes number 0 and must still come.
        ScanCase{"first_returned_goes", 1, 0, true, {1, 2, 3}},
        // On A1, A0 goes: A1 becomes number 0; the scan goes on after A1.
        ScanCase{"earlier_duplicate_goes", 2, 0, true, {2, 3}},
        ScanCase{"returned_duplicate_goes", 2, 1, true, {2, 3}},
        ScanCase{"later_duplicate_goes", 1, 1, true, {2, 3}},
        // Backwards from A2 after A0 went: A1 is still before it.
        ScanCase{"backwards_first_goes", 3, 0, false, {1}},
        ScanCase{"backwards_returned_goes", 2, 1, false, {0}},
        // The first key returned goes: nothing is before it any more.
        ScanCase{"backwards_from_first_it_goes", 1, 0, false, {}},
        // The last key returned goes: forwards nothing follows, backwards
        // every key before it still comes.
        ScanCase{"last_returned_goes", 4, 3, true, {}, "B"},
        ScanCase{"backwards_from_last_it_goes", 4, 3, false, {2, 1, 0}, "B"}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return i.param.name; });

TEST_F(Shared, ScanSeesKeyInsertedRightAfterIt) {
  ScanFromStart(3);  // on A2
  OtherInserts("A");  // A3 goes after A2
  EXPECT_EQ(Rest(true), (std::vector<uint32_t>{4, 3}));
}

// The entry read is A1; meanwhile another process deletes A0, and A1 takes
// number 0. Deleting the current entry deletes A1, not A2.
TEST_F(Shared, DeleteCurrentDeletesTheEntryRead) {
  ScanFromStart(2);
  ASSERT_EQ(d->Prev.qDataRecordNo, 1u);
  OtherDeletes("A", 0);
  d->flags1 |= kId1FreeRecord;
  ASSERT_EQ(IverifyDelete(f, d), 0);
  EXPECT_EQ(d->Prev.qDataRecordNo, 1u);
  ScanFromStart(0);
  EXPECT_EQ(Rest(true), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(IsiCheck(d, nullptr, nullptr), "");
}

// When the entry read is gone, deleting the current entry finds nothing
// rather than another record of the same key.
TEST_F(Shared, DeleteCurrentOfVanishedEntryFindsNothing) {
  ScanFromStart(2);
  OtherDeletes("A", 1);
  EXPECT_EQ(IverifyDelete(f, d), kIsiNoKey);
  ScanFromStart(0);
  EXPECT_EQ(Rest(true), (std::vector<uint32_t>{0, 2, 3}));
}

// A scan over a tree of several levels goes on, in both directions, with
// exactly the keys beyond the last one it returned, after the other process
// deleted many keys (that one among them at times, emptying and freeing
// sectors) and inserted new ones.
TEST_F(Shared, ScanAcrossLevelsSurvivesManyChanges) {
  std::set<std::string> live;  // the keys k....; A, A, A and B stay throughout
  for (int seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(static_cast<unsigned>(seed));
    char k[16];
    auto draw = [&] {
      snprintf(k, sizeof k, "k%04u", static_cast<unsigned>(rng() % 2000));
      return Key(k);
    };
    // The other process builds (and grows) the tree.
    for (int i = 0; i < 300; ++i) {
      std::string key = draw();
      if (live.count(key)) continue;
      OtherInserts(key.c_str());
      live.insert(key);
    }
    ASSERT_GE(IsiTree{o->root}.Level(), seed > 2 ? 2 : 1);
    std::vector<std::string> all{Key("A"), Key("A"), Key("A"), Key("B")};
    all.insert(all.end(), live.begin(), live.end());
    const bool forward = seed % 2 == 1;
    // This descriptor reads part of the keys, forwards from the first or
    // backwards from the last, and stops on a key k....
    const size_t reads = 1 + rng() % (all.size() - 4) + (forward ? 4 : 0);
    std::string last;
    if (forward) {
      ScanFromStart(static_cast<int>(reads));
    } else {
      d->flags2 |= kId2PastEnd;
      d->flags2 &= static_cast<uint8_t>(~(kId2BeforeFirst | kId2NextReady));
      for (size_t i = 0; i < reads; ++i) ASSERT_EQ(IreadPrior(f, d), 0);
    }
    last = PrevKey();
    ASSERT_EQ(last, forward ? all[reads - 1] : all[all.size() - reads]);
    // The other process changes the tree under the scan.
    std::vector<std::string> gone;
    for (const auto& key : live)
      if (rng() % 3 == 0 || (key == last && rng() % 2 == 0)) gone.push_back(key);
    for (const auto& key : gone) {
      MovKeyBuf(o, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint16_t>(key.size()));
      o->flags1 |= kId1FreeRecord;
      ASSERT_EQ(Idelete(of, o), 0);
      live.erase(key);
    }
    for (int i = 0; i < 40; ++i) {
      std::string key = draw();
      if (live.count(key)) continue;
      OtherInserts(key.c_str());
      live.insert(key);
    }
    std::vector<std::string> want;
    std::vector<std::string> now{Key("A"), Key("A"), Key("A"), Key("B")};
    now.insert(now.end(), live.begin(), live.end());
    for (const auto& key : now)
      if (forward ? key > last : key < last) want.push_back(key);
    if (!forward) std::reverse(want.begin(), want.end());
    std::vector<std::string> got;
    while ((forward ? IreadSeq(f, d) : IreadPrior(f, d)) == 0) got.push_back(PrevKey());
    EXPECT_EQ(got, want);
    ASSERT_EQ(IsiCheck(o, nullptr, nullptr), "");
  }
}

}  // namespace
