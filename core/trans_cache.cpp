// The data-record cache of the transaction layer: whole blocks of a data
// file that this process holds alone, kept by descriptor. Reads are served
// from the blocks without a system call; every write goes to the file at
// once (the data file is always written through) and into the blocks it
// covers, so the blocks never differ from the file. The position and the end
// of file of such a descriptor are kept here, so that a seek costs no system
// call either.
//
// Only a file no other process may write takes a cache (an Exclusive open);
// another descriptor of the same file in this process (the lock table tells)
// ends it, and so does the end of a transaction (its commit writes behind
// the layer's back).
#include "core/trans_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/host.h"
#include "core/os.h"
#include "core/trans.h"

namespace zad {

struct TransCacheBlock {
  uint64_t number;  // block number: offset / kTransCacheBlock
  uint32_t valid;   // bytes of the block the file holds
  uint32_t next;    // chain: block index + 1, 0 none
  uint8_t bytes[kTransCacheBlock];
};

struct TransCache {
  int32_t fd;
  uint64_t position;
  uint64_t end;
  uint32_t count;       // blocks made
  uint32_t hand;        // the next block to recycle at the limit
  uint32_t buckets[kTransCacheBuckets];
  TransCacheBlock* blocks[kTransCacheMaxBlocks];
};

namespace {

constexpr uint32_t kMaxCaches = 8;
TransCache* gCaches[kMaxCaches];
uint32_t gCacheCount = 0;

uint32_t BucketOf(uint64_t number) {
  return static_cast<uint32_t>((number * 0x9E3779B97F4A7C15ull) >> 40) % kTransCacheBuckets;
}

TransCacheBlock* Find(TransCache* c, uint64_t number) {
  for (uint32_t i = c->buckets[BucketOf(number)]; i;) {
    TransCacheBlock* b = c->blocks[i - 1];
    if (b->number == number) return b;
    i = b->next;
  }
  return nullptr;
}

void Unchain(TransCache* c, uint32_t index) {
  TransCacheBlock* b = c->blocks[index];
  for (uint32_t* link = &c->buckets[BucketOf(b->number)]; *link; link = &c->blocks[*link - 1]->next)
    if (*link == index + 1) {
      *link = b->next;
      return;
    }
}

// The block of a number read from the file: made, or recycled at the
// limit. Null when the read failed (errno) or no memory was there.
TransCacheBlock* Load(TransCache* c, uint64_t number) {
  uint32_t index;
  if (c->count < kTransCacheMaxBlocks) {
    auto* b = static_cast<TransCacheBlock*>(OsMalloc(sizeof(TransCacheBlock)));
    if (b == nullptr && c->count == 0) {
      errno = ENOMEM;
      return nullptr;
    }
    if (b) {
      index = c->count++;
      c->blocks[index] = b;
    } else {
      index = c->hand;
      c->hand = (c->hand + 1) % c->count;
      Unchain(c, index);
    }
  } else {
    index = c->hand;
    c->hand = (c->hand + 1) % c->count;
    Unchain(c, index);
  }
  TransCacheBlock* b = c->blocks[index];
  b->number = number;
  b->valid = 0;
  uint32_t done = 0;
  while (done < kTransCacheBlock) {
    CountSysCall();
    ssize_t r = pread(c->fd, b->bytes + done, kTransCacheBlock - done,
                      static_cast<off_t>(number * kTransCacheBlock + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The block is kept out of every chain: it is recycled like any other.
      b->number = ~0ull;
      b->next = 0;
      return nullptr;
    }
    if (r == 0) break;
    done += static_cast<uint32_t>(r);
    if (number * kTransCacheBlock + done >= c->end) break;
  }
  b->valid = done;
  uint32_t* head = &c->buckets[BucketOf(number)];
  b->next = *head;
  *head = index + 1;
  return b;
}

void Forget(TransCache* c) {
  memset(c->buckets, 0, sizeof c->buckets);
  for (uint32_t i = 0; i < c->count; ++i) {
    c->blocks[i]->number = ~0ull;
    c->blocks[i]->next = 0;
  }
  c->hand = 0;
}

bool FileEnd(int32_t fd, uint64_t* end) {
  struct stat st;
  CountSysCall();
  if (fstat(fd, &st) != 0) return false;
  *end = static_cast<uint64_t>(st.st_size);
  return true;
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
  if (!FileEnd(fd, &end)) return false;
  CountSysCall();
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  auto* c = static_cast<TransCache*>(OsMalloc(sizeof(TransCache)));
  if (c == nullptr) return false;
  memset(c, 0, sizeof *c);
  c->fd = fd;
  c->end = end;
  c->position = static_cast<uint64_t>(at);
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
    for (uint32_t b = 0; b < c->count; ++b) OsFree(c->blocks[b]);
    OsFree(c);
    gCaches[i] = gCaches[--gCacheCount];
    return;
  }
}

void TransCacheDrop(int32_t fd) {
  if (TransCache* c = TransCacheOf(fd)) {
    Forget(c);
    uint64_t end;
    if (FileEnd(fd, &end)) c->end = end;
    else TransCacheStop(fd);
  }
}

void TransCacheForgetChild() {
  // A child of fork() writes through its own descriptors' copies; it starts
  // without caches (the parent's blocks stay the parent's).
  for (uint32_t i = 0; i < gCacheCount; ++i) {
    for (uint32_t b = 0; b < gCaches[i]->count; ++b) OsFree(gCaches[i]->blocks[b]);
    OsFree(gCaches[i]);
  }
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
    TransCacheBlock* b = Find(c, number);
    if (b == nullptr && (b = Load(c, number)) == nullptr) return done ? static_cast<int32_t>(done) : -1;
    const uint32_t from = static_cast<uint32_t>(at % kTransCacheBlock);
    if (from < b->valid) {
      const uint32_t take = std::min(n - done, b->valid - from);
      memcpy(buffer + done, b->bytes + from, take);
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

int32_t TransCacheWrite(TransCache* c, uint64_t position, const uint8_t* buffer, uint32_t n) {
  if (WriteAll(c->fd, buffer, n, static_cast<int64_t>(position)) < 0) {
    // What the file holds now is not known: the blocks go.
    const int err = errno;
    Forget(c);
    uint64_t end;
    if (FileEnd(c->fd, &end)) c->end = end;
    errno = err;
    return -1;
  }
  // The blocks the write covers take its bytes; a gap it left behind the
  // old end reads as zeros, as the file reads it.
  const uint64_t endBefore = c->end;
  for (uint64_t at = position - position % kTransCacheBlock; at < position + n; at += kTransCacheBlock) {
    TransCacheBlock* b = Find(c, at / kTransCacheBlock);
    if (b == nullptr) continue;
    const uint64_t from = std::max(at, position), to = std::min(at + kTransCacheBlock, position + n);
    const uint32_t lo = static_cast<uint32_t>(from - at), hi = static_cast<uint32_t>(to - at);
    if (lo > b->valid) memset(b->bytes + b->valid, 0, lo - b->valid);
    memcpy(b->bytes + lo, buffer + (from - position), hi - lo);
    b->valid = std::max(b->valid, hi);
  }
  if (position + n > endBefore) c->end = position + n;
  return static_cast<int32_t>(n);
}

}  // namespace zad
