// The node pool: a list of host chunks, newest first, each with an address-
// ordered free list. A chunk starts with three words (next chunk, free-list
// head, total size); each block with two (next free block, usable size).
// Blocks lie end to end inside a chunk, which lets release merge a block with
// the free neighbours on both sides by address arithmetic alone.
#include "xml/pool.h"

#include <cstring>

#include "core/host.h"

namespace {

struct Block {
  Block* next;  // next free block, only while free
  size_t size;  // usable bytes behind the header
};
struct Chunk {
  Chunk* next;
  Block* freeList;
  size_t total;  // bytes of the chunk, header included
};

constexpr size_t kChunkHdr = sizeof(Chunk);
constexpr size_t kBlockHdr = sizeof(Block);
static_assert(kChunkHdr == 3 * sizeof(void*) && kBlockHdr == 2 * sizeof(void*));

Chunk* gChunks = nullptr;
// The chunks sorted by address, so that a release finds its chunk by binary
// search however many chunks a large document took.
Chunk** gIndex = nullptr;
size_t gIndexCount = 0, gIndexCap = 0;
uint64_t gFailIn = 0;  // test fault injection: allocations until one fails

uint8_t* Usable(Block* b) { return reinterpret_cast<uint8_t*>(b) + kBlockHdr; }
uint8_t* End(Block* b) { return Usable(b) + b->size; }

// First fit over the chunks, newest first; the block is unlinked or split.
void* Take(size_t r) {
  for (Chunk* c = gChunks; c; c = c->next) {
    Block* prev = nullptr;
    for (Block* b = c->freeList; b; prev = b, b = b->next) {
      if (b->size < r) continue;
      Block* replacement = b->next;
      if (b->size > r + kBlockHdr) {
        auto* rest = reinterpret_cast<Block*>(Usable(b) + r);
        rest->size = b->size - r - kBlockHdr;
        rest->next = b->next;
        replacement = rest;
        b->size = r;
      }
      if (prev)
        prev->next = replacement;
      else
        c->freeList = replacement;
      b->next = nullptr;
      return Usable(b);
    }
  }
  return nullptr;
}

bool AddChunk(size_t r) {
  size_t k = (r + kChunkHdr + kBlockHdr + zad::xml::kPoolChunkUnit - 1) / zad::xml::kPoolChunkUnit;
  if (k == 0) k = 1;
  size_t blockSize = k * zad::xml::kPoolChunkUnit;
  size_t total = blockSize + kChunkHdr + kBlockHdr;
  if (total > UINT32_MAX) return false;
  if (gIndexCount == gIndexCap) {
    // The index grows by whole units as well: 4096 entries of 8 bytes.
    size_t cap = gIndexCap + zad::xml::kPoolChunkUnit / sizeof(Chunk*);
    if (cap * sizeof(Chunk*) > UINT32_MAX) return false;
    auto* grown = static_cast<Chunk**>(OsMalloc(static_cast<uint32_t>(cap * sizeof(Chunk*))));
    if (!grown) return false;
    if (gIndexCount) memcpy(grown, gIndex, gIndexCount * sizeof(Chunk*));
    if (gIndex) OsFree(gIndex);
    gIndex = grown;
    gIndexCap = cap;
  }
  auto* c = static_cast<Chunk*>(OsMalloc(static_cast<uint32_t>(total)));
  if (!c) return false;
  size_t at = 0;
  while (at < gIndexCount && gIndex[at] < c) ++at;
  memmove(gIndex + at + 1, gIndex + at, (gIndexCount - at) * sizeof(Chunk*));
  gIndex[at] = c;
  ++gIndexCount;
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<uint8_t*>(c) + kChunkHdr);
  b->next = nullptr;
  b->size = blockSize;
  c->freeList = b;
  c->total = total;
  c->next = gChunks;
  gChunks = c;
  return true;
}

// The chunk whose range holds the block header: chunks never overlap, so
// the one that starts last below the header is the only candidate.
Chunk* Owner(const void* header) {
  auto* h = static_cast<const uint8_t*>(header);
  size_t lo = 0, hi = gIndexCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (reinterpret_cast<const uint8_t*>(gIndex[mid]) < h)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return nullptr;
  Chunk* c = gIndex[lo - 1];
  auto* start = reinterpret_cast<const uint8_t*>(c);
  return h < start + c->total ? c : nullptr;
}

}  // namespace

extern "C" {

void* XmlNodeMalloc(uint32_t size) {
  if (gFailIn && --gFailIn == 0) return nullptr;
  size_t r = (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(7);
  void* p = Take(r);
  if (!p) {
    if (!AddChunk(r)) return nullptr;
    p = Take(r);
  }
  memset(p, 0, size);
  return p;
}

void XmlNodeFree(void* p) {
  if (!p) return;
  auto* b = reinterpret_cast<Block*>(static_cast<uint8_t*>(p) - kBlockHdr);
  Chunk* c = Owner(b);
  // The first block starts right behind the chunk header; anything before it
  // is no block of ours.
  if (!c || reinterpret_cast<uint8_t*>(b) < reinterpret_cast<uint8_t*>(c) + kChunkHdr) return;
  Block* pred = nullptr;
  Block* succ = c->freeList;
  while (succ && succ <= b) {
    if (succ == b) return;  // already free
    pred = succ;
    succ = succ->next;
  }
  Block* merged = b;
  if (pred && End(pred) == reinterpret_cast<uint8_t*>(b)) {
    pred->size += b->size + kBlockHdr;
    merged = pred;
  } else if (pred) {
    pred->next = b;
    b->next = succ;
  } else {
    c->freeList = b;
    b->next = succ;
  }
  if (merged->next && End(merged) == reinterpret_cast<uint8_t*>(merged->next)) {
    Block* n = merged->next;
    merged->size += n->size + kBlockHdr;
    merged->next = n->next;
  }
}

}  // extern "C"

namespace zad::xml {

std::vector<PoolChunkView> PoolSnapshot() {
  std::vector<PoolChunkView> out;
  for (Chunk* c = gChunks; c; c = c->next) {
    PoolChunkView v{c, c->total, {}, {}, false};
    auto* base = reinterpret_cast<uint8_t*>(c);
    for (Block* b = c->freeList; b; b = b->next)
      v.freeBlocks.push_back({static_cast<size_t>(reinterpret_cast<uint8_t*>(b) - base), b->size});
    size_t at = kChunkHdr;
    while (at + kBlockHdr <= c->total) {
      auto* b = reinterpret_cast<Block*>(base + at);
      v.blocks.push_back({at, b->size});
      if (b->size > c->total - at - kBlockHdr) break;
      at += kBlockHdr + b->size;
    }
    v.walkEndsAtChunkEnd = at == c->total;
    out.push_back(std::move(v));
  }
  return out;
}

void PoolFailAt(uint64_t n) { gFailIn = n; }

size_t PoolBytesInUse() {
  size_t used = 0;
  for (const PoolChunkView& c : PoolSnapshot()) {
    for (const PoolFreeBlock& b : c.blocks) used += b.size;
    for (const PoolFreeBlock& f : c.freeBlocks) used -= f.size;
  }
  return used;
}

size_t PoolBlockSize(const void* p) {
  return reinterpret_cast<const Block*>(static_cast<const uint8_t*>(p) - kBlockHdr)->size;
}

}  // namespace zad::xml
