// The AAM block cache and the read window. An index this process holds alone
// (Exclusive) keeps whole blocks in memory across statements; what changed is
// written back at close, when the FCB joins a transaction, or when the cache
// needs the room for another block. Its data file is always written through
// (the transaction layer caches its records). A Share writer keeps the blocks
// a statement changes only for that statement, so that a record's bits cost
// one read and one write of its block, and every block is on disk before the
// statement's lock goes.
// A Share read statement reads the data file in windows of a few KiB, so
// that the candidates that fail their check after the first cost no read of
// their own; the window goes when the statement ends.
// While a transaction is open no cache is used: the transaction layer holds
// the changes, and a rollback must not leave a cache ahead of the file.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/errors.h"
#include "core/global.h"
#include "core/text.h"
#include "core/trans.h"
#include "index/aam/aam_engine.h"

namespace zad::aam {

namespace {

constexpr uint32_t kWindowBytes = 4096;
// A forward window over fixed-length candidates reaches at most this far.
constexpr uint32_t kWindowMax = 65536;
constexpr uint32_t kPageBytes = 4096;
constexpr uint64_t kReachPages = 2;
// Blocks an Exclusive index keeps (64 KiB each): 64 MiB by default.
uint32_t gBlockLimit = 1024;

struct CachedBlock {
  uint32_t valid;    // bytes from the block's start that the file holds (or will)
  uint32_t dirtyLo;  // changed bytes [dirtyLo, dirtyHi); dirtyHi 0 when clean
  uint32_t dirtyHi;
  uint8_t bytes[kBlockBytes];
};

}  // namespace

struct AamCache {
  std::vector<CachedBlock*> blocks;  // by block number
  uint32_t blockCount = 0;
  uint32_t blockHand = 0;            // where the next eviction looks first
  int64_t indexEnd = -1;             // Exclusive: the index file's size as the cache sees it
  bool statement = false;            // a Share writer's statement is running
  bool windowOn = false;             // a Share read statement is running
  uint64_t windowPos = 0;            // its window: file bytes [windowPos, + windowLen)
  uint32_t windowLen = 0;
  uint32_t windowAsked = 0;          // bytes its read asked for (more than windowLen: the file ended)
  uint32_t windowReads = 0;          // reads of the window in this statement
  std::unique_ptr<uint8_t[]> window; // kWindowMax bytes, had at the first Share read statement
  std::unique_ptr<uint8_t[]> run;    // a search's runs of sectors of a block
};

namespace {

bool InTransaction() { return pGlobalFhData != nullptr && pGlobalFhData->transLevel != 0; }

void CountRead() {
  if (pGlobalFhData) ++pGlobalFhData->sectorCounters[0];
}
void CountWrite() {
  if (pGlobalFhData) ++pGlobalFhData->sectorCounters[1];
}

int32_t ReadFile(int32_t fd, uint64_t pos, uint8_t* buf, uint32_t n) {
  uint32_t have = 0;
  while (have < n) {
    int32_t got = TransReadAt(fd, buf + have, n - have, pos + have);
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<uint32_t>(got);
  }
  return static_cast<int32_t>(have);
}

uint64_t BlockStart(const AamDescriptor* d, uint64_t b) {
  return SectorOffset(d->headerSectors, b, 0);
}

bool WriteBack(AamDescriptor* d, uint64_t b, CachedBlock* cb) {
  if (cb->dirtyHi == 0) return true;
  const uint64_t at = BlockStart(d, b) + cb->dirtyLo;
  const uint32_t n = cb->dirtyHi - cb->dirtyLo;
  CountWrite();
  if (TransWriteAt(d->descriptor, cb->bytes + cb->dirtyLo, n, at) != static_cast<int32_t>(n))
    return false;
  cb->dirtyHi = 0;
  if (d->cache->indexEnd >= 0 && static_cast<int64_t>(at + n) > d->cache->indexEnd)
    d->cache->indexEnd = static_cast<int64_t>(at + n);
  return true;
}

void DropBlocks(AamCache* c) {
  for (CachedBlock*& cb : c->blocks) {
    delete cb;
    cb = nullptr;
  }
  c->blocks.clear();
  c->blockCount = 0;
  c->indexEnd = -1;
}

AamCache* CacheOf(AamDescriptor* d) {
  if (d->cache == nullptr) d->cache = new (std::nothrow) AamCache();
  return d->cache;
}

// What the index cache does for this statement. Inside a transaction the
// cache gives up what it holds (changes written first) and stands aside.
enum class Use { None, Keep, Statement };
Use IndexUse(AamDescriptor* d) {
  if (d->descriptor <= 0) return Use::None;
  if (InTransaction()) {
    if (d->cache && d->cache->blockCount) {
      FlushIndexCache(d);
      DropBlocks(d->cache);
    }
    return Use::None;
  }
  if (d->mode & kModeExclusive) return CacheOf(d) ? Use::Keep : Use::None;
  if (d->cache && d->cache->statement) return Use::Statement;
  return Use::None;
}

// Makes room for one more block: the first one found from the hand on goes
// (written back first). A block whose write-back fails stays.
void MakeRoom(AamDescriptor* d, AamCache* c) {
  if (c->blockCount < gBlockLimit) return;
  const size_t n = c->blocks.size();
  for (size_t i = 0; i < n; ++i) {
    size_t at = (c->blockHand + i) % n;
    CachedBlock* cb = c->blocks[at];
    if (cb == nullptr || !WriteBack(d, at, cb)) continue;
    delete cb;
    c->blocks[at] = nullptr;
    --c->blockCount;
    c->blockHand = static_cast<uint32_t>(at + 1);
    return;
  }
}

CachedBlock* Slot(AamCache* c, uint64_t b) {
  return b < c->blocks.size() ? c->blocks[b] : nullptr;
}

CachedBlock* Insert(AamDescriptor* d, AamCache* c, uint64_t b) {
  MakeRoom(d, c);
  auto* cb = new (std::nothrow) CachedBlock;
  if (cb == nullptr) return nullptr;
  cb->valid = cb->dirtyLo = cb->dirtyHi = 0;
  if (b >= c->blocks.size()) c->blocks.resize(b + 1, nullptr);
  c->blocks[b] = cb;
  ++c->blockCount;
  return cb;
}

// Reads block b into the cache; null when it cannot be read or kept.
CachedBlock* Load(AamDescriptor* d, AamCache* c, uint64_t b) {
  if (CachedBlock* cb = Slot(c, b)) return cb;
  CachedBlock* cb = Insert(d, c, b);
  if (cb == nullptr) return nullptr;
  CountRead();
  int32_t got = ReadFile(d->descriptor, BlockStart(d, b), cb->bytes, kBlockBytes);
  if (got < 0) {
    c->blocks[b] = nullptr;
    --c->blockCount;
    delete cb;
    return nullptr;
  }
  // Bytes the file does not hold read as zeros, as a read past its end does.
  memset(cb->bytes + got, 0, kBlockBytes - static_cast<uint32_t>(got));
  cb->valid = static_cast<uint32_t>(got);
  cb->dirtyLo = cb->dirtyHi = 0;
  return cb;
}

void MarkDirty(CachedBlock* cb, uint32_t from, uint32_t to) {
  if (cb->dirtyHi == 0) {
    cb->dirtyLo = from;
    cb->dirtyHi = to;
  } else {
    if (from < cb->dirtyLo) cb->dirtyLo = from;
    if (to > cb->dirtyHi) cb->dirtyHi = to;
  }
  if (to > cb->valid) cb->valid = to;
}

// Exclusive: whether block b's record map lies inside the index file, known
// without a read.
bool PastEnd(AamDescriptor* d, AamCache* c, uint64_t b) {
  if (c->indexEnd < 0) {
    int64_t size = TransFileEnd(d->descriptor);
    if (size < 0) return false;
    c->indexEnd = size;
  }
  return BlockStart(d, b) + kSectorSize > static_cast<uint64_t>(c->indexEnd);
}

}  // namespace

uint8_t* CacheRunBuffer(AamDescriptor* d) {
  AamCache* c = CacheOf(d);
  if (c == nullptr) return nullptr;
  if (!c->run) c->run.reset(new (std::nothrow) uint8_t[kBlockBytes]);
  return c->run.get();
}

void AamCacheLimit(uint32_t blocks) { gBlockLimit = blocks ? blocks : 1; }

int CacheReadSec(AamDescriptor* d, uint64_t sector, uint8_t* buf, bool* served) {
  *served = false;
  if (sector < d->headerSectors) return 0;
  const Use use = IndexUse(d);
  if (use == Use::None) return 0;
  AamCache* c = d->cache;
  const uint64_t rel = sector - d->headerSectors;
  const uint64_t b = rel / kBlockSectors;
  const uint32_t off = static_cast<uint32_t>(rel % kBlockSectors) * kSectorSize;
  CachedBlock* cb = Slot(c, b);
  if (cb == nullptr) {
    // A Share writer reads the maps it only looks at sector by sector.
    if (use == Use::Statement) return 0;
    if (PastEnd(d, c, b)) {
      *served = true;
      return -static_cast<int>(kSectorSize);
    }
    cb = Load(d, c, b);
    if (cb == nullptr) return 0;
  }
  *served = true;
  uint32_t have = cb->valid > off ? cb->valid - off : 0;
  if (have > kSectorSize) have = kSectorSize;
  memcpy(buf, cb->bytes + off, have);
  return have == kSectorSize ? 0 : static_cast<int>(have) - static_cast<int>(kSectorSize);
}

uint8_t* CacheByte(AamDescriptor* d, uint64_t sector, uint32_t byte, bool* failed) {
  *failed = false;
  if (sector < d->headerSectors || IndexUse(d) == Use::None) return nullptr;
  const uint64_t rel = sector - d->headerSectors;
  CachedBlock* cb = Load(d, d->cache, rel / kBlockSectors);
  if (cb == nullptr) {
    *failed = true;
    return nullptr;
  }
  return cb->bytes + (rel % kBlockSectors) * kSectorSize + byte;
}

void CacheByteChanged(AamDescriptor* d, uint64_t sector, uint32_t byte) {
  const uint64_t rel = sector - d->headerSectors;
  CachedBlock* cb = Slot(d->cache, rel / kBlockSectors);
  const uint32_t at = static_cast<uint32_t>(rel % kBlockSectors) * kSectorSize + byte;
  MarkDirty(cb, at, at + 1);
  AamCache* c = d->cache;
  const int64_t end = static_cast<int64_t>(BlockStart(d, rel / kBlockSectors) + at + 1);
  if (c->indexEnd >= 0 && end > c->indexEnd) c->indexEnd = end;
}

int CacheNewBlock(AamDescriptor* d, uint64_t block, uint8_t* map, bool* served) {
  *served = false;
  if (IndexUse(d) == Use::None) return 0;
  AamCache* c = d->cache;
  CachedBlock* cb = Slot(c, block);
  if (cb == nullptr) cb = Insert(d, c, block);
  if (cb == nullptr) return 0;
  *served = true;
  memset(cb->bytes, 0, kBlockBytes);
  cb->valid = 0;
  MarkDirty(cb, 0, kBlockBytes);
  if (c->indexEnd >= 0) {
    const int64_t end = static_cast<int64_t>(BlockStart(d, block) + kBlockBytes);
    if (end > c->indexEnd) c->indexEnd = end;
  }
  memcpy(map, cb->bytes, kSectorSize);
  return 0;
}

int64_t CacheIndexSize(AamDescriptor* d) {
  if (IndexUse(d) != Use::Keep) return -2;
  AamCache* c = d->cache;
  if (c->indexEnd < 0) {
    int64_t size = TransFileEnd(d->descriptor);
    if (size < 0) return -1;
    c->indexEnd = size;
  }
  return c->indexEnd;
}

bool FlushIndexCache(AamDescriptor* d) {
  AamCache* c = d->cache;
  if (c == nullptr || d->descriptor <= 0) return true;
  bool ok = true;
  for (size_t b = 0; b < c->blocks.size(); ++b)
    if (CachedBlock* cb = c->blocks[b]) ok = WriteBack(d, b, cb) && ok;
  return ok;
}

void AamCacheStatementStart(AamDescriptor* d) {
  if ((d->mode & kModeExclusive) || InTransaction()) return;
  if (AamCache* c = CacheOf(d)) c->statement = true;
}

uint16_t AamCacheStatementEnd(AamDescriptor* d) {
  AamCache* c = d->cache;
  if (c == nullptr || !c->statement) return 0;
  c->statement = false;
  const bool ok = FlushIndexCache(d);
  DropBlocks(c);
  return ok ? 0 : IndexIoErr();
}

uint16_t AamCacheClose(AamDescriptor* d, bool write) {
  if (d->cache == nullptr) return 0;
  const bool ok = !write || FlushIndexCache(d);
  AamCacheFree(d);
  return ok ? 0 : IndexIoErr();
}

void AamCacheFree(AamDescriptor* d) {
  if (d->cache == nullptr) return;
  DropBlocks(d->cache);
  delete d->cache;
  d->cache = nullptr;
}

void AamWindowOpen(AamDescriptor* d) {
  if ((d->mode & kModeExclusive) || InTransaction()) return;
  AamCache* c = CacheOf(d);
  if (c == nullptr) return;
  if (!c->window) c->window.reset(new (std::nothrow) uint8_t[kWindowMax]);
  if (c->window) {
    c->windowOn = true;
    c->windowLen = 0;
    c->windowReads = 0;
  }
}

void AamWindowClose(AamDescriptor* d) {
  if (AamCache* c = d->cache) {
    c->windowOn = false;
    c->windowLen = 0;
  }
}

namespace {

// The bytes a forward window read at pos needs for the n bytes of the
// current candidate of a fixed-length file. The first read of a statement
// takes the candidates that end inside the page the candidate ends in: a
// statement mostly delivers its first candidate, and a read costs the same
// for any part of a page. Each further read of the statement met candidates
// that failed, so it reaches on to the candidates behind, as long as the
// next one ends within kReachPages pages of the one before: a transfer costs
// about what moving four more pages within it does, and the candidate may
// not be needed. Anything else reads a whole small window.
uint32_t CandidateSpan(const FCB* f, const AamDescriptor* d, uint64_t pos, uint32_t n,
                       bool firstRead) {
  const uint64_t bl = f->blockLen;
  if (!(f->flagsB & kFbFixed) || bl == 0 || d->mapMask == 0 || CandidateRecord(d) * bl != pos)
    return kWindowBytes;
  uint64_t end = pos + n;
  const uint64_t firstRec = d->baseSector * 8;
  const uint32_t after = d->mapByte * 8u + d->mapBit + 1;  // map bits behind the candidate
  if (firstRead) {
    // The last candidate of the map that ends inside the page.
    const uint64_t pageEnd = (end + kPageBytes - 1) / kPageBytes * kPageBytes;
    const uint64_t lastRec = pageEnd / bl - 1;
    const uint64_t top = lastRec - firstRec;
    const uint32_t k = MapPriorBit(d->sector, after,
                                   top >= kSectorSize * 8 ? kSectorSize * 8 - 1 : static_cast<uint32_t>(top));
    if (k < kSectorSize * 8 && (firstRec + k + 1) * bl > end) end = (firstRec + k + 1) * bl;
    return static_cast<uint32_t>(end - pos);
  }
  const uint64_t limit = pos + kWindowMax;
  for (uint32_t k = MapNextBit(d->sector, after); k < kSectorSize * 8;
       k = MapNextBit(d->sector, k + 1)) {
    const uint64_t e = (firstRec + k + 1) * bl;
    if (e > limit || e > end + kReachPages * kPageBytes) break;
    end = e;
  }
  return static_cast<uint32_t>(end - pos);
}

// n bytes at pos from the statement's window, read anew where it does not
// hold them; -2 when no window is open or n does not fit one.
int32_t WindowRead(FCB* f, AamDescriptor* d, AamCache* c, uint64_t pos, uint8_t* out,
                   uint32_t n) {
  if (!c->windowOn || n > kWindowBytes || InTransaction()) return -2;
  const bool inside = c->windowLen != 0 && pos >= c->windowPos &&
                      (pos + n <= c->windowPos + c->windowLen ||
                       (c->windowLen < c->windowAsked && pos < c->windowPos + c->windowAsked));
  if (!inside) {
    // A backward search reads the window that ends with the record.
    uint64_t at = pos;
    uint32_t ask = kWindowBytes;
    if (c->windowLen != 0 && pos < c->windowPos && pos + n < c->windowPos)
      at = pos + n > kWindowBytes ? pos + n - kWindowBytes : 0;
    else
      ask = CandidateSpan(f, d, pos, n, c->windowReads == 0);
    ++c->windowReads;
    int32_t got = ReadFile(f->descriptor, at, c->window.get(), ask);
    if (got < 0) {
      c->windowLen = 0;
      return -1;
    }
    c->windowPos = at;
    c->windowLen = static_cast<uint32_t>(got);
    c->windowAsked = ask;
  }
  // A window shorter than asked for ends where the file ended.
  const uint64_t from = pos - c->windowPos;
  uint64_t have = c->windowLen > from ? c->windowLen - from : 0;
  if (have > n) have = n;
  memcpy(out, c->window.get() + from, have);
  return static_cast<int32_t>(have);
}

}  // namespace

int32_t CacheReadData(FCB* f, AamDescriptor* d, uint64_t pos, uint8_t* out, uint32_t n) {
  if (f->descriptor <= 0 || (f->mode & kModeExclusive) || d->cache == nullptr) return -2;
  return WindowRead(f, d, d->cache, pos, out, n);
}

}  // namespace zad::aam
