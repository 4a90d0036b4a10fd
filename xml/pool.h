// The node pool of the XML subsystem: every schema node, XML record and field
// value comes from large host chunks carved up first-fit and coalesced on
// release, so that building and tearing down a document costs few host calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
// At least size bytes, the first size of them zero; null when the host refuses
// a new chunk or the size cannot be served at all.
void* XmlNodeMalloc(uint32_t size);
// Gives a block back to its chunk; a null pointer or one that lies in no chunk
// of the pool is left alone.
void XmlNodeFree(void* p);
}

namespace zad::xml {

constexpr uint32_t kPoolChunkUnit = 32768;

// A read-only view of the pool, for checks of its invariants.
struct PoolFreeBlock {
  size_t offset;  // of the block header from the chunk start
  size_t size;    // usable bytes
};
struct PoolChunkView {
  const void* start;
  size_t total;   // header included
  std::vector<PoolFreeBlock> freeBlocks;  // in list order
  std::vector<PoolFreeBlock> blocks;      // every block, walked end to end
  bool walkEndsAtChunkEnd;                // the walk met the chunk's end exactly
};
// The chunks from the head of the list (the newest first).
std::vector<PoolChunkView> PoolSnapshot();
// Fault injection for tests: the n-th XmlNodeMalloc from now (1 = the next)
// returns null; 0 turns it off.
void PoolFailAt(uint64_t n);
// Bytes handed out and not yet released (usable sizes).
size_t PoolBytesInUse();
// The usable size recorded for a block handed out by XmlNodeMalloc.
size_t PoolBlockSize(const void* p);

}  // namespace zad::xml
