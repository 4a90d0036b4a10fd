// The copy of an AAM descriptor in the FCB snapshots of a transaction: the
// descriptor's search state, the query built from the last key text, and the
// key text itself, so that a restore to a savepoint brings a search back to
// where it stood there.
#include <cstring>

#include "core/fcb.h"
#include "core/trans.h"
#include "index/aam/aam_engine.h"

namespace zad::aam {
namespace {

// The copy: the descriptor, then this tail, then keyTextCap bytes of key
// text when the descriptor has a key text buffer.
struct SnapTail {
  // Offsets in the FCB's block buffer (its end included); -1 for none.
  int64_t recordData, slotScan, slotEnd;
  uint32_t keyTextCap;  // 0 without a key text buffer
};

const AamDescriptor* DescOf(const FCB* f) { return static_cast<const AamDescriptor*>(f->context); }

uint32_t KeyBytes(const AamDescriptor* d) { return d->keyTextAlloc ? d->keyTextCap : 0; }

// Distance of p from base in bytes, or -1 when p is null or lies outside
// [base, base + n).
int64_t OffsetIn(const void* p, const void* base, uint64_t n) {
  if (p == nullptr || base == nullptr) return -1;
  const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
  return a >= b && a - b < n ? static_cast<int64_t>(a - b) : -1;
}

// The record buffer lies in the FCB's block buffer; pointers into it are
// kept as offsets from the block buffer's start.
int64_t BufferOffset(const FCB* f, const uint8_t* p) {
  return OffsetIn(p, f->bufferAlloc, static_cast<uint64_t>(f->bufferCap) + 1);
}

uint8_t* InBuffer(FCB* f, int64_t at) {
  return at >= 0 && f->bufferAlloc && static_cast<uint64_t>(at) <= f->bufferCap
             ? f->bufferAlloc + at
             : nullptr;
}

uint32_t SnapSize(const FCB* f) {
  return static_cast<uint32_t>(sizeof(AamDescriptor) + sizeof(SnapTail)) + KeyBytes(DescOf(f));
}

void SnapSave(const FCB* f, uint8_t* to) {
  const AamDescriptor* d = DescOf(f);
  memcpy(to, d, sizeof *d);
  SnapTail t{};
  t.recordData = BufferOffset(f, f->recordData);
  t.slotScan = BufferOffset(f, d->slotScan);
  t.slotEnd = BufferOffset(f, d->slotEnd);
  t.keyTextCap = KeyBytes(d);
  memcpy(to + sizeof *d, &t, sizeof t);
  if (t.keyTextCap) memcpy(to + sizeof *d + sizeof t, d->keyText, t.keyTextCap);
}

void SnapRestore(FCB* f, const uint8_t* from) {
  auto* d = static_cast<AamDescriptor*>(f->context);
  AamDescriptor old;
  memcpy(&old, from, sizeof old);
  SnapTail t;
  memcpy(&t, from + sizeof old, sizeof t);
  const AamDescriptor now = *d;
  *d = old;
  // What lives on independently of the levels: the open index file, its
  // owned names, the buffers and what the open decided.
  d->descriptor = now.descriptor;
  d->name = now.name;
  d->openDir = now.openDir;
  d->nameLen = now.nameLen;
  d->dirLen = now.dirLen;
  d->mode = now.mode;
  d->headerSectors = now.headerSectors;
  d->recordBuf = now.recordBuf;
  d->keyTextAlloc = now.keyTextAlloc;
  d->keyText = now.keyText;
  d->keyTextCap = now.keyTextCap;
  d->cache = now.cache;

  // Pointers into the block buffer (whose bytes the FCB snapshot brought
  // back) move onto the buffer of now.
  d->slotScan = InBuffer(f, t.slotScan);
  d->slotEnd = d->slotScan ? InBuffer(f, t.slotEnd) : nullptr;
  if (d->slotEnd == nullptr) d->slotScan = nullptr;
  if (uint8_t* p = InBuffer(f, t.recordData)) f->recordData = p;

  // The key text of the savepoint, and the query entries that point into it.
  const bool keyBack = t.keyTextCap != 0 && t.keyTextCap == KeyBytes(d);
  if (keyBack) memcpy(d->keyText, from + sizeof old + sizeof t, t.keyTextCap);
  for (int i = 0; i <= kMaxKeys && d->query[i].kind != kQueryEnd; ++i) {
    const int64_t at = keyBack ? OffsetIn(d->query[i].text, old.keyText, t.keyTextCap) : -1;
    if (at < 0) {
      // The text the query was built from is gone: no search stands.
      d->query[0].kind = kQueryEnd;
      d->queryState = 0;
      d->dataPos = ~0ull;
      d->slotScan = d->slotEnd = nullptr;
      break;
    }
    d->query[i].text = reinterpret_cast<const uint8_t*>(d->keyText) + at;
  }
}

// The blocks an Exclusive index holds changed go to the file before the
// transaction sees it; while it is open the cache stands aside.
bool Flush(FCB* f) {
  auto* d = static_cast<AamDescriptor*>(f->context);
  return d == nullptr || FlushIndexCache(d);
}

const TransContextOps kAamTransOps{SnapSize, SnapSave, SnapRestore, Flush};

}  // namespace

void InstallTransOps() {
  static const bool installed = [] {
    TransSetContextOps(kKindAam, &kAamTransOps);
    return true;
  }();
  (void)installed;
}

}  // namespace zad::aam
