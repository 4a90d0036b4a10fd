// XML files: open (load or create), save, flush, close and the information
// codes.
//
// A save never writes over the document in place: it takes the document's
// exclusive marker first, builds the whole new text in memory, writes it to
// a temporary file in the same directory and renames that over the old one.
// A refused marker or a failed write leaves the old document as it was.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "core/os_files.h"
#include "core/prologue.h"
#include "core/trans.h"
#include "xml/pool.h"
#include "xml/reader.h"
#include "xml/writer.h"
#include "xml/xfile.h"
#include "xml/xfile_stream.h"

namespace zad::xml {

namespace {

constexpr int32_t kXdTooDeep = 9;  // nesting deeper than the load keeps levels for

// Resolves a name through the host's name translation with the given
// default extension; the result is a host copy in *out.
uint32_t ResolveName(FCB* f, const char* name, uint8_t create, const char* ext, char** out) {
  GlobalFhData* g = pGlobalFhData;
  // The name must fit the host's name buffer with its terminator; a longer one is refused before
  // anything is translated.
  char work[sizeof g->nameBuf];
  size_t n = strlen(name);
  if (n >= sizeof work) return kErrBadName;
  memcpy(work, name, n + 1);
  {
    // The inner block limits how long the default extension is in force to the translation itself.
    DefaultExtension de(ext);
    if (g->nameXlat) {
      uint32_t r = g->nameXlat(f, work, 0, 0, create, 0);
      if (r) return r;
    } else {
      // Without a translation hook the name is used as given. Either way the result is read from
      // the host's name buffer.
      memcpy(g->nameBuf, work, n + 1);
    }
  }
  *out = HostText(g->nameBuf, strlen(g->nameBuf));
  return *out ? 0 : kErrNoMemory;
}

// What was current in the parent when an element started. OnStart stores it under the element's
// depth and OnEnd puts it back.
struct LoadLevel {
  SchemaField* decl;
  XfileRecord* record;
  SchemaComplexType* type;
};

// State shared by the two reader callbacks, reached through callerWords[2]. Once error is set,
// both callbacks return at once, so the first error is the one reported. The records gather under
// top until OpenX moves them into the context.
struct LoadState {
  int32_t error;
  uint32_t prevDepth;
  LoadLevel levels[kLoadLevels];
  XfileRecord* record;
  SchemaField* decl;
  SchemaComplexType* type;
  XfileRecordSet top;
  SchemaField* rootDecl;
  XmlSchemaInfo* schema;
  XfileContext* ctx;
};

bool Fixed(const LoadState* s) { return (s->ctx->flags & kXcFixed) != 0; }

// Starts a record of the record-set declaration in the current record.
bool StartRecord(LoadState* s, SchemaField* decl) {
  XfileFieldValue* v = FindValue(s->record, decl->id | kRecordSetBit, 1);
  if (!v && !(v = AddSetValue(s->record, decl))) return false;
  // Records are appended, so the set keeps the document's order.
  XfileRecord* r = InsertRecord(v, nullptr, true);
  if (!r) return false;
  s->record = r;
  return true;
}

// Makes the current declaration a record set (when it is not one yet) and
// starts a record of it; the record type becomes its type.
bool BecomeSet(LoadState* s) {
  SchemaComplexType* t = RecordType(s->schema, s->decl);
  if (!t) {
    if (Fixed(s)) {
      s->error = kXdLoadFixed;
      return false;
    }
    // The type is looked up again because MakeSetDecl has just replaced it.
    if (!MakeSetDecl(s->schema, s->decl) || !(t = RecordType(s->schema, s->decl))) {
      s->error = kXdLoadMemory;
      return false;
    }
  }
  if (!StartRecord(s, s->decl)) {
    s->error = kXdLoadMemory;
    return false;
  }
  s->type = t;
  return true;
}

// The declaration of a field of the current record type, added when missing.
SchemaField* FieldDecl(LoadState* s, const char* name, bool attribute) {
  SchemaField* d = FindDecl(s->ctx, s->type, name, attribute);
  if (d) return d;
  // With a fixed schema an unknown field ends the load; otherwise the schema grows to fit the
  // document.
  if (Fixed(s)) {
    s->error = kXdLoadFixed;
    return nullptr;
  }
  d = attribute ? AddAttributeDecl(s->schema, s->type, name) : AddElementDecl(s->schema, s->type, name, false);
  if (!d) s->error = kXdLoadMemory;
  return d;
}

void OnStart(FhXmlReadContext* rc, const char* name, const char** atts) {
  auto* s = reinterpret_cast<LoadState*>(rc->callerWords[2]);
  if (s->error) return;
  // The root element arrives with depth 0, its children with depth 1. The depth indexes the levels
  // array, hence the bound check that follows.
  const uint32_t d = rc->depth;
  if (d >= kLoadLevels) {
    s->error = kXdTooDeep;
    return;
  }
  if (d == 0) {
    XfileContext* ctx = s->ctx;
    if (s->schema) {
      const uint8_t exact = (ctx->flags & kXcNoCase) ? 0 : 1;
      s->rootDecl = static_cast<SchemaField*>(SchemaFindField(s->schema->first, s->schema->first, name, 0, exact));
      // With a given schema the root must be declared in it and must have a complex type, because
      // only such an element can hold fields.
      if (!s->rootDecl || !RecordType(s->schema, s->rootDecl)) {
        s->error = kXdRoot;
        return;
      }
    } else {
      s->schema = GenerateSchema(name);
      if (!s->schema) {
        s->error = kXdLoadMemory;
        return;
      }
      // Stored in the context at once, because FindDecl reads the schema from there when the first
      // attributes and children are looked up.
      ctx->schema = s->schema;
      s->rootDecl = static_cast<SchemaField*>(s->schema->first);
    }
    s->top.set.declaration = s->rootDecl;
    s->record = InsertRecord(&s->top, nullptr, true);
    if (!s->record) {
      s->error = kXdLoadMemory;
      return;
    }
    s->type = RecordType(s->schema, s->rootDecl);
    s->decl = s->rootDecl;
  } else {
    // Being deeper than the last event means that this is the first child of the current element.
    // For <a><b><c/></b></a>, b is first taken as simple; when c starts at depth 2 after depth 1,
    // b turns into a record set and c becomes a field of its new record.
    if (d > s->prevDepth && !RecordType(s->schema, s->decl) && !BecomeSet(s)) return;
    // Saved only after the parent may have become a set, so that OnEnd returns to the parent's own
    // record and type.
    s->levels[d] = {s->decl, s->record, s->type};
    SchemaField* decl = FieldDecl(s, name, false);
    if (!decl) return;
    s->decl = decl;
    if (SchemaComplexType* t = RecordType(s->schema, decl)) {
      if (!StartRecord(s, decl)) {
        s->error = kXdLoadMemory;
        return;
      }
      s->type = t;
    } else if (atts && atts[0] && !BecomeSet(s)) {
      return;
    }
  }
  // The list alternates names and values and ends with a null pointer.
  for (size_t i = 0; atts && atts[i] && atts[i + 1]; i += 2) {
    SchemaField* a = FieldDecl(s, atts[i], true);
    if (!a) return;
    if (!AddSimpleValue(s->record, a, atts[i + 1], static_cast<uint32_t>(strlen(atts[i + 1])))) {
      s->error = kXdLoadMemory;
      return;
    }
  }
  s->prevDepth = d;
}

void OnEnd(FhXmlReadContext* rc, const char*) {
  auto* s = reinterpret_cast<LoadState*>(rc->callerWords[2]);
  if (s->error) return;
  // At the end event the depth still counts the closing element, so one less gives the index
  // OnStart used for it.
  const uint32_t d = rc->depth ? rc->depth - 1 : 0;
  if (rc->textLength) {
    if (RecordType(s->schema, s->decl)) {
      // Text directly inside an element that holds fields has no field of its own, so it goes into
      // Record_Text of that record.
      SchemaField* rt = FieldDecl(s, "Record_Text", false);
      if (!rt) return;
      s->decl = rt;
    }
    if (!AddSimpleValue(s->record, s->decl, rc->text, rc->textLength)) {
      s->error = kXdLoadMemory;
      return;
    }
  } else if (d > 0 && !RecordType(s->schema, s->decl)) {
    if (!AddSimpleValue(s->record, s->decl, nullptr, 0)) {
      s->error = kXdLoadMemory;
      return;
    }
  }
  // The root has no parent to return to, so level 0 is never filled or read.
  if (d > 0) {
    s->decl = s->levels[d].decl;
    s->record = s->levels[d].record;
    s->type = s->levels[d].type;
  }
  s->prevDepth = d;
}

// Saving.
struct Saver {
  FhXmlWriteContext* w;
  XfileContext* ctx;
  SchemaNode* top;
  bool writeEmpty;
  uint32_t err;
};

constexpr int kGroupDepth = 32;  // groups that name themselves end here

// Keeps the first error and returns whether the whole save is still good, not just this call. The
// write has already run by the time it is checked here, so loops must test err themselves before
// going on.
bool Ok(Saver* s, uint32_t r) {
  if (r && !s->err) s->err = r;
  return s->err == 0;
}

SchemaNode* GroupContent(Saver* s, SchemaNode* n, uint32_t kind) {
  auto* g = static_cast<SchemaGroup*>(n);
  // A group without a reference holds its content itself; one with a reference takes it from the
  // definition. A missing definition gives null, which the callers treat as an empty list.
  if (!g->refId) return g->content;
  auto* def = static_cast<SchemaGroup*>(SchemaFindRefById(s->top, g->refId, kind));
  return def ? def->content : nullptr;
}

const char* FieldName(Saver* s, SchemaField* f) {
  SchemaField* t = ResolveField(s->top, f);
  return t ? t->name : nullptr;
}

bool HasContent(Saver* s, SchemaNode* list, XfileRecord* r, int depth);

bool HasAttr(Saver* s, SchemaNode* list, XfileRecord* r, int depth) {
  if (depth > kGroupDepth) return false;
  for (SchemaNode* n = list; n; n = n->next) {
    // A present attribute counts even when its value is empty, whatever the skip-empty option
    // says.
    if (n->kind == kSkAttribute && FindValue(r, n->id, 1)) return true;
    if (n->kind == kSkAttributeGroup && HasAttr(s, GroupContent(s, n, kSkAttributeGroup), r, depth + 1)) return true;
  }
  return false;
}

// Decides whether a nested record gets an element at all: deleted records and those without
// anything to write are left out. It recurses with HasContent through nested sets; the depth
// starts at 0 again for each record, since the limit is only there for groups.
bool RecordHasSomething(Saver* s, SchemaComplexType* t, XfileRecord* r) {
  return !r->deleted && t && (HasAttr(s, t->content, r, 0) || HasContent(s, t->content, r, 0));
}

bool HasContent(Saver* s, SchemaNode* list, XfileRecord* r, int depth) {
  if (depth > kGroupDepth) return false;
  for (SchemaNode* n = list; n; n = n->next) {
    if (IsCompositor(n->kind)) {
      if (HasContent(s, static_cast<SchemaCompositor*>(n)->content, r, depth + 1)) return true;
    } else if (n->kind == kSkGroup) {
      if (HasContent(s, GroupContent(s, n, kSkGroup), r, depth + 1)) return true;
    } else if (n->kind == kSkElement) {
      auto* f = static_cast<SchemaField*>(n);
      SchemaComplexType* t = RecordType(s->ctx->schema, f);
      if (t) {
        XfileFieldValue* v = FindValue(r, n->id | kRecordSetBit, 1);
        if (v)
          for (XfileRecord* c = v->set.first; c; c = c->next)
            if (RecordHasSomething(s, t, c)) return true;
      } else if (XfileFieldValue* v = FindValue(r, n->id, 1)) {
        // Non-empty text always counts. Empty text counts only while empty fields are written, and
        // never for Record_Text, which has no tags that could show it.
        if (ValueText(v)[0] || (s->writeEmpty && !(ResolveField(s->top, f) &&
                                                    (ResolveField(s->top, f)->flags & kSfRecordText))))
          return true;
      }
    }
  }
  return false;
}

// The text of a value as it is written; with control characters as blanks
// the record value itself takes the blanks.
const char* Text(Saver* s, XfileFieldValue* v) {
  char* t = ValueText(v);
  // Every byte below 32 is replaced, tabs and line ends included. It is one byte for one, so the
  // text keeps its length.
  if (s->ctx->writerOptions & kXwCtrlBlank)
    for (char* p = t; *p; ++p)
      if (static_cast<uint8_t>(*p) < 32) *p = ' ';
  return t;
}

void WriteAttrs(Saver* s, SchemaNode* list, XfileRecord* r, int depth) {
  if (depth > kGroupDepth) return;
  for (SchemaNode* n = list; n && !s->err; n = n->next) {
    if (n->kind == kSkAttribute) {
      XfileFieldValue* v = FindValue(r, n->id, 1);
      const char* name = FieldName(s, static_cast<SchemaField*>(n));
      if (v && name) Ok(s, FhXmlWriteAttrString(s->w, name, Text(s, v)));
    } else if (n->kind == kSkAttributeGroup) {
      WriteAttrs(s, GroupContent(s, n, kSkAttributeGroup), r, depth + 1);
    }
  }
}

void WriteRecord(Saver* s, const char* name, SchemaComplexType* t, XfileRecord* r);

// Walks the declarations, not the values, so fields come out in schema order. Repeated values of
// one field follow each other in their order of occurrence.
void WriteContent(Saver* s, SchemaNode* list, XfileRecord* r, int depth) {
  if (depth > kGroupDepth) return;
  for (SchemaNode* n = list; n && !s->err; n = n->next) {
    if (IsCompositor(n->kind)) {
      WriteContent(s, static_cast<SchemaCompositor*>(n)->content, r, depth + 1);
    } else if (n->kind == kSkGroup) {
      WriteContent(s, GroupContent(s, n, kSkGroup), r, depth + 1);
    } else if (n->kind == kSkElement) {
      auto* f = static_cast<SchemaField*>(n);
      SchemaField* target = ResolveField(s->top, f);
      // An element whose target or name cannot be found has no tag to write and is passed over.
      if (!target || !target->name) continue;
      if (SchemaComplexType* t = RecordType(s->ctx->schema, f)) {
        XfileFieldValue* v = FindValue(r, n->id | kRecordSetBit, 1);
        if (v)
          for (XfileRecord* c = v->set.first; c && !s->err; c = c->next)
            if (RecordHasSomething(s, t, c)) WriteRecord(s, target->name, t, c);
      } else if (target->flags & kSfRecordText) {
        XfileFieldValue* v = FindValue(r, n->id, 1);
        // Record text is written bare between the tags of the enclosing record, at the place of
        // its declaration.
        if (v && ValueText(v)[0]) Ok(s, FhXmlWriteString(s->w, Text(s, v)));
      } else {
        // The loop stops at the first greater id because the values are sorted; smaller ids are
        // stepped over.
        for (XfileFieldValue* v = r->values; v && v->fieldId <= n->id && !s->err; v = v->next) {
          if (v->fieldId != n->id) continue;
          const char* text = Text(s, v);
          if (!s->writeEmpty && !text[0]) continue;
          if (!Ok(s, FhXmlWriteElementStart(s->w, target->name))) break;
          if (text[0]) Ok(s, FhXmlWriteString(s->w, text));
          Ok(s, FhXmlWriteElementEnd(s->w));
        }
      }
    }
  }
}

void WriteRecord(Saver* s, const char* name, SchemaComplexType* t, XfileRecord* r) {
  if (!Ok(s, FhXmlWriteElementStart(s->w, name))) return;
  // Attributes must come before any content, because they belong in the start tag that has just
  // been opened.
  WriteAttrs(s, t->content, r, 0);
  WriteContent(s, t->content, r, 0);
  Ok(s, FhXmlWriteElementEnd(s->w));
}

// The name that ends in the directory of `name` and is no file there yet.
void TempName(const char* name, char* out, size_t room) {
  static uint32_t serial = 0;
  // The process id and the serial number keep the names of different processes and of successive
  // saves apart, for instance data.xml.4711.1.tmp.
  snprintf(out, room, "%s.%ld.%u.tmp", name, static_cast<long>(getpid()), ++serial);
}

// Writes bytes as the whole new contents of the named file (see the top).
// The keep word: the context whose kept handle holds the marker, or null.
uint32_t ReplaceFile(XfileContext* keep, const char* name, const char* bytes, uint32_t length) {
  DefaultExtension xml("xml");
  FhStreamHandle marker = kNoStream;
  if (keep && keep->keptHandle) {
    marker = keep->keptHandle;
    // The kept handle changes owner: it is closed below as the marker, so the context must not
    // close it again.
    keep->keptHandle = 0;
  } else {
    marker = FhOpenVor(name, kStreamExclusive, 0);
    // The file is created only when it does not exist. If it exists but cannot be opened, for
    // instance because another user holds it, the save is refused.
    if (marker == kNoStream && GetErrCell() == kStreamNoOpen && access(name, F_OK) != 0)
      marker = FhOpenVor(name, kStreamExclusive, 1);
    if (marker == kNoStream) return Refuse(nullptr, kXdWriter + kWeOpen);
  }
  // The suffix needs at most 26 characters with a ten-digit process id and a ten-digit serial,
  // plus the terminator, so 32 more bytes hold it.
  char temp[sizeof pGlobalFhData->nameBuf + 32];
  TempName(name, temp, sizeof temp);
  int32_t r = OsWriteReplace(temp, name, bytes, length);
  // The marker is held until the new file has taken the name, and is released whether or not the
  // replacement worked.
  FhClose(marker);
  if (r != 0) return Refuse(nullptr, kXdWriter + kWeShortWrite);
  if (keep) {
    // The old handle belonged to the replaced file, so the new one is opened to be kept. If that
    // fails the save still counts as done and no handle is kept.
    FhStreamHandle h = FhOpenVor(name, kStreamExclusive, 0);
    keep->keptHandle = h == kNoStream ? 0 : h;
  }
  return 0;
}

// Saves the document into the writer context's output.
uint32_t SaveInto(XfileContext* ctx, FhXmlWriteContext* w) {
  const uint32_t o = ctx->writerOptions;
  if (o & kXwIndent) w->options |= kWoIndent;
  if (o & kXwCrLf) w->options |= kWoCrLf;
  if (o & kXwTrim) w->options |= kWoTrim;
  if (o & kXwQuotes) w->options |= kWoQuotes;
  if (o & kXwCtrlBlank) w->options |= kWoCtrlToBlank;
  // One tab per level takes the place of the writer's own indent settings.
  if (o & kXwTab) {
    w->indentChar = '\t';
    w->indentCount = 1;
  }
  if (ctx->flags & kXcLatin1) w->options |= kWoLatin1;
  Saver s{w, ctx, TopList(ctx), !(ctx->flags & kXcSkipEmpty), 0};
  Ok(&s, FhXmlWriteStartEx(w, nullptr, ctx->headerText));
  // A root handle writes the whole document. A child handle writes only its current record set,
  // wrapped in an element that is called ROOT unless a root name was set.
  if (!(ctx->flags & kXcChild)) {
    SchemaField* root = ctx->topSet.set.declaration;
    SchemaComplexType* t = RecordType(ctx->schema, root);
    // A root name set on the handle goes before the name in the schema.
    const char* name = ctx->rootName ? ctx->rootName : root ? FieldName(&s, root) : nullptr;
    XfileRecord* r = ctx->topSet.set.first;
    while (r && r->deleted) r = r->next;
    if (!t || !name) {
      // The writer was started above, so it is ended even though the save is refused.
      FhXmlWriteEnd(w);
      return Refuse(nullptr, kXdNoType);
    }
    // The root record is written without asking whether it has content, and only the first one
    // that is not deleted: a document has a single root element.
    if (r) {
      WriteRecord(&s, name, t, r);
    } else if (Ok(&s, FhXmlWriteElementStart(w, name))) {
      // A document without records still has its document element.
      Ok(&s, FhXmlWriteElementEnd(w));
    }
  } else {
    SchemaField* decl = ctx->currentSet ? ctx->currentSet->set.declaration : nullptr;
    SchemaComplexType* t = RecordType(ctx->schema, decl);
    const char* name = decl ? FieldName(&s, decl) : nullptr;
    if (!t || !name) {
      FhXmlWriteEnd(w);
      return Refuse(nullptr, kXdNoType);
    }
    if (Ok(&s, FhXmlWriteElementStart(w, ctx->rootName ? ctx->rootName : "ROOT"))) {
      for (XfileRecord* r = ctx->currentSet->set.first; r && !s.err; r = r->next)
        if (!r->deleted) WriteRecord(&s, name, t, r);
      Ok(&s, FhXmlWriteElementEnd(w));
    }
  }
  // The output is ended even after an error, but its result counts only if nothing failed earlier.
  uint32_t e = FhXmlWriteEnd(w);
  if (!s.err) s.err = e;
  // Writer errors are reported with an offset of 300: a bad name, code 8, gives detail 308.
  return s.err ? Refuse(nullptr, static_cast<int32_t>(kXdWriter + s.err)) : 0;
}

}  // namespace

// Stores the detail in the error cell and returns the general XML error, so callers can refuse in
// one statement. The FCB is not used, which is why some callers pass null.
uint32_t Refuse(FCB*, int32_t detail) {
  SetErrCell(detail);
  return kErrXml;
}

uint16_t CheckHandle(FCB* f) {
  if (pGlobalU) pGlobalU->lastErrFcb = f;
  // The order matters: the FCB must exist before its descriptor, context and kind are looked at,
  // and the context before its flags are read below.
  if (!f || f->descriptor == 0 || !f->context || FcbKind(f) != kKindXml) return kErrNotOpen;
  if (Ctx(f)->flags & kXcClosed) return kErrNotOpen;
  return 0;
}

// Has three uses: with a file it replaces that file; with a buffer it fills it and sets size to
// the bytes used; with neither it only sets size to the length needed. In the last two uses size
// must point to a value on entry.
uint32_t SaveDocument(XfileContext* ctx, const char* file, char* buffer, uint32_t* size) {
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  w.options |= kWoMemory;
  if (file) {
    // The whole text is built in memory first: its size, then the text.
    w.options |= kWoSizeProbe;
    if (uint32_t r = SaveInto(ctx, &w)) return r;
    uint32_t n = w.sizeCount;
    char* text = static_cast<char*>(OsMalloc(n ? n : 1));
    if (!text) return kErrNoMemory;
    // The probe pass left its state and the size option in the context, so it is set up afresh for
    // the real pass.
    FhXmlWriteInit(&w);
    w.options |= kWoMemory;
    w.memoryRoom = n;
    w.memoryPos = text;
    uint32_t r = SaveInto(ctx, &w);
    // The writer counts the free room down, so the length is the room given less the room left.
    if (r == 0) r = ReplaceFile((ctx->flags & kXcKeep) ? ctx : nullptr, file, text, n - w.memoryRoom);
    OsFree(text);
    pGlobalFhData->keptHandle = nullptr;
    return r;
  }
  if (buffer) {
    w.memoryRoom = *size;
    w.memoryPos = buffer;
  } else {
    w.options |= kWoSizeProbe;
  }
  uint32_t room = *size;
  uint32_t r = SaveInto(ctx, &w);
  // With a buffer of 1000 bytes of which 400 stay free, size becomes 600. After an error size
  // keeps its old value.
  if (r == 0) *size = buffer ? room - w.memoryRoom : w.sizeCount;
  return r;
}

void PrepareFcb(FCB* f) {
  XfileContext* ctx = Ctx(f);
  ctx->currentRecord = nullptr;
  // Both positions start as "none". With the current record cleared as well, the handle stands
  // before the first record.
  f->lastRecPos = kNoOrdinal;
  f->curPos = kNoOrdinal;
  f->flagsB = static_cast<uint8_t>((f->flagsB | kFbXmlBeforeFirst) & ~kFbFixed);
  f->conn = nullptr;
  FcbSetKind(f, kKindXml);
  f->flagsC |= kFcNoStatement;
  f->flagsA |= kFaFileCompressed;
  f->flagsF |= kFfXml;
  // A descriptor other than 0 marks the FCB as open; close and a failed open set it back to 0.
  f->descriptor = 1;
  f->mode = kModeExclusive;
  f->endOfFile = CountRecords(ctx->currentSet);
  if (f->endOfFile == 0)
    f->flagsB |= kFbEof;
  else
    f->flagsB &= static_cast<uint8_t>(~kFbEof);
}

void MarkChildClosed(XfileContext* c) {
  c->flags |= kXcClosed;
  c->schema = nullptr;
  c->parent = nullptr;
  c->currentSet = nullptr;
  c->currentRecord = nullptr;
  c->valueInBuild = nullptr;
  // This also cuts the link to the next sibling, so a loop over the children must read that link
  // before calling here.
  c->children = nullptr;
}

void ReleaseContext(XfileContext* ctx, bool root) {
  FilterFreeXfile(ctx);
  FreeHostText(&ctx->schemaFileName);
  FreeHostText(&ctx->xmlFileName);
  FreeHostText(&ctx->recordName);
  FreeHostText(&ctx->rootName);
  FreeHostText(&ctx->headerText);
  // Child handles share schema and records with their root, so only the root releases them. Every
  // handle frees its own filter and texts.
  if (root) {
    FreeSnapshots(ctx);
    if (ctx->keptHandle) FhClose(ctx->keptHandle);
    ReleaseRecords(ctx->topSet.set.first);
    XmlFreeSchemaInfo(ctx->schema);
  }
  // Zeroing the context drops all pointers to what was just freed.
  memset(ctx, 0, sizeof *ctx);
}

void ReleaseSnapshot(XfileSnapshot* s) {
  XfileContext* c = &s->ctx;
  // Both are cleared first so that ReleaseContext does not walk a chain of snapshots or close a
  // stream. A snapshot gives back only its records, schema, filter and texts.
  c->snapshots = nullptr;
  c->keptHandle = 0;
  ReleaseContext(c, true);
  OsFree(s);
}

void FreeSnapshots(XfileContext* ctx) {
  while (XfileSnapshot* s = ctx->snapshots) {
    // The snapshot is unlinked before its release, so the chain never points at freed memory.
    ctx->snapshots = s->next;
    ReleaseSnapshot(s);
  }
}

namespace {

// Copies a text field into the context (a null text clears it).
uint32_t StoreText(char** field, const char* text, size_t n) {
  char* copy = nullptr;
  // The copy is made before the old text is freed, so a failure keeps the old value and the new
  // text may even be the field's current one.
  if (text && !(copy = HostText(text, n))) return kErrNoMemory;
  FreeHostText(field);
  *field = copy;
  return 0;
}

// Returns straight from any failure without cleaning up the context; FhOpenX does that. What is
// allocated is therefore hung on the context as early as possible.
uint32_t OpenX(FCB* f, const XfileOpenParams* p, uint8_t create) {
  GlobalFhData* g = pGlobalFhData;
  XfileContext* ctx = Ctx(f);
  const uint32_t o = p->options;
  XmlSchemaInfo* schema = nullptr;
  uint32_t flags = 0;
  if (!p->schemaFileName || p->schemaLength == 0) {
    flags |= kXcSchemaPending;
  } else if (p->schemaLength < 5 || memcmp(p->schemaFileName, "<?xml", 5) != 0) {
    char* name = nullptr;
    char given[sizeof g->nameBuf];
    size_t n = strnlen(p->schemaFileName, p->schemaLength);
    if (n >= sizeof given) return kErrBadName;
    memcpy(given, p->schemaFileName, n);
    given[n] = 0;
    if (uint32_t r = ResolveName(f, given, 0, "xsd", &name)) return r;
    ctx->schemaFileName = name;
    // The name is kept although nothing is loaded, so that a flush can write the generated schema
    // to it.
    if (o & kXoNoSchema) {
      flags |= kXcSchemaPending;
    } else if (uint16_t r = SchemaLoad(name, nullptr, 0, &schema, (o & kXoReadOnly) ? 1 : 0)) {
      return r;
    }
  } else if (o & kXoNoSchema) {
    flags |= kXcSchemaPending;
  } else if (uint16_t r = SchemaLoad(nullptr, p->schemaFileName, p->schemaLength, &schema, 0)) {
    return r;
  }
  ctx->schema = schema;
  if (o & kXoNoCase) flags |= kXcNoCase;
  if (o & kXoFixed) flags |= kXcFixed;
  if (o & kXoWriteSchema) flags |= kXcWriteSchema;
  if (o & kXoMissingError) flags |= kXcMissingError;
  if (o & kXoLatin1) flags |= kXcLatin1;
  if (o & kXoSkipEmpty) flags |= kXcSkipEmpty;
  if (o & kXoFilterNoCase) flags |= kXcFilterNoCase;
  if (o & kXoReadOnly) flags |= kXcReadOnly;
  if (o & kXoKeep) flags |= kXcKeep;
  ctx->flags = flags;
  if (o & kXoNoTrans)
    f->flagsG |= kFgNoTrans;
  else
    f->flagsG &= static_cast<uint8_t>(~kFgNoTrans);
  ctx->writerOptions = kXwIndent | kXwCrLf;
  // The four option bits above the named ones each turn on one writer option; indenting and CR LF
  // line ends are on from the start.
  if (o & 0x1000) ctx->writerOptions |= kXwTab;
  if (o & 0x2000) ctx->writerOptions |= kXwTrim;
  if (o & 0x4000) ctx->writerOptions |= kXwQuotes;
  if (o & 0x8000) ctx->writerOptions |= kXwCtrlBlank;
  // The zero fill would read as ordinal 0, so "no match yet" has to be set explicitly.
  ctx->filterPos = kNoOrdinal;

  if (p->xmlFileName)
    if (uint32_t r = ResolveName(f, p->xmlFileName, create, "xml", &ctx->xmlFileName)) return r;
  if (p->recordName && p->recordLength)
    if (StoreText(&ctx->recordName, p->recordName, strnlen(p->recordName, p->recordLength))) return kErrNoMemory;

  if (create) {
    // A new document has no root element to read the name from, so the caller must give one.
    if (!p->rootName || p->rootLength == 0) return Refuse(f, kXdRoot);
    if (StoreText(&ctx->rootName, p->rootName, strnlen(p->rootName, p->rootLength))) return kErrNoMemory;
    ctx->currentSet = &ctx->topSet;
    SchemaField* root;
    if (ctx->schema) {
      const uint8_t exact = (flags & kXcNoCase) ? 0 : 1;
      root = static_cast<SchemaField*>(SchemaFindField(ctx->schema->first, ctx->schema->first, ctx->rootName, 0, exact));
      if (!root || !RecordType(ctx->schema, root)) return Refuse(f, kXdRoot);
    } else {
      if (!(ctx->schema = GenerateSchema(ctx->rootName))) return kErrNoMemory;
      root = static_cast<SchemaField*>(ctx->schema->first);
    }
    ctx->topSet.set.declaration = root;
    // The file is dirty from the start, so that a flush writes the new
    // document even when no record was written.
    ctx->flags |= kXcDirty;
    // Without a record name the handle works on the root set itself. With one, a root record is
    // made first, because the named record set needs a record to live in.
    if (!ctx->recordName) return 0;
    XfileRecord* rec = InsertRecord(&ctx->topSet, nullptr, true);
    if (!rec) return kErrNoMemory;
    SchemaComplexType* type = RecordType(ctx->schema, root);
    SchemaField* decl = FindDecl(ctx, type, ctx->recordName, false);
    // A field of that name exists but is simple, so it cannot hold records.
    if (decl && !RecordType(ctx->schema, decl)) return Refuse(f, kXdKind);
    if (!decl && (flags & kXcFixed)) return Refuse(f, kXdUnknownFixed);
    if (!decl && !(decl = AddElementDecl(ctx->schema, type, ctx->recordName, true))) return kErrNoMemory;
    XfileFieldValue* set = AddSetValue(rec, decl);
    if (!set) return kErrNoMemory;
    ctx->currentSet = set;
    return 0;
  }

  // Taken from the heap because it contains an entry for each of the 200 levels.
  LoadState* s = static_cast<LoadState*>(OsMalloc(sizeof(LoadState)));
  if (!s) return kErrNoMemory;
  memset(s, 0, sizeof *s);
  s->ctx = ctx;
  s->schema = ctx->schema;
  FhXmlReadContext rc{};
  rc.callerWords[2] = reinterpret_cast<uintptr_t>(s);
  rc.startFn = OnStart;
  rc.endFn = OnEnd;
  if (o & kXoKeepControls) rc.flags |= kRoKeepControls;
  uint32_t r;
  // Text in memory goes before the file. A file name given along with it is still stored and is
  // where a flush writes.
  if (p->xmlLength) {
    rc.memoryLength = p->xmlLength;
    rc.memoryPos = p->xmlText;
    r = FhXmlReadStart(&rc, nullptr);
  } else {
    if (!ctx->xmlFileName) {
      OsFree(s);
      return Refuse(f, kXdReader + kReOpen);
    }
    rc.openFn = IntXfileOpenRead;
    rc.openReadOnlyFn = IntXfileOpenReadOnly;
    rc.readFn = IntXfileRead;
    rc.closeFn = IntXfileClose;
    if (o & kXoReadOnly) rc.flags |= kRoReadOnly;
    // For a kept file the global points at this context while the document is read, and it is
    // cleared right afterwards.
    if (o & kXoKeep) g->keptHandle = ctx;
    DefaultExtension xml("xml");
    r = FhXmlReadStart(&rc, ctx->xmlFileName);
  }
  g->keptHandle = nullptr;
  // A schema generated for the root belongs to the context now.
  ctx->schema = s->schema;
  ctx->topSet.set.declaration = s->rootDecl;
  // The records move to the context before any error is examined, so that after a failed load the
  // cleanup in FhOpenX frees the part already built.
  ctx->topSet.set.first = s->top.set.first;
  ctx->topSet.lastRecord = s->top.lastRecord;
  int32_t err = s->error;
  OsFree(s);
  // A reader error goes before one from the callbacks and is reported with an offset of 200.
  if (r) return Refuse(f, static_cast<int32_t>(kXdReader + r));
  if (err) return Refuse(f, err);
  if (!ctx->topSet.set.first) return Refuse(f, kXdRoot);
  ctx->currentSet = &ctx->topSet;
  ctx->currentRecord = ctx->topSet.set.first;
  if (ctx->recordName) {
    // The lookup works on the current set and record, which is why both were put on the root just
    // before.
    XfileFieldValue* v = LookupValue(ctx, ctx->recordName, -1, 1, true);
    if (v) {
      ctx->currentSet = v;
      ctx->currentRecord = v->set.first;
    } else if (ctx->foundDecl && RecordType(ctx->schema, ctx->foundDecl) && !(flags & kXcReadOnly)) {
      // A document without any record yet takes its first one: the empty
      // record set is made in the root record.
      if (!(v = AddSetValue(ctx->topSet.set.first, ctx->foundDecl))) return kErrNoMemory;
      ctx->currentSet = v;
      ctx->currentRecord = nullptr;
    } else if (!ctx->foundDecl && !(flags & (kXcFixed | kXcReadOnly))) {
      SchemaComplexType* type = RecordType(ctx->schema, ctx->topSet.set.declaration);
      SchemaField* decl = AddElementDecl(ctx->schema, type, ctx->recordName, true);
      if (!decl || !(v = AddSetValue(ctx->topSet.set.first, decl))) return kErrNoMemory;
      ctx->currentSet = v;
      ctx->currentRecord = nullptr;
    }
  }
  return 0;
}

}  // namespace

}  // namespace zad::xml

using namespace zad;
using namespace zad::xml;

extern "C" {

// The caller provides the context, which is zeroed here without releasing anything, so it must not
// still belong to an open document. On failure all that was built is freed and the FCB is marked
// closed.
uint32_t FhOpenX(FCB* f, const XfileOpenParams* p, uint8_t create) {
  GlobalFhData* g = pGlobalFhData;
  if (!f || !f->context || !p || !g) return kErrNotOpen;
  if (pGlobalU) pGlobalU->lastErrFcb = f;
  g->keptHandle = nullptr;
  InstallXfileTransOps();
  XfileContext* ctx = Ctx(f);
  memset(ctx, 0, sizeof *ctx);
  uint32_t r = OpenX(f, p, create);
  g->keptHandle = nullptr;
  if (r != 0) {
    ReleaseContext(ctx, true);
    f->descriptor = 0;
    return r;
  }
  PrepareFcb(f);
  return 0;
}

namespace {
// What a flush of the context writes: a generated schema, the document.
bool SchemaToWrite(const XfileContext* ctx) {
  return ctx->schemaFileName && (ctx->flags & kXcWriteSchema) && (ctx->flags & kXcSchemaPending);
}
bool DocumentToWrite(const XfileContext* ctx) {
  return ctx->xmlFileName && (ctx->flags & kXcDirty) && !(ctx->flags & kXcChild);
}
}  // namespace

uint32_t FhFlushX(FCB* f) {
  if (uint16_t e = CheckHandle(f)) return e;
  GlobalFhData* g = pGlobalFhData;
  // Files that take part in transactions cannot be saved while one is open, since a rollback could
  // no longer undo what is on disk.
  if (g->transLevel && !(f->flagsG & kFgNoTrans)) return kErrTransaction;
  XfileContext* ctx = Ctx(f);
  ctx->flags &= ~kXcListFlags;
  if (ctx->flags & kXcReadOnly) return 0;
  // The schema is written before the document. Each flag is cleared only after its own write
  // worked, so a later flush tries again whatever failed.
  if (SchemaToWrite(ctx)) {
    uint32_t size = 0;
    if (uint16_t r = SchemaDump(nullptr, nullptr, &size, ctx->writerOptions, ctx->schema)) return r;
    char* text = static_cast<char*>(OsMalloc(size ? size : 1));
    if (!text) return kErrNoMemory;
    // On entry this is the size of the buffer, afterwards the length of the text written.
    uint32_t room = size;
    uint32_t r = SchemaDump(nullptr, text, &room, ctx->writerOptions, ctx->schema);
    // No context is passed, because a kept handle belongs to the document file and not to the
    // schema file.
    if (r == 0) r = ReplaceFile(nullptr, ctx->schemaFileName, text, room);
    OsFree(text);
    if (r) return r;
    ctx->flags &= ~kXcSchemaPending;
  }
  if (DocumentToWrite(ctx)) {
    uint32_t r = SaveDocument(ctx, ctx->xmlFileName, nullptr, nullptr);
    g->keptHandle = nullptr;
    if (r) return r;
    ctx->flags &= ~kXcDirty;
  }
  return 0;
}

uint32_t FhCloseX(FCB* f, uint32_t options) {
  // Closing a handle that is not open succeeds, so a second close does no harm.
  if (!f || f->descriptor == 0) return 0;
  XfileContext* ctx = Ctx(f);
  if (!ctx || FcbKind(f) != kKindXml) return kErrNotOpen;
  // A file in the open transaction: its snapshots would bring the document
  // back at a rollback or restore, which needs the FCB. While the document
  // holds changes (none can be saved inside the transaction, so they may be
  // the transaction's) the close is refused and the handle stays open; a
  // clean document leaves the transaction with its snapshots.
  if (pGlobalFhData && TransHasFcb(f)) {
    const XfileContext* doc = (ctx->flags & kXcChild) && ctx->parent ? ctx->parent : ctx;
    if (doc->flags & kXcDirty) return kErrTransaction;
    XfileCommitTransaction(f);
    TransDropFcb(f);
  }
  if (ctx->flags & kXcChild) {
    // A child marked closed has lost its parent, whose child list may be gone, so it only frees
    // its own texts.
    if (!(ctx->flags & kXcClosed) && ctx->parent) {
      for (XfileContext** pp = &ctx->parent->children; *pp; pp = &(*pp)->children)
        if (*pp == ctx) {
          *pp = ctx->children;
          break;
        }
    }
    ReleaseContext(ctx, false);
    f->descriptor = 0;
    return 0;
  }
  GlobalFhData* g = pGlobalFhData;
  // Changes are dropped without saving when the caller sets bit 1 of the options or when the close
  // comes from a logoff.
  const bool save = !(options & 0x1) && !(pGlobalU && pGlobalU->closeByLogoff);
  // A transaction may still restore the document: a close that would save
  // changes made inside it is refused and the handle stays open.
  if (save && g && g->transLevel && !(f->flagsG & kFgNoTrans) && (ctx->flags & kXcDirty) &&
      !(ctx->flags & kXcReadOnly))
    return kErrTransaction;
  // Inside a transaction a flush is refused even with nothing to write; a
  // close that has nothing to save closes without that refusal.
  const bool nothingToSave =
      g && g->transLevel && !(f->flagsG & kFgNoTrans) &&
      ((ctx->flags & kXcReadOnly) || (!SchemaToWrite(ctx) && !DocumentToWrite(ctx)));
  // A failed flush does not keep the handle open: everything is still released below, and the
  // error is returned afterwards.
  uint32_t r = save && !nothingToSave ? FhFlushX(f) : 0;
  for (XfileContext* c = ctx->children; c;) {
    // Read first, because MarkChildClosed clears this link.
    XfileContext* next = c->children;
    MarkChildClosed(c);
    c = next;
  }
  ReleaseContext(ctx, true);
  f->descriptor = 0;
  return r;
}

uint32_t FhGetXFileInfo(FCB* f, uint32_t, uint32_t, uint32_t code, char* buffer, uint32_t* length) {
  if (uint16_t e = CheckHandle(f)) return e;
  XfileContext* ctx = Ctx(f);
  // The length word is the buffer size on entry and the length of the answer on return.
  const uint32_t room = length ? *length : 0;
  uint32_t out = 0;
  auto text = [&](const char* t) {
    if (!t) return;
    auto n = static_cast<uint32_t>(strlen(t));
    // Copies what fits, without a terminator, but reports the full length: "a.xml" into 4 bytes
    // stores "a.xm" and returns 5, which shows the caller that it was cut.
    if (buffer) memcpy(buffer, t, n < room ? n : room);
    out = n;
  };
  auto flag = [&](uint32_t bit) { out = (ctx->flags & bit) ? 1 : 0; };
  SchemaComplexType* type = ctx->currentSet ? RecordType(ctx->schema, ctx->currentSet->set.declaration) : nullptr;
  auto list = [&](uint32_t n) {
    // Drops the separator behind the last name: "A;B;" with length 4 becomes "A;B" with length 3,
    // and a blank replaces the semicolon.
    if (n && buffer[n - 1] == ';') buffer[--n] = ' ';
    out = n;
  };
  uint32_t r = 0;
  switch (code) {
    case 290:
      if (type && buffer) list(SchemaMakeFieldList(TopList(ctx), type->content, room, buffer, nullptr, 0));
      break;
    case 318:
      if (type && buffer && ctx->currentRecord)
        list(SchemaMakeFieldList(TopList(ctx), type->content, room, buffer, ctx->currentRecord->values, 1));
      break;
    case 326:
      if (type && buffer) list(SchemaMakeFieldList1(TopList(ctx), type->content, room, buffer, nullptr, 0));
      break;
    case 291: text(ctx->xmlFileName); break;
    case 292: text(ctx->schemaFileName); break;
    case 293:
      if (ctx->rootName)
        text(ctx->rootName);
      else if (!(ctx->flags & kXcChild) && ctx->topSet.set.declaration)
        text(ResolveField(TopList(ctx), ctx->topSet.set.declaration)->name);
      else
        text("ROOT");
      break;
    case 294:
      if (ctx->recordName)
        text(ctx->recordName);
      else if ((ctx->flags & kXcChild) && ctx->currentSet && ctx->currentSet->set.declaration)
        text(ResolveField(TopList(ctx), ctx->currentSet->set.declaration)->name);
      break;
    case 295: flag(kXcNoCase); break;
    case 296: flag(kXcFixed); break;
    case 297: flag(kXcWriteSchema); break;
    case 298: flag(kXcMissingError); break;
    case 299: out = ctx->writerOptions; break;
    case 327: flag(kXcFilterNoCase); break;
    case 350: text(ctx->headerText); break;
    case 300:
    case 324: {
      uint32_t size = room;
      // Code 324 passes no buffer and so gets only the size of the document; code 300 gets the
      // text too. Codes 301 and 325 do the same for the schema.
      r = SaveDocument(ctx, nullptr, code == 300 ? buffer : nullptr, &size);
      out = r ? 0 : size;
      break;
    }
    case 301:
    case 325: {
      uint32_t size = room;
      r = SchemaDump(nullptr, code == 301 ? buffer : nullptr, &size, ctx->writerOptions, ctx->schema);
      out = r ? 0 : size;
      break;
    }
    default:
      break;
  }
  if (length) *length = out;
  return r;
}

uint32_t FhSetXFileInfo(FCB* f, uint32_t, uint32_t, uint32_t code, const char* value, uint32_t length) {
  if (uint16_t e = CheckHandle(f)) return e;
  XfileContext* ctx = Ctx(f);
  // A null value clears the field. The text is stored as given, without the name translation that
  // the open applies to file names.
  auto store = [&](char** field, uint32_t dirty) -> uint32_t {
    if (StoreText(field, value, value ? strnlen(value, length) : 0)) return kErrNoMemory;
    ctx->flags |= dirty;
    return 0;
  };
  // For these codes length is not a length but the switch itself: 0 turns the flag off, anything
  // else turns it on.
  auto set = [&](uint32_t bit) {
    if (length)
      ctx->flags |= bit;
    else
      ctx->flags &= ~bit;
  };
  switch (code) {
    case 291: return store(&ctx->xmlFileName, kXcDirty);
    case 292: return store(&ctx->schemaFileName, kXcSchemaPending);
    case 293: return store(&ctx->rootName, kXcDirty);
    case 294: return store(&ctx->recordName, kXcDirty);
    case 350: return store(&ctx->headerText, kXcDirty);
    case 295: set(kXcNoCase); return 0;
    case 296: set(kXcFixed); return 0;
    case 297: set(kXcWriteSchema); return 0;
    case 298: set(kXcMissingError); return 0;
    case 327: set(kXcFilterNoCase); return 0;
    // Here too the number arrives in length; it replaces all writer options at once.
    case 299: ctx->writerOptions = length; return 0;
    case 326: {
      SchemaComplexType* type = ctx->currentSet ? RecordType(ctx->schema, ctx->currentSet->set.declaration) : nullptr;
      if (type && value) SchemaUpdateFields(TopList(ctx), type->content, value, length);
      return 0;
    }
    default:
      return 0;
  }
}

}  // extern "C"

namespace zad::xml {
// The context takes ownership of the stream and closes the one it held before. It is closed by the
// next save, which uses it as its marker, or when the root context is released.
void KeepStream(void* context, FhStreamHandle h) {
  auto* ctx = static_cast<XfileContext*>(context);
  if (ctx->keptHandle) FhClose(ctx->keptHandle);
  ctx->keptHandle = h;
}
}  // namespace zad::xml
