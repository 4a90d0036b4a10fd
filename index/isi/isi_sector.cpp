// ISI sector transfers: the read with its two recoveries (a bad handle is
// opened again; a short read of a file that another process rebuilt is
// repeated, on a fresh handle when needed), the write, the per-index sector
// cache, and the verify-log hook of the engine.
#include "index/isi/isi_sector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/host.h"
#include "core/lock.h"
#include "core/prologue.h"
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

void EmptySlots(IsiCache* c) {
  for (IsiCacheSlot* s = c->first; s; s = s->next) s->pos = 0;
}

// Appends empty slots until a whole search path fits; releases the cache
// when memory runs out. A damaged root level cannot make it grow past the
// largest cache a host may ask for.
void GrowCache(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c == nullptr) return;
  uint32_t want = IsiTree{d->root}.Level() + 2u;
  if (want > kIsiCacheMaxSlots) want = kIsiCacheMaxSlots;
  if (c->slots >= want) return;
  IsiCacheSlot** tail = &c->first;
  while (*tail) tail = &(*tail)->next;
  while (c->slots < want) {
    auto* s = static_cast<IsiCacheSlot*>(OsMalloc(sizeof(IsiCacheSlot)));
    if (s == nullptr) {
      IsiShutdownCache(d);
      return;
    }
    s->next = nullptr;
    s->pos = 0;
    *tail = s;
    tail = &s->next;
    ++c->slots;
  }
}

// Whether the cache takes part for a transfer of size bytes at pos: whole
// sectors behind the header sectors and the root, which the descriptor holds
// anyway.
bool Cacheable(const IsiCache* c, uint64_t pos, uint32_t size) {
  return c != nullptr && size == kIsiSector && pos >= 3 * kIsiSector;
}

IsiCacheSlot* FindSlot(IsiCache* c, uint64_t pos) {
  for (IsiCacheSlot* s = c->first; s; s = s->next)
    if (s->pos == pos) return s;
  return nullptr;
}

// A sector the cache holds goes to the transfer buffer without a seek or a
// read: the file position stays where the last real transfer left it (every
// transfer on the index seeks to its own position first). True when served.
bool ServeFromCache(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (!Cacheable(c, d->qLFA, d->readSize)) return false;
  IsiCacheSlot* s = FindSlot(c, d->qLFA);
  if (s == nullptr) return false;
  memcpy(d->transfer, s->data, kIsiSector);
  ++c->hits;
  return true;
}

// One read attempt; the raw byte count (-1 when nothing could be read).
int32_t SecReadRaw(IsiDescriptor* d, int32_t* kind, uint32_t* value) {
  *kind = kSecReadWhole;
  *value = 0;
  if (ServeFromCache(d)) {
    if (pGlobalFhData) Bump(pGlobalFhData->sectorCounters);
    return d->readSize;
  }
  int32_t bytes = -1;
  int64_t at = IsiCacheSeek(d, d->handle, static_cast<int64_t>(d->qLFA), SEEK_SET);
  if (at < 0) {
    int err = errno;
    IsiNoteOsError();
    if (err == EBADF && !TransOpen() && !NoReopen()) {
      int32_t old = d->handle;
      *kind = kSecReadBadHandle;
      int fd = OpenByName(d);
      if (fd >= 0) {
        d->handle = fd;
        if (d->cache) EmptySlots(d->cache);
        at = IsiCacheSeek(d, d->handle, static_cast<int64_t>(d->qLFA), SEEK_SET);
        if (at >= 0) {
          *kind = kSecReadWhole;
          IsiLogOpen(d, kIsiLogBrief,
                     "secread:     Bad File Handle = '0x%p'....ISI file was REOPENED!\r\n",
                     reinterpret_cast<void*>(static_cast<intptr_t>(old)));
        }
      }
      if (*kind == kSecReadBadHandle) errno = err;
    } else {
      *kind = kSecReadSeek;
      *value = static_cast<uint32_t>(LastOsError());
    }
  }
  if (at >= 0) {
    bytes = IsiCacheRead(d, d->handle, d->transfer, d->readSize);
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
  int64_t end = IsiCacheSeek(d, d->handle, 0, SEEK_END);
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
  int32_t r = SecReadRaw(d, &kind, &value);
  if (r == d->readSize && kind == kSecReadWhole) {
    if (old >= 2) CloseDescriptor(old);
    // Sectors cached from the old file say nothing about the new one.
    if (d->cache) EmptySlots(d->cache);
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
  int64_t at = IsiCacheSeek(d, d->handle, static_cast<int64_t>(d->qLFA), SEEK_SET);
  int32_t w = -1;
  if (at >= 0) w = IsiCacheWrite(d, d->handle, d->transfer, d->writeSize);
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
  if (d->cacheSlotsWanted == 0) return 0;
  uint32_t n = IsiTree{d->root}.Level() + 2u;
  if (d->cacheSlotsWanted > n) n = d->cacheSlotsWanted;
  if (n > kIsiCacheMaxSlots) n = kIsiCacheMaxSlots;
  auto* c = static_cast<IsiCache*>(OsMalloc(sizeof(IsiCache)));
  if (c == nullptr) return 0;
  memset(c, 0, sizeof *c);
  d->cache = c;
  for (uint32_t i = 0; i < n; ++i) {
    auto* s = static_cast<IsiCacheSlot*>(OsMalloc(sizeof(IsiCacheSlot)));
    if (s == nullptr) {
      IsiShutdownCache(d);
      return 1;
    }
    s->pos = 0;
    s->next = c->first;
    c->first = s;
    ++c->slots;
  }
  return 0;
}

int32_t IsiShutdownCache(IsiDescriptor* d) {
  IsiCache* c = d->cache;
  if (c == nullptr) return 0;
  for (IsiCacheSlot* s = c->first; s;) {
    IsiCacheSlot* next = s->next;
    OsFree(s);
    s = next;
  }
  OsFree(c);
  d->cache = nullptr;
  return 0;
}

int32_t IsiResetCache(IsiDescriptor* d) {
  if (d->cache == nullptr) return 0;
  EmptySlots(d->cache);
  GrowCache(d);
  return 0;
}

int64_t IsiCacheSeek(IsiDescriptor* d, int32_t handle, int64_t position, int32_t whence) {
  IsiCache* c = d->cache;
  if (c && whence == SEEK_SET) c->pos = static_cast<uint64_t>(position);
  int64_t r = TransLseek(handle, position, whence);
  if (c && whence == SEEK_END && r >= 0) c->pos = static_cast<uint64_t>(r);
  return r;
}

int32_t IsiCacheRead(IsiDescriptor* d, int32_t handle, void* buffer, uint32_t size) {
  IsiCache* c = d->cache;
  if (!Cacheable(c, c ? c->pos : 0, size)) return TransRead(handle, buffer, size);
  if (IsiCacheSlot* s = FindSlot(c, c->pos)) {
    memcpy(buffer, s->data, kIsiSector);
    ++c->hits;
    return static_cast<int32_t>(kIsiSector);
  }
  IsiCacheSlot* last = nullptr;
  IsiCacheSlot* beforeLast = nullptr;
  for (IsiCacheSlot* s = c->first; s; s = s->next) {
    beforeLast = last;
    last = s;
  }
  int32_t r = TransRead(handle, buffer, size);
  if (r == static_cast<int32_t>(kIsiSector) && last) {
    if (beforeLast) {  // recycle the least recently placed slot at the front
      beforeLast->next = nullptr;
      last->next = c->first;
      c->first = last;
    }
    last->pos = c->pos;
    memcpy(last->data, buffer, kIsiSector);
    ++c->misses;
  }
  return r;
}

int32_t IsiCacheWrite(IsiDescriptor* d, int32_t handle, const void* buffer, uint32_t size) {
  IsiCache* c = d->cache;
  if (Cacheable(c, c ? c->pos : 0, size)) {
    IsiCacheSlot* prev = nullptr;
    for (IsiCacheSlot* s = c->first; s; prev = s, s = s->next) {
      if (s->pos != c->pos) continue;
      if (prev) {
        prev->next = s->next;
        s->next = c->first;
        c->first = s;
      }
      memcpy(s->data, buffer, kIsiSector);
      break;
    }
  }
  if (c) GrowCache(d);
  return TransWrite(handle, buffer, size);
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
