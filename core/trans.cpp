// Transaction I/O layer. While no transaction is open every call is the plain
// system call. While one is open, a descriptor that belongs to a file record
// works on the file as the transaction sees it:
//   - writes go into extents of the file's master record, one image per
//     level on top of a base image of the disk's bytes;
//   - reads take the disk's bytes below the known end of file and lay the
//     extents over them; bytes that neither the disk nor a write holds (a
//     gap left by a write past the end) read as zeros;
//   - positions and the end of file are virtual; the disk's own position is
//     never moved (disk reads use pread, ends come from the file status).
// The positioned calls (TransReadAt, TransWriteAt) are one pread or pwrite
// outside a transaction: the engines keep their positions themselves and
// never pay a seek.
// A watched file (one that joined after the start) also checks that other
// processes did not change what the transaction based its work on.
#include "core/trans.h"

#include "core/trans_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/fcb.h"
#include "core/global.h"
#include "core/host.h"
#include "core/os.h"
#include "core/prologue.h"

namespace zad {
namespace {

constexpr uint32_t Round256(uint64_t n) { return static_cast<uint32_t>((n + 255) & ~uint64_t{255}); }

bool InTransaction() { return pGlobalFhData && pGlobalFhData->transLevel != 0; }
uint8_t Level() { return pGlobalFhData->transLevel; }

// -1 with a status in the host error cell.
int32_t Fail(int32_t status) {
  SetErrCell(status);
  return -1;
}

// Reads up to n bytes at pos; fewer only at the end of the disk file.
int64_t ReadAt(int32_t fd, uint64_t pos, uint8_t* buf, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    CountSysCall();
    ssize_t r = pread(fd, buf + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(done);
}

// The disk's bytes of [pos, pos + n) below the master's known end; the rest
// of the n bytes is zero. The count read, or -1 (errno).
int64_t ReadFile(const TransFileRec* r, uint64_t pos, uint8_t* buf, uint64_t n) {
  const uint64_t known = r->master->knownEnd;
  const uint64_t dn = pos < known ? std::min(n, known - pos) : 0;
  int64_t got = dn ? ReadAt(r->descriptor, pos, buf, dn) : 0;
  if (got < 0) return -1;
  memset(buf + got, 0, n - static_cast<uint64_t>(got));
  return got;
}

// The real end must still be the known one once the transaction wrote past
// it (another process changing the length is 103).
bool EndUnchanged(const TransFileRec* r) {
  const TransFileRec* m = r->master;
  if (!r->watch || m->virtualEnd == m->knownEnd) return true;
  uint64_t end;
  return OsFileSize(r->descriptor, &end) && end == m->knownEnd;
}

// A watched file the transaction did not extend takes the real end (another
// process may have appended). False when the end cannot be read.
bool RefreshEnd(TransFileRec* r) {
  TransFileRec* m = r->master;
  uint64_t end;
  if (!OsFileSize(r->descriptor, &end)) {
    m->virtualEnd = m->knownEnd;
    return false;
  }
  m->virtualEnd = m->knownEnd = end;
  return true;
}

// ---- Extents ---------------------------------------------------------------

TransExtent* NewExtent(uint64_t offset, uint32_t capacity, uint32_t length) {
  auto* e = static_cast<TransExtent*>(TransPoolAlloc(static_cast<uint32_t>(sizeof(TransExtent)) + capacity));
  if (e == nullptr) return nullptr;
  *e = TransExtent{nullptr, nullptr, offset, capacity, length, nullptr};
  return e;
}

TransLevelImage* NewImage(uint32_t capacity, uint8_t level) {
  auto* i = static_cast<TransLevelImage*>(
      TransPoolAlloc(static_cast<uint32_t>(sizeof(TransLevelImage)) + capacity));
  if (i == nullptr) return nullptr;
  *i = TransLevelImage{nullptr, nullptr, 0, level};
  return i;
}

void AppendImage(TransExtent* e, TransLevelImage* i) {
  TransLevelImage* last = NewestImage(e);
  i->prev = last;
  i->next = nullptr;
  (last ? last->next : e->images) = i;
}

// Puts e into the master's list at its place by offset.
void InsertExtent(TransFileRec* m, TransExtent* e) {
  TransExtent* prev = nullptr;
  TransExtent* next = m->extents;
  while (next && next->offset < e->offset) {
    prev = next;
    next = next->next;
  }
  e->prev = prev;
  e->next = next;
  (prev ? prev->next : m->extents) = e;
  if (next) next->prev = e;
}

// Puts n into the place of the neighbours first .. last (inclusive).
void ReplaceExtents(TransFileRec* m, TransExtent* first, TransExtent* last, TransExtent* n) {
  n->prev = first->prev;
  n->next = last->next;
  (n->prev ? n->prev->next : m->extents) = n;
  if (n->next) n->next->prev = n;
}

// A new extent over [p, p + n) with its base image from the disk.
TransExtent* MakeExtent(TransFileRec* r, uint64_t p, uint32_t n) {
  TransExtent* e = NewExtent(p, Round256(n), n);
  if (e == nullptr) {
    Fail(kTransNoMemory);
    return nullptr;
  }
  if (ReadFile(r, p, BaseBytes(e), n) < 0) {
    TransPoolFree(e);
    return nullptr;
  }
  InsertExtent(r->master, e);
  return e;
}

// The image of b with the greatest level not above `level`.
const TransLevelImage* ImageAtOrBelow(const TransExtent* e, uint8_t level) {
  const TransLevelImage* found = nullptr;
  for (const TransLevelImage* i = e->images; i && i->level <= level; i = i->next) found = i;
  return found;
}

// One extent out of the neighbours a and b, with room up to a's offset +
// room; the disk fills the gap between them and the room behind.
TransExtent* MergeExtents(TransFileRec* r, TransExtent* a, TransExtent* b, uint64_t room) {
  const uint64_t aEnd = a->offset + a->length;
  if (aEnd > b->offset) {
    Fail(kTransOverlap);
    return nullptr;
  }
  const uint64_t bAt = b->offset - a->offset;
  uint64_t length = bAt + b->length;
  const uint64_t capacity = std::max<uint64_t>(b->capacity + bAt, room);
  if (capacity > 0x7FFFFF00ull) {
    Fail(kTransNoMemory);
    return nullptr;
  }
  TransExtent* n = NewExtent(a->offset, Round256(capacity), static_cast<uint32_t>(length));
  if (n == nullptr) {
    Fail(kTransNoMemory);
    return nullptr;
  }
  uint8_t* base = BaseBytes(n);
  memcpy(base, BaseBytes(a), a->length);
  memcpy(base + bAt, BaseBytes(b), b->length);
  if (ReadFile(r, aEnd, base + a->length, bAt - a->length) < 0 ||
      (room > length && ReadFile(r, a->offset + length, base + length, room - length) < 0)) {
    TransPoolFree(n);
    return nullptr;
  }
  if (room > length) n->length = static_cast<uint32_t>(length = room);
  // One image per level of either, each the base with the images of a and
  // b of the greatest level not above it laid over.
  const TransLevelImage* ia = a->images;
  const TransLevelImage* ib = b->images;
  while (ia || ib) {
    const uint8_t level = !ib || (ia && ia->level <= ib->level) ? ia->level : ib->level;
    TransLevelImage* img = NewImage(n->capacity, level);
    if (img == nullptr) {
      TransFreeExtent(n);
      Fail(kTransNoMemory);
      return nullptr;
    }
    uint8_t* bytes = ImageBytes(img);
    memcpy(bytes, base, length);
    uint64_t end = 0;
    if (const TransLevelImage* x = ImageAtOrBelow(a, level)) {
      memcpy(bytes, ImageBytes(x), x->length);
      end = x->length;
    }
    if (const TransLevelImage* x = ImageAtOrBelow(b, level)) {
      memcpy(bytes + bAt, ImageBytes(x), x->length);
      end = bAt + x->length;
    }
    img->length = static_cast<uint32_t>(end);
    AppendImage(n, img);
    while (ia && ia->level <= level) ia = ia->next;
    while (ib && ib->level <= level) ib = ib->next;
  }
  ReplaceExtents(r->master, a, b, n);
  TransFreeExtent(a);
  TransFreeExtent(b);
  return n;
}

// The extent with room for `need` bytes from its offset.
TransExtent* GrowExtent(TransFileRec* r, TransExtent* e, uint64_t need) {
  if (need > 0x7FFFFF00ull) {
    Fail(kTransNoMemory);
    return nullptr;
  }
  TransExtent* n = NewExtent(e->offset, Round256(need), e->length);
  if (n == nullptr) {
    Fail(kTransNoMemory);
    return nullptr;
  }
  memcpy(BaseBytes(n), BaseBytes(e), e->length);
  for (const TransLevelImage* i = e->images; i; i = i->next) {
    TransLevelImage* c = NewImage(n->capacity, i->level);
    if (c == nullptr) {
      TransFreeExtent(n);
      Fail(kTransNoMemory);
      return nullptr;
    }
    c->length = i->length;
    memcpy(ImageBytes(c), ImageBytes(i), i->length);
    AppendImage(n, c);
  }
  ReplaceExtents(r->master, e, e, n);
  TransFreeExtent(e);
  return n;
}

// Raises the extent's length to `end` (a file offset) with the disk's bytes.
bool WidenExtent(TransFileRec* r, TransExtent* e, uint64_t end) {
  const uint64_t from = e->offset + e->length;
  if (ReadFile(r, from, BaseBytes(e) + e->length, end - from) < 0) return false;
  e->length = static_cast<uint32_t>(end - e->offset);
  return true;
}

// The extent that takes the write of n bytes at the record's position.
TransExtent* ExtentForWrite(TransFileRec* r, uint32_t n) {
  TransFileRec* m = r->master;
  const uint64_t p = r->position, end = p + n;
  TransExtent* first = nullptr;
  TransExtent* last = nullptr;
  for (TransExtent* e = m->extents; e && e->offset < end; e = e->next) {
    if (!first && e->offset + e->capacity >= p) first = e;
    if (first) last = e;
  }
  if (first == nullptr) return MakeExtent(r, p, n);
  if (first->offset > p) {
    TransExtent* lead = MakeExtent(r, p, static_cast<uint32_t>(first->offset - p));
    if (lead == nullptr) return nullptr;
    first = lead;
  }
  if (first != last) {
    while (first->next != last)
      if ((first = MergeExtents(r, first, first->next, 0)) == nullptr) return nullptr;
    if ((first = MergeExtents(r, first, last, end - first->offset)) == nullptr) return nullptr;
    if (r->watch && TransVerifyExtent(r, first, p, n) != 0) return nullptr;
    return first;
  }
  if (first->offset + first->capacity < end &&
      (first = GrowExtent(r, first, end - first->offset)) == nullptr)
    return nullptr;
  if (r->watch && TransVerifyExtent(r, first, p, n) != 0) return nullptr;
  if (first->offset + first->length < end && !WidenExtent(r, first, end)) return nullptr;
  return first;
}

// Stores the write in the extent's image of the current level.
int32_t StoreInExtent(TransFileRec* r, TransExtent* e, const uint8_t* buf, uint32_t n) {
  const uint8_t level = Level();
  TransLevelImage* img = NewestImage(e);
  if (img == nullptr || img->level != level) {
    TransLevelImage* fresh = NewImage(e->capacity, level);
    if (fresh == nullptr) return Fail(kTransNoMemory);
    if (img) {
      memcpy(ImageBytes(fresh), ImageBytes(img), img->length);
      fresh->length = img->length;
    } else {
      memcpy(ImageBytes(fresh), BaseBytes(e), e->length);
      fresh->length = e->length;
    }
    AppendImage(e, fresh);
    img = fresh;
  }
  const uint64_t at = r->position - e->offset;
  if (at > img->length) {
    memcpy(ImageBytes(img) + img->length, BaseBytes(e) + img->length, e->length - img->length);
    img->length = e->length;
  }
  memcpy(ImageBytes(img) + at, buf, n);
  img->length = std::max(img->length, static_cast<uint32_t>(at + n));
  r->position += n;
  if (r->position > r->master->virtualEnd) r->master->virtualEnd = r->position;
  return static_cast<int32_t>(n);
}

// ---- Read images -----------------------------------------------------------

TransReadImage* NewReadImage(uint64_t offset, uint64_t length, uint8_t level) {
  if (length > 0x7FFFFF00ull) return nullptr;
  const uint32_t capacity = Round256(length);
  auto* i = static_cast<TransReadImage*>(
      TransPoolAlloc(static_cast<uint32_t>(sizeof(TransReadImage)) + capacity));
  if (i == nullptr) return nullptr;
  *i = TransReadImage{nullptr, nullptr, offset, capacity, static_cast<uint32_t>(length), level};
  return i;
}

// Remembers bytes read from the disk of a watched data file, for the commit.
bool RememberRead(TransFileRec* m, uint64_t pos, const uint8_t* buf, uint64_t n) {
  const uint8_t level = Level();
  TransReadImage* old = m->readImages;
  while (old && !(old->level == level && old->offset < pos + n && pos < old->offset + old->length))
    old = old->next;
  if (old == nullptr) {
    TransReadImage* i = NewReadImage(pos, n, level);
    if (i == nullptr) return false;
    memcpy(ReadImageBytes(i), buf, n);
    i->next = m->readImages;
    if (i->next) i->next->prev = i;
    m->readImages = i;
    return true;
  }
  const uint64_t from = std::min(pos, old->offset);
  const uint64_t to = std::max(pos + n, old->offset + old->length);
  TransReadImage* i = old;
  if (to - from > old->capacity) {
    if ((i = NewReadImage(from, to - from, level)) == nullptr) return false;
    memcpy(ReadImageBytes(i) + (old->offset - from), ReadImageBytes(old), old->length);
    i->prev = old->prev;
    i->next = old->next;
    (i->prev ? i->prev->next : m->readImages) = i;
    if (i->next) i->next->prev = i;
    TransPoolFree(old);
  } else if (from < old->offset) {
    memmove(ReadImageBytes(i) + (old->offset - from), ReadImageBytes(i), old->length);
  }
  memcpy(ReadImageBytes(i) + (pos - from), buf, n);
  i->offset = from;
  i->length = static_cast<uint32_t>(to - from);
  return true;
}

// ---- The calls through a record ---------------------------------------------

int32_t ReadRec(TransFileRec* r, uint8_t* buf, uint32_t n) {
  TransFileRec* m = r->master;
  const uint64_t pos = r->position;
  if (!r->watch) {
    for (const TransExtent* e = m->extents; e && e->offset <= pos; e = e->next) {
      if (pos + n <= e->offset + e->length) {
        ExtentContent(e, static_cast<uint32_t>(pos - e->offset), n, buf);
        r->position += n;
        return static_cast<int32_t>(n);
      }
    }
  } else if (m->virtualEnd != m->knownEnd) {
    if (!EndUnchanged(r)) return Fail(kTransLengthChanged);
  } else if (pos + n > m->knownEnd && !RefreshEnd(r)) {
    return -1;
  }
  if (pos >= m->virtualEnd) return 0;
  const uint64_t len = std::min<uint64_t>(n, m->virtualEnd - pos);
  const int64_t got = ReadFile(r, pos, buf, len);
  if (got < 0) return -1;
  const uint64_t diskWanted = pos < m->knownEnd ? std::min(len, m->knownEnd - pos) : 0;
  if (got > 0 && m->watch && m->kind == kTransKindData &&
      !RememberRead(m, pos, buf, static_cast<uint64_t>(got)))
    return Fail(kTransNoMemory);
  uint64_t valid = pos + static_cast<uint64_t>(got);
  for (const TransExtent* e = m->extents; e && e->offset < pos + len; e = e->next) {
    const uint64_t from = std::max(pos, e->offset);
    const uint64_t to = std::min(pos + len, e->offset + e->length);
    if (from >= to) continue;
    if (r->watch && got > 0) {
      const uint64_t diskTo = std::min(to, pos + static_cast<uint64_t>(got));
      if (from < diskTo &&
          memcmp(buf + (from - pos), BaseBytes(e) + (from - e->offset), diskTo - from) != 0)
        return Fail(kTransChanged);
    }
    ExtentContent(e, static_cast<uint32_t>(from - e->offset), static_cast<uint32_t>(to - from),
                  buf + (from - pos));
    valid = std::max(valid, to);
  }
  // A short read from the disk (the file is shorter than the transaction
  // knows it) returns what is really there; otherwise the bytes up to the
  // virtual end, gaps as zeros.
  const uint64_t count = static_cast<uint64_t>(got) < diskWanted ? valid - pos : len;
  r->position += count;
  return static_cast<int32_t>(count);
}

int32_t WriteRec(TransFileRec* r, const uint8_t* buf, uint32_t n) {
  if (!EndUnchanged(r)) return Fail(kTransLengthChanged);
  if (n == 0) return 0;
  TransExtent* e = ExtentForWrite(r, n);
  if (e == nullptr) return -1;
  return StoreInExtent(r, e, buf, n);
}

int64_t SeekRec(TransFileRec* r, int64_t offset, int32_t whence) {
  TransFileRec* m = r->master;
  int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(r->position);
      break;
    case 2:
      if (r->watch && m->virtualEnd == m->knownEnd && !RefreshEnd(r)) return -1;
      base = static_cast<int64_t>(m->virtualEnd);
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    errno = EINVAL;
    return -1;
  }
  r->position = static_cast<uint64_t>(base + offset);
  return static_cast<int64_t>(r->position);
}

}  // namespace

int32_t WriteAll(int32_t fd, const uint8_t* buf, uint32_t n, int64_t pos) {
  uint32_t done = 0;
  while (done < n) {
    CountSysCall();
    ssize_t w = pos < 0 ? write(fd, buf + done, n - done)
                        : pwrite(fd, buf + done, n - done, static_cast<off_t>(pos + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<uint32_t>(w);
  }
  return static_cast<int32_t>(n);
}

void TransFreeExtent(TransExtent* e) {
  for (TransLevelImage* i = e->images; i;) {
    TransLevelImage* next = i->next;
    TransPoolFree(i);
    i = next;
  }
  TransPoolFree(e);
}

TransLevelImage* NewestImage(const TransExtent* e) {
  TransLevelImage* i = e->images;
  while (i && i->next) i = i->next;
  return i;
}

void ExtentContent(const TransExtent* e, uint32_t from, uint32_t n, uint8_t* out) {
  const TransLevelImage* img = NewestImage(e);
  const uint32_t inImage = img && img->length > from ? std::min(n, img->length - from) : 0;
  if (inImage) memcpy(out, ImageBytes(img) + from, inImage);
  memcpy(out + inImage, BaseBytes(e) + from + inImage, n - inImage);
}

TransFileRec* TransFindRecord(int32_t fd) {
  if (pGlobalFhData == nullptr) return nullptr;
  for (TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next)
    if (r->descriptor == fd) return r;
  return nullptr;
}

int32_t TransVerifyExtent(TransFileRec* r, TransExtent* e, uint64_t offset, uint32_t n) {
  const uint64_t known = r->master->knownEnd;
  if (offset >= known) return 0;
  const uint64_t to = std::min({offset + n, known, e->offset + e->length});
  if (to <= offset) return 0;
  return TransVerifyBytes(r, offset, BaseBytes(e) + (offset - e->offset),
                          static_cast<uint32_t>(to - offset));
}

int32_t TransVerifyBytes(TransFileRec* r, uint64_t offset, const uint8_t* expect, uint32_t len) {
  GlobalFhData* g = pGlobalFhData;
  if (g->transCompareSize < len) {
    const uint64_t size = (static_cast<uint64_t>(len) + 1023) & ~uint64_t{1023};
    auto* buf = static_cast<uint8_t*>(OsMalloc(static_cast<uint32_t>(size)));
    if (buf == nullptr) return Fail(kTransNoMemory);
    OsFree(g->transCompareBuf);
    g->transCompareBuf = buf;
    g->transCompareSize = static_cast<uint32_t>(size);
  }
  const int64_t got = ReadAt(r->descriptor, offset, g->transCompareBuf, len);
  if (got < 0) return -1;
  if (static_cast<uint64_t>(got) != len || memcmp(g->transCompareBuf, expect, len) != 0) {
    SetErrCell(kTransChanged);
    return kTransChanged;
  }
  return 0;
}

}  // namespace zad

extern "C" {

int32_t TransRead(int32_t fd, void* buffer, uint32_t n) {
  n = std::min<uint32_t>(n, INT32_MAX);
  if (zad::InTransaction())
    if (TransFileRec* r = zad::TransFindRecord(fd))
      return zad::ReadRec(r, static_cast<uint8_t*>(buffer), n);
  if (zad::TransCache* c = zad::TransCacheOf(fd)) {
    uint64_t* at = zad::TransCachePosition(c);
    const int32_t got = zad::TransCacheRead(c, *at, static_cast<uint8_t*>(buffer), n);
    if (got > 0) *at += static_cast<uint64_t>(got);
    return got;
  }
  for (;;) {
    zad::CountSysCall();
    ssize_t r = read(fd, buffer, n);
    if (r >= 0 || errno != EINTR) return static_cast<int32_t>(r);
  }
}

int32_t TransWrite(int32_t fd, const void* buffer, uint32_t n) {
  n = std::min<uint32_t>(n, INT32_MAX);
  if (zad::InTransaction())
    if (TransFileRec* r = zad::TransFindRecord(fd))
      return zad::WriteRec(r, static_cast<const uint8_t*>(buffer), n);
  if (zad::TransCache* c = zad::TransCacheOf(fd)) {
    uint64_t* at = zad::TransCachePosition(c);
    const int32_t put = zad::TransCacheWrite(c, *at, static_cast<const uint8_t*>(buffer), n);
    if (put > 0) *at += static_cast<uint64_t>(put);
    return put;
  }
  return zad::WriteAll(fd, static_cast<const uint8_t*>(buffer), n, -1);
}

int64_t TransLseek(int32_t fd, int64_t offset, int32_t whence) {
  if (zad::InTransaction())
    if (TransFileRec* r = zad::TransFindRecord(fd)) return zad::SeekRec(r, offset, whence);
  if (zad::TransCache* c = zad::TransCacheOf(fd)) {
    uint64_t* at = zad::TransCachePosition(c);
    const int64_t base = whence == 0   ? 0
                         : whence == 1 ? static_cast<int64_t>(*at)
                         : whence == 2 ? static_cast<int64_t>(zad::TransCacheEnd(c))
                                       : -1;
    if (base < 0 || (offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
      errno = EINVAL;
      return -1;
    }
    *at = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(*at);
  }
  zad::CountSysCall();
  return lseek(fd, offset, whence);
}

int32_t TransReadAt(int32_t fd, void* buffer, uint32_t n, uint64_t position) {
  n = std::min<uint32_t>(n, INT32_MAX);
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (zad::InTransaction())
    if (TransFileRec* r = zad::TransFindRecord(fd)) {
      r->position = position;
      return zad::ReadRec(r, static_cast<uint8_t*>(buffer), n);
    }
  if (zad::TransCache* c = zad::TransCacheOf(fd))
    return zad::TransCacheRead(c, position, static_cast<uint8_t*>(buffer), n);
  return static_cast<int32_t>(zad::ReadAt(fd, position, static_cast<uint8_t*>(buffer), n));
}

int32_t TransWriteAt(int32_t fd, const void* buffer, uint32_t n, uint64_t position) {
  n = std::min<uint32_t>(n, INT32_MAX);
  if (position > static_cast<uint64_t>(INT64_MAX) - n) {
    errno = EINVAL;
    return -1;
  }
  if (zad::InTransaction())
    if (TransFileRec* r = zad::TransFindRecord(fd)) {
      r->position = position;
      return zad::WriteRec(r, static_cast<const uint8_t*>(buffer), n);
    }
  if (zad::TransCache* c = zad::TransCacheOf(fd))
    return zad::TransCacheWrite(c, position, static_cast<const uint8_t*>(buffer), n);
  return zad::WriteAll(fd, static_cast<const uint8_t*>(buffer), n, static_cast<int64_t>(position));
}

int64_t TransFileEnd(int32_t fd) {
  if (zad::InTransaction())
    if (TransFileRec* r = zad::TransFindRecord(fd)) {
      const uint64_t at = r->position;
      const int64_t end = zad::SeekRec(r, 0, 2);
      r->position = at;
      return end;
    }
  if (zad::TransCache* c = zad::TransCacheOf(fd)) return static_cast<int64_t>(zad::TransCacheEnd(c));
  uint64_t end;
  return zad::OsFileSize(fd, &end) ? static_cast<int64_t>(end) : -1;
}

void FhTransCleanup(void) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return;
  OsFree(g->transCompareBuf);
  g->transCompareBuf = nullptr;
  g->transCompareSize = 0;
}

}  // extern "C"
