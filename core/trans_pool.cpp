// The private first-fit pool of the transaction layer: one free list in
// ascending address order, memory from the host in chunks of a multiple of
// 32768 bytes that are never given back, so that a transaction makes no host
// allocation per write.
#include <cstddef>

#include "core/host.h"
#include "core/trans.h"

namespace zad {
namespace {

// Two words in front of every block: the next free block, the usable size.
struct PoolBlock {
  PoolBlock* next;
  uint64_t size;
};
constexpr uint64_t kHeader = sizeof(PoolBlock);
constexpr uint64_t kChunk = 32768;
constexpr uint64_t kSplitSlack = 68;

// Chunks are chained (first word of each) so that they stay reachable.
struct Chunk {
  Chunk* next;
  uint64_t pad;
};

PoolBlock* gFree = nullptr;
Chunk* gChunks = nullptr;
uint64_t gAllocs = 0, gFailAt = 0;

uint8_t* Usable(PoolBlock* b) { return reinterpret_cast<uint8_t*>(b) + kHeader; }
uint8_t* End(PoolBlock* b) { return Usable(b) + b->size; }

void Release(PoolBlock* b) {
  PoolBlock* prev = nullptr;
  PoolBlock* next = gFree;
  while (next && next < b) {
    prev = next;
    next = next->next;
  }
  b->next = next;
  if (prev && End(prev) == reinterpret_cast<uint8_t*>(b)) {
    prev->size += kHeader + b->size;
    prev->next = next;
    b = prev;
  } else if (prev) {
    prev->next = b;
  } else {
    gFree = b;
  }
  if (next && End(b) == reinterpret_cast<uint8_t*>(next)) {
    b->size += kHeader + next->size;
    b->next = next->next;
  }
}

bool Grow(uint64_t r) {
  uint64_t k = (r + kHeader + kChunk - 1) / kChunk;
  if (k == 0) k = 1;
  const uint64_t bytes = sizeof(Chunk) + kHeader + k * kChunk;
  if (bytes > 0xFFFFFFFFull) return false;
  auto* c = static_cast<Chunk*>(OsMalloc(static_cast<uint32_t>(bytes)));
  if (c == nullptr) return false;
  c->next = gChunks;
  gChunks = c;
  auto* b = reinterpret_cast<PoolBlock*>(c + 1);
  b->size = k * kChunk;
  Release(b);
  return true;
}

}  // namespace

void TransPoolFailAt(uint64_t n) { gFailAt = n ? gAllocs + n : 0; }

void* TransPoolAlloc(uint32_t n) {
  if (++gAllocs == gFailAt) return nullptr;
  const uint64_t r = (static_cast<uint64_t>(n) + 7) & ~uint64_t{7};
  for (int round = 0; round < 2; ++round) {
    PoolBlock* prev = nullptr;
    for (PoolBlock* b = gFree; b; prev = b, b = b->next) {
      if (b->size < r) continue;
      PoolBlock* rest = b->next;
      if (b->size > r + kHeader + kSplitSlack) {
        auto* tail = reinterpret_cast<PoolBlock*>(Usable(b) + r);
        tail->size = b->size - r - kHeader;
        tail->next = b->next;
        b->size = r;
        rest = tail;
      }
      (prev ? prev->next : gFree) = rest;
      b->next = nullptr;
      return Usable(b);
    }
    if (round == 0 && !Grow(r)) return nullptr;
  }
  return nullptr;
}

void TransPoolFree(void* p) {
  if (p == nullptr) return;
  Release(reinterpret_cast<PoolBlock*>(static_cast<uint8_t*>(p) - kHeader));
}

}  // namespace zad
