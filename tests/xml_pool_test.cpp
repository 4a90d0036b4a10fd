// The XML node pool: first fit, splitting, coalescing on release, chunk sizes,
// clearing, and a randomized run checked against its invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "testing/test_host.h"
#include "xml/pool.h"

using namespace zad::xml;

namespace {

constexpr size_t kChunkHdr = 3 * sizeof(void*);
constexpr size_t kBlockHdr = 2 * sizeof(void*);

uint8_t* U8(void* p) { return static_cast<uint8_t*>(p); }

// The pool's newest chunk; fresh chunks go to the head of the list.
PoolChunkView Head() { return PoolSnapshot().front(); }

size_t OffsetInHead(void* p) {
  return static_cast<size_t>(U8(p) - static_cast<const uint8_t*>(Head().start)) - kBlockHdr;
}

// Takes a new chunk by asking for more than any free block holds, a whole
// number of units; small requests are then served from the chunk's last unit.
size_t gFreshBlock = 0;  // the fresh chunk's block size
void* FreshChunk() {
  size_t largest = 0;
  for (const PoolChunkView& c : PoolSnapshot())
    for (const PoolFreeBlock& f : c.freeBlocks) largest = std::max(largest, f.size);
  size_t m = (largest / kPoolChunkUnit + 1) * kPoolChunkUnit;
  void* big = XmlNodeMalloc(static_cast<uint32_t>(m));
  EXPECT_NE(big, nullptr);
  gFreshBlock = m + kPoolChunkUnit;
  PoolChunkView h = Head();
  EXPECT_EQ(h.total, gFreshBlock + kChunkHdr + kBlockHdr);
  EXPECT_EQ(OffsetInHead(big), kChunkHdr);
  return big;
}

// Every chunk: blocks end to end over the whole chunk, the free list ascending
// with no two free blocks adjacent.
void CheckInvariants() {
  for (const PoolChunkView& c : PoolSnapshot()) {
    ASSERT_TRUE(c.walkEndsAtChunkEnd);
    for (size_t i = 0; i + 1 < c.freeBlocks.size(); ++i) {
      const PoolFreeBlock& a = c.freeBlocks[i];
      const PoolFreeBlock& b = c.freeBlocks[i + 1];
      ASSERT_LT(a.offset, b.offset);
      ASSERT_NE(a.offset + kBlockHdr + a.size, b.offset) << "free neighbours not merged";
    }
    for (const PoolFreeBlock& f : c.freeBlocks)
      ASSERT_TRUE(std::any_of(c.blocks.begin(), c.blocks.end(),
                              [&](const PoolFreeBlock& b) { return b.offset == f.offset && b.size == f.size; }));
  }
}

TEST(XmlPool, RequestsAreRoundedAndCleared) {
  testhost::Reset();
  void* big = FreshChunk();
  for (uint32_t n : {0u, 1u, 7u, 8u, 13u, 100u}) {
    SCOPED_TRACE(n);
    void* p = XmlNodeMalloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PoolBlockSize(p), (n + 7) & ~7u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(U8(p)[i], 0) << i;
    XmlNodeFree(p);
  }
  // Only the requested bytes are cleared: the slack up to 8 keeps old bytes.
  void* p = XmlNodeMalloc(16);
  memset(p, 0xEE, 16);
  XmlNodeFree(p);
  void* q = XmlNodeMalloc(13);
  ASSERT_EQ(q, p);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(U8(q)[i], 0);
  for (int i = 13; i < 16; ++i) EXPECT_EQ(U8(q)[i], 0xEE);
  XmlNodeFree(q);
  XmlNodeFree(big);
  CheckInvariants();
}

TEST(XmlPool, LargeRequestsGetAChunkOfTheNextMultiple) {
  testhost::Reset();
  // The pool's first chunk also sets up its chunk index; later chunks cost
  // one host call each.
  XmlNodeFree(XmlNodeMalloc(8));
  // Each request lies beyond every free block of the pool, so it needs a
  // chunk: n = m - both headers + delta, where m is a whole number of units
  // above the largest free block.
  struct Case {
    int64_t delta;
    size_t extraUnits;
  } cases[] = {{0, 0}, {1, 1}, {8, 1}, {5 * kPoolChunkUnit, 5}, {5 * kPoolChunkUnit + 1, 6}};
  for (const Case& cs : cases) {
    size_t largest = 0;
    for (const PoolChunkView& ch : PoolSnapshot())
      for (const PoolFreeBlock& f : ch.freeBlocks) largest = std::max(largest, f.size);
    size_t m = (largest / kPoolChunkUnit + 2) * kPoolChunkUnit;
    struct {
      uint32_t n;
      size_t block;
    } c{static_cast<uint32_t>(static_cast<int64_t>(m - kChunkHdr - kBlockHdr) + cs.delta),
        m + cs.extraUnits * kPoolChunkUnit};
    SCOPED_TRACE(c.n);
    size_t chunksBefore = PoolSnapshot().size();
    uint64_t hostCalls = testhost::MallocCount();
    void* p = XmlNodeMalloc(c.n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(testhost::MallocCount(), hostCalls + 1);
    ASSERT_EQ(PoolSnapshot().size(), chunksBefore + 1);
    PoolChunkView h = Head();
    EXPECT_EQ(h.total, c.block + kChunkHdr + kBlockHdr);
    EXPECT_EQ(OffsetInHead(p), kChunkHdr);
    XmlNodeFree(p);
    h = Head();
    ASSERT_EQ(h.freeBlocks.size(), 1u);
    EXPECT_EQ(h.freeBlocks[0].offset, kChunkHdr);
    EXPECT_EQ(h.freeBlocks[0].size, c.block);
  }
  CheckInvariants();
}

TEST(XmlPool, FreeBlocksAreSplitOnlyWhenTheRemainderHoldsAHeader) {
  testhost::Reset();
  struct Case {
    uint32_t freeSize, request;
    size_t handedOut;
    bool remainder;
  } cases[] = {
      {40, 24, 40, false},  // 40 is not more than 24 + a header: whole
      {40, 17, 40, false},  // rounded to 24, the same
      {40, 16, 16, true},   // the rest, 8 bytes, stays free where it was
      {40, 40, 40, false},
      {40, 0, 0, true},   // a block of size 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.freeSize << " " << c.request);
    void* big = FreshChunk();
    void* hole = XmlNodeMalloc(c.freeSize);
    void* fence = XmlNodeMalloc(8);
    size_t holeAt = OffsetInHead(hole);
    XmlNodeFree(hole);
    void* p = XmlNodeMalloc(c.request);
    ASSERT_EQ(p, hole) << "first fit takes the lowest free block";
    EXPECT_EQ(PoolBlockSize(p), c.handedOut);
    PoolChunkView h = Head();
    if (c.remainder) {
      ASSERT_GE(h.freeBlocks.size(), 2u);
      EXPECT_EQ(h.freeBlocks[0].offset, holeAt + kBlockHdr + c.handedOut);
      EXPECT_EQ(h.freeBlocks[0].size, c.freeSize - c.handedOut - kBlockHdr);
    } else {
      EXPECT_GT(h.freeBlocks[0].offset, OffsetInHead(fence));
    }
    XmlNodeFree(p);
    XmlNodeFree(fence);
    XmlNodeFree(big);
    h = Head();
    ASSERT_EQ(h.freeBlocks.size(), 1u);
    EXPECT_EQ(h.freeBlocks[0].size, gFreshBlock);
  }
  CheckInvariants();
}

TEST(XmlPool, ReleaseMergesWithBothNeighbours) {
  testhost::Reset();
  void* big = FreshChunk();
  void* a = XmlNodeMalloc(24);
  void* b = XmlNodeMalloc(40);
  void* c = XmlNodeMalloc(56);
  void* d = XmlNodeMalloc(8);
  size_t aAt = OffsetInHead(a);
  XmlNodeFree(a);
  XmlNodeFree(c);
  ASSERT_EQ(Head().freeBlocks.size(), 3u);  // a, c and the chunk's rest
  XmlNodeFree(b);
  PoolChunkView h = Head();
  ASSERT_EQ(h.freeBlocks.size(), 2u);
  EXPECT_EQ(h.freeBlocks[0].offset, aAt);
  EXPECT_EQ(h.freeBlocks[0].size, 24u + 40 + 56 + 2 * kBlockHdr);
  XmlNodeFree(d);
  XmlNodeFree(big);
  h = Head();
  ASSERT_EQ(h.freeBlocks.size(), 1u);
  EXPECT_EQ(h.freeBlocks[0].size, gFreshBlock);
  CheckInvariants();
}

TEST(XmlPool, ForeignPointersAndRefusalsChangeNothing) {
  testhost::Reset();
  void* big = FreshChunk();
  void* p = XmlNodeMalloc(32);
  XmlNodeFree(p);
  auto before = PoolSnapshot();
  int onStack = 0;
  void* outside = malloc(64);
  XmlNodeFree(nullptr);
  XmlNodeFree(&onStack);
  XmlNodeFree(static_cast<uint8_t*>(outside) + 16);
  XmlNodeFree(p);  // already free
  free(outside);
  auto after = PoolSnapshot();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    ASSERT_EQ(after[i].freeBlocks.size(), before[i].freeBlocks.size());
    for (size_t k = 0; k < after[i].freeBlocks.size(); ++k) {
      EXPECT_EQ(after[i].freeBlocks[k].offset, before[i].freeBlocks[k].offset);
      EXPECT_EQ(after[i].freeBlocks[k].size, before[i].freeBlocks[k].size);
    }
  }
  // A host refusal or a size no chunk can hold gives null and no chunk.
  size_t largest = 0;
  for (const PoolChunkView& ch : PoolSnapshot())
    for (const PoolFreeBlock& f : ch.freeBlocks) largest = std::max(largest, f.size);
  testhost::FailMallocAt(1);
  EXPECT_EQ(XmlNodeMalloc(static_cast<uint32_t>(largest + 8)), nullptr);
  testhost::Reset();
  EXPECT_EQ(XmlNodeMalloc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(XmlNodeMalloc(0xFFFFFFF9u), nullptr);
  EXPECT_EQ(PoolSnapshot().size(), before.size());
  XmlNodeFree(big);
  CheckInvariants();
}

TEST(XmlPool, ReleasesFindTheirChunkAmongMany) {
  testhost::Reset();
  std::mt19937 rng(7);
  std::vector<void*> blocks;
  for (int i = 0; i < 300; ++i) {
    void* p = XmlNodeMalloc(30000);
    ASSERT_NE(p, nullptr);
    blocks.push_back(p);
  }
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (void* p : blocks) XmlNodeFree(p);
  CheckInvariants();
  for (const PoolChunkView& c : PoolSnapshot()) {
    ASSERT_EQ(c.freeBlocks.size(), 1u);
    EXPECT_EQ(c.freeBlocks[0].size, c.total - kChunkHdr - kBlockHdr);
  }
}

TEST(XmlPool, RandomRunKeepsBlocksApartAndCoalesces) {
  testhost::Reset();
  std::mt19937 rng(24);
  std::map<uint8_t*, std::pair<uint32_t, uint8_t>> live;  // size, fill byte
  uint64_t hostCalls = testhost::MallocCount();
  for (int step = 0; step < 20000; ++step) {
    bool alloc = live.empty() || rng() % 100 < 55;
    if (alloc) {
      uint32_t n = rng() % 8 == 0 ? rng() % 5000 : rng() % 200;
      auto* p = U8(XmlNodeMalloc(n));
      ASSERT_NE(p, nullptr);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0);
      auto fill = static_cast<uint8_t>(rng());
      memset(p, fill, n);
      for (auto& [q, info] : live) {
        bool apart = p + n <= q || q + info.first <= p || n == 0 || info.first == 0;
        ASSERT_TRUE(apart) << "overlapping blocks";
      }
      live[p] = {n, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      for (uint32_t i = 0; i < it->second.first; ++i) ASSERT_EQ(it->first[i], it->second.second);
      XmlNodeFree(it->first);
      live.erase(it);
    }
    if (step % 2000 == 0) CheckInvariants();
  }
  for (auto& [p, info] : live) XmlNodeFree(p);
  CheckInvariants();
  for (const PoolChunkView& c : PoolSnapshot()) {
    ASSERT_EQ(c.freeBlocks.size(), 1u) << "a chunk with every block released is one free block";
    EXPECT_EQ(c.freeBlocks[0].size, c.total - kChunkHdr - kBlockHdr);
  }
  EXPECT_LT(testhost::MallocCount() - hostCalls, 40u);
}

}  // namespace
