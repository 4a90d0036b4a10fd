// The data-record cache of the transaction layer for files this process
// holds alone (see trans_cache.cpp). The layer's read, write and seek calls
// use it by themselves; the engines only start and end it.
#pragma once
#include <cstdint>

namespace zad {

constexpr uint32_t kTransCacheBlock = 16384;
constexpr uint32_t kTransCacheMaxBlocks = 2048;  // 32 MiB a file
constexpr uint32_t kTransCacheBuckets = 4096;

struct TransCache;

// Starts the cache of a descriptor (its file held alone by this process):
// false when it cannot (no memory, no file status, too many caches).
bool TransCacheStart(int32_t fd);
// Ends it; the descriptor's own position is set to the layer's.
void TransCacheStop(int32_t fd);
// Forgets what the blocks hold (the file changed behind the layer).
void TransCacheDrop(int32_t fd);
// A child of fork() has no caches.
void TransCacheForgetChild();

// The cache of a descriptor, or null.
TransCache* TransCacheOf(int32_t fd);
uint64_t* TransCachePosition(TransCache* c);
uint64_t TransCacheEnd(const TransCache* c);
// Bytes read (0 at the end), or -1 with errno.
int32_t TransCacheRead(TransCache* c, uint64_t position, uint8_t* buffer, uint32_t n);
// Asks the processor to bring the bytes at position into its caches when the
// cache holds their block (a read about to come); nothing otherwise.
void TransCachePrefetch(TransCache* c, uint64_t position, uint32_t n);
// n, or -1 with errno; the file is written at once.
int32_t TransCacheWrite(TransCache* c, uint64_t position, const uint8_t* buffer, uint32_t n);

}  // namespace zad
