// The XML Schema model: built-in types, lookups, release and copy, the field
// lists and the retyping of simple fields.
//
// Walks through a content list expand compositors and, through their
// reference ids, groups and attribute groups. A group can name itself, and
// groups naming each other twice at every level grow without end, so every
// walk skips a group already on its path, stops below kMaxWalkDepth levels
// and gives up after kMaxWalkVisits nodes.
#include "xml/schema.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "xml/pool.h"
#include "xml/xfile_values.h"

namespace zad::xml {

// Holds a parsed schema as linked nodes from the pool and answers questions about it. Top-level
// nodes are found by id with a linear scan, while questions about a content list go through
// WalkList, which calls a visitor for each element or attribute; lookup, field listing and
// retyping differ only in that visitor and its state struct. Release and copy recurse over the
// same node kinds and must agree on what a node owns. The built-in types sit in one static table
// shared by all schemas, whose row order doubles as their id numbering.
const char* const kSchemaKeywords[kSkCount] = {
    "xsd:all",         "xsd:annotation", "xsd:any",      "xsd:anyAttribute", "xsd:appinfo",
    "xsd:attribute",   "xsd:attributeGroup", "xsd:choice", "xsd:complexContent", "xsd:complexType",
    "xsd:documentation", "xsd:element",  "xsd:extension", "xsd:field",       "xsd:group",
    "xsd:import",      "xsd:include",    "xsd:key",      "xsd:keyref",       "xsd:list",
    "xsd:notation",    "xsd:redefine",   "xsd:restriction", "xsd:schema",    "xsd:selector",
    "xsd:sequence",    "xsd:simpleContent", "xsd:simpleType", "xsd:union",   "xsd:unique",
};

const FacetName kFacetOrder[12] = {
    {kFacetEnumeration, "xsd:enumeration"},   {kFacetLength, "xsd:length"},
    {kFacetMaxLength, "xsd:maxLength"},       {kFacetMinLength, "xsd:minLength"},
    {kFacetPattern, "xsd:pattern"},           {kFacetWhiteSpace, "xsd:whiteSpace"},
    {kFacetTotalDigits, "xsd:totalDigits"},   {kFacetFractionDigits, "xsd:fractionDigits"},
    {kFacetMinInclusive, "xsd:minInclusive"}, {kFacetMaxInclusive, "xsd:maxInclusive"},
    {kFacetMinExclusive, "xsd:minExclusive"}, {kFacetMaxExclusive, "xsd:maxExclusive"},
};

// Gives the position in kSchemaKeywords, so reordering that table changes the results:
// "xsd:element" gives 11. The match is case-sensitive and includes the prefix, so plain "element"
// gives -1.
int FindSchemaKeyword(const char* name) {
  for (uint32_t i = 0; i < kSkCount; ++i)
    if (strcmp(kSchemaKeywords[i], name) == 0) return static_cast<int>(i);
  return -1;
}

// WalkList casts every node accepted here to SchemaCompositor and reads its content. FreeNode and
// CopyNode list the same four kinds in their switches, so a new compositor has to be added in all
// three places.
bool IsCompositor(uint32_t kind) {
  return kind == kSkAll || kind == kSkAny || kind == kSkChoice || kind == kSkSequence;
}

// The copy belongs to the caller and goes back through XmlNodeFree. The length is checked because
// the pool takes a 32-bit size; null means either that check or the pool failed. s itself must not
// be null.
char* PoolText(const char* s) {
  size_t n = strlen(s) + 1;
  if (n > UINT32_MAX) return nullptr;
  auto* p = static_cast<char*>(XmlNodeMalloc(static_cast<uint32_t>(n)));
  if (p) memcpy(p, s, n);
  return p;
}

// Returns a row of the shared static table, not a copy, so whoever stores it must not treat it as
// owned.
SchemaSimpleType* FindBuiltinType(const char* name) {
  for (SchemaSimpleType& row : gBasicSchemaTypes)
    if (strcmp(row.name, name) == 0) return &row;
  // The table spells the qualified-name type "xsd:Qname"; the standard
  // spelling names the same row.
  if (strcmp(name, "xsd:QName") == 0) return &gBasicSchemaTypes[17];
  return nullptr;
}

// typeRef has three meanings, told apart by the flags: the id of a referenced declaration
// (kSfRef), a type id in its low 16 bits (kSfById), or otherwise a direct pointer. A reference has
// no type of its own, so callers run ResolveField first and ask about the result.
SchemaNode* FieldType(SchemaNode* top, const SchemaField* f) {
  if (f->flags & kSfRef) return nullptr;
  if (f->flags & kSfById) {
    auto id = static_cast<uint32_t>(f->typeRef & 0xFFFF);
    if (f->flags & kSfSimple) return SchemaFindTypeById(top, id);
    if (f->flags & kSfComplex) return SchemaFindCTypeById(top, id);
    return nullptr;
  }
  return reinterpret_cast<SchemaNode*>(f->typeRef);
}

// Follows a single hop: the declaration found is returned even if it is a reference itself. Null
// means no top-level node has that id and kind, which the visitors treat as a field to pass over.
SchemaField* ResolveField(SchemaNode* top, SchemaField* f) {
  if (!(f->flags & kSfRef)) return f;
  return static_cast<SchemaField*>(SchemaFindRefById(top, static_cast<uint32_t>(f->typeRef), f->kind));
}

// Null covers a missing type, a type without a name and a node that is no type at all; callers
// cannot tell these apart.
const char* TypeName(const SchemaNode* t) {
  if (!t) return nullptr;
  if (t->kind == kSkSimpleType) return static_cast<const SchemaSimpleType*>(t)->name;
  if (t->kind == kSkComplexType) return static_cast<const SchemaComplexType*>(t)->name;
  return nullptr;
}

namespace {

// Walks of content lists (see the top of the file).
constexpr int kMaxWalkDepth = 64;
// 1,048,576 nodes, counted over the whole walk and including nodes that are then skipped. Reaching
// it sets stopped, which unwinds every level of the recursion.
constexpr uint32_t kMaxWalkVisits = 1u << 20;

struct Walk {
  SchemaNode* top;
  bool attributeGroups;  // expand attribute groups too
  // Called for each element and attribute of the content; true stops the walk.
  bool (*visit)(Walk* w, SchemaField* node);
  // Points to the struct the visit function casts it back to: FindState, ListState or UpdateState.
  // The pair must match, and the struct must outlive the WalkList call.
  void* state;
  uint32_t visits = 0;
  int depth = 0;
  // Only the first depth entries are current; they are the compositors and group definitions being
  // expanded at this moment.
  const SchemaNode* path[kMaxWalkDepth] = {};
  bool stopped = false;
};

bool OnPath(const Walk* w, const SchemaNode* def) {
  for (int i = 0; i < w->depth; ++i)
    if (w->path[i] == def) return true;
  return false;
}

// Visits fields in document order. An element is handed to the visitor but its type is not
// entered, so a walk covers one content level, with compositors and groups flattened into it.
void WalkList(Walk* w, SchemaNode* list) {
  for (SchemaNode* n = list; n && !w->stopped; n = n->next) {
    if (++w->visits > kMaxWalkVisits) {
      w->stopped = true;
      return;
    }
    SchemaNode* inner = nullptr;
    const SchemaNode* def = nullptr;
    if (IsCompositor(n->kind)) {
      inner = static_cast<SchemaCompositor*>(n)->content;
      def = n;
    } else if (n->kind == kSkGroup || (n->kind == kSkAttributeGroup && w->attributeGroups)) {
      auto* g = static_cast<SchemaGroup*>(n);
      // The definition, not the referring node, becomes def. Two references to one group thus
      // compare equal in OnPath, which is what detects a group that contains itself. An id that
      // finds nothing just drops this node from the walk.
      if (g->refId) g = static_cast<SchemaGroup*>(SchemaFindRefById(w->top, g->refId, n->kind));
      if (!g) continue;
      inner = g->content;
      def = g;
    } else if (n->kind == kSkElement || n->kind == kSkAttribute) {
      if (w->visit(w, static_cast<SchemaField*>(n))) w->stopped = true;
      continue;
    } else {
      continue;
    }
    // Skips only this node's content; its siblings are still walked. The depth test also keeps the
    // write to path below within its 64 entries.
    if (w->depth >= kMaxWalkDepth || OnPath(w, def)) continue;
    w->path[w->depth++] = def;
    WalkList(w, inner);
    // Leaving the path here lets the same group be expanded again by a later sibling; only nesting
    // inside itself is refused.
    --w->depth;
  }
}

struct FindState {
  const char* name;
  uint32_t kind;
  bool exact;
  SchemaField* found;
};

// The name is taken from the resolved declaration, but the node reported is f, the one in the
// content list. A caller that wants the type of a reference has to resolve it again.
bool VisitFind(Walk* w, SchemaField* f) {
  auto* s = static_cast<FindState*>(w->state);
  if (f->kind != s->kind) return false;
  SchemaField* target = ResolveField(w->top, f);
  if (!target || !target->name) return false;
  bool same = s->exact ? strcmp(target->name, s->name) == 0 : strcasecmp(target->name, s->name) == 0;
  if (same) s->found = f;
  return same;
}

void FreeTexts(SchemaText* t) {
  while (t) {
    // The link lives in the block being released, so it is read first.
    SchemaText* next = t->next;
    XmlNodeFree(t);
    t = next;
  }
}

void FreeList(SchemaNode* n);

void FreeNode(SchemaNode* n) {
  switch (n->kind) {
    case kSkAll: case kSkAny: case kSkChoice: case kSkSequence:
      FreeList(static_cast<SchemaCompositor*>(n)->content);
      break;
    case kSkElement: case kSkAttribute: {
      auto* f = static_cast<SchemaField*>(n);
      // With kSfRef or kSfById, typeRef is a number, and without kSfNested the type is owned
      // elsewhere. Only a nested type held by pointer is released with its field.
      if ((f->flags & kSfNested) && !(f->flags & (kSfRef | kSfById)))
        FreeSchemaType(reinterpret_cast<SchemaNode*>(f->typeRef));
      XmlNodeFree(f->name);
      break;
    }
    case kSkAttributeGroup: case kSkGroup: {
      // refId is not followed, so a referring node never releases the definition's content; that
      // goes when the definition's own list is freed.
      auto* g = static_cast<SchemaGroup*>(n);
      FreeList(g->content);
      XmlNodeFree(g->name);
      break;
    }
    case kSkComplexType: case kSkSimpleType:
      // FreeSchemaType releases the node itself as well, hence the return past the XmlNodeFree
      // below.
      FreeSchemaType(n);
      return;
    default:
      break;
  }
  XmlNodeFree(n);
}

void FreeList(SchemaNode* n) {
  while (n) {
    SchemaNode* next = n->next;
    FreeNode(n);
    n = next;
  }
}

// Deep copy of one node (its next link left empty); null on no memory, with
// nothing of the copy left allocated.
SchemaNode* CopyNode(const SchemaNode* n);

// An empty list also yields null, so success is reported through ok. On failure the copies made so
// far are released here, and the caller has only its own node left to clean up.
SchemaNode* CopyList(const SchemaNode* n, bool* ok) {
  SchemaNode* head = nullptr;
  SchemaNode** tail = &head;
  for (; n; n = n->next) {
    SchemaNode* c = CopyNode(n);
    if (!c) {
      FreeList(head);
      *ok = false;
      return nullptr;
    }
    *tail = c;
    tail = &c->next;
  }
  *ok = true;
  return head;
}

// A flat copy: ids, flags and numbers are right at once, but each owned pointer still refers to
// the source's data. Callers must clear or replace those before anything releases the copy. Ids
// stay the same, so references by id keep matching within a copied list.
template <typename T>
T* Clone(const T* n) {
  auto* c = static_cast<T*>(XmlNodeMalloc(sizeof(T)));
  if (c) {
    memcpy(static_cast<void*>(c), n, sizeof(T));
    c->next = nullptr;
  }
  return c;
}

bool CopyText(char** dst, const char* src) {
  if (!src) return true;
  *dst = PoolText(src);
  return *dst != nullptr;
}

SchemaNode* CopySimpleType(const SchemaSimpleType* s) {
  SchemaSimpleType* c = Clone(s);
  if (!c) return nullptr;
  // Cleared before the first step that can fail, because the failure path hands c to
  // FreeSchemaType, which would otherwise release the source's texts.
  c->name = nullptr;
  c->enumeration = nullptr;
  c->pattern = c->maxExclusive = c->maxInclusive = c->minExclusive = c->minInclusive = nullptr;
  bool ok = true;
  if (s->name) {
    char* name = PoolText(s->name);
    c->name = name;
    ok = name != nullptr;
  }
  // The chain stops at the first failure; the members after it stay null, which FreeSchemaType
  // accepts.
  ok = ok && CopyText(&c->pattern, s->pattern) && CopyText(&c->maxExclusive, s->maxExclusive) &&
       CopyText(&c->maxInclusive, s->maxInclusive) && CopyText(&c->minExclusive, s->minExclusive) &&
       CopyText(&c->minInclusive, s->minInclusive);
  SchemaText** tail = &c->enumeration;
  for (const SchemaText* t = s->enumeration; ok && t; t = t->next) {
    size_t n = strlen(t->text);
    // Entry and text share one block, so FreeTexts needs a single call for both. The pool zeroes
    // the block, which leaves next null for the last entry.
    auto* e = static_cast<SchemaText*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(SchemaText) + n)));
    if (!e) {
      ok = false;
      break;
    }
    memcpy(e->text, t->text, n + 1);
    *tail = e;
    tail = &e->next;
  }
  if (!ok) {
    FreeSchemaType(c);
    return nullptr;
  }
  return c;
}

// Groups and complexTypes: a name and a content list.
template <typename T>
SchemaNode* CopyNamedList(const T* s) {
  T* c = Clone(s);
  if (!c) return nullptr;
  c->name = nullptr;
  c->content = nullptr;
  if (s->name && !(c->name = PoolText(s->name))) {
    XmlNodeFree(c);
    return nullptr;
  }
  bool ok = true;
  c->content = CopyList(s->content, &ok);
  // CopyList has already released its partial list, so only the name and the node remain.
  if (!ok) {
    XmlNodeFree(c->name);
    XmlNodeFree(c);
    return nullptr;
  }
  return c;
}

SchemaNode* CopyNode(const SchemaNode* n) {
  bool ok = true;
  switch (n->kind) {
    case kSkAll: case kSkAny: case kSkChoice: case kSkSequence: {
      auto* c = Clone(static_cast<const SchemaCompositor*>(n));
      if (!c) return nullptr;
      c->content = CopyList(static_cast<const SchemaCompositor*>(n)->content, &ok);
      if (!ok) {
        XmlNodeFree(c);
        return nullptr;
      }
      return c;
    }
    case kSkElement: case kSkAttribute: {
      // The const is cast away because the source's copy member is written below.
      auto* s = const_cast<SchemaField*>(static_cast<const SchemaField*>(n));
      auto* c = Clone(s);
      if (!c) return nullptr;
      c->name = nullptr;
      c->copy = nullptr;
      if (s->name && !(c->name = PoolText(s->name))) {
        XmlNodeFree(c);
        return nullptr;
      }
      if ((s->flags & kSfNested) && !(s->flags & (kSfRef | kSfById))) {
        SchemaNode* t = CopyNode(reinterpret_cast<SchemaNode*>(s->typeRef));
        if (!t) {
          // Released piece by piece rather than with FreeNode: typeRef in the clone still points
          // to the source's nested type, which FreeNode would take down too.
          XmlNodeFree(c->name);
          XmlNodeFree(c);
          return nullptr;
        }
        c->typeRef = reinterpret_cast<uintptr_t>(t);
      }
      // Leaves a link from the source field to its duplicate, so code holding the old field can
      // find the new one. The next copy of the same field overwrites it.
      s->copy = c;
      return c;
    }
    case kSkAttributeGroup: case kSkGroup:
      return CopyNamedList(static_cast<const SchemaGroup*>(n));
    case kSkComplexType:
      return CopyNamedList(static_cast<const SchemaComplexType*>(n));
    case kSkSimpleType:
      return CopySimpleType(static_cast<const SchemaSimpleType*>(n));
    default:
      return nullptr;
  }
}

// Field lists.
struct ListState {
  char* buffer;
  uint32_t room;
  uint32_t used = 0;
  XfileFieldValue* values;
  bool useRecord;
  bool simpleOnly;  // the simple-field list
};

// used always stays below room, so the subtraction cannot wrap. An item must be strictly shorter
// than the space left: with 10 bytes free, 9 fit and 10 do not. No terminating zero is written;
// the used count tells where the list ends.
void Append(ListState* s, const char* item, int n) {
  if (n <= 0) return;
  auto len = static_cast<uint32_t>(n);
  if (len >= s->room - s->used) return;  // does not fit: later, shorter items may
  memcpy(s->buffer + s->used, item, len);
  s->used += len;
}

// Writes one item per named field, such as "Price,E,N;" in the simple list or "Price,E,20,1;" in
// the full one. It returns false on every path, so the walk goes on to the end.
bool VisitList(Walk* w, SchemaField* f) {
  auto* s = static_cast<ListState*>(w->state);
  SchemaField* target = ResolveField(w->top, f);
  if (!target || !target->name) return false;
  bool attribute = f->kind == kSkAttribute;
  bool complex = !attribute && (target->flags & kSfComplex);
  char item[512];
  int n;
  if (s->simpleOnly) {
    if (complex) return false;
    // Stays '?' for a field without a type and for any type other than the string, decimal and
    // boolean rows themselves; a type derived from them is not recognised.
    char type = '?';
    SchemaNode* t = FieldType(w->top, target);
    if (t == &gBasicSchemaTypes[kTypeString - 1]) type = 'S';
    else if (t == &gBasicSchemaTypes[kTypeDecimal - 1]) type = 'N';
    else if (t == &gBasicSchemaTypes[kTypeBoolean - 1]) type = 'B';
    n = snprintf(item, sizeof item, "%s,%c,%c;", target->name, attribute ? 'A' : 'E', type);
  } else {
    char kind = attribute ? 'A' : complex ? 'R' : 'E';
    // Taken from the node in this content list, not from the declaration it refers to, so two
    // references to one element can carry different figures.
    uint32_t length = f->largestLength, occurrence = f->largestOccurrence;
    if (s->useRecord) {
      // The values carry the id of the declaration in this content list.
      uint32_t id = complex ? (f->id | kRecordSetBit) : f->id;
      bool any = false;
      uint32_t capacity = 0;
      // A field may have several values. The length becomes the largest capacity among them, the
      // occurrence that of the last match: capacities 10, 30, 20 with occurrences 1, 2, 3 give 30
      // and 3. A field with no value is left out.
      for (XfileFieldValue* v = s->values; v; v = v->next) {
        if (v->fieldId != id) continue;
        any = true;
        if (!complex && v->simple.capacity > capacity) capacity = v->simple.capacity;
        occurrence = v->occurrence;
      }
      if (!any) return false;
      if (!complex) length = capacity;
    }
    n = snprintf(item, sizeof item, "%s,%c,%d,%d;", target->name, kind, static_cast<int>(length),
                 static_cast<int>(occurrence));
  }
  // snprintf returns the length it needed, so 512 or more means the item was cut; it is dropped
  // whole.
  if (n >= static_cast<int>(sizeof item)) return false;  // a name no list can hold
  Append(s, item, n);
  return false;
}

uint32_t FieldList(SchemaNode* top, SchemaNode* content, uint32_t room, char* buffer, XfileFieldValue* values,
                   bool useRecord, bool simpleOnly) {
  if (!buffer || room == 0) return 0;
  ListState s{buffer, room, 0, values, useRecord, simpleOnly};
  Walk w{top, true, VisitList, &s};
  WalkList(&w, content);
  return s.used;
}

struct UpdateState {
  const char* name;
  uint32_t kind;
  SchemaSimpleType* type;
};

// Changes every match instead of stopping at the first. Complex fields and those naming their type
// by id are left as they are. If two references lead to one declaration, the second visit finds
// kSfNested already cleared and frees nothing.
bool VisitUpdate(Walk* w, SchemaField* f) {
  auto* s = static_cast<UpdateState*>(w->state);
  if (f->kind != s->kind) return false;
  SchemaField* target = ResolveField(w->top, f);
  if (!target || !target->name || strcmp(target->name, s->name) != 0) return false;
  if (!(target->flags & kSfSimple) || (target->flags & kSfById)) return false;
  // An owned nested type is released before the field takes a built-in row,
  // which the field then never owns.
  if (target->flags & kSfNested) {
    FreeSchemaType(reinterpret_cast<SchemaNode*>(target->typeRef));
    target->flags &= static_cast<uint16_t>(~kSfNested);
  }
  target->typeRef = reinterpret_cast<uintptr_t>(s->type);
  return false;
}

}  // namespace

// Accepts null, built-in rows and types without a name. It releases the node whatever its kind,
// but contents only for simple and complex types.
void FreeSchemaType(SchemaNode* t) {
  if (!t) return;
  if (t->kind == kSkSimpleType) {
    auto* s = static_cast<SchemaSimpleType*>(t);
    // Built-in rows are static storage with literal names, recognised by address. This lets a
    // field point to one without a special case at release.
    if (s >= gBasicSchemaTypes && s < gBasicSchemaTypes + kBuiltinCount) return;  // never ours to free
    XmlNodeFree(const_cast<char*>(s->name));
    FreeTexts(s->enumeration);
    XmlNodeFree(s->pattern);
    XmlNodeFree(s->maxExclusive);
    XmlNodeFree(s->maxInclusive);
    XmlNodeFree(s->minExclusive);
    XmlNodeFree(s->minInclusive);
  } else if (t->kind == kSkComplexType) {
    auto* c = static_cast<SchemaComplexType*>(t);
    FreeList(c->content);
    XmlNodeFree(c->name);
  }
  XmlNodeFree(t);
}

}  // namespace zad::xml

using namespace zad::xml;

// A primitive row carries its own id where a derived row carries that of its base.
#define ZAD_PRIMITIVE(id, nm, mask) \
  {{nullptr, kSkSimpleType, 0, id}, nm, id, mask, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0}
// The mask follows the base, so a derived type gets the same value as its base's row: 0x81F for
// string (1), 0xFE3 for decimal (3).
#define ZAD_DERIVED(id, nm, base) \
  {{nullptr, kSkSimpleType, 0, id}, nm, base, (base) == 1 ? 0x81F : 0xFE3, base, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0}

extern "C" {

// Row i must hold id i + 1. SchemaFindTypeById, the kType constants minus one and the fixed index
// 17 in FindBuiltinType all rely on it, so rows cannot be moved or inserted in the middle.
SchemaSimpleType gBasicSchemaTypes[44] = {
    ZAD_PRIMITIVE(1, "xsd:string", 0x81F),      ZAD_PRIMITIVE(2, "xsd:boolean", 0x802),
    ZAD_PRIMITIVE(3, "xsd:decimal", 0xFE3),     ZAD_PRIMITIVE(4, "xsd:float", 0x9E3),
    ZAD_PRIMITIVE(5, "xsd:double", 0x9E3),      ZAD_PRIMITIVE(6, "xsd:duration", 0x9E3),
    ZAD_PRIMITIVE(7, "xsd:dateTime", 0x9E3),    ZAD_PRIMITIVE(8, "xsd:time", 0x9E3),
    ZAD_PRIMITIVE(9, "xsd:date", 0x9E3),        ZAD_PRIMITIVE(10, "xsd:gYearMonth", 0x9E3),
    ZAD_PRIMITIVE(11, "xsd:gYear", 0x9E3),      ZAD_PRIMITIVE(12, "xsd:gMonthDay", 0x9E3),
    ZAD_PRIMITIVE(13, "xsd:gDay", 0x9E3),       ZAD_PRIMITIVE(14, "xsd:gMonth", 0x9E3),
    ZAD_PRIMITIVE(15, "xsd:hexBinary", 0x81F),  ZAD_PRIMITIVE(16, "xsd:base64Binary", 0x81F),
    ZAD_PRIMITIVE(17, "xsd:anyURI", 0x81F),     ZAD_PRIMITIVE(18, "xsd:Qname", 0x81F),
    ZAD_PRIMITIVE(19, "xsd:NOTATION", 0x81F),   ZAD_DERIVED(20, "xsd:byte", 3),
    ZAD_DERIVED(21, "xsd:normalizedString", 1), ZAD_DERIVED(22, "xsd:ENTITIES", 1),
    ZAD_DERIVED(23, "xsd:ENTITY", 1),           ZAD_DERIVED(24, "xsd:ID", 1),
    ZAD_DERIVED(25, "xsd:IDREF", 1),            ZAD_DERIVED(26, "xsd:IDREFS", 1),
    ZAD_DERIVED(27, "xsd:int", 3),              ZAD_DERIVED(28, "xsd:integer", 3),
    ZAD_DERIVED(29, "xsd:language", 1),         ZAD_DERIVED(30, "xsd:long", 3),
    ZAD_DERIVED(31, "xsd:Name", 1),             ZAD_DERIVED(32, "xsd:NCName", 1),
    ZAD_DERIVED(33, "xsd:negativeInteger", 3),  ZAD_DERIVED(34, "xsd:NMTOKEN", 1),
    ZAD_DERIVED(35, "xsd:NMTOKENS", 1),         ZAD_DERIVED(36, "xsd:nonNegativeInteger", 3),
    ZAD_DERIVED(37, "xsd:nonPositiveInteger", 3), ZAD_DERIVED(38, "xsd:positiveInteger", 3),
    ZAD_DERIVED(39, "xsd:short", 3),            ZAD_DERIVED(40, "xsd:unsignedByte", 3),
    ZAD_DERIVED(41, "xsd:unsignedInt", 3),      ZAD_DERIVED(42, "xsd:unsignedLong", 3),
    ZAD_DERIVED(43, "xsd:unsignedShort", 3),    ZAD_DERIVED(44, "xsd:token", 1),
};

SchemaNode* SchemaFindTypeById(SchemaNode* top, uint32_t id) {
  // Ids below kFirstUserId are answered from the table alone and never searched in the list: 18
  // gives row 17, while 0 and anything above kBuiltinCount give null.
  if (id < kFirstUserId) return id >= 1 && id <= kBuiltinCount ? &gBasicSchemaTypes[id - 1] : nullptr;
  for (SchemaNode* n = top; n; n = n->next)
    if (n->kind == kSkSimpleType && n->id == id) return n;
  return nullptr;
}

SchemaNode* SchemaFindCTypeById(SchemaNode* top, uint32_t id) {
  for (SchemaNode* n = top; n; n = n->next)
    if (n->kind == kSkComplexType && n->id == id) return n;
  return nullptr;
}

SchemaNode* SchemaFindRefById(SchemaNode* top, uint32_t id, uint32_t kind) {
  // Only these four kinds can be the target of a reference. Ids are matched together with the
  // kind, and only along the top-level list, not inside content.
  if (kind != kSkAttribute && kind != kSkAttributeGroup && kind != kSkElement && kind != kSkGroup) return nullptr;
  for (SchemaNode* n = top; n; n = n->next)
    if (n->kind == kind && n->id == id) return n;
  return nullptr;
}

// Returns the first match in document order, or null when there is none or the walk gave up.
// Attribute groups are opened only when an attribute is wanted.
SchemaNode* SchemaFindField(SchemaNode* top, SchemaNode* content, const char* name, uint8_t wantAttribute,
                            uint8_t exact) {
  if (!name) return nullptr;
  FindState s{name, wantAttribute ? static_cast<uint32_t>(kSkAttribute) : static_cast<uint32_t>(kSkElement),
              exact != 0, nullptr};
  Walk w{top, wantAttribute != 0, VisitFind, &s};
  WalkList(&w, content);
  return s.found;
}

// For a copy made by SchemaDup, idText lies inside the info block and goes with it.
void XmlFreeSchemaInfo(XmlSchemaInfo* info) {
  if (!info) return;
  FreeList(info->first);
  XmlNodeFree(info);
}

// Struct and id text share one block, with the text right behind the struct; a null idText becomes
// an empty string. nextId is carried over along with the unchanged node ids.
XmlSchemaInfo* SchemaDup(XmlSchemaInfo* info) {
  if (!info) return nullptr;
  const char* id = info->idText ? info->idText : "";
  size_t n = strlen(id) + 1;
  auto* c = static_cast<XmlSchemaInfo*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(XmlSchemaInfo) + n)));
  if (!c) return nullptr;
  c->nextId = info->nextId;
  c->idText = reinterpret_cast<char*>(c + 1);
  memcpy(c->idText, id, n);
  bool ok = true;
  c->first = CopyList(info->first, &ok);
  if (!ok) {
    XmlNodeFree(c);
    return nullptr;
  }
  return c;
}

uint32_t SchemaMakeFieldList(SchemaNode* top, SchemaNode* content, uint32_t room, char* buffer,
                             XfileFieldValue* values, uint8_t useRecord) {
  return FieldList(top, content, room, buffer, values, useRecord != 0, false);
}

// Takes the same parameters as SchemaMakeFieldList but ignores the last two, as the simple list
// never consults a record.
uint32_t SchemaMakeFieldList1(SchemaNode* top, SchemaNode* content, uint32_t room, char* buffer,
                              XfileFieldValue*, uint8_t) {
  return FieldList(top, content, room, buffer, nullptr, false, true);
}

// For "Price,E,N,Name,E,S" the first pass reads name "Price", kind 'E' and type 'N' and moves from
// 0 to 10; the second reads "Name" up to the end at 18. Changes made before a malformed entry stay
// in force, and the result is 0 either way.
uint32_t SchemaUpdateFields(SchemaNode* top, SchemaNode* content, const char* text, uint32_t length) {
  uint32_t at = 0;
  while (text && at < length) {
    // name , K , T followed by a comma or the end
    char name[61];
    uint32_t n = 0;
    while (at + n < length && text[at + n] != ',' && n < 61) ++n;
    // The length test comes before the reads of text, which go no further than at + n + 3. A name
    // of 61 or more characters stops the scan at 61 and is refused, leaving room in name for 60
    // and the zero.
    if (n == 0 || n > 60 || at + n + 4 > length || text[at + n] != ',' || text[at + n + 2] != ',') break;
    if (at + n + 4 < length && text[at + n + 4] != ',') break;
    memcpy(name, text + at, n);
    name[n] = 0;
    char kind = text[at + n + 1], type = text[at + n + 3];
    // Advanced before kind and type are checked, so an entry with an unknown letter is skipped and
    // the next one is still read.
    at += n + 5;
    if (kind != 'E' && kind != 'A') continue;
    uint32_t row = type == 'N' ? kTypeDecimal : type == 'S' ? kTypeString : type == 'B' ? kTypeBoolean : 0;
    if (!row) continue;
    UpdateState s{name, kind == 'E' ? static_cast<uint32_t>(kSkElement) : static_cast<uint32_t>(kSkAttribute),
                  &gBasicSchemaTypes[row - 1]};
    Walk w{top, true, VisitUpdate, &s};
    WalkList(&w, content);
  }
  return 0;
}

}  // extern "C"
