// XML files: the record operations (read, filtered read, write, update,
// delete, positioning), the field services the host's list callbacks call,
// child handles bound to nested record sets, and the transaction snapshots.
//
// Positions: before the first record the ordinal is ~0 and BOF is set; the
// records count from 0, deleted ones included; at the end the ordinal is the
// record count and EOF is set.
#include <cstring>

#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "core/prologue.h"
#include "core/transaction.h"
#include "xml/pool.h"
#include "xml/xfile.h"

namespace zad::xml {

namespace {

// The references alias FCB fields, so ++Count(f) or an assignment to Ordinal(f) changes the FCB
// itself. XfileRestoreTransaction therefore brings the position and the count back by restoring
// curPos and endOfFile.
uint64_t& Ordinal(FCB* f) { return f->curPos; }
uint64_t& Count(FCB* f) { return f->endOfFile; }

void SetBof(FCB* f, bool on) {
  if (on)
    f->flagsB |= kFbXmlBeforeFirst;
  else
    f->flagsB &= static_cast<uint8_t>(~kFbXmlBeforeFirst);
}
void SetEof(FCB* f, bool on) {
  if (on)
    f->flagsB |= kFbEof;
  else
    f->flagsB &= static_cast<uint8_t>(~kFbEof);
}
bool Bof(const FCB* f) { return (f->flagsB & kFbXmlBeforeFirst) != 0; }
bool Eof(const FCB* f) { return (f->flagsB & kFbEof) != 0; }

// The EOF flag is left as it is, so a caller that may come from the end has to clear it first.
// AtEof treats BOF the same way. Only an empty record set is meant to carry both flags.
void AtBof(FCB* f) {
  SetBof(f, true);
  Ctx(f)->currentRecord = nullptr;
  Ordinal(f) = kNoOrdinal;
}
void AtEof(FCB* f) {
  SetEof(f, true);
  Ctx(f)->currentRecord = nullptr;
  Ordinal(f) = Count(f);
}

// Deleted records stay in the list, so a set that holds nothing but deleted records is not empty
// here.
bool Empty(FCB* f) { return !Ctx(f)->currentSet || !Ctx(f)->currentSet->set.first; }

// The statement entry: the FCB of the last error, the last-error name
// cleared, and the handle checked.
uint16_t Enter(FCB* f) {
  if (pGlobalU) {
    pGlobalU->lastErrName.type = 0;
    pGlobalU->lastErrName.start = 0;
    pGlobalU->lastErrName.length = 0;
  }
  return CheckHandle(f);
}

// Write, update and delete: not on a read-only open, and inside a
// transaction only on a file that takes part in it or stays out of it.
uint16_t EnterChange(FCB* f) {
  if (uint16_t e = Enter(f)) return e;
  if (Ctx(f)->flags & kXcReadOnly) return kErrReadOnly;
  GlobalFhData* g = pGlobalFhData;
  // Outside a transaction the level is zero and the file's flags do not matter. Inside one, a file
  // with neither flag is refused, since its changes could not be rolled back and it was not
  // declared to stay out.
  if (g->transLevel && !(f->flagsG & (kFgInTrans | kFgNoTrans))) return kErrTransaction;
  return 0;
}

// Walks from a start chosen for the target to the record at the target.
XfileRecord* WalkTo(FCB* f, uint64_t target) {
  // Callers must have checked that the set is not empty and that target is below the count. The
  // walk trusts that currentRecord and the ordinal describe the same record, so code that moves
  // one must move the other. With 100 records and the position at 40, target 42 takes two steps
  // forward, target 99 starts at lastRecord, and target 98 walks 58 steps from 40.
  XfileContext* ctx = Ctx(f);
  XfileRecordSet* set = ctx->currentSet;
  XfileRecord* r;
  uint64_t o;
  if (target == Count(f) - 1 && set->lastRecord) {
    r = set->lastRecord;
    o = Count(f) - 1;
  } else if (target == 0 || !ctx->currentRecord || Ordinal(f) == kNoOrdinal) {
    r = set->set.first;
    o = 0;
  } else {
    r = ctx->currentRecord;
    o = Ordinal(f);
  }
  while (r && o > target) {
    r = r->prev;
    --o;
  }
  while (r && o < target) {
    r = r->next;
    ++o;
  }
  // When the list runs out before the target, the count and the list disagree. The position is
  // then dropped, and the callers turn the null into kErrXml.
  ctx->currentRecord = r;
  Ordinal(f) = r ? o : kNoOrdinal;
  return r;
}

// Moves to a record number or, for the special values, to the next record, the previous one or the
// end. Reaching either end is not an error: the result is 0 with no current record, and callers
// tell by currentRecord or the flags.
uint32_t Reposition(FCB* f, int64_t n) {
  XfileContext* ctx = Ctx(f);
  // Both flags are set for an empty set, so that moves in either direction stop at once.
  if (Empty(f)) {
    SetBof(f, true);
    SetEof(f, true);
    ctx->currentRecord = nullptr;
    Ordinal(f) = kNoOrdinal;
    return 0;
  }
  enum { kOrdinal, kNext, kPrev } dir = kOrdinal;
  uint64_t target;
  if (n == kRecPrev) {
    ctx->flags &= ~kXcCurrent;
    if (Bof(f)) return 0;
    // Ordinal 0 has to be caught before the subtraction, which would wrap to ~0. From the end no
    // special case is needed: with three records the ordinal is 3, so the target is 2, the last
    // record.
    if (Ordinal(f) == 0) {
      AtBof(f);
      return 0;
    }
    target = Ordinal(f) - 1;
    dir = kPrev;
  } else if (n == kRecEof) {
    ctx->flags &= ~kXcCurrent;
    if (Eof(f)) return 0;
    target = Count(f);
  } else if (n == kRecNext || n == kRecNext2) {
    if (Eof(f)) return 0;
    // While kXcCurrent is set, "next" means the record already positioned on, which is how
    // FhRepositX can choose the record that a following sequential read delivers. A deleted record
    // does not qualify, so the move goes on past it.
    if ((ctx->flags & kXcCurrent) && ctx->currentRecord && !ctx->currentRecord->deleted) return 0;
    // Before the first record the ordinal is ~0, and adding 1 wraps to 0, the first record.
    target = Ordinal(f) + 1;
    dir = kNext;
  } else {
    ctx->flags &= ~kXcCurrent;
    // A negative number that is not one of the special values becomes huge in this cast, so it
    // ends at EOF below like any number past the count.
    target = static_cast<uint64_t>(n);
  }
  // The flags are cleared only now because the early returns above rely on them staying set.
  SetBof(f, false);
  SetEof(f, false);
  if (target >= Count(f)) {
    AtEof(f);
    return 0;
  }
  XfileRecord* r = WalkTo(f, target);
  if (!r) return kErrXml;
  // Only relative moves skip deleted records. With records 0 to 4 of which 2 and 3 are deleted,
  // "next" from 1 lands on 4 and "previous" from 4 lands on 1. A move by number stays on the
  // deleted record, and SetLastRead then reports no record read.
  if (r->deleted && dir == kNext) {
    while (r && r->deleted) {
      r = r->next;
      ++Ordinal(f);
    }
    if (!r) AtEof(f);
    ctx->currentRecord = r;
  } else if (r->deleted && dir == kPrev) {
    while (r && r->deleted) {
      r = r->prev;
      --Ordinal(f);
    }
    ctx->currentRecord = r;
    // AtBof also puts the ordinal in order after the loop has counted it down past 0.
    if (!r) AtBof(f);
  }
  return 0;
}

// Steps at least one record away from the position, then on to the first live record that passes
// the filter. If none is left in that direction, the position ends at EOF or BOF and the result is
// still 0.
uint32_t StepFiltered(FCB* f, bool forward) {
  XfileContext* ctx = Ctx(f);
  ctx->flags &= ~kXcCurrent;
  if (Empty(f)) {
    SetBof(f, true);
    SetEof(f, true);
    ctx->currentRecord = nullptr;
    Ordinal(f) = kNoOrdinal;
    return 0;
  }
  if (forward ? Eof(f) : Bof(f)) return 0;
  if (!forward && Ordinal(f) == 0) {
    AtBof(f);
    return 0;
  }
  // Forward from before the first record wraps ~0 to 0. Backward is never reached with ordinal 0,
  // which was handled above.
  const uint64_t target = forward ? Ordinal(f) + 1 : Ordinal(f) - 1;
  SetBof(f, false);
  SetEof(f, false);
  if (target >= Count(f)) {
    AtEof(f);
    return 0;
  }
  XfileRecord* r = WalkTo(f, target);
  if (!r) return kErrXml;
  for (;;) {
    // The filter check is given only the context, so the candidate has to be the current record
    // before it is called. The ordinal is stepped along in the same loop to keep the pair in
    // agreement.
    ctx->currentRecord = r;
    if (!r->deleted && FilterVerifyXfile(ctx)) return 0;
    r = forward ? r->next : r->prev;
    if (!r) break;
    if (forward)
      ++Ordinal(f);
    else
      --Ordinal(f);
  }
  if (forward)
    AtEof(f);
  else
    AtBof(f);
  return 0;
}

// A deleted or absent record leaves kNoOrdinal in lastRecPos, and this is what makes a following
// FhUpdateX fail with kErrNoCurrentRecord.
void SetLastRead(FCB* f) {
  XfileRecord* r = Ctx(f)->currentRecord;
  f->lastRecPos = r && !r->deleted ? Ordinal(f) : kNoOrdinal;
}

// Without an installed callback the transfer counts as successful. Only success clears the
// last-error FCB, so a failure inside the callback stays on record.
uint32_t CallList(FCB* f, void* list, bool write) {
  GlobalFhData* g = pGlobalFhData;
  FhXmlListFn fn = write ? g->xmlListWrite : g->xmlListRead;
  uint32_t r = fn ? fn(f, list) : 0;
  if (r == 0 && pGlobalU) pGlobalU->lastErrFcb = nullptr;
  return r;
}

// The halves are joined as unsigned and only then read as signed: lo 5 with hi 0 gives 5, lo 0
// with hi 1 gives 4294967296, and all bits set in both gives -1. This lets the special negative
// values travel as two 32-bit halves.
int64_t Number(uint32_t lo, uint32_t hi) {
  return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

// Searches the whole tree below the set, deleted records included, because a handle may be bound
// several levels down.
bool Contains(XfileFieldValue* set, XfileFieldValue* target) {
  if (set == target) return true;
  for (XfileRecord* r = set->set.first; r; r = r->next)
    for (XfileFieldValue* v = r->values; v; v = v->next)
      if (IsSet(v) && Contains(v, target)) return true;
  return false;
}

// One step is enough: FhHandleRecSetX stores the root as the parent even when the new handle is
// made from another child, so parents never form a chain.
XfileContext* RootOf(XfileContext* ctx) { return ctx->parent ? ctx->parent : ctx; }

// Child handles bound to a record set that goes away are closed: they only
// accept close from now on.
void CloseChildrenIn(XfileContext* ctx, XfileFieldValue* set) {
  XfileContext* root = RootOf(ctx);
  // The children field has two roles: in the root it is the head of the list, in a child it is the
  // link to the next child. The child is unlinked before it is marked closed, while its link is
  // still intact. This must run before the set's memory is released, because Contains walks its
  // records.
  for (XfileContext** pp = &root->children; *pp;) {
    XfileContext* c = *pp;
    if (c->currentSet && Contains(set, c->currentSet)) {
      *pp = c->children;
      MarkChildClosed(c);
    } else {
      pp = &c->children;
    }
  }
}

void CloseChildrenOfRecord(XfileContext* ctx, XfileRecord* r) {
  for (XfileFieldValue* v = r->values; v; v = v->next)
    if (IsSet(v)) CloseChildrenIn(ctx, v);
}

// A NUL-terminated copy of a field name: false when it is empty or longer
// than a field name can be.
bool FieldName(const char* name, int32_t length, char* out) {
  if (!name || length == 0) return false;
  // A negative length means the name ends at its NUL. Looking one character past the limit is
  // enough to notice a name that is too long without reading further. With a positive length the
  // name still stops at an earlier NUL.
  size_t n = length < 0 ? strnlen(name, kMaxFieldName + 1) : strnlen(name, static_cast<size_t>(length));
  if (n == 0 || n > kMaxFieldName) return false;
  memcpy(out, name, n);
  out[n] = 0;
  return true;
}

// The link that points at v in the record's value list.
XfileFieldValue** LinkOf(XfileRecord* r, XfileFieldValue* v) {
  for (XfileFieldValue** pp = &r->values; *pp; pp = &(*pp)->next)
    if (*pp == v) return pp;
  return nullptr;
}

}  // namespace

// A change made through a child handle is a change to the root's file, so the root is marked too.
void MarkDirty(XfileContext* ctx) {
  ctx->flags |= kXcDirty;
  if (ctx->parent) ctx->parent->flags |= kXcDirty;
}

}  // namespace zad::xml

using namespace zad;
using namespace zad::xml;

extern "C" {

uint32_t FhReadX(FCB* f, void* list, uint8_t byNumber, const char* filterText, uint32_t filterLength) {
  if (uint16_t e = Enter(f)) return e;
  XfileContext* ctx = Ctx(f);
  uint32_t r;
  if (byNumber) {
    // With a number or one of the special values in recordNumber, the move follows the rules of
    // Reposition, so reading a deleted record by number gives no last-read position.
    r = Reposition(f, f->recordNumber);
  } else if (filterLength) {
    FilterFreeXfile(ctx);
    uint32_t c = FilterParseXfile(ctx, filterText, filterLength);
    if (c == 0) {
      // A new filter starts its scan before the first record, wherever the handle stands now.
      // FhReadKGX then does the positioning and the transfer.
      ctx->filterPos = kNoOrdinal;
      return FhReadKGX(f, list, 1);
    }
    return Refuse(f, c == 99 ? kXdFilterColumn : kXdFilterText);
  } else {
    r = Reposition(f, static_cast<int64_t>(Ordinal(f)));
  }
  if (r) return r;
  SetLastRead(f);
  ctx->flags |= kXcCurrent;
  return CallList(f, list, false);
}

uint32_t FhReadKGX(FCB* f, void* list, uint8_t forward) {
  if (uint16_t e = Enter(f)) return e;
  XfileContext* ctx = Ctx(f);
  if (!ctx->filter) return Refuse(f, kXdNoFilter);
  // The filtered scan keeps its own position, so other reads or positioning between two filtered
  // reads do not disturb it. A scan that ran to the end of three records holds 3, and reading
  // backward from there tries record 2 first. Without a stored position the scan starts at BOF, so
  // a backward read finds nothing.
  if (ctx->filterPos != kNoOrdinal) {
    if (uint32_t r = Reposition(f, static_cast<int64_t>(ctx->filterPos))) return r;
  } else {
    SetBof(f, true);
    SetEof(f, false);
    ctx->currentRecord = nullptr;
    Ordinal(f) = kNoOrdinal;
  }
  if (uint32_t r = StepFiltered(f, forward != 0)) return r;
  SetLastRead(f);
  ctx->filterPos = Ordinal(f);
  ctx->flags |= kXcCurrent;
  return CallList(f, list, false);
}

uint32_t FhWriteX(FCB* f, void* list, uint8_t insert) {
  if (uint16_t e = EnterChange(f)) return e;
  XfileContext* ctx = Ctx(f);
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsC &= static_cast<uint8_t>(~(kFcNoStatement | kFcPreparedUntouched));
  f->lastRecPos = kNoOrdinal;
  pGlobalU->ioStatus = 0;
  Reposition(f, f->recordNumber);
  // Placing happens once per write: as long as kXcPlaced is set, a repeated call goes straight to
  // the list callback and does not insert or empty a record again.
  if (!(ctx->flags & kXcPlaced)) {
    XfileRecordSet* set = ctx->currentSet;
    if (!set) return kErrNotOpen;
    // The top-level set of a file holds a single record, so placing another one through the root
    // handle is refused while one exists.
    if (!(ctx->flags & kXcChild) && set == &ctx->topSet && ctx->topSet.set.first) return Refuse(f, kXdSecondTop);
    // Writing past the last record appends. With three records and the position at 2, "next" gives
    // target 3 and EOF, so a record is added, the count becomes 4 and the ordinal 3. The count has
    // to go up before the Reposition call, which would otherwise take 3 for the end.
    if (Eof(f) || Empty(f)) {
      if (!InsertRecord(set, nullptr, true)) return kErrNoMemory;
      ++Count(f);
      SetEof(f, false);
      SetBof(f, false);
      Reposition(f, static_cast<int64_t>(Count(f) - 1));
    } else if (insert) {
      XfileRecord* at = ctx->currentRecord;
      XfileRecord* r = InsertRecord(set, at, false);
      if (!r) return kErrNoMemory;
      ++Count(f);
      // The ordinal stays unchanged, which relies on the new record going in before the old
      // current one: it takes over that number and the later records move up by one.
      ctx->currentRecord = r;
      // A record inserted at the head is record 0.
      if (!at) Ordinal(f) = 0;
      SetBof(f, false);
    } else {
      if (!ctx->currentRecord && Bof(f)) {
        ctx->currentRecord = set->set.first;
        Ordinal(f) = 0;
        SetBof(f, false);
      }
      if (XfileRecord* r = ctx->currentRecord) {
        // An overwrite reuses the record node and drops its values. Handles bound to sets inside
        // it are closed first, while those sets can still be searched.
        CloseChildrenOfRecord(ctx, r);
        while (r->values) RemoveField(r, r->values->fieldId);
      }
    }
    ctx->flags |= kXcPlaced;
  }
  ctx->flags |= kXcCurrent;
  uint32_t r = CallList(f, list, true);
  if (r == 0 && ctx->currentRecord) {
    MarkDirty(ctx);
    // A deleted record that is overwritten becomes live again, but only once the callback has
    // succeeded.
    ctx->currentRecord->deleted = 0;
    f->lastRecPos = Ordinal(f);
  }
  return r;
}

uint32_t FhUpdateX(FCB* f, void* list) {
  if (uint16_t e = EnterChange(f)) return e;
  XfileContext* ctx = Ctx(f);
  // An update needs a record that the last operation left as read or written; delete and
  // positioning to the end reset lastRecPos. Unlike a write, it keeps the existing values, and
  // only the fields set by the callback change.
  if (f->lastRecPos == kNoOrdinal) return kErrNoCurrentRecord;
  ctx->flags &= ~kXcListFlags;
  uint32_t r = CallList(f, list, true);
  // Marked whatever the callback returned, since it may have replaced some fields before it
  // failed.
  MarkDirty(ctx);
  return r;
}

uint32_t FhDeleteX(FCB* f, uint8_t current, uint32_t numberLow, uint32_t numberHigh) {
  if (uint16_t e = EnterChange(f)) return e;
  XfileContext* ctx = Ctx(f);
  ctx->flags &= ~kXcListFlags;
  f->lastRecPos = kNoOrdinal;
  uint32_t r = 0;
  if (!current) {
    const int64_t n = Number(numberLow, numberHigh);
    const bool special = n == kRecNext || n == kRecNext2 || n == kRecEof || n == kRecPrev;
    // A number names a record only below the count.
    if (!special && static_cast<uint64_t>(n) >= Count(f)) return kErrDeleteRange;
    r = Reposition(f, n);
  }
  // Deleting only sets a mark. The record stays in the list and in the count, so the numbers of
  // the records after it do not shift. If the move ended at BOF or EOF there is no current record
  // and nothing is deleted.
  if (ctx->currentRecord) {
    ctx->currentRecord->deleted = 1;
    MarkDirty(ctx);
  }
  return StmtDone(static_cast<uint16_t>(r));
}

uint32_t FhPositEofX(FCB* f) {
  if (uint16_t e = Enter(f)) return e;
  f->lastRecPos = kNoOrdinal;
  Ctx(f)->flags &= ~kXcListFlags;
  return StmtDone(static_cast<uint16_t>(Reposition(f, kRecEof)));
}

uint32_t FhFpositX(FCB* f, uint64_t* position) {
  if (uint16_t e = Enter(f)) return e;
  // With a current record in force the answer is the record last read or written; otherwise it is
  // the number of the one that follows. Before the first record ~0 + 1 wraps to 0.
  if (position) *position = (Ctx(f)->flags & kXcCurrent) ? f->lastRecPos : Ordinal(f) + 1;
  return StmtDone(0);
}

uint32_t FhRepositX(FCB* f, uint32_t numberLow, uint32_t numberHigh) {
  if (uint16_t e = Enter(f)) return e;
  XfileContext* ctx = Ctx(f);
  ctx->flags &= ~kXcListFlags;
  const int64_t n = Number(numberLow, numberHigh);
  const uint64_t count = Count(f);
  uint32_t r = Reposition(f, n);
  // Makes a following "next" read deliver this record and not the one after it, unless it is
  // deleted.
  ctx->flags |= kXcCurrent;
  // The position flags speak of record numbers; the numbers that mean next,
  // previous or end leave them alone.
  if (n != kRecNext && n != kRecNext2 && n != kRecEof && n != kRecPrev) {
    // With three records, number 2 leaves both flags 0, number 3 sets over and number 4 sets
    // beyondEof.
    pGlobalU->over = static_cast<uint64_t>(n) == count ? 1 : 0;
    pGlobalU->beyondEof = count < static_cast<uint64_t>(n) ? 1 : 0;
  }
  SetLastRead(f);
  return StmtDone(static_cast<uint16_t>(r));
}

uint32_t FhFindFieldX(FCB* f, const char* name, int32_t length, uint16_t occurrence, const char** text) {
  if (text) *text = nullptr;
  // The field services check the handle directly and do not go through Enter, because they run in
  // the middle of a statement and must not reset its error state.
  if (!f || !f->context) return kErrNotOpen;
  XfileContext* ctx = Ctx(f);
  if (!ctx->currentRecord) return 0;
  char buf[kMaxFieldName + 1];
  if (!FieldName(name, length, buf)) return Refuse(f, kXdEmptyName);
  XfileFieldValue* v = LookupValue(ctx, buf, -1, occurrence, false);
  if (v) {
    // The pointer leads into the value node itself, so it is good only until that value is
    // replaced, grown or removed.
    if (text) *text = ValueText(v);
    return 0;
  }
  return (ctx->flags & kXcMissingError) ? Refuse(f, kXdNoField) : 0;
}

// Starts a simple value: the text then arrives through FhFlushCharX one character at a time, and
// FhFieldTermX ends it. Clearing valueInBuild first means that after a refusal those calls report
// kXdNoValue and do not write into the previous field.
uint32_t FhSetFieldX(FCB* f, const char* name, int32_t length, uint32_t size, uint16_t occurrence) {
  if (!f || !f->context) return kErrNotOpen;
  XfileContext* ctx = Ctx(f);
  ctx->valueInBuild = nullptr;
  XfileRecord* rec = ctx->currentRecord;
  if (!rec) return Refuse(f, kXdNoRecord);
  char buf[kMaxFieldName + 1];
  if (!FieldName(name, length, buf)) return Refuse(f, kXdEmptyName);
  if (occurrence == 0) occurrence = 1;
  XfileFieldValue* v = LookupValue(ctx, buf, -1, occurrence, false);
  // LookupValue leaves the declaration in foundDecl even when the record has no such value, so an
  // absent value and an undeclared field are told apart here.
  SchemaField* d = ctx->foundDecl;
  if (d && RecordType(ctx->schema, d)) return Refuse(f, kXdKind);
  if (!d) {
    if (ctx->flags & kXcFixed) return Refuse(f, kXdUnknownFixed);
    SchemaComplexType* type = ctx->currentSet ? RecordType(ctx->schema, ctx->currentSet->set.declaration) : nullptr;
    if (!type) return Refuse(f, kXdNoType);
    // A leading '$' marks an attribute and is not part of its name: "$id" declares the attribute
    // "id", while "id" declares an element.
    d = buf[0] == '$' ? AddAttributeDecl(ctx->schema, type, buf + 1) : AddElementDecl(ctx->schema, type, buf, false);
    if (!d) return kErrNoMemory;
  }
  XfileFieldValue* nv;
  if (v && occurrence > 1) {
    // A later occurrence is replaced where it stands.
    uint32_t cap = size < 3 ? 3 : size;
    // The extra byte holds the closing NUL beyond the capacity. The old value is released only
    // after this allocation has succeeded and the link points to the new node, so a failure leaves
    // the record as it was.
    nv = static_cast<XfileFieldValue*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(XfileFieldValue)) + cap + 1));
    if (!nv) return kErrNoMemory;
    nv->fieldId = v->fieldId;
    nv->occurrence = v->occurrence;
    nv->simple.capacity = cap;
    XfileFieldValue** link = LinkOf(rec, v);
    nv->next = v->next;
    *link = nv;
    XmlNodeFree(v);
    if (d->largestLength < size) d->largestLength = size;
  } else {
    if (v) RemoveField(rec, d->id);
    nv = AddSimpleValue(rec, d, nullptr, size);
    if (!nv) return kErrNoMemory;
  }
  ctx->valueInBuild = nv;
  ctx->foundDecl = d;
  ctx->writePos = 0;
  return 0;
}

uint32_t FhFlushCharX(FCB* f, char c) {
  if (!f || !f->context) return kErrNotOpen;
  XfileContext* ctx = Ctx(f);
  XfileFieldValue* v = ctx->valueInBuild;
  if (!v) return Refuse(f, kXdNoValue);
  // The capacity does not include the NUL. A value of capacity 3 takes characters at 0 to 2 with
  // the NUL at 3; the fourth character finds writePos 3 and doubles the capacity to 6.
  if (ctx->writePos >= v->simple.capacity) {
    // The value grows past the size it was started with; when it cannot,
    // the text stops there and the truncation is reported.
    XfileFieldValue** link = ctx->currentRecord ? LinkOf(ctx->currentRecord, v) : nullptr;
    uint64_t cap = 2ull * v->simple.capacity;
    auto* g = link && cap < UINT32_MAX - sizeof(XfileFieldValue) - 1
                  ? static_cast<XfileFieldValue*>(
                        XmlNodeMalloc(static_cast<uint32_t>(sizeof(XfileFieldValue) + cap + 1)))
                  : nullptr;
    if (!g) {
      if (pGlobalU) pGlobalU->truncated = 1;
      return 0;
    }
    // Copies the header, the text so far and its NUL. The list link and valueInBuild must both
    // move to the new node, or one of them would point at freed memory.
    memcpy(g, v, sizeof(XfileFieldValue) + v->simple.capacity + 1);
    g->simple.capacity = static_cast<uint32_t>(cap);
    *link = g;
    XmlNodeFree(v);
    ctx->valueInBuild = v = g;
  }
  ValueText(v)[ctx->writePos++] = c;
  ValueText(v)[ctx->writePos] = 0;
  if (ctx->foundDecl && ctx->foundDecl->largestLength < ctx->writePos) ctx->foundDecl->largestLength = ctx->writePos;
  return 0;
}

uint32_t FhFieldTermX(FCB* f) {
  if (!f || !f->context) return kErrNotOpen;
  XfileContext* ctx = Ctx(f);
  if (!ctx->valueInBuild) return Refuse(f, kXdNoValue);
  // Needed for a field that got no characters at all: writePos is still 0, so the text becomes
  // empty.
  ValueText(ctx->valueInBuild)[ctx->writePos] = 0;
  return 0;
}

uint32_t FhListTermX(FCB* f) {
  if (!f || !f->context) return kErrNotOpen;
  Ctx(f)->flags &= ~kXcListFlags;
  return 0;
}

uint32_t FhHandleRecSetX(FCB* parent, FCB* child, const char* name, int32_t length, uint8_t create) {
  if (uint16_t e = Enter(parent)) return e;
  // The child must have a context of its own, because that context is wiped and rebuilt below.
  if (!child || !child->context || child->context == parent->context) return kErrNotOpen;
  InstallXfileTransOps();
  XfileContext* pc = Ctx(parent);
  pc->valueInBuild = nullptr;
  XfileRecord* rec = pc->currentRecord;
  // Without a current record a plain lookup succeeds and leaves the child handle untouched; only a
  // create is refused.
  if (!rec) return create ? Refuse(parent, kXdNoRecord) : 0;
  XfileContext* root = RootOf(pc);
  // Snapshots cannot follow a handle bound after them.
  if (root->snapshots) return kErrTransaction;
  char buf[kMaxFieldName + 1];
  if (!FieldName(name, length, buf)) return Refuse(parent, kXdEmptyName);
  XfileFieldValue* set = LookupValue(pc, buf, -1, 1, true);
  SchemaField* d = pc->foundDecl;
  if (!set && !create && (pc->flags & kXcMissingError)) return Refuse(parent, kXdNoSet);
  if (d && !RecordType(pc->schema, d)) return Refuse(parent, kXdKind);
  if (!d) {
    if (pc->flags & kXcFixed) return Refuse(parent, kXdUnknownFixed);
    SchemaComplexType* type = pc->currentSet ? RecordType(pc->schema, pc->currentSet->set.declaration) : nullptr;
    if (!type) return Refuse(parent, kXdNoType);
    if (!(d = AddElementDecl(pc->schema, type, buf, true))) return kErrNoMemory;
  }
  if (create && set) {
    // The handles into the old set are closed before RemoveField releases it, as Contains still
    // has to walk it.
    CloseChildrenIn(pc, set);
    RemoveField(rec, d->id | kRecordSetBit);
    set = nullptr;
    MarkDirty(pc);
  }
  // A set that is absent is added empty even without create, so that the child has something to be
  // bound to.
  if (!set && !(set = AddSetValue(rec, d))) return kErrNoMemory;
  // A child still open on an XML file is closed before the memset, which would wipe a context in
  // use.
  if (child->descriptor && FcbKind(child) == kKindXml) FhCloseX(child, 1);
  XfileContext* cc = Ctx(child);
  memset(cc, 0, sizeof *cc);
  // The handle is linked under the root and not under the handle it was made from, which is what
  // RootOf and CloseChildrenIn depend on.
  cc->parent = root;
  cc->children = root->children;
  root->children = cc;
  cc->currentSet = set;
  cc->schema = pc->schema;
  cc->writerOptions = pc->writerOptions;
  // The child takes over the parent's flags, such as read-only, but starts with no list in
  // progress and no changes of its own.
  cc->flags = (pc->flags | kXcChild) & ~(kXcListFlags | kXcDirty | kXcKeep);
  cc->filterPos = kNoOrdinal;
  // The no-transaction flag is copied exactly, set or cleared, so that EnterChange judges the
  // child as it does the parent.
  child->flagsG = static_cast<uint8_t>((child->flagsG & ~kFgNoTrans) | (parent->flagsG & kFgNoTrans));
  PrepareFcb(child);
  return StmtDone(0);
}

uint32_t XfileSaveTransaction(FCB* f) {
  if (!f || !f->context) return 0;
  XfileContext* ctx = Ctx(f);
  // A snapshot replaces the whole record tree on restore, which would leave child handles pointing
  // into released records. FhHandleRecSetX keeps the other side of this rule by refusing to bind
  // while snapshots exist.
  if ((ctx->flags & kXcChild) || ctx->children) return 212;
  auto* s = static_cast<XfileSnapshot*>(OsMalloc(sizeof(XfileSnapshot)));
  if (!s) return 101;
  memset(s, 0, sizeof *s);
  // The level has already been raised when this runs, so the snapshot of transaction level 1 is
  // stored as level 0, the state to go back to.
  s->level = static_cast<uint8_t>(pGlobalFhData->transLevel - 1);
  s->fcb = *f;
  XfileContext* c = &s->ctx;
  *c = *ctx;
  // The struct copy shares its pointers with the live context. They are cleared before anything
  // can fail, so that ReleaseContext on the error path frees only what was duplicated for the
  // snapshot.
  c->schema = nullptr;
  c->topSet.set.first = nullptr;
  c->filter = nullptr;
  c->schemaFileName = c->xmlFileName = c->recordName = c->rootName = c->headerText = nullptr;
  c->keptHandle = 0;
  c->snapshots = nullptr;
  c->children = nullptr;
  c->parent = nullptr;
  bool ok = true;
  if (ctx->schema && !(c->schema = SchemaDup(ctx->schema))) ok = false;
  if (ok) c->topSet.set.first = CopyRecords(ctx->topSet.set.first, &ok);
  if (ok && ctx->filter && !FilterDupXfile(ctx, c)) ok = false;
  auto copyText = [&](char* from, char** to) {
    if (ok && from && !(*to = HostText(from, strlen(from)))) ok = false;
  };
  copyText(ctx->schemaFileName, &c->schemaFileName);
  copyText(ctx->xmlFileName, &c->xmlFileName);
  copyText(ctx->recordName, &c->recordName);
  copyText(ctx->rootName, &c->rootName);
  copyText(ctx->headerText, &c->headerText);
  if (!ok) {
    ReleaseContext(c, true);
    OsFree(s);
    return 101;
  }
  // What the handle points at is pointed at in the copies.
  SchemaField* root = ctx->topSet.set.declaration;
  // The copy fields link each original to its duplicate and are read straight after copying,
  // before another snapshot overwrites them.
  c->topSet.set.declaration = root && c->schema ? root->copy : nullptr;
  c->topSet.lastRecord = nullptr;
  for (XfileRecord* r = c->topSet.set.first; r; r = r->next) c->topSet.lastRecord = r;
  // topSet is embedded in the context and is not a copied node, so a pointer to it is recognised
  // by its address and mapped to the snapshot's own topSet.
  c->currentSet = ctx->currentSet == &ctx->topSet ? &c->topSet : ctx->currentSet ? ctx->currentSet->copy : nullptr;
  c->currentRecord = ctx->currentRecord ? ctx->currentRecord->copy : nullptr;
  c->valueInBuild = ctx->valueInBuild ? ctx->valueInBuild->copy : nullptr;
  c->foundDecl = ctx->foundDecl && c->schema ? ctx->foundDecl->copy : nullptr;
  s->next = ctx->snapshots;
  ctx->snapshots = s;
  return 0;
}

void XfileRestoreTransaction(FCB* f, uint32_t level) {
  if (!f || !f->context) return;
  XfileContext* ctx = Ctx(f);
  if (!ctx->snapshots) return;
  // The oldest snapshot is never dropped: it holds the state at the start.
  while (ctx->snapshots->level > level && ctx->snapshots->next) {
    XfileSnapshot* s = ctx->snapshots;
    ctx->snapshots = s->next;
    ReleaseSnapshot(s);
  }
  XfileSnapshot* s = ctx->snapshots;
  XfileSnapshot* rest = s->next;
  FhStreamHandle kept = ctx->keptHandle;
  XfileContext* children = ctx->children;
  // The remaining snapshots and the kept file handle are detached first, so that ReleaseContext
  // frees the current records and schema but not these.
  ctx->snapshots = nullptr;
  ctx->keptHandle = 0;
  ReleaseContext(ctx, true);
  *ctx = s->ctx;
  // The copied pointer would still lead into the snapshot, which is freed below, so it is turned
  // to the live context's topSet.
  if (s->ctx.currentSet == &s->ctx.topSet) ctx->currentSet = &ctx->topSet;
  ctx->snapshots = rest;
  ctx->keptHandle = kept;
  ctx->children = children;
  // The position comes back; what links the FCB to the transaction, its
  // locks and its names stays as it is now.
  f->lastRecPos = s->fcb.lastRecPos;
  f->curPos = s->fcb.curPos;
  f->endOfFile = s->fcb.endOfFile;
  f->recordNumber = s->fcb.recordNumber;
  f->flagsB = s->fcb.flagsB;
  f->flagsC = s->fcb.flagsC;
  // Only the shell is freed: the records, schema and texts now belong to the live context, so
  // ReleaseSnapshot would be wrong here.
  OsFree(s);
}

void XfileCommitTransaction(FCB* f) {
  // The live context already holds the committed state, so committing just discards the snapshots.
  if (f && f->context) FreeSnapshots(Ctx(f));
}

uint32_t FhInitXfileForMutiThread(uint8_t) { return 1; }

}  // extern "C"

namespace zad::xml {
namespace {
uint32_t OpSave(FCB* f) { return XfileSaveTransaction(f); }
// The restore and commit routines return nothing, so these wrappers report 0 to fit the operation
// table.
uint32_t OpRestore(FCB* f, uint32_t level) {
  XfileRestoreTransaction(f, level);
  return 0;
}
uint32_t OpCommit(FCB* f) {
  XfileCommitTransaction(f);
  return 0;
}
const TransXmlOps kOps = {OpSave, OpRestore, OpCommit};
}  // namespace

// Can be called repeatedly, as FhHandleRecSetX does, because it hands over the same table, which
// lives as long as the program.
void InstallXfileTransOps() { TransSetXmlOps(&kOps); }
}  // namespace zad::xml
