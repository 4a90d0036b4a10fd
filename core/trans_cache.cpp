// The data-record cache of the transaction layer: whole blocks of a data
// file that this process holds alone, kept by descriptor. Reads are served
// from the blocks without a system call; every write goes to the file at
// once (the data file is always written through) and into the blocks it
// covers, so the blocks never differ from the file. The position and the end
// of file of such a descriptor are kept here, so that a seek costs no system
// call either.
//
// Only a file no other process may write takes a cache: an Exclusive open,
// or a Share file for as long as FILEPI holds it as a whole (the cache ends
// before the lock goes); another descriptor of the same file in this process (the lock table tells)
// ends it, and so does the end of a transaction (its commit writes behind
// the layer's back).
#include "core/trans_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/host.h"
#include "core/os.h"
#include "core/region.h"
#include "core/trans.h"

namespace zad {

// The blocks' bytes lie in one reserved region, block slot i at
// i * kTransCacheBlock; the kernel gives it pages only where a block was
// read. What says which block a slot holds is kept apart from the bytes,
// so that finding a block touches a few small arrays and the block's bytes
// only when they are copied.
struct TransCache {
  int32_t fd;
  uint64_t position;
  uint64_t end;
  uint32_t count;  // slots used
  uint32_t hand;   // the next slot to recycle at the limit
  uint8_t* bytes;  // kTransCacheMaxBlocks slots
  // Blocks below directCount are found through the table (slot + 1, 0
  // none), the others through the chains.
  uint16_t* direct;
  uint64_t directCount;
  uint32_t buckets[kTransCacheBuckets];   // slot + 1 of the first in the chain, 0 none
  uint64_t number[kTransCacheMaxBlocks];  // block number of a slot: offset / kTransCacheBlock
  uint32_t valid[kTransCacheMaxBlocks];   // bytes of the block the file holds
  uint32_t next[kTransCacheMaxBlocks];    // chain: slot + 1, 0 none
};

namespace {

constexpr uint32_t kMaxCaches = 8;
constexpr uint64_t kRegionBytes = static_cast<uint64_t>(kTransCacheMaxBlocks) * kTransCacheBlock;
// Blocks read at once on a miss while the cache still has free slots: a
// file held alone is mostly read whole, in whatever order its keys give.
constexpr uint32_t kReadAheadBlocks = 8;
// Slots that share one large page of the region.
constexpr uint32_t kLargePageSlots = kLargePage / kTransCacheBlock;
constexpr uint64_t kNone = ~0ull;
// Blocks of the first 16 GiB of a file are found through a table.
constexpr uint64_t kDirectBlocks = 1u << 20;
static_assert(kTransCacheMaxBlocks < 65536, "slot numbers fit the table");

TransCache* gCaches[kMaxCaches];
uint32_t gCacheCount = 0;

uint32_t BucketOf(uint64_t number) {
  return static_cast<uint32_t>((number * 0x9E3779B97F4A7C15ull) >> 40) % kTransCacheBuckets;
}

uint8_t* Bytes(TransCache* c, uint32_t slot) {
  return c->bytes + static_cast<uint64_t>(slot) * kTransCacheBlock;
}

// The slot + 1 that holds a block, 0 when none does.
uint32_t Find(const TransCache* c, uint64_t number) {
  if (number < c->directCount) return c->direct[number];
  for (uint32_t i = c->buckets[BucketOf(number)]; i; i = c->next[i - 1])
    if (c->number[i - 1] == number) return i;
  return 0;
}

void Unlink(TransCache* c, uint32_t slot) {
  for (uint32_t* link = &c->buckets[BucketOf(c->number[slot])]; *link; link = &c->next[*link - 1])
    if (*link == slot + 1) {
      *link = c->next[slot];
      return;
    }
}

void Unchain(TransCache* c, uint32_t slot) {
  const uint64_t number = c->number[slot];
  if (number == kNone) return;
  if (number < c->directCount) {
    if (c->direct[number] == slot + 1) c->direct[number] = 0;
  } else {
    Unlink(c, slot);
  }
  c->number[slot] = kNone;
}

// The table grows to cover a block number (a file that grew); the blocks it
// now covers move into it from the chains. Without memory they stay there.
void GrowDirect(TransCache* c, uint64_t number) {
  const uint64_t n = std::min(std::max({number + 1, 2 * c->directCount, uint64_t{64}}), kDirectBlocks);
  auto* table = static_cast<uint16_t*>(OsMalloc(static_cast<uint32_t>(n * sizeof(uint16_t))));
  if (table == nullptr) return;
  memset(table, 0, n * sizeof(uint16_t));
  if (c->directCount) memcpy(table, c->direct, c->directCount * sizeof(uint16_t));
  OsFree(c->direct);
  const uint64_t old = c->directCount;
  c->direct = table;
  c->directCount = n;
  for (uint32_t slot = 0; slot < c->count; ++slot)
    if (const uint64_t b = c->number[slot]; b != kNone && b >= old && b < n) {
      Unlink(c, slot);
      table[b] = static_cast<uint16_t>(slot + 1);
    }
}

void Chain(TransCache* c, uint32_t slot, uint64_t number) {
  if (number >= c->directCount && number < kDirectBlocks) GrowDirect(c, number);
  c->number[slot] = number;
  if (number < c->directCount) {
    c->direct[number] = static_cast<uint16_t>(slot + 1);
    return;
  }
  uint32_t* head = &c->buckets[BucketOf(number)];
  c->next[slot] = *head;
  *head = slot + 1;
}

// The slots of a large page are given one when the file fills it at the
// open, or once the cache has filled a large page before it: a small file
// never takes one.
void OpenSlots(TransCache* c, uint32_t first, uint32_t n) {
  for (uint32_t s = first; s < first + n; ++s)
    if (s % kLargePageSlots == 0 && (s > 0 || c->end / kTransCacheBlock >= kLargePageSlots))
      RegionUseLargePages(Bytes(c, s), kLargePage);
}

// Slots for n blocks in a row: fresh ones while the region has them, else
// those at the hand (out of their chains). The first slot; *got set to how
// many follow it (at least one).
uint32_t TakeSlots(TransCache* c, uint32_t n, uint32_t* got) {
  uint32_t first;
  if (c->count < kTransCacheMaxBlocks) {
    first = c->count;
    n = std::min(n, kTransCacheMaxBlocks - first);
    OpenSlots(c, first, n);
    for (uint32_t k = first; k < first + n; ++k) c->number[k] = kNone;
    c->count += n;
  } else {
    // At the limit single blocks are read: ahead of a miss would only push
    // out blocks still wanted.
    first = c->hand;
    n = 1;
    c->hand = (c->hand + 1) % c->count;
    Unchain(c, first);
  }
  *got = n;
  return first;
}

// The slot + 1 of a block read from the file, with the blocks behind it
// that the cache lacks while it has room; 0 when the read failed (errno).
uint32_t Load(TransCache* c, uint64_t number) {
  uint32_t want = 1;
  if (c->count < kTransCacheMaxBlocks)
    while (want < kReadAheadBlocks && (number + want) * kTransCacheBlock < c->end &&
           Find(c, number + want) == 0)
      ++want;
  uint32_t n;
  const bool fresh = c->count < kTransCacheMaxBlocks;
  const uint32_t first = TakeSlots(c, want, &n);
  uint8_t* into = Bytes(c, first);
  const uint64_t from = number * kTransCacheBlock;
  const uint64_t size = static_cast<uint64_t>(n) * kTransCacheBlock;
  uint64_t done = 0;
  while (done < size) {
    CountSysCall();
    ssize_t r = pread(c->fd, into + done, size - done, static_cast<off_t>(from + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Fresh slots go back; a recycled one stays out of every chain.
      if (fresh) c->count = first;
      return 0;
    }
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
    if (from + done >= c->end) break;
  }
  // Each block read takes what the file gave it; one the file no longer
  // reaches is kept only when it is the block asked for (it reads as a gap).
  uint32_t k = 0;
  for (; k < n; ++k) {
    const uint64_t at = static_cast<uint64_t>(k) * kTransCacheBlock;
    if (k > 0 && done <= at) break;
    c->valid[first + k] = static_cast<uint32_t>(std::min<uint64_t>(done - std::min(done, at), kTransCacheBlock));
    Chain(c, first + k, number + k);
  }
  if (fresh) c->count = first + k;
  return first + 1;
}

void Forget(TransCache* c) {
  memset(c->buckets, 0, sizeof c->buckets);
  if (c->directCount) memset(c->direct, 0, c->directCount * sizeof(uint16_t));
  for (uint32_t i = 0; i < c->count; ++i) c->number[i] = kNone;
  c->hand = 0;
}

void Release(TransCache* c) {
  RegionGive(c->bytes, kRegionBytes);
  OsFree(c->direct);
  OsFree(c);
}

}  // namespace

TransCache* TransCacheOf(int32_t fd) {
  for (uint32_t i = 0; i < gCacheCount; ++i)
    if (gCaches[i]->fd == fd) return gCaches[i];
  return nullptr;
}

bool TransCacheStart(int32_t fd) {
  if (fd < 0 || TransCacheOf(fd) || gCacheCount == kMaxCaches) return false;
  uint64_t end;
  if (!OsFileSize(fd, &end)) return false;
  CountSysCall();
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  auto* c = static_cast<TransCache*>(OsMalloc(sizeof(TransCache)));
  if (c == nullptr) return false;
  uint8_t* region = RegionTake(kRegionBytes);
  if (region == nullptr) {
    OsFree(c);
    return false;
  }
  memset(c, 0, sizeof *c);
  c->fd = fd;
  c->end = end;
  c->position = static_cast<uint64_t>(at);
  c->bytes = region;
  if (end > 0) GrowDirect(c, std::min((end - 1) / kTransCacheBlock, kDirectBlocks - 1));
  gCaches[gCacheCount++] = c;
  return true;
}

void TransCacheStop(int32_t fd) {
  for (uint32_t i = 0; i < gCacheCount; ++i) {
    TransCache* c = gCaches[i];
    if (c->fd != fd) continue;
    // The descriptor's own position goes back where the layer kept it.
    CountSysCall();
    lseek(fd, static_cast<off_t>(c->position), SEEK_SET);
    Release(c);
    gCaches[i] = gCaches[--gCacheCount];
    return;
  }
}

void TransCacheDrop(int32_t fd) {
  if (TransCache* c = TransCacheOf(fd)) {
    Forget(c);
    uint64_t end;
    if (OsFileSize(fd, &end)) c->end = end;
    else TransCacheStop(fd);
  }
}

void TransCacheForgetChild() {
  // A child of fork() writes through its own descriptors' copies; it starts
  // without caches (the parent's blocks stay the parent's).
  for (uint32_t i = 0; i < gCacheCount; ++i) Release(gCaches[i]);
  gCacheCount = 0;
}

uint64_t* TransCachePosition(TransCache* c) { return &c->position; }
uint64_t TransCacheEnd(const TransCache* c) { return c->end; }

int32_t TransCacheRead(TransCache* c, uint64_t position, uint8_t* buffer, uint32_t n) {
  if (position >= c->end) return 0;
  n = static_cast<uint32_t>(std::min<uint64_t>(n, c->end - position));
  uint32_t done = 0;
  while (done < n) {
    const uint64_t at = position + done;
    const uint64_t number = at / kTransCacheBlock;
    uint32_t slot = Find(c, number);
    if (slot == 0 && (slot = Load(c, number)) == 0) return done ? static_cast<int32_t>(done) : -1;
    --slot;
    const uint32_t from = static_cast<uint32_t>(at % kTransCacheBlock);
    if (from < c->valid[slot]) {
      const uint32_t take = std::min(n - done, c->valid[slot] - from);
      memcpy(buffer + done, Bytes(c, slot) + from, take);
      done += take;
    } else {
      // Behind what the block held when it was read and below the end a
      // later write moved: a gap, which reads as zeros.
      const uint32_t take = std::min(n - done, kTransCacheBlock - from);
      memset(buffer + done, 0, take);
      done += take;
    }
  }
  return static_cast<int32_t>(done);
}

void TransCachePrefetch(TransCache* c, uint64_t position, uint32_t n) {
  if (n == 0 || position >= c->end) return;
  const uint64_t number = position / kTransCacheBlock;
  const uint32_t slot = Find(c, number);
  if (slot == 0) return;
  const uint32_t from = static_cast<uint32_t>(position % kTransCacheBlock);
  const uint32_t to = std::min<uint32_t>(c->valid[slot - 1], from + n);
  const uint8_t* p = Bytes(c, slot - 1);
  for (uint32_t at = from & ~63u; at < to; at += 64) __builtin_prefetch(p + at);
}

int32_t TransCacheWrite(TransCache* c, uint64_t position, const uint8_t* buffer, uint32_t n) {
  if (WriteAll(c->fd, buffer, n, static_cast<int64_t>(position)) < 0) {
    // What the file holds now is not known: the blocks go.
    const int err = errno;
    Forget(c);
    uint64_t end;
    if (OsFileSize(c->fd, &end)) c->end = end;
    errno = err;
    return -1;
  }
  // The blocks the write covers take its bytes; a gap it left behind the
  // old end reads as zeros, as the file reads it.
  const uint64_t endBefore = c->end;
  for (uint64_t at = position - position % kTransCacheBlock; at < position + n; at += kTransCacheBlock) {
    const uint32_t slot = Find(c, at / kTransCacheBlock);
    if (slot == 0) continue;
    uint8_t* bytes = Bytes(c, slot - 1);
    uint32_t& valid = c->valid[slot - 1];
    const uint64_t from = std::max(at, position), to = std::min(at + kTransCacheBlock, position + n);
    const uint32_t lo = static_cast<uint32_t>(from - at), hi = static_cast<uint32_t>(to - at);
    if (lo > valid) memset(bytes + valid, 0, lo - valid);
    memcpy(bytes + lo, buffer + (from - position), hi - lo);
    valid = std::max(valid, hi);
  }
  if (position + n > endBefore) c->end = position + n;
  return static_cast<int32_t>(n);
}

}  // namespace zad
