// The B-tree engine against an in-memory ordered multimap: random inserts,
// deletes, keyed reads, scans both ways and counts, with the invariant
// checker after every step; plus the byte layout of the first split.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/isi/isi_btree.h"
#include "index/isi/isi_check.h"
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
  void TearDown() override {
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
};

class RandomModel : public Tree, public ::testing::WithParamInterface<Shape> {};

TEST_P(RandomModel, MatchesOrderedMultimap) {
  const Shape sh = GetParam();
  Make(sh.keyLength, sh.noDup, sh.byteMode, sh.otherOrder);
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
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomModel,
                         ::testing::Values(Shape{156, false, 500, 40}, Shape{156, true, 500, 60},
                                           Shape{9, false, 4000, 300}, Shape{9, true, 4000, 600},
                                           Shape{40, false, 3000, 50},
                                           Shape{12, false, 3000, 200, true, true},
                                           Shape{156, false, 400, 30, true, true}),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                           return "key" + std::to_string(i.param.keyLength) +
                                  (i.param.noDup ? "_nodup" : "_dup") +
                                  (i.param.byteMode ? "_bytes" : "") +
                                  (i.param.otherOrder ? "_swapped" : "");
                         });

}  // namespace
