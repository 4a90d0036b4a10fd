// Cache regions: reserved with mmap, aligned to large pages, a few kept
// after use with their pages (pages the kernel may take back would have to
// be faulted in and zeroed again, which is what keeping them saves).
#include "core/region.h"

#include <sys/mman.h>

namespace zad {
namespace {

struct Spare {
  uint8_t* region;
  size_t bytes;
};
constexpr int kSpares = 2;
Spare gSpares[kSpares];

}  // namespace

uint8_t* RegionTake(size_t bytes) {
  for (Spare& s : gSpares)
    if (s.region && s.bytes == bytes) {
      uint8_t* r = s.region;
      s.region = nullptr;
      return r;
    }
  void* raw = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // The addresses before the first large-page boundary and behind the
  // region go back at once.
  auto* base = static_cast<uint8_t*>(raw);
  const size_t head = (kLargePage - reinterpret_cast<uintptr_t>(base) % kLargePage) % kLargePage;
  if (head) munmap(base, head);
  munmap(base + head + bytes, kLargePage - head);
  return base + head;
}

void RegionGive(uint8_t* region, size_t bytes) {
  if (region == nullptr) return;
  for (Spare& s : gSpares)
    if (s.region == nullptr) {
      s = {region, bytes};
      return;
    }
  munmap(region, bytes);
}

void RegionUseLargePages(uint8_t* at, size_t bytes) { madvise(at, bytes, MADV_HUGEPAGE); }

}  // namespace zad
