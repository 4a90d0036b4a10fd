// Large regions of memory for the caches of open files: addresses reserved
// at once, pages given by the kernel where the region is used, aligned to
// large pages. A region given back is kept, with the pages it has, for the
// next cache of its size (two at most), so that the next open of a file does
// not wait for fresh zeroed pages.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zad {

constexpr size_t kLargePage = size_t{2} << 20;

// A region of bytes (a multiple of kLargePage), or null. Its content is
// undefined: what a cache reads from it it has put there first.
uint8_t* RegionTake(size_t bytes);
// Gives a region taken with the same size back.
void RegionGive(uint8_t* region, size_t bytes);
// Asks for large pages in [at, at + bytes) (whole large pages of a region),
// before anything there was touched: fewer page faults while it fills, fewer
// address-translation misses on every access afterwards.
void RegionUseLargePages(uint8_t* at, size_t bytes);

}  // namespace zad
