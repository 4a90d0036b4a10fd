// ISI sector transfers: the read with its two recoveries (a bad handle is
// opened again; a short read of a file that another process rebuilt is
// repeated, on a fresh handle when needed), the write, the per-index sector
// cache, and the verify-log hook of the engine.
#include "index/isi/isi_sector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/fcb.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/prologue.h"
#include "core/region.h"
#include "core/trans.h"

extern "C" {
uint32_t gIsiCacheSizeDefault = 100;
}

namespace zad {

IsiVerifyHooks gIsiVerifyHooks = {};

namespace {

// The sector counters of the global block: reads in words 0-1, writes in
// words 2-3, each a 64-bit count low word first.
void Bump(uint32_t* counter) {
  if (++counter[0] == 0) ++counter[1];
}

bool TransOpen() { return pGlobalFhData && pGlobalFhData->transLevel != 0; }
bool NoReopen() { return pGlobalFhData && (pGlobalFhData->options & kOptNoReopen); }
int32_t LastOsError() { return pGlobalFhData ? pGlobalFhData->lastOsError : errno; }
uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }

constexpr const char* kKindText[] = {"", "WIN", "SIZ", " FH", "LSK"};

bool HandleOpen(int32_t fd) {
  const int err = errno;
  const bool open = fcntl(fd, F_GETFD) != -1;
  errno = err;
  return open;
}

int32_t OpenByName(const IsiDescriptor* d) {
  if (d->name == nullptr) {
    errno = ENOENT;
    return -1;
  }
  int fd;
  // Like the handle of the open, the new one is not passed to programs
  // that this process starts.
  do fd = open(d->name, O_RDWR | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// ---- The cache -------------------------------------------------------------

}  // namespace
}  // namespace zad

namespace {
// Sectors of a chunk; their bytes come first, each at a line boundary.
constexpr uint32_t kChunkEntries = 64;
// Table slots of a page: the sectors of 256 KiB of the file.
constexpr uint32_t kPageSlots = 512;
constexpr uint32_t kFirstPages = 16;
constexpr uint64_t kNoPos = ~0ull;
}  // namespace

// What the cache knows of its entries, a chunk at a time; their bytes lie in
// the cache's region, entry n at n * kIsiSector.
struct IsiCacheChunk {
  uint64_t pos[kChunkEntries];   // kNoPos: in no slot
  uint8_t dirty[kChunkEntries];  // newer than the file
};

struct IsiCacheSlot {
  uint32_t entry;  // entry number + 1; 0 none
  uint32_t generation;
};

namespace zad {
namespace {

IsiCacheChunk* ChunkOf(const IsiCache* c, uint32_t n) { return c->chunks[n / kChunkEntries]; }
uint8_t* DataOf(const IsiCache* c, uint32_t n) { return c->bytes + static_cast<uint64_t>(n) * kIsiSector; }
uint64_t& PosOf(const IsiCache* c, uint32_t n) { return ChunkOf(c, n)->pos[n % kChunkEntries]; }
uint8_t& DirtyOf(const IsiCache* c, uint32_t n) { return ChunkOf(c, n)->dirty[n % kChunkEntries]; }

// Whether the cache takes part for a transfer at pos: sectors behind the
// header sectors and the root, which the descriptor holds anyway.
bool Cacheable(const IsiCache* c, uint64_t pos) {
  return c != nullptr && pos >= 3 * kIsiSector && pos % kIsiSector == 0;
}

// The table slot of pos, null when its page was never needed.
IsiCacheSlot* SlotAt(const IsiCache* c, uint64_t pos) {
  const uint64_t sector = pos / kIsiSector;
  const uint64_t page = sector / kPageSlots;
  if (page >= c->pageCount || c->pages[page] == nullptr) return nullptr;
  return &c->pages[page][sector % kPageSlots];
}

// The same, its page made when needed; null without memory.
IsiCacheSlot* MakeSlot(IsiCache* c, uint64_t pos) {
  const uint64_t sector = pos / kIsiSector;
  const uint64_t page = sector / kPageSlots;
  if (page > UINT32_MAX / 2) return nullptr;
  if (page >= c->pageCount) {
    const uint32_t n = std::max(static_cast<uint32_t>(page) + 1, c->pageCount * 2);
    auto* pages = static_cast<IsiCacheSlot**>(OsMalloc(n * static_cast<uint32_t>(sizeof(IsiCacheSlot*))));
    if (pages == nullptr) return nullptr;
    memset(pages, 0, n * sizeof(IsiCacheSlot*));
    if (c->pageCount) memcpy(pages, c->pages, c->pageCount * sizeof(IsiCacheSlot*));
    OsFree(c->pages);
    c->pages = pages;
    c->pageCount = n;
  }
  if (c->pages[page] == nullptr) {
    auto* slots = static_cast<IsiCacheSlot*>(OsMalloc(kPageSlots * static_cast<uint32_t>(sizeof(IsiCacheSlot))));
    if (slots == nullptr) return nullptr;
    memset(slots, 0, kPageSlots * sizeof(IsiCacheSlot));
    c->pages[page] = slots;
  }
  return &c->pages[page][sector % kPageSlots];
}

// The entry number + 1 that holds pos, of any generation; 0 when none.
uint32_t FindAny(const IsiCache* c, uint64_t pos) {
  const IsiCacheSlot* s = SlotAt(c, pos);
  return s ? s->entry : 0;
}

// The same, of the current generation only.
uint32_t Find(const IsiCache* c, uint64_t pos) {
  const IsiCacheSlot* s = SlotAt(c, pos);
  return s && s->entry && s->generation == c->generation ? s->entry : 0;
}

// Takes an entry out of its slot.
void Unmap(IsiCache* c, uint32_t n) {
  uint64_t& pos = PosOf(c, n);
  if (pos == kNoPos) return;
  if (IsiCacheSlot* s = SlotAt(c, pos); s && s->entry == n + 1) s->entry = 0;
  pos = kNoPos;
}

// Writes a sector newer than the file to it.
bool WriteDirty(IsiDescriptor* d, uint32_t n) {
  IsiCache* c = d->cache;
  if (TransWriteAt(d->handle, DataOf(c, n), kIsiSector, PosOf(c, n)) != static_cast<int32_t>(kIsiSector))
    return false;
  DirtyOf(c, n) = 0;
  --c->dirty;
  return true;
}

constexpr size_t kRegionBytes = static_cast<size_t>(kIsiCacheDefaultSectors) * kIsiSector;

// The entries of a large page of the region are given one when the index
// fills it at the open, or once the cache has filled a large page before
// it: a small index never takes one.
void OpenLargePage(IsiDescriptor* d, uint32_t n) {
  constexpr uint32_t kLargePageEntries = kLargePage / kIsiSector;
  IsiCache* c = d->cache;
  if (n % kLargePageEntries != 0 || n + kLargePageEntries > c->reserved) return;
  const uint64_t end = std::max(d->endPos, IsiLfaToPos(d, IsiHeader{d->header}.EndLFA()));
  if (n > 0 || end / kIsiSector >= kLargePageEntries) RegionUseLargePages(DataOf(c, n), kLargePage);
}

// Makes what the cache knows of fresh entry n: true when it is there.
bool ChunkFor(IsiDescriptor* d, uint32_t n) {
  IsiCache* c = d->cache;
  const uint32_t chunk = n / kChunkEntries;
  if (chunk < c->chunkCount) return true;
  auto* list = static_cast<IsiCacheChunk**>(
      OsMalloc((chunk + 1) * static_cast<uint32_t>(sizeof(IsiCacheChunk*))));
  auto* k = list ? static_cast<IsiCacheChunk*>(OsMalloc(sizeof(IsiCacheChunk))) : nullptr;
  if (k == nullptr) {
    OsFree(list);
    return false;
  }
  OpenLargePage(d, chunk * kChunkEntries);
  for (uint32_t i = 0; i < kChunkEntries; ++i) {
    k->pos[i] = kNoPos;
    k->dirty[i] = 0;
  }
  if (chunk) memcpy(list, c->chunks, chunk * sizeof(IsiCacheChunk*));
  list[chunk] = k;
  OsFree(c->chunks);
  c->chunks = list;
  c->chunkCount = chunk + 1;
  return true;
}

// A fresh entry number: a new one while the limit allows and memory lasts,
// else the one at the hand (taken out of its slot; one newer than the file
// is written first). -1 when there is none.
int64_t TakeEntry(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c->count < c->limit) {
    if (ChunkFor(d, c->count)) return c->count++;
    c->limit = c->count;  // memory is short: recycle from now on
  }
  if (c->count == 0) return -1;
  const uint32_t n = c->hand;
  if (DirtyOf(c, n) && !WriteDirty(d, n)) return -1;
  c->hand = (c->hand + 1) % c->count;
  Unmap(c, n);
  return n;
}

// Entry n takes a sector's bytes, newer than the file or as the file holds
// them.
void Fill(IsiCache* c, uint32_t n, const uint8_t* data, bool dirty) {
  uint8_t& flag = DirtyOf(c, n);
  if (flag != dirty) {
    flag = dirty;
    if (dirty) ++c->dirty;
    else --c->dirty;
  }
  memcpy(DataOf(c, n), data, kIsiSector);
}

// Puts the sector at pos into the cache (over what it held there), newer
// than the file or as the file holds it. False when it found no room.
bool Place(IsiDescriptor* d, uint64_t pos, const uint8_t* data, bool dirty = false) {
  IsiCache* c = d->cache;
  uint32_t n;
  IsiCacheSlot* s;
  if (const uint32_t e = FindAny(c, pos)) {
    n = e - 1;
    s = SlotAt(c, pos);
  } else {
    if ((s = MakeSlot(c, pos)) == nullptr) return false;
    const int64_t t = TakeEntry(d);
    if (t < 0) return false;
    n = static_cast<uint32_t>(t);
    s->entry = n + 1;
    PosOf(c, n) = pos;
  }
  s->generation = c->generation;
  Fill(c, n, data, dirty);
  return true;
}

// The bytes the cache holds for the sector at pos, or null.
const uint8_t* HeldAt(const IsiCache* c, uint64_t pos) {
  if (!Cacheable(c, pos)) return nullptr;
  const uint32_t e = Find(c, pos);
  return e ? DataOf(c, e - 1) : nullptr;
}

// A sector the cache holds goes to the transfer buffer without a system
// call (a hit needs no handle). True when served.
bool ServeFromCache(IsiDescriptor* d) {
  const uint8_t* held = d->readSize == kIsiSector ? HeldAt(d->cache, d->qLFA) : nullptr;
  if (held == nullptr) return false;
  memcpy(d->transfer, held, kIsiSector);
  ++d->cache->hits;
  return true;
}

constexpr int32_t kNotRead = INT32_MIN;

// An index held alone is mostly read whole: a miss reads the run of sectors
// behind it that the cache lacks (up to the index's end as the descriptor
// knows it, when it knows one) straight into fresh entries. The bytes read,
// or kNotRead when the entries could not be made.
int32_t ReadIntoFreshEntries(IsiDescriptor* d, uint64_t end) {
  IsiCache* c = d->cache;
  const uint64_t at = d->qLFA;
  uint32_t n = 1;
  while (n < kIsiReadAheadAlone && !(end > at + kIsiSector && at + (n + 1) * kIsiSector > end) &&
         Find(c, at + n * kIsiSector) == 0)
    ++n;
  const uint32_t first = c->count;
  for (uint32_t k = 0; k < n; ++k)
    if (!ChunkFor(d, first + k)) return kNotRead;
  const int32_t got = TransReadAt(d->handle, DataOf(c, first), n * kIsiSector, at);
  if (got < 0) return got;
  ++c->misses;
  if (got > 0) memcpy(d->transfer, DataOf(c, first), std::min<size_t>(got, kIsiSector));
  // Each whole sector read goes into its entry; the entries left over stay fresh.
  uint32_t placed = 0;
  for (; placed < static_cast<uint32_t>(got) / kIsiSector; ++placed) {
    const uint64_t pos = at + static_cast<uint64_t>(placed) * kIsiSector;
    IsiCacheSlot* s = MakeSlot(c, pos);
    if (s == nullptr) break;
    s->entry = first + placed + 1;
    s->generation = c->generation;
    PosOf(c, first + placed) = pos;
  }
  c->count = first + placed;
  return std::min<int32_t>(got, kIsiSector);
}

// The read of one transfer: a sector missing from the cache is read with
// the sectors behind it in one transfer, and those the cache does not hold
// yet go into it (what it holds is never older than the file).
int32_t ReadTransfer(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c == nullptr || c->ahead == nullptr || d->readSize != kIsiSector || !Cacheable(c, d->qLFA))
    return TransReadAt(d->handle, d->transfer, d->readSize, d->qLFA);
  // No sector lies behind the index's end as this descriptor knows it; an
  // end it does not know leaves the whole read-ahead.
  uint64_t end = std::max(d->endPos, IsiLfaToPos(d, IsiHeader{d->header}.EndLFA()));
  if ((d->mode & kModeExclusive) && c->count + kIsiReadAheadAlone <= c->limit)
    if (const int32_t r = ReadIntoFreshEntries(d, end); r != kNotRead) return r;
  uint32_t want = kIsiReadAhead * kIsiSector;
  if (end > d->qLFA + kIsiSector && end - d->qLFA < want)
    want = static_cast<uint32_t>((end - d->qLFA) / kIsiSector * kIsiSector);
  const int32_t got = TransReadAt(d->handle, c->ahead, want, d->qLFA);
  if (got < 0) return got;
  ++c->misses;
  if (got < static_cast<int32_t>(kIsiSector)) {
    memcpy(d->transfer, c->ahead, static_cast<size_t>(got));
    return got;
  }
  memcpy(d->transfer, c->ahead, kIsiSector);
  // Making room may write a sector newer than the file back to it and drop
  // it from the cache; that sector in the buffer is then older than the
  // file, so the rest of the buffer is left out once any was written back.
  const uint32_t dirty = c->dirty;
  for (int32_t at = kIsiSector; at + static_cast<int32_t>(kIsiSector) <= got && c->dirty == dirty;
       at += kIsiSector) {
    const uint64_t pos = d->qLFA + static_cast<uint64_t>(at);
    if (Find(c, pos) == 0) Place(d, pos, c->ahead + at);
  }
  // The sector asked for goes in last, so that a small cache keeps it.
  Place(d, d->qLFA, c->ahead);
  return static_cast<int32_t>(kIsiSector);
}

// One read attempt; the raw byte count (-1 when nothing could be read). A
// transfer that fails on a bad handle opens the file again by its name and
// is made once more.
int32_t SecReadRaw(IsiDescriptor* d, int32_t* kind, uint32_t* value) {
  *kind = kSecReadWhole;
  *value = 0;
  if (ServeFromCache(d)) {
    if (pGlobalFhData) Bump(pGlobalFhData->sectorCounters);
    return d->readSize;
  }
  int32_t bytes = ReadTransfer(d);
  // EBADF from a descriptor that is still open (one not open for reading)
  // is a failed read, not a handle gone bad.
  if (bytes < 0 && errno == EBADF && !TransOpen() && !NoReopen() && !HandleOpen(d->handle)) {
    const int err = errno;
    IsiNoteOsError();
    const int32_t old = d->handle;
    const int fd = OpenByName(d);
    if (fd >= 0) {
      d->handle = fd;
      IsiResetCache(d);
      bytes = ReadTransfer(d);
      IsiLogOpen(d, kIsiLogBrief,
                 "secread:     Bad File Handle = '0x%p'....ISI file was REOPENED!\r\n",
                 reinterpret_cast<void*>(static_cast<intptr_t>(old)));
    } else {
      *kind = kSecReadBadHandle;
      errno = err;
    }
  }
  if (*kind == kSecReadWhole) {
    if (bytes < 0) {
      IsiNoteOsError();
      bytes = -1;
      *kind = kSecReadFailed;
      *value = static_cast<uint32_t>(LastOsError());
    } else if (bytes < d->readSize) {
      *kind = kSecReadShort;
      *value = static_cast<uint32_t>(bytes);
    }
  }
  // The value is shown as a pointer, as the text always has shown it
  // ("(nil)" for 0).
  if (*kind != kSecReadWhole)
    IsiSetExtError("SECRD:%08Xh %sERR:%ph", Low32(d->qLFA), kKindText[*kind],
                   reinterpret_cast<void*>(static_cast<uintptr_t>(*value)));
  if (pGlobalFhData) Bump(pGlobalFhData->sectorCounters);
  return bytes;
}

int32_t RetryRaw(IsiDescriptor* d, int32_t kind, int32_t bytes) {
  if (NoReopen() || TransOpen() || kind != kSecReadShort) return bytes;
  uint32_t value;
  int64_t end = TransFileEnd(d->handle);
  if (end >= 0 && d->qLFA + d->sectorSize <= static_cast<uint64_t>(end))
    return SecReadRaw(d, &kind, &value);
  // The file seen through this handle is too short: another process may have
  // put a rebuilt index under the name. Everything is kept for a failed open.
  GlobalFhData* g = pGlobalFhData;
  int savedErrno = errno;
  int32_t old = d->handle;
  int32_t savedOs = g ? g->lastOsError : 0;
  int32_t savedCell = GetErrCell();
  char savedText[sizeof g->extErrorText] = {};
  if (g) memcpy(savedText, g->extErrorText, sizeof savedText);
  int fd = OpenByName(d);
  if (fd < 0) {
    errno = savedErrno;
    if (g) {
      g->lastOsError = savedOs;
      memcpy(g->extErrorText, savedText, sizeof savedText);
    }
    SetErrCell(savedCell);
    return bytes;
  }
  d->handle = fd;
  IsiCache* oldCache = d->cache;
  d->cache = nullptr;  // the first read on the new file comes from the file
  int32_t r = SecReadRaw(d, &kind, &value);
  d->cache = oldCache;
  if (r == d->readSize && kind == kSecReadWhole) {
    if (old >= 2) CloseDescriptor(old);
    // Sectors cached from the old file say nothing about the new one.
    IsiResetCache(d);
  } else {
    CloseDescriptor(fd);
    d->handle = old;
  }
  return r;
}

void VFormat(char* buf, size_t size, const char* fmt, va_list ap) {
  vsnprintf(buf, size, fmt, ap);
}

}  // namespace

void IsiNoteOsError() {
  int err = errno;
  if (pGlobalFhData) pGlobalFhData->lastOsError = err;
  if (!TransOpen()) SetErrCell(err);
  errno = err;
}

void IsiSetExtError(const char* fmt, ...) {
  if (pGlobalFhData == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  VFormat(pGlobalFhData->extErrorText, sizeof pGlobalFhData->extErrorText, fmt, ap);
  va_end(ap);
}

bool IsiTransFailure() { return TransOpen() && GetErrCell() > 100; }

int32_t ReadIsiBlock(IsiDescriptor* d) {
  uint32_t sector = d->sectorSize ? d->sectorSize : kIsiSector;
  if (d->qLFA % sector != 0) {
    IsiSetExtError("SECRD:%08Xh Invalid LFA!", Low32(d->qLFA));
    errno = 0;
    return -1;
  }
  int32_t kind;
  uint32_t value;
  int32_t bytes = SecReadRaw(d, &kind, &value);
  if (bytes == d->readSize && kind == kSecReadWhole) return bytes;
  int saved = errno;
  int32_t r = RetryRaw(d, kind, bytes);
  if (r == d->readSize) {
    errno = 0;
    if (pGlobalFhData) pGlobalFhData->extErrorText[0] = 0;
    return r;
  }
  errno = saved;
  return r;
}

int32_t secread(IsiDescriptor* d, int32_t* kind, uint32_t* value) {
  int32_t bytes = SecReadRaw(d, kind, value);
  return bytes == -1 ? FhIOErr() : bytes;
}

int32_t SecReadReopenRetry(IsiDescriptor* d, int32_t kind, uint32_t, int32_t bytes) {
  return RetryRaw(d, kind, bytes);
}

int32_t secwrite(IsiDescriptor* d) {
  int32_t w = IsiWriteAt(d, d->qLFA, d->transfer, d->writeSize);
  if (pGlobalFhData) Bump(pGlobalFhData->sectorCounters + 2);
  if (w < 0) {
    IsiNoteOsError();
    IsiSetExtError("SECWR:%08Xh WINERR:%Xh", Low32(d->qLFA), static_cast<uint32_t>(LastOsError()));
    return FhIOErr();
  }
  if (w < d->writeSize) IsiSetExtError("SECWR:%08Xh SIZERR:%Xh", Low32(d->qLFA), w);
  return w;
}

int32_t IsiStartupCache(IsiDescriptor* d) {
  d->cache = nullptr;
  auto* c = static_cast<IsiCache*>(OsMalloc(sizeof(IsiCache)));
  if (c == nullptr) return 1;
  memset(c, 0, sizeof *c);
  c->generation = 1;
  c->fileEnd = -1;
  c->limit = kIsiCacheDefaultSectors;
  if (d->cacheSlotsWanted != 0) {
    // A host's size is kept to a whole search path at least.
    const uint32_t path = IsiTree{d->root}.Level() + 2u;
    c->limit = d->cacheSlotsWanted > path ? d->cacheSlotsWanted : path;
    if (c->limit > kIsiCacheDefaultSectors) c->limit = kIsiCacheDefaultSectors;
  }
  c->reserved = kIsiCacheDefaultSectors;
  c->pages = static_cast<IsiCacheSlot**>(OsMalloc(kFirstPages * sizeof(IsiCacheSlot*)));
  c->ahead = static_cast<uint8_t*>(OsMalloc(kIsiReadAhead * kIsiSector));
  uint8_t* region = c->pages && c->ahead ? RegionTake(kRegionBytes) : nullptr;
  if (region == nullptr) {
    OsFree(c->pages);
    OsFree(c->ahead);
    OsFree(c);
    return 1;
  }
  c->bytes = region;
  memset(c->pages, 0, kFirstPages * sizeof(IsiCacheSlot*));
  c->pageCount = kFirstPages;
  d->cache = c;
  return 0;
}

int32_t IsiShutdownCache(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c == nullptr) return 0;
  for (uint32_t i = 0; i < c->chunkCount; ++i) OsFree(c->chunks[i]);
  RegionGive(c->bytes, kRegionBytes);
  OsFree(c->chunks);
  for (uint32_t i = 0; i < c->pageCount; ++i) OsFree(c->pages[i]);
  OsFree(c->pages);
  OsFree(c->ahead);
  OsFree(c);
  d->cache = nullptr;
  return 0;
}

int32_t IsiResetCache(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c == nullptr) return 0;
  IsiFlushCache(d);
  c->fileEnd = -1;
  if (++c->generation == 0) {
    // After 2^32 resets the oldest entries would come back to life.
    for (uint32_t i = 0; i < c->count; ++i)
      if (IsiCacheSlot* s = PosOf(c, i) == kNoPos ? nullptr : SlotAt(c, PosOf(c, i))) s->generation = 0;
    c->generation = 1;
  }
  return 0;
}

void IsiPrefetchSector(const IsiDescriptor* d, uint32_t lfa) {
  const IsiCache* c = d->cache;
  if (c == nullptr || lfa == d->rootTag) return;
  const uint64_t pos = IsiLfaToPos(d, lfa);
  if (!Cacheable(c, pos)) return;
  if (const uint32_t e = Find(c, pos)) {
    const uint8_t* p = DataOf(c, e - 1);
    for (uint32_t at = 0; at < kIsiSector; at += 64) __builtin_prefetch(p + at);
  }
}

const uint8_t* IsiCachedSector(const IsiDescriptor* d, uint32_t lfa) {
  const IsiCache* c = d->cache;
  if (c == nullptr || IsiOtherOrder(d)) return nullptr;
  if (lfa == d->rootTag) return d->root;
  return HeldAt(c, IsiLfaToPos(d, lfa));
}

const uint8_t* IsiReadHeld(IsiDescriptor* d, uint64_t pos) {
  const uint8_t* held = HeldAt(d->cache, pos);
  if (held == nullptr) return nullptr;
  d->qLFA = pos;
  d->readSize = kIsiSector;
  ++d->cache->hits;
  if (pGlobalFhData) Bump(pGlobalFhData->sectorCounters);
  return held;
}

bool IsiReadCached(IsiDescriptor* d, uint64_t pos, uint8_t* into) {
  const uint8_t* held = IsiReadHeld(d, pos);
  if (held == nullptr) return false;
  d->transfer = into;
  memcpy(into, held, kIsiSector);
  return true;
}

uint32_t IsiCachedSectors(const IsiDescriptor* d) {
  const IsiCache* c = d->cache;
  if (c == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < c->count; ++i)
    n += PosOf(c, i) != kNoPos && Find(c, PosOf(c, i)) == i + 1;
  return n;
}

int32_t IsiReadAt(IsiDescriptor* d, uint64_t position, void* buffer, uint32_t size) {
  return TransReadAt(d->handle, buffer, size, position);
}

int32_t IsiFlushCache(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c == nullptr || c->dirty == 0) return 0;
  int32_t r = 0;
  for (uint32_t i = 0; i < c->count && c->dirty != 0; ++i)
    if (DirtyOf(c, i) && !WriteDirty(d, i)) r = -1;
  return r;
}

// Whether the cache keeps the index's end: an index held alone, outside a
// transaction. The end is then the file's as its own writes made it, some
// of them still in the cache; it is learned from the file once.
bool KeepsEnd(IsiDescriptor* d) {
  return d->cache != nullptr && (d->mode & kModeExclusive) && !TransOpen();
}

// Whether a write of size bytes at position stays in the cache: a tree
// sector of an index held alone, outside a transaction, inside the file or
// just behind its end (a new sector: the kept end moves over it, so that
// the next allocation sees it).
bool WriteBack(IsiDescriptor* d, uint64_t position, uint32_t size) {
  IsiCache* c = d->cache;
  if (!KeepsEnd(d) || size != kIsiSector || position < kIsiControlSize || !Cacheable(c, position))
    return false;
  const int64_t end = IsiFileEnd(d);
  return end >= 0 && position <= static_cast<uint64_t>(end);
}

int32_t IsiWriteAt(IsiDescriptor* d, uint64_t position, const void* buffer, uint32_t size) {
  // The common write of an index held alone: a tree sector inside the file
  // as the cache knows it, held there already, takes the new bytes in its
  // entry (what WriteBack and Place would decide, in one lookup).
  if (IsiCache* c = d->cache; c && size == kIsiSector && position >= kIsiControlSize &&
                              c->fileEnd >= 0 && position + size <= static_cast<uint64_t>(c->fileEnd) &&
                              Cacheable(c, position) && KeepsEnd(d)) {
    if (const uint32_t e = Find(c, position)) {
      Fill(c, e - 1, static_cast<const uint8_t*>(buffer), true);
      return static_cast<int32_t>(size);
    }
  }
  if (WriteBack(d, position, size) && Place(d, position, static_cast<const uint8_t*>(buffer), true)) {
    IsiCache* c = d->cache;
    if (position + size > static_cast<uint64_t>(c->fileEnd))
      c->fileEnd = static_cast<int64_t>(position + size);
    return static_cast<int32_t>(size);
  }
  // A sector the cache holds newer than the file, which this write covers
  // only in part, goes to the file first.
  if (IsiCache* c = d->cache; c && c->dirty && size != 0) {
    for (uint64_t at : {position - position % kIsiSector,
                        (position + size - 1) - (position + size - 1) % kIsiSector})
      if (const uint32_t e = FindAny(c, at); e && DirtyOf(c, e - 1) &&
          (at < position || at + kIsiSector > position + size))
        WriteDirty(d, e - 1);
  }
  const int32_t w = TransWriteAt(d->handle, buffer, size, position);
  // The cache holds what the file holds now: the sectors a write covers
  // whole take the new bytes; one it covers in part, or a write that failed
  // or stopped short, leaves sectors the cache forgets.
  IsiCache* c = d->cache;
  if (c == nullptr || size == 0) return w;
  const bool whole = w == static_cast<int32_t>(size);
  if (whole && c->fileEnd >= 0 && position + size > static_cast<uint64_t>(c->fileEnd))
    c->fileEnd = static_cast<int64_t>(position + size);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (uint64_t at = position - position % kIsiSector; at < position + size; at += kIsiSector) {
    if (!Cacheable(c, at)) continue;
    if (whole && at >= position && at + kIsiSector <= position + size) {
      Place(d, at, bytes + (at - position));
    } else if (const uint32_t e = Find(c, at); e && !DirtyOf(c, e - 1)) {
      SlotAt(c, at)->generation = c->generation - 1;
    }
  }
  return w;
}

int64_t IsiFileEnd(IsiDescriptor* d) {
  if (!KeepsEnd(d)) return TransFileEnd(d->handle);
  IsiCache* c = d->cache;
  if (c->fileEnd < 0) c->fileEnd = TransFileEnd(d->handle);
  return c->fileEnd;
}

// Verify-log hook.

bool IsiVerifyActive() {
  return pGlobalFhData && (pGlobalFhData->options & kOptIsiVerify);
}

void IsiLogOpen(IsiDescriptor* d, uint32_t flags, const char* fmt, ...) {
  if (!IsiVerifyActive() || gIsiVerifyHooks.openAndLog == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  VFormat(text, sizeof text, fmt, ap);
  va_end(ap);
  gIsiVerifyHooks.openAndLog(d, text, flags);
}

void IsiLogMfd(IsiDescriptor* d, uint64_t position, uint32_t bytes, const char* fmt, ...) {
  if (!IsiVerifyActive() || gIsiVerifyHooks.mfdOpenAndLog == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  VFormat(text, sizeof text, fmt, ap);
  va_end(ap);
  gIsiVerifyHooks.mfdOpenAndLog(d, text, kIsiLogDump, Low32(position),
                                static_cast<uint32_t>(position >> 32), bytes);
}

void IsiLog(IsiDescriptor* d, const char* fmt, ...) {
  if (!IsiVerifyActive() || gIsiVerifyHooks.log == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  VFormat(text, sizeof text, fmt, ap);
  va_end(ap);
  gIsiVerifyHooks.log(d, text, kIsiLogText);
}

void IsiLogSector(IsiDescriptor* d, const char* title, const uint8_t* data, uint32_t length) {
  if (!IsiVerifyActive() || gIsiVerifyHooks.logSector == nullptr) return;
  gIsiVerifyHooks.logSector(d, title, data, length);
}

int32_t IsiVerifyTree(IsiDescriptor* d, const uint8_t* sector, uint64_t position,
                      uint32_t* badOffset) {
  *badOffset = 0;
  if (!IsiVerifyActive() || gIsiVerifyHooks.verifyTree == nullptr) return 0;
  return gIsiVerifyHooks.verifyTree(d, sector, Low32(position),
                                    static_cast<uint32_t>(position >> 32), badOffset);
}

}  // namespace zad
