// The document model of XML files: records and sorted field values from the
// node pool, the declarations added to the schema for fields it does not
// know, the lookups by name, and copy and release of record lists.
#include <strings.h>

#include <cstring>

#include "core/host.h"
#include "xml/pool.h"
#include "xml/xfile.h"

namespace zad::xml {

namespace {

// Canonical spelling of the field that holds a record's own text. The name is recognised in any
// case but stored and searched in this form, so an exact-case lookup still finds it.
const char kRecordText[] = "Record_Text";

bool IsRecordTextName(const char* name) { return strcasecmp(name, kRecordText) == 0; }

template <typename T>
T* NewSchemaNode(XmlSchemaInfo* schema, uint32_t kind) {
  // Only kind and id are filled in here. The rest, above all the next link, stays as XmlNodeMalloc
  // delivers it, and Append relies on next being null.
  auto* n = static_cast<T*>(XmlNodeMalloc(sizeof(T)));
  if (!n) return nullptr;
  n->kind = kind;
  // The id is used up even when the caller later frees the node after a failure, so ids may have
  // gaps but are not handed out twice.
  n->id = schema->nextId++;
  return n;
}

// Appending keeps declarations in the order they were added, which is also the order in which a
// save writes the fields.
void Append(SchemaNode** list, SchemaNode* n) {
  while (*list) list = &(*list)->next;
  *list = n;
}

SchemaComplexType* NewAnonymousType(XmlSchemaInfo* schema) {
  return NewSchemaNode<SchemaComplexType>(schema, kSkComplexType);
}

// Links v into the record after the last value whose id is not greater.
void LinkValue(XfileRecord* r, XfileFieldValue* v) {
  XfileFieldValue** pp = &r->values;
  uint16_t same = 0;
  // Stops behind the last equal id, so occurrences of a field stay adjacent and in order of
  // arrival. Adding id 5 to the ids 5, 5, 9 counts two equal ones, links the value before 9 and
  // gives it occurrence 3.
  while (*pp && (*pp)->fieldId <= v->fieldId) {
    if ((*pp)->fieldId == v->fieldId) ++same;
    pp = &(*pp)->next;
  }
  v->occurrence = static_cast<uint16_t>(same + 1);
  v->next = *pp;
  *pp = v;
}

// Recurses with ReleaseRecords through nested record sets. The text of a simple value lies in the
// same block as the value, so it needs no free of its own.
void FreeValue(XfileFieldValue* v) {
  if (IsSet(v)) ReleaseRecords(v->set.first);
  XmlNodeFree(v);
}

XfileFieldValue* CopyValue(const XfileFieldValue* v, bool* ok) {
  auto size = static_cast<uint32_t>(sizeof(XfileFieldValue));
  // A simple value carries its text behind the struct: capacity 10 means 11 more bytes with the
  // terminator. A record set has no such tail.
  if (!IsSet(v)) size += v->simple.capacity + 1;
  auto* c = static_cast<XfileFieldValue*>(XmlNodeMalloc(size));
  if (!c) {
    *ok = false;
    return nullptr;
  }
  memcpy(c, v, size);
  c->next = nullptr;
  c->copy = nullptr;
  if (IsSet(v)) {
    SchemaField* d = v->set.declaration;
    // When the declaration has a copy link, the new set points at that copy; otherwise it shares
    // the declaration of the source.
    c->set.declaration = d && d->copy ? d->copy : d;
    c->set.first = CopyRecords(v->set.first, ok);
    // The memcpy brought over a pointer into the source list, so the last record is found again in
    // the copied one.
    c->lastRecord = nullptr;
    for (XfileRecord* r = c->set.first; r; r = r->next) c->lastRecord = r;
    // CopyRecords has already released its partial list on failure, so only the value itself is
    // left to free.
    if (!*ok) {
      XmlNodeFree(c);
      return nullptr;
    }
  }
  const_cast<XfileFieldValue*>(v)->copy = c;
  return c;
}

}  // namespace

SchemaNode* TopList(XfileContext* ctx) { return ctx->schema ? ctx->schema->first : nullptr; }

// A null result doubles as the answer "simple field": load, save and lookup all use it to tell
// plain values from record sets. References are resolved first, so a field that refers to another
// gets the type of its target.
SchemaComplexType* RecordType(XmlSchemaInfo* schema, SchemaField* decl) {
  if (!schema || !decl) return nullptr;
  SchemaField* target = ResolveField(schema->first, decl);
  if (!target) return nullptr;
  SchemaNode* t = FieldType(schema->first, target);
  return t && t->kind == kSkComplexType ? static_cast<SchemaComplexType*>(t) : nullptr;
}

SchemaField* FindDecl(XfileContext* ctx, SchemaComplexType* type, const char* name, bool attribute) {
  if (!type || !ctx->schema) return nullptr;
  const uint8_t exact = (ctx->flags & kXcNoCase) ? 0 : 1;
  return static_cast<SchemaField*>(
      SchemaFindField(ctx->schema->first, type->content, name, attribute ? 1 : 0, exact));
}

// Allocates everything before linking anything, so a failure leaves the type's content unchanged.
// With set the field gets an empty complex type of its own, otherwise the built-in string type.
SchemaField* AddElementDecl(XmlSchemaInfo* schema, SchemaComplexType* type, const char* name, bool set) {
  if (!schema || !type || !name) return nullptr;
  const bool recordText = !set && IsRecordTextName(name);
  // New fields go into the first compositor that lists elements; an "any"
  // stands for elements of other schemas and never takes a declaration.
  SchemaCompositor* comp = nullptr;
  for (SchemaNode* n = type->content; n; n = n->next)
    if (IsCompositor(n->kind) && n->kind != kSkAny) {
      comp = static_cast<SchemaCompositor*>(n);
      break;
    }
  bool newComp = false;
  if (!comp) {
    comp = NewSchemaNode<SchemaCompositor>(schema, kSkAll);
    if (!comp) return nullptr;
    comp->minOccurs = -1;
    comp->maxOccurs = -1;
    newComp = true;
  }
  auto* e = NewSchemaNode<SchemaField>(schema, kSkElement);
  char* text = e ? PoolText(recordText ? kRecordText : name) : nullptr;
  SchemaComplexType* sub = set && text ? NewAnonymousType(schema) : nullptr;
  if (!e || !text || (set && !sub)) {
    XmlNodeFree(e);
    XmlNodeFree(text);
    XmlNodeFree(sub);
    if (newComp) XmlNodeFree(comp);
    return nullptr;
  }
  e->name = text;
  e->minOccurs = -1;
  e->maxOccurs = -1;
  if (set) {
    e->typeRef = reinterpret_cast<uintptr_t>(sub);
    // The nested flag marks the type as belonging to this field alone; MakeSetDecl tests it before
    // it frees an old type.
    e->flags = kSfComplex | kSfNested;
  } else {
    e->typeRef = reinterpret_cast<uintptr_t>(FindBuiltinType("xsd:string"));
    e->flags = recordText ? (kSfSimple | kSfRecordText) : kSfSimple;
  }
  if (newComp) Append(&type->content, comp);
  Append(&comp->content, e);
  return e;
}

// Attributes go straight into the type's content list, not into a compositor, which is where
// HasAttr and WriteAttrs look for them.
SchemaField* AddAttributeDecl(XmlSchemaInfo* schema, SchemaComplexType* type, const char* name) {
  if (!schema || !type || !name) return nullptr;
  auto* a = NewSchemaNode<SchemaField>(schema, kSkAttribute);
  char* text = a ? PoolText(name) : nullptr;
  if (!text) {
    XmlNodeFree(a);
    return nullptr;
  }
  a->name = text;
  a->typeRef = reinterpret_cast<uintptr_t>(FindBuiltinType("xsd:string"));
  Append(&type->content, a);
  return a;
}

bool MakeSetDecl(XmlSchemaInfo* schema, SchemaField* decl) {
  SchemaField* target = ResolveField(schema->first, decl);
  if (!target) return false;
  // The new type is made before the old one is freed, so running out of memory leaves the
  // declaration as it was.
  SchemaComplexType* sub = NewAnonymousType(schema);
  if (!sub) return false;
  // Only a type that the field owns is freed. One reached by reference or by id belongs to another
  // declaration.
  if ((target->flags & kSfNested) && !(target->flags & (kSfRef | kSfById)))
    FreeSchemaType(reinterpret_cast<SchemaNode*>(target->typeRef));
  target->typeRef = reinterpret_cast<uintptr_t>(sub);
  target->flags = kSfComplex | kSfNested;
  return true;
}

XmlSchemaInfo* GenerateSchema(const char* rootName) {
  // The one extra byte behind the struct is the storage idText points to, so it is freed together
  // with the struct.
  auto* info = static_cast<XmlSchemaInfo*>(XmlNodeMalloc(sizeof(XmlSchemaInfo) + 1));
  if (!info) return nullptr;
  info->idText = reinterpret_cast<char*>(info + 1);
  info->nextId = kFirstUserId;
  auto* root = NewSchemaNode<SchemaField>(info, kSkElement);
  char* name = root ? PoolText(rootName) : nullptr;
  // Each allocation is tried only if the one before it worked, so testing the last pointer covers
  // all of them.
  SchemaComplexType* type = name ? NewAnonymousType(info) : nullptr;
  if (!type) {
    XmlNodeFree(name);
    XmlNodeFree(root);
    XmlNodeFree(info);
    return nullptr;
  }
  root->name = name;
  root->flags = kSfComplex | kSfNested;
  root->minOccurs = -1;
  root->maxOccurs = -1;
  root->typeRef = reinterpret_cast<uintptr_t>(type);
  info->first = root;
  return info;
}

XfileFieldValue* AddSimpleValue(XfileRecord* r, SchemaField* decl, const char* text, uint32_t size) {
  const uint32_t len = text ? static_cast<uint32_t>(strlen(text)) : 0;
  // Room is the largest of 3, the requested size and the text length: size 0 gives 3, size 10 with
  // a 4-character text gives 10, size 5 with an 8-character text gives 8.
  uint32_t cap = size < 3 ? 3 : size;
  if (cap < len) cap = len;
  auto* v = static_cast<XfileFieldValue*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(XfileFieldValue)) + cap + 1));
  if (!v) return nullptr;
  v->fieldId = decl->id;
  v->simple.capacity = cap;
  if (len) memcpy(ValueText(v), text, len);
  ValueText(v)[len] = 0;
  LinkValue(r, v);
  if (decl->largestLength < size) decl->largestLength = size;
  if (decl->largestOccurrence < v->occurrence) decl->largestOccurrence = v->occurrence;
  return v;
}

XfileFieldValue* AddSetValue(XfileRecord* r, SchemaField* decl) {
  auto* v = static_cast<XfileFieldValue*>(XmlNodeMalloc(sizeof(XfileFieldValue)));
  if (!v) return nullptr;
  v->fieldId = decl->id | kRecordSetBit;
  v->set.declaration = decl;
  LinkValue(r, v);
  // All records of a set hang on one value, and lookups ask for occurrence 1. Callers must check
  // that the record has no such set yet before adding one.
  v->occurrence = 1;
  return v;
}

XfileFieldValue* FindValue(XfileRecord* r, uint32_t id, uint16_t occurrence) {
  if (!r) return nullptr;
  // The values are sorted by id, so the search can stop at the first greater one.
  for (XfileFieldValue* v = r->values; v && v->fieldId <= id; v = v->next)
    if (v->fieldId == id && v->occurrence == occurrence) return v;
  return nullptr;
}

// Removes every occurrence of exactly this id. A record set is only matched when the caller passes
// the id with the set bit.
void RemoveField(XfileRecord* r, uint32_t id) {
  for (XfileFieldValue** pp = &r->values; *pp;) {
    XfileFieldValue* v = *pp;
    if (v->fieldId == id) {
      *pp = v->next;
      FreeValue(v);
    } else {
      pp = &v->next;
    }
  }
}

XfileRecord* InsertRecord(XfileRecordSet* set, XfileRecord* before, bool append) {
  auto* r = static_cast<XfileRecord*>(XmlNodeMalloc(sizeof(XfileRecord)));
  if (!r) return nullptr;
  // In an empty set the new record is both first and last, whatever before and append say.
  if (!set->set.first) {
    set->set.first = r;
    set->lastRecord = r;
  } else if (before) {
    r->next = before;
    r->prev = before->prev;
    if (before->prev)
      before->prev->next = r;
    else
      set->set.first = r;
    before->prev = r;
  } else if (append) {
    XfileRecord* last = set->lastRecord;
    // The last-record pointer may be null; then the tail is found by walking the list and stored
    // again below.
    if (!last)
      for (last = set->set.first; last->next;) last = last->next;
    last->next = r;
    r->prev = last;
    set->lastRecord = r;
  } else {
    r->next = set->set.first;
    set->set.first->prev = r;
    set->set.first = r;
  }
  return r;
}

void ReleaseRecords(XfileRecord* r) {
  while (r) {
    XfileRecord* next = r->next;
    for (XfileFieldValue* v = r->values; v;) {
      XfileFieldValue* n = v->next;
      FreeValue(v);
      v = n;
    }
    XmlNodeFree(r);
    r = next;
  }
}

// Copies deleted records too, with their mark. Each copy is linked into the new list before its
// values are filled in, so after a failure one ReleaseRecords on the head frees the partial work
// as well.
XfileRecord* CopyRecords(const XfileRecord* src, bool* ok) {
  XfileRecord* head = nullptr;
  XfileRecord* tail = nullptr;
  for (; src && *ok; src = src->next) {
    auto* c = static_cast<XfileRecord*>(XmlNodeMalloc(sizeof(XfileRecord)));
    if (!c) {
      *ok = false;
      break;
    }
    c->deleted = src->deleted;
    c->prev = tail;
    if (tail)
      tail->next = c;
    else
      head = c;
    tail = c;
    const_cast<XfileRecord*>(src)->copy = c;
    XfileFieldValue** vt = &c->values;
    for (const XfileFieldValue* v = src->values; v; v = v->next) {
      XfileFieldValue* cv = CopyValue(v, ok);
      if (!cv) break;
      *vt = cv;
      vt = &cv->next;
    }
  }
  if (!*ok) {
    ReleaseRecords(head);
    return nullptr;
  }
  return head;
}

// Deleted records are counted as well, since they stay in the list.
uint64_t CountRecords(const XfileRecordSet* set) {
  uint64_t n = 0;
  if (set)
    for (const XfileRecord* r = set->set.first; r; r = r->next) ++n;
  return n;
}

XfileFieldValue* LookupValue(XfileContext* ctx, const char* name, int32_t length, uint16_t occurrence,
                             bool wantSet) {
  // A null result has two meanings that callers separate by foundDecl: null there means no such
  // field was found, set means the field is declared but the current record holds no matching
  // value.
  ctx->foundDecl = nullptr;
  if (!name || !ctx->currentSet) return nullptr;
  SchemaComplexType* type = RecordType(ctx->schema, ctx->currentSet->set.declaration);
  if (!type) return nullptr;
  // Names longer than a field name can be are no field at all (the callers
  // refuse them); a negative length means a terminated name.
  size_t n = length < 0 ? strnlen(name, kMaxFieldName + 1) : strnlen(name, static_cast<size_t>(length));
  if (n == 0 || n > kMaxFieldName) return nullptr;
  char buf[kMaxFieldName + 1];
  memcpy(buf, name, n);
  buf[n] = 0;
  SchemaField* d;
  // A leading "$" restricts the search to attributes. Without it a simple name is tried as an
  // element first and as an attribute second, so an element hides an attribute of the same name.
  if (buf[0] == '$') {
    d = FindDecl(ctx, type, buf + 1, true);
  } else if (wantSet) {
    d = FindDecl(ctx, type, buf, false);
  } else {
    d = FindDecl(ctx, type, IsRecordTextName(buf) ? kRecordText : buf, false);
    if (!d) d = FindDecl(ctx, type, buf, true);
  }
  ctx->foundDecl = d;
  if (!d) return nullptr;
  return FindValue(ctx->currentRecord, d->id | (wantSet ? kRecordSetBit : 0), occurrence);
}

char* HostText(const char* s, size_t n) {
  // The length plus its terminator must fit the 32-bit size that OsMalloc takes.
  if (n >= UINT32_MAX) return nullptr;
  auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n + 1)));
  if (!p) return nullptr;
  if (n) memcpy(p, s, n);
  p[n] = 0;
  return p;
}

void FreeHostText(char** p) {
  if (*p) OsFree(*p);
  *p = nullptr;
}

}  // namespace zad::xml

// Returns the plain declaration id without the set bit, even for a record set, and 0 when there is
// no current set or no such field.
extern "C" uint32_t XfileFindColId(XfileContext* ctx, const char* name) {
  using namespace zad::xml;
  if (!ctx || !name || !ctx->currentSet) return 0;
  SchemaComplexType* type = RecordType(ctx->schema, ctx->currentSet->set.declaration);
  if (!type) return 0;
  SchemaField* d;
  if (name[0] == '$') {
    d = FindDecl(ctx, type, name + 1, true);
  } else {
    d = FindDecl(ctx, type, name, false);
    if (!d) d = FindDecl(ctx, type, name, true);
  }
  return d ? d->id : 0;
}
