// AAM index I/O: single sectors and bytes of the bit maps through the
// transaction layer, creation of blocks, setting and clearing of a record's
// bits, and the candidate maps that a search walks block by block.
#include <bit>
#include <cstring>
#include <ctime>

#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "core/prologue.h"
#include "core/trans.h"
#include "index/aam/aam_engine.h"

namespace zad::aam {
namespace {

void CountRead() {
  if (pGlobalFhData) ++pGlobalFhData->sectorCounters[0];
}
void CountWrite() {
  if (pGlobalFhData) ++pGlobalFhData->sectorCounters[1];
}

int ReadAt(AamDescriptor* d, uint64_t pos, uint8_t* buf, uint32_t n) {
  CountRead();
  int32_t got = TransReadAt(d->descriptor, buf, n, pos);
  if (got < 0) return -1;
  return got == static_cast<int32_t>(n) ? 0 : got - static_cast<int32_t>(n);
}

int WriteAt(AamDescriptor* d, uint64_t pos, const uint8_t* buf, uint32_t n) {
  CountWrite();
  int32_t put = TransWriteAt(d->descriptor, buf, n, pos);
  if (put < 0) return -1;
  return put == static_cast<int32_t>(n) ? 0 : put - static_cast<int32_t>(n);
}

uint64_t H(const AamDescriptor* d) { return d->headerSectors; }

// Position of the current record's byte in sector s of the current block.
uint64_t BytePos(const AamDescriptor* d, uint32_t s) {
  return (d->baseSector + H(d) + s) * kSectorSize + d->curByte;
}

// ANDs a sector's bytes into the candidate map; true when a candidate is left.
bool AndInto(AamDescriptor* d, const uint8_t* bits) {
  uint64_t any = 0;
  for (uint32_t i = 0; i < kSectorSize; i += 8) {
    uint64_t a, b;
    memcpy(&a, d->sector + i, 8);
    memcpy(&b, bits + i, 8);
    a &= b;
    memcpy(d->sector + i, &a, 8);
    any |= a;
  }
  return any != 0;
}

// ANDs sector s of the current block into the candidate map; true when a
// candidate is left. A sector that cannot be read leaves none.
bool AAMAndSector(AamDescriptor* d, uint32_t s) {
  uint8_t local[kSectorSize];
  if (AAMReadSec(d, d->baseSector + H(d) + s, local) != 0) return false;
  return AndInto(d, local);
}

bool AnyCandidate(const AamDescriptor* d) {
  uint64_t any = 0;
  for (uint32_t i = 0; i < kSectorSize; i += 8) {
    uint64_t w;
    memcpy(&w, d->sector + i, 8);
    any |= w;
  }
  return any != 0;
}

// Sectors of a block that one transfer reads together when no more than this
// many unwanted sectors lie between them: a transfer costs about what moving
// 8 KiB more within it does.
constexpr uint32_t kRunGap = 32;

// LoadBlock for a block no cache holds: the record map and the hash sectors
// of the query come from the file in runs, each run one transfer, and are
// ANDed in the same order as sector by sector. A sector the file does not
// hold whole counts as unreadable, as it does for a single read.
int LoadBlockRuns(AamDescriptor* d, uint8_t* run) {
  uint16_t want[kBlockSectors + 1];
  uint32_t n = 0;
  want[n++] = 0;
  // The query's hashes are few: eight signature bytes are passed at a time.
  constexpr uint64_t kQueryBits = 0x0101010101010101ull * kSigQuery;
  for (uint32_t h = 0; h < kBlockSectors; h += 8) {
    uint64_t w;
    memcpy(&w, d->signature + h, 8);
    if (!(w & kQueryBits)) continue;
    for (uint32_t i = h ? h : 1; i < h + 8; ++i)
      if (d->signature[i] & kSigQuery) want[n++] = static_cast<uint16_t>(i);
  }
  const uint64_t base = (d->baseSector + H(d)) * kSectorSize;
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i + 1;
    while (j < n && static_cast<uint32_t>(want[j] - want[j - 1]) <= kRunGap + 1) ++j;
    const uint32_t first = want[i];
    const uint32_t bytes = (want[j - 1] - first + 1) * kSectorSize;
    CountRead();
    int32_t got = TransReadAt(d->descriptor, run, bytes, base + first * kSectorSize);
    for (; i < j; ++i) {
      const uint32_t off = (want[i] - first) * kSectorSize;
      const bool whole = got >= 0 && static_cast<uint32_t>(got) >= off + kSectorSize;
      if (want[i] == 0) {
        if (!whole) return -1;
        // Hash 0 is the record map itself: ANDing it again changes nothing.
        memcpy(d->sector, run, kSectorSize);
        continue;
      }
      if (!whole || !AndInto(d, run + off)) return 0;
    }
  }
  return AnyCandidate(d) ? 1 : 0;
}

// Loads and ANDs the block at the base sector. -1: the block does not exist;
// 0: no candidate; 1: candidates in the map.
int LoadBlock(AamDescriptor* d) {
  bool served = false;
  const int map = CacheReadSec(d, d->baseSector + H(d), d->sector, &served);
  if (!served) {
    if (uint8_t* run = CacheRunBuffer(d)) return LoadBlockRuns(d, run);
  }
  if ((served ? map : AAMReadSec(d, d->baseSector + H(d), d->sector)) != 0) return -1;
  for (int h = 0; h < 256; ++h) {
    if (!(d->signature[h] & kSigQuery)) continue;
    if (!AAMAndSector(d, static_cast<uint32_t>(h))) return 0;
  }
  return AnyCandidate(d) ? 1 : 0;
}

void SetOver() {
  if (pGlobalU) pGlobalU->over = 1;
}

// Every poll gives the host's event check its turn, so that a long search
// over failing candidates never keeps the host from its events.
bool AamPollAbort(FCB* f) {
  if (f == nullptr) return false;
  if (pGlobalFhData && pGlobalFhData->eventCheck) pGlobalFhData->eventCheck(0);
  if (f->abortId == 0) return false;
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (now - f->lastAbortPoll <= f->abortInterval) return false;
  f->lastAbortPoll = now;
  if (!RunCheckIoAbort(f->abortId)) return false;
  f->flagsA |= kFaAborted;
  SetOver();
  return true;
}

// The candidate map as 32 words of 64 bits: bit k of the map is bit k % 8 of
// byte k / 8.
uint64_t MapWord(const uint8_t* map, uint32_t w) {
  uint64_t v;
  memcpy(&v, map + w * 8, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

constexpr uint32_t kMapBits = kSectorSize * 8;

}  // namespace

void AamStartIoTimer(FCB* f) {
  f->flagsA &= static_cast<uint8_t>(~kFaAborted);
  if (f->abortId != 0 && f->abortInterval == 0) f->abortInterval = 2;
  RunSetupIoAbort(f->abortId);
  // Only a file with an abort id is ever asked.
  if (f->abortId != 0) f->lastAbortPoll = static_cast<uint32_t>(time(nullptr));
}

uint32_t MapNextBit(const uint8_t* map, uint32_t from) {
  if (from >= kMapBits) return kMapBits;
  uint32_t w = from / 64;
  uint64_t v = MapWord(map, w) & (~0ull << (from % 64));
  for (;;) {
    if (v != 0) return w * 64 + static_cast<uint32_t>(__builtin_ctzll(v));
    if (++w == kMapBits / 64) return kMapBits;
    v = MapWord(map, w);
  }
}

uint32_t MapPriorBit(const uint8_t* map, uint32_t from, uint32_t to) {
  if (to >= kMapBits) to = kMapBits - 1;
  if (from > to) return kMapBits;
  uint32_t w = to / 64;
  uint64_t v = MapWord(map, w);
  if (to % 64 != 63) v &= (2ull << (to % 64)) - 1;
  for (;;) {
    if (w == from / 64) v &= ~0ull << (from % 64);
    if (v != 0) return w * 64 + static_cast<uint32_t>(63 - __builtin_clzll(v));
    if (w == from / 64) return kMapBits;
    v = MapWord(map, --w);
  }
}

int AAMReadSec(AamDescriptor* d, uint64_t sector, uint8_t* buf) {
  bool served = false;
  int r = CacheReadSec(d, sector, buf, &served);
  if (served) return r;
  return ReadAt(d, sector * kSectorSize, buf, kSectorSize);
}

int AAMWriteSecOneByte(AamDescriptor* d, uint64_t sector, const uint8_t* buf) {
  bool failed = false;
  if (uint8_t* p = CacheByte(d, sector, d->curByte, &failed)) {
    *p = buf[d->curByte];
    CacheByteChanged(d, sector, d->curByte);
    return 0;
  }
  if (failed) return -1;
  return WriteAt(d, sector * kSectorSize + d->curByte, buf + d->curByte, 1);
}

uint16_t IndexIoErr() {
  if (pGlobalFhData && pGlobalFhData->transLevel != 0 && GetErrCell() > 100)
    return kErrTransaction;
  return kErrAamIo;
}

int64_t IndexFileSize(AamDescriptor* d) {
  int64_t size = CacheIndexSize(d);
  return size != -2 ? size : TransFileEnd(d->descriptor);
}

void SetCurrentRecord(AamDescriptor* d, uint64_t r) {
  d->baseSector = BlockOf(r) * kBlockSectors;
  d->curByte = ByteOf(r);
  d->curMask = MaskOf(r);
}

uint16_t AAMReadNextBlock(AamDescriptor* d) {
  if (AAMReadSec(d, d->baseSector + H(d), d->sector) == 0) return 0;
  if (pGlobalFhData && pGlobalFhData->transLevel != 0 && GetErrCell() > 100)
    return kErrTransaction;
  // The block is written where it belongs, whatever the file's length: a
  // block further out than the one after the last leaves a hole that reads
  // as zeros, and a torn last block is rewritten in place.
  bool served = false;
  CacheNewBlock(d, d->baseSector / kBlockSectors, d->sector, &served);
  if (served) return 0;
  static const uint8_t kZero[1024] = {};
  uint64_t at = (d->baseSector + H(d)) * kSectorSize;
  for (uint32_t i = 0; i < kBlockBytes / sizeof kZero; ++i)
    if (WriteAt(d, at + i * sizeof kZero, kZero, sizeof kZero) != 0) return IndexIoErr();
  if (AAMReadSec(d, d->baseSector + H(d), d->sector) != 0) return IndexIoErr();
  return 0;
}

uint16_t SetMapBit(AamDescriptor* d) {
  uint16_t r = AAMReadNextBlock(d);
  if (r != 0) return r;
  d->sector[d->curByte] |= d->curMask;
  if (AAMWriteSecOneByte(d, d->baseSector + H(d), d->sector) != 0) return IndexIoErr();
  return 0;
}

uint16_t AddKeyBit(AamDescriptor* d, int h) {
  const uint64_t sector = d->baseSector + H(d) + static_cast<uint32_t>(h);
  bool failed = false;
  if (uint8_t* p = CacheByte(d, sector, d->curByte, &failed)) {
    if (!(*p & d->curMask)) {
      *p |= d->curMask;
      CacheByteChanged(d, sector, d->curByte);
    }
    return 0;
  }
  if (failed) return IndexIoErr();
  uint8_t b = 0;
  uint64_t pos = BytePos(d, static_cast<uint32_t>(h));
  if (ReadAt(d, pos, &b, 1) == -1) return IndexIoErr();
  if (b & d->curMask) return 0;
  b |= d->curMask;
  if (WriteAt(d, pos, &b, 1) != 0) return IndexIoErr();
  return 0;
}

void DelKeyBit(AamDescriptor* d, int h) {
  const uint64_t sector = d->baseSector + H(d) + static_cast<uint32_t>(h);
  bool failed = false;
  if (uint8_t* p = CacheByte(d, sector, d->curByte, &failed)) {
    if (*p & d->curMask) {
      *p &= static_cast<uint8_t>(~d->curMask);
      CacheByteChanged(d, sector, d->curByte);
    }
    return;
  }
  if (failed) return;
  uint8_t b = 0;
  uint64_t pos = BytePos(d, static_cast<uint32_t>(h));
  if (ReadAt(d, pos, &b, 1) != 0) return;
  if (!(b & d->curMask)) return;
  b &= static_cast<uint8_t>(~d->curMask);
  WriteAt(d, pos, &b, 1);
}

uint16_t AddKeys(AamDescriptor* d, uint8_t mask, uint8_t value) {
  for (int h = 1; h < 256; ++h) {
    if ((d->signature[h] & mask) != value) continue;
    uint16_t r = AddKeyBit(d, h);
    if (r != 0) return r;
  }
  return 0;
}

void DelKeys(AamDescriptor* d, uint8_t mask, uint8_t value, bool keepMap) {
  for (int h = 1; h < 256; ++h)
    if ((d->signature[h] & mask) == value) DelKeyBit(d, h);
  if (!keepMap) DelKeyBit(d, 0);
}

int GetNextAAMBlock(FCB* f, AamDescriptor* d) {
  (void)f;
  d->mapByte = 0;
  d->mapBit = 0;
  d->mapMask = 0;
  for (;;) {
    d->baseSector += kBlockSectors;
    int r = LoadBlock(d);
    if (r < 0) break;
    if (r > 0) return 0;
  }
  // Ran off the end: the map holds the last block's record map, so that a
  // backward step walks back through that block. Without any block there is
  // nothing to walk.
  d->dataPos = ~0ull;
  d->mapByte = kSectorSize - 1;
  if (d->baseSector >= kBlockSectors) {
    d->baseSector -= kBlockSectors;
    if (AAMReadSec(d, d->baseSector + H(d), d->sector) != 0) memset(d->sector, 0, kSectorSize);
  } else {
    d->baseSector = 0;
    memset(d->sector, 0, kSectorSize);
  }
  SetOver();
  return 1;
}

int GetPriorAAMBlock(FCB* f, AamDescriptor* d) {
  (void)f;
  d->mapBit = 0;
  d->mapMask = 0;
  while (d->baseSector != 0) {
    d->baseSector -= kBlockSectors;
    if (LoadBlock(d) > 0) {
      d->mapByte = kSectorSize - 1;
      return 0;
    }
  }
  d->dataPos = ~0ull;
  d->mapByte = 0;
  SetOver();
  return 1;
}

int GetNextAAMBitEx(FCB* f, AamDescriptor* d) {
  for (;;) {
    if (AamPollAbort(f)) return 0;
    const uint32_t from = d->mapMask != 0 ? d->mapByte * 8u + d->mapBit + 1 : d->mapByte * 8u;
    const uint32_t k = MapNextBit(d->sector, from);
    if (k < kMapBits) {
      d->mapByte = static_cast<uint16_t>(k / 8);
      d->mapBit = static_cast<uint16_t>(k % 8);
      d->mapMask = BitMap[k % 8];
      return 1;
    }
    d->mapByte = kSectorSize - 1;
    d->mapMask = 0;
    if (GetNextAAMBlock(f, d) != 0) return 0;
  }
}

int GetPriorAAMBit(FCB* f, AamDescriptor* d) {
  for (;;) {
    if (AamPollAbort(f)) return 0;
    const uint32_t top = d->mapByte * 8u + (d->mapMask != 0 ? d->mapBit : 8u);
    const uint32_t k = top == 0 ? kMapBits : MapPriorBit(d->sector, 0, top - 1);
    if (k < kMapBits) {
      d->mapByte = static_cast<uint16_t>(k / 8);
      d->mapBit = static_cast<uint16_t>(k % 8);
      d->mapMask = BitMap[k % 8];
      return 1;
    }
    d->mapByte = 0;
    d->mapMask = 0;
    if (GetPriorAAMBlock(f, d) != 0) return 0;
  }
}

}  // namespace zad::aam
