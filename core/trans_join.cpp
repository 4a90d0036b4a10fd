// Joining an FCB to the open transaction when a statement first touches it:
// its buffers are written, and its data file (and index file) join watched.
#include "core/errors.h"
#include "core/fcb.h"
#include "core/global.h"
#include "core/prologue.h"
#include "core/trans.h"
#include "core/transaction.h"

extern "C" {

uint32_t FhTransAddFcb(FCB* f) {
  GlobalFhData* g = pGlobalFhData;
  for (FCB* p = g->transFcbs; p; p = p->transLink)
    if (p == f) return 0;
  if (f->conn) {
    if (uint32_t s = zad::TransRemoteAddFcb(f)) return s;
  } else if (f->mode & kModeSql) {
    if (uint32_t s = FhSqlTransAddFcb(f)) return s;
  } else {
    int32_t s = zad::TransFlushFcb(f) ? 0 : zad::kTransJoinFlush;
    uint8_t watched = 1;
    TransFileRec* before = g->transFiles;
    if (s == 0) s = zad::TransAddFileRecord(f, zad::kTransKindData, &watched);
    TransFileRec* data = g->transFiles != before ? g->transFiles : nullptr;
    if (s == 0 && FcbKind(f) == kKindIsi)
      s = zad::TransAddFileRecord(f, zad::kTransKindIsi, &watched);
    if (s == 0 && FcbKind(f) == kKindAam)
      s = zad::TransAddFileRecord(f, zad::kTransKindAam, &watched);
    if (s != 0) {
      // A half-joined FCB leaves no record behind.
      if (data) zad::TransFreeRecord(data);
      zad::SetErrCell(s);
      return static_cast<uint32_t>(s);
    }
  }
  f->transLink = g->transFcbs;
  g->transFcbs = f;
  f->flagsG |= kFgInTrans;
  return 0;
}

}  // extern "C"

namespace zad {
uint16_t TransJoinFcb(FCB* f) { return FhTransAddFcb(f) == 0 ? kOk : kErrTransaction; }
}  // namespace zad

namespace zad {

bool TransHasFcb(const FCB* f) {
  for (const FCB* p = pGlobalFhData->transFcbs; p; p = p->transLink)
    if (p == f) return true;
  return false;
}

namespace {

// Whether the commit still needs any of the FCB's file records.
bool RecordsNeeded(const FCB* f) {
  for (const TransFileRec* r = pGlobalFhData->transFiles; r; r = r->next) {
    const TransFileRec* m = r->master;
    if (r->fcb == f && (m != r || m->extents || m->readImages)) return true;
    if (r->fcb != f && m && m->fcb == f) return true;
  }
  return false;
}

}  // namespace

uint16_t TransLeaveForClose(FCB* f) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || !TransHasFcb(f)) return 0;
  if (f->conn || (f->mode & kModeSql)) return kErrTransaction;
  // The close would write the buffer and the index control area: they go
  // into the transaction first, and then the FCB holds pending writes.
  if (!TransFlushFcb(f) || RecordsNeeded(f)) return kErrTransaction;
  for (TransFileRec* r = g->transFiles; r;) {
    TransFileRec* next = r->next;
    if (r->fcb == f) TransFreeRecord(r);
    r = next;
  }
  TransDropFcb(f);
  f->knownPos = 0;  // the layer never moved the descriptor
  return 0;
}

void TransDropFcb(FCB* f) {
  for (FCB** pp = &pGlobalFhData->transFcbs; *pp; pp = &(*pp)->transLink) {
    if (*pp == f) {
      *pp = f->transLink;
      break;
    }
  }
  f->transLink = nullptr;
  f->flagsG &= static_cast<uint8_t>(~kFgInTrans);
}

}  // namespace zad
