// File records of an open transaction: joining a file, the FCB snapshots of
// the savepoint levels, and dropping levels and records (the parts of
// restore, rollback and commit that belong to the I/O layer).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fcb.h"
#include "core/global.h"
#include "core/text.h"
#include "core/trans.h"
#include "core/trans_cache.h"

namespace zad {
namespace {

// Keeps one record per FCB and kind on the list at pGlobalFhData->transFiles, newest first.
// Records with the same kind, device and inode point to one master, whose extents and read images
// a restore trims for all of them. Data records also carry a stack of FCB snapshots, one pushed at
// the join and one at each savepoint. A restore first pops snapshots back into the FCBs and only
// then drops records and images above the level; the end of the transaction empties the list in
// one walk.
const TransContextOps* gIsiOps = nullptr;
const TransContextOps* gAamOps = nullptr;

const TransContextOps* OpsFor(const FCB* f) {
  if (f->context == nullptr) return nullptr;
  switch (FcbKind(f)) {
    case kKindIsi:
      return gIsiOps;
    case kKindAam:
      return gAamOps;
    default:
      return nullptr;
  }
}

// Returns 0 when the total exceeds 0x7FFFFFFF, which TransSnapshotFcb treats as failure.
// TransRestoreFcb calls this again to see whether the FCB still has the shape it was saved with.
uint32_t SnapshotSize(const FCB* f) {
  const TransContextOps* ops = OpsFor(f);
  const uint64_t n = sizeof(TransFcbSnapshot) + sizeof(FCB) + (f->bufferAlloc ? f->bufferCap : 0) +
                     (ops ? ops->size(f) : 0);
  return n > 0x7FFFFFFFull ? 0 : static_cast<uint32_t>(n);
}

uint8_t* SnapshotBytes(TransFcbSnapshot* s) { return reinterpret_cast<uint8_t*>(s + 1); }

// Only takes the record off the list; the caller still owns its memory and must have read next
// beforehand, because both links are cleared here.
void Unlink(TransFileRec* r) {
  GlobalFhData* g = pGlobalFhData;
  (r->prev ? r->prev->next : g->transFiles) = r->next;
  if (r->next) r->next->prev = r->prev;
  r->next = r->prev = nullptr;
}

void FreeReadImages(TransReadImage* i) {
  while (i) {
    TransReadImage* next = i->next;
    TransPoolFree(i);
    i = next;
  }
}

void FreeImageChain(TransLevelImage* i) {
  while (i) {
    TransLevelImage* next = i->next;
    TransPoolFree(i);
    i = next;
  }
}

void FreeContents(TransFileRec* r) {
  for (TransExtent* e = r->extents; e;) {
    TransExtent* next = e->next;
    TransFreeExtent(e);
    e = next;
  }
  FreeReadImages(r->readImages);
  for (TransFcbSnapshot* s = r->snapshots; s;) {
    TransFcbSnapshot* next = s->next;
    TransPoolFree(s);
    s = next;
  }
  r->extents = nullptr;
  r->readImages = nullptr;
  r->snapshots = nullptr;
}

// Drops what the master's extents and read images hold above the level.
void DropAbove(TransFileRec* m, uint8_t level) {
  for (TransExtent* e = m->extents; e;) {
    TransExtent* next = e->next;
    // An extent whose first image is already above the level did not exist at that level, so it
    // goes as a whole.
    if (e->images == nullptr || e->images->level > level) {
      (e->prev ? e->prev->next : m->extents) = e->next;
      if (e->next) e->next->prev = e->prev;
      TransFreeExtent(e);
    } else {
      // Images run from the lowest level upwards. With images at levels 1, 2 and 4 and a restore
      // to 2, keep stops at 2, the image of 4 is freed and the extent takes back the length it had
      // at 2.
      TransLevelImage* keep = e->images;
      while (keep->next && keep->next->level <= level) keep = keep->next;
      FreeImageChain(keep->next);
      keep->next = nullptr;
      e->length = keep->length;
    }
    e = next;
  }
  // The end is worked out afresh, since a dropped extent may have been the one that grew the file.
  // With knownEnd 100 and a remaining extent at 90 of length 30 it becomes 120; with no extents
  // left it is 100 again.
  m->virtualEnd = m->knownEnd;
  for (const TransExtent* e = m->extents; e; e = e->next)
    m->virtualEnd = std::max(m->virtualEnd, e->offset + e->length);
  for (TransReadImage* i = m->readImages; i;) {
    TransReadImage* next = i->next;
    if (i->level > level) {
      (i->prev ? i->prev->next : m->readImages) = i->next;
      if (i->next) i->next->prev = i->prev;
      TransPoolFree(i);
    }
    i = next;
  }
}

// The FCB fields that tie it to state that lives on independently of a
// level: owned memory, list links, the connection, and the locks it holds.
// A restore keeps their present values.
void KeepLiveFields(FCB* f, const FCB& now) {
  // At this point f already holds the snapshot's bytes, so its pointers may be stale until they
  // are replaced from now, the copy taken just before.
  f->descriptor = now.descriptor;
  f->name = now.name;
  f->openDir = now.openDir;
  f->nameLen = now.nameLen;
  f->dirLen = now.dirLen;
  f->context = now.context;
  f->recordData = now.recordData;
  f->bufferAlloc = now.bufferAlloc;
  f->extraBuffer = now.extraBuffer;
  f->waitIndicator = now.waitIndicator;
  f->bufferCap = now.bufferCap;
  f->inode = now.inode;
  f->heldLocks = now.heldLocks;
  f->tempLockPos = now.tempLockPos;
  f->tempLockMode = now.tempLockMode;
  f->curRecLockPos = now.curRecLockPos;
  f->compareBuf = now.compareBuf;
  f->compareCap = now.compareCap;
  f->primary = now.primary;
  f->next = now.next;
  f->lastReadMember = now.lastReadMember;
  f->conn = now.conn;
  f->transLink = now.transLink;
  f->filepiLink = now.filepiLink;
  f->savedSeqBuf = now.savedSeqBuf;
  f->flagsH = now.flagsH;
  constexpr uint8_t kLiveA = kFaFilepi, kLiveE = kFeStmtLock, kLiveF = kFfRecLockHeld,
                    kLiveG = kFgNoTrans | kFgInTrans;
  // Only the live bits come from the present value, the others from the snapshot. With a mask of
  // 0x04, a snapshot of 0x05 and a present value of 0x02 would give 0x01.
  f->flagsA = static_cast<uint8_t>((f->flagsA & ~kLiveA) | (now.flagsA & kLiveA));
  f->flagsE = static_cast<uint8_t>((f->flagsE & ~kLiveE) | (now.flagsE & kLiveE));
  f->flagsF = static_cast<uint8_t>((f->flagsF & ~kLiveF) | (now.flagsF & kLiveF));
  f->flagsG = static_cast<uint8_t>((f->flagsG & ~kLiveG) | (now.flagsG & kLiveG));
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use; other kinds are ignored.
void TransSetContextOps(uint16_t kind, const TransContextOps* ops) {
  if (kind == kKindIsi) gIsiOps = ops;
  if (kind == kKindAam) gAamOps = ops;
}

// The record buffer goes out before the context's own flush, and a failed write skips the latter.
// FhTransStart calls this before the records exist, so that older changes are not part of the
// transaction.
bool TransFlushFcb(FCB* f) {
  if ((f->flagsB & kFbDirty) && BufferWrite(f, f->bufferOffset) != 0) return false;
  const TransContextOps* ops = OpsFor(f);
  return ops == nullptr || ops->flush == nullptr || ops->flush(f);
}

// Joining twice is harmless: an existing record for the same FCB and kind gives 0. On failure no
// new record stays on the list.
int32_t TransAddFileRecord(FCB* f, uint8_t kind, uint8_t* watched) {
  GlobalFhData* g = pGlobalFhData;
  for (TransFileRec* r = g->transFiles; r; r = r->next)
    if (r->fcb == f && r->kind == kind) return 0;
  int32_t fd = f->descriptor;
  if (kind != kTransKindData) {
    // The index file's descriptor is the first field of its descriptor record.
    if (f->context == nullptr) return kTransJoinEnd;
    memcpy(&fd, f->context, sizeof fd);
  }
  struct stat st;
  if (fd <= 0 || fstat(fd, &st) != 0) return kTransJoinEnd;
  // The transaction sees the file from where its descriptor stands.
  off_t at;
  // When a record cache serves the descriptor, the position comes from the cache instead of the
  // kernel's offset.
  if (TransCache* c = TransCacheOf(fd)) {
    at = static_cast<off_t>(*TransCachePosition(c));
  } else if ((at = lseek(fd, 0, SEEK_CUR)) < 0) {
    return kTransJoinEnd;
  }
  auto* r = static_cast<TransFileRec*>(TransPoolAlloc(sizeof(TransFileRec)));
  if (r == nullptr) return kTransNoMemory;
  memset(r, 0, sizeof *r);
  r->fcb = f;
  r->kind = kind;
  r->descriptor = fd;
  r->position = static_cast<uint64_t>(at);
  // A restore to a level below this one removes the record again.
  r->joinLevel = g->transLevel;
  r->watch = watched ? *watched : 0;
  r->inode = static_cast<uint32_t>(st.st_ino);
  r->device = static_cast<uint64_t>(st.st_dev);
  r->fullInode = static_cast<uint64_t>(st.st_ino);
  // Records of one file share one master, found by device and full inode
  // number: two files must never share buffered writes.
  for (TransFileRec* m = g->transFiles; m; m = m->next) {
    if (m->master == m && m->kind == kind && m->device == r->device &&
        m->fullInode == r->fullInode) {
      r->master = m;
      break;
    }
  }
  // The master's watch setting wins over the caller's. When it is 0 the caller's flag is cleared
  // too, and AddRecords hands that same flag on to the index records.
  if (r->master) {
    r->watch = r->master->watch;
    if (r->watch == 0 && watched) *watched = 0;
  } else {
    r->master = r;
    r->virtualEnd = r->knownEnd = static_cast<uint64_t>(st.st_size);
  }
  // Pushing at the head keeps a master behind the records that share it. They joined at its level
  // or a higher one, so a restore that drops the master drops them as well.
  r->next = g->transFiles;
  if (r->next) r->next->prev = r;
  g->transFiles = r;
  // Index records need no snapshot of their own, because the data record's snapshot includes the
  // context.
  if (kind == kTransKindData && !TransSnapshotFcb(r)) {
    Unlink(r);
    TransPoolFree(r);
    return kTransNoMemory;
  }
  return 0;
}

// The layout is header, FCB, buffer if allocated, then context data; TransRestoreFcb reads the
// parts in the same order.
bool TransSnapshotFcb(TransFileRec* r) {
  const FCB* f = r->fcb;
  const uint32_t size = SnapshotSize(f);
  if (size == 0) return false;
  auto* s = static_cast<TransFcbSnapshot*>(TransPoolAlloc(size));
  if (s == nullptr) return false;
  memset(s, 0, size);
  s->size = size;
  s->level = pGlobalFhData->transLevel;
  uint8_t* p = SnapshotBytes(s);
  memcpy(p, f, sizeof(FCB));
  p += sizeof(FCB);
  if (f->bufferAlloc) {
    memcpy(p, f->bufferAlloc, f->bufferCap);
    p += f->bufferCap;
  }
  if (const TransContextOps* ops = OpsFor(f)) ops->save(f, p);
  // The newest snapshot stands first, which lets a restore pop levels from the top.
  s->next = r->snapshots;
  r->snapshots = s;
  return true;
}

// Uses the oldest snapshot above the level, since it shows the FCB as the level was left. With
// snapshots at 3, 2 and 1, a restore to 1 pops 3 and 2 and applies 2. Level 0 pops them all and
// brings back the state at the join.
void TransRestoreFcb(TransFileRec* r, uint8_t level) {
  TransFcbSnapshot* kept = nullptr;
  while (r->snapshots && (level == 0 || r->snapshots->level > level)) {
    TransFcbSnapshot* s = r->snapshots;
    r->snapshots = s->next;
    TransPoolFree(kept);
    kept = s;
  }
  if (kept == nullptr) return;
  FCB* f = r->fcb;
  if (kept->size == SnapshotSize(f)) {
    const FCB now = *f;
    const uint8_t* p = SnapshotBytes(kept);
    memcpy(f, p, sizeof(FCB));
    KeepLiveFields(f, now);
    p += sizeof(FCB);
    // bufferAlloc and bufferCap are the present values here, so the bytes land in the buffer the
    // FCB owns now; the equal sizes checked above guard the copy.
    if (f->bufferAlloc) {
      memcpy(f->bufferAlloc, p, f->bufferCap);
      p += f->bufferCap;
    }
    if (const TransContextOps* ops = OpsFor(f)) ops->restore(f, p);
  } else {
    // The FCB changed shape since (its buffer was replaced): its buffer no
    // longer shows the file as the level saw it and is read again.
    f->flagsB &= static_cast<uint8_t>(~(kFbBufferValid | kFbDirty));
    f->validLen = 0;
    f->firstDirty = 0xFFFF;
    f->dirtyEnd = 0;
    TextForgetPos(f);
  }
  TransPoolFree(kept);
}

void TransFreeRecord(TransFileRec* r) {
  // The commit wrote the transaction's bytes behind the record cache.
  TransCacheDrop(r->descriptor);
  Unlink(r);
  FreeContents(r);
  TransPoolFree(r);
}

void TransRestoreRecords(uint8_t level) {
  GlobalFhData* g = pGlobalFhData;
  // This pass must come first: freeing a record also frees the snapshots that its FCB is restored
  // from.
  for (TransFileRec* r = g->transFiles; r; r = r->next)
    if (r->kind == kTransKindData) TransRestoreFcb(r, level);
  for (TransFileRec* r = g->transFiles; r;) {
    TransFileRec* next = r->next;
    if (r->joinLevel > level) {
      TransFreeRecord(r);
    } else if (r->master == r) {
      // Records that share a master are skipped, as their changes hang on the master.
      DropAbove(r, level);
    }
    r = next;
  }
  g->transLevel = level;
}

void TransFreeAllRecords(bool restore) {
  GlobalFhData* g = pGlobalFhData;
  TransFileRec* r = g->transFiles;
  // The list is detached before the walk, so whatever is called from the loop finds no file
  // records, and records need no unlinking one by one.
  g->transFiles = nullptr;
  while (r) {
    TransFileRec* next = r->next;
    // Without restore, as after a commit, the FCBs keep their present state and the snapshots are
    // just freed.
    if (restore && r->kind == kTransKindData) TransRestoreFcb(r, 0);
    TransCacheDrop(r->descriptor);
    FreeContents(r);
    TransPoolFree(r);
    r = next;
  }
}

}  // namespace zad
