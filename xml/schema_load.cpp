// The XML Schema loader: reads an XSD document through the XML reader and
// builds the schema model. Tags are normalized to "xsd:" names whatever the
// root's prefix; elements of other namespaces are skipped with everything
// inside them. The first rule broken sets the error number; the rest of the
// document is parsed and ignored.
#include <cstdlib>
#include <cstring>

#include "core/prologue.h"
#include "xml/pool.h"
#include "xml/reader.h"
#include "xml/schema.h"
#include "xml/xfile_stream.h"

namespace zad::xml {
namespace {

// Elements may sit at depths 0 to 199. OnStart refuses deeper ones before it touches the per-level
// arrays.
constexpr int kLevels = 200;
constexpr size_t kTagRoom = 80;     // "xsd:" and a local name of at most 75 characters
constexpr size_t kMaxPrefix = 19;   // characters before the root's colon
constexpr uint32_t kNoKind = 0xFF;
constexpr uint32_t kFacetKind = 0xFE;  // a facet element inside a restriction
// Bounds the walk up a chain of base types in Facet, so the walk ends even if the chain is very
// long or loops.
constexpr int kMaxBaseSteps = 64;

// The shift needs k below 32. The keyword kinds stay below 30, but kNoKind and kFacetKind do not
// fit and may be used only as parents, never as a bit.
constexpr uint32_t Bit(uint32_t k) { return 1u << k; }

// The children allowed under each parent kind.
uint32_t AllowedChildren(uint32_t parent) {
  // The table also lists children the loader cannot model, such as a list under simpleType. They
  // pass this test and then fail in OnStart with kLeUnsupported, which tells them apart from a
  // misplaced element.
  switch (parent) {
    case kSkAll: return Bit(kSkAnnotation) | Bit(kSkElement);
    case kSkAnnotation: return Bit(kSkAppinfo) | Bit(kSkDocumentation);
    case kSkAny: case kSkAnyAttribute: case kSkField: case kSkImport: case kSkInclude: case kSkNotation:
    case kSkSelector: case kFacetKind:
      return Bit(kSkAnnotation);
    case kSkAttribute: case kSkList: case kSkRestriction: case kSkUnion:
      return Bit(kSkAnnotation) | Bit(kSkSimpleType);
    case kSkAttributeGroup: case kSkExtension:
      return Bit(kSkAnnotation) | Bit(kSkAttribute) | Bit(kSkAttributeGroup) | Bit(kSkAnyAttribute);
    case kSkChoice: case kSkSequence:
      return Bit(kSkAnnotation) | Bit(kSkAny) | Bit(kSkChoice) | Bit(kSkElement) | Bit(kSkGroup) |
             Bit(kSkSequence);
    case kSkComplexContent: return Bit(kSkExtension) | Bit(kSkRestriction);
    case kSkComplexType:
      return Bit(kSkAnnotation) | Bit(kSkAll) | Bit(kSkAnyAttribute) | Bit(kSkAttribute) |
             Bit(kSkAttributeGroup) | Bit(kSkChoice) | Bit(kSkComplexContent) | Bit(kSkSequence) |
             Bit(kSkSimpleContent);
    case kSkElement:
      return Bit(kSkAnnotation) | Bit(kSkComplexType) | Bit(kSkSimpleType) | Bit(kSkKey) | Bit(kSkKeyref) |
             Bit(kSkUnique);
    case kSkGroup: return Bit(kSkAnnotation) | Bit(kSkAll) | Bit(kSkChoice) | Bit(kSkGroup) | Bit(kSkSequence);
    case kSkKey: case kSkKeyref: case kSkUnique: return Bit(kSkAnnotation) | Bit(kSkField) | Bit(kSkSelector);
    case kSkRedefine:
      return Bit(kSkAnnotation) | Bit(kSkAttributeGroup) | Bit(kSkComplexType) | Bit(kSkGroup) |
             Bit(kSkSimpleType);
    case kSkSchema:
      return Bit(kSkAnnotation) | Bit(kSkAttribute) | Bit(kSkAttributeGroup) | Bit(kSkComplexType) |
             Bit(kSkElement) | Bit(kSkGroup) | Bit(kSkImport) | Bit(kSkInclude) | Bit(kSkNotation) |
             Bit(kSkRedefine) | Bit(kSkSimpleType);
    case kSkSimpleContent: return Bit(kSkAnnotation) | Bit(kSkExtension) | Bit(kSkRestriction);
    case kSkSimpleType: return Bit(kSkAnnotation) | Bit(kSkList) | Bit(kSkRestriction) | Bit(kSkUnion);
    default: return 0;
  }
}

// The state shared by the reader callbacks for one load. Once error is set OnStart ignores all
// further elements, so the first error is the one reported and the nodes built so far stay
// reachable from info.
struct Loader {
  uint32_t error = 0;
  // One entry more than there are levels, because OnEnd looks at the level below the closing
  // element, which is index 200 when an element at depth 199 closes.
  uint32_t kindAt[kLevels + 1];
  // The value current had before the element at each depth opened. OnEnd puts it back, which makes
  // this a stack of open parents.
  SchemaNode* savedAt[kLevels];
  // The last node appended at each level and the list it went into, so that
  // long sibling lists are not walked for every append.
  SchemaNode* tailAt[kLevels];
  // Holds the address of a list head, not of a node. Link trusts tailAt only when this address
  // equals the list it is about to extend.
  const void* ownerAt[kLevels];
  SchemaNode* topTail = nullptr;
  XmlSchemaInfo* info = nullptr;
  SchemaNode* current = nullptr;
  bool inSimple = false, inRestriction = false;
  // Keeps the colon as part of the prefix: 19 characters, the colon and the terminating NUL make
  // 21 bytes.
  char prefix[kMaxPrefix + 2] = {};
  size_t prefixLen = 0;
  char tag[kTagRoom + 1] = {};
  int skipLevel = -1;                  // a foreign element being skipped whole
  SchemaNode* typedField = nullptr;    // the last field started with a type or a ref
};

// The attributes are name and value pairs in one array, ended by a null name, hence the step of 2.
// Names are compared exactly, prefix included.
const char* GetAttr(const char** atts, const char* name) {
  for (size_t i = 0; atts[i]; i += 2)
    if (strcmp(atts[i], name) == 0) return atts[i + 1];
  return nullptr;
}

// The decimal value of a text: a sign, then digits up to the first other
// character.
int32_t Decimal(const char* s) {
  bool neg = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  // The 64-bit sum stops growing once it reaches the 32-bit maximum, so it cannot overflow, and is
  // then clamped. "99999999999" gives 2147483647, "12abc" gives 12 and a text without leading
  // digits gives 0.
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    if (v < 0x7FFFFFFF) v = v * 10 + (*s - '0');
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return static_cast<int32_t>(neg ? -v : v);
}

template <typename T>
T* NewNode(Loader* l, uint32_t kind) {
  // Just kind and id are set here. Callers read next, flags and content without setting them, so
  // they depend on the pool handing out zeroed memory. Ids come from info, so the root must have
  // been read first.
  auto* n = static_cast<T*>(XmlNodeMalloc(sizeof(T)));
  if (!n) {
    l->error = kLeNoMemory;
    return nullptr;
  }
  n->kind = kind;
  n->id = l->info->nextId++;
  return n;
}

// Keeps the top-level list in document order. topTail saves walking the list from its head for
// each append; the walk that follows it normally ends at once.
void AppendTop(Loader* l, SchemaNode* n) {
  SchemaNode* t = l->topTail;
  if (!t) {
    if (!l->info->first) {
      l->info->first = n;
      l->topTail = n;
      return;
    }
    t = l->info->first;
  }
  while (t->next) t = t->next;
  t->next = n;
  l->topTail = n;
}

const char* NodeName(const SchemaNode* n) {
  switch (n->kind) {
    case kSkElement: case kSkAttribute: return static_cast<const SchemaField*>(n)->name;
    case kSkAttributeGroup: case kSkGroup: return static_cast<const SchemaGroup*>(n)->name;
    case kSkComplexType: return static_cast<const SchemaComplexType*>(n)->name;
    case kSkSimpleType: return static_cast<const SchemaSimpleType*>(n)->name;
    default: return nullptr;
  }
}

SchemaNode* FindTop(Loader* l, uint32_t kind, const char* name, const SchemaNode* except = nullptr) {
  for (SchemaNode* n = l->info->first; n; n = n->next) {
    if (n->kind != kind || n == except) continue;
    // Nodes without a name, such as compositors, give null here and never match.
    const char* nm = NodeName(n);
    if (nm && strcmp(nm, name) == 0) return n;
  }
  return nullptr;
}

// The top-level element, attribute or group of that name, created as a
// forward reference when it is not there yet.
SchemaNode* TopOrForward(Loader* l, uint32_t kind, const char* name) {
  // Definitions and references both come through here, so a reference read before its definition
  // gets the same node, and the same id, that the definition later fills in. References stored by
  // id therefore stay valid.
  if (SchemaNode* n = FindTop(l, kind, name)) return n;
  char* copy = PoolText(name);
  if (!copy) {
    l->error = kLeNoMemory;
    return nullptr;
  }
  SchemaNode* n;
  if (kind == kSkElement || kind == kSkAttribute) {
    auto* f = NewNode<SchemaField>(l, kind);
    if (f) {
      f->name = copy;
      f->minOccurs = f->maxOccurs = -1;
      // The placeholder starts as a plain string field so that typeRef is usable at once; SetType
      // replaces this when the definition arrives.
      f->flags = kSfSimple;
      f->typeRef = reinterpret_cast<uintptr_t>(&gBasicSchemaTypes[kTypeString - 1]);
    }
    n = f;
  } else {
    auto* g = NewNode<SchemaGroup>(l, kind);
    if (g) {
      g->name = copy;
      g->minOccurs = g->maxOccurs = -1;
    }
    n = g;
  }
  if (!n) {
    XmlNodeFree(copy);
    return nullptr;
  }
  // The flag stays until StartField or StartGroup meets the real definition. If it is still set at
  // the end, HasForward makes the load fail.
  n->flags |= kSfForward;
  AppendTop(l, n);
  return n;
}

// The content list that new nodes under the current node go into.
SchemaNode** ContentOf(Loader* l, SchemaNode* owner) {
  // Returns the address of the list head so that Link can fill an empty list. Elements, attributes
  // and simple types have no content list and give null, which Link turns into kLeNotAllowed.
  if (!owner) return nullptr;
  if (IsCompositor(owner->kind)) return &static_cast<SchemaCompositor*>(owner)->content;
  if (owner->kind == kSkComplexType) return &static_cast<SchemaComplexType*>(owner)->content;
  if (owner->kind == kSkGroup || owner->kind == kSkAttributeGroup) {
    auto* g = static_cast<SchemaGroup*>(owner);
    if (g->refId) {
      // A reference passes its content on to the definition it names.
      g = static_cast<SchemaGroup*>(SchemaFindRefById(l->info->first, g->refId, owner->kind));
      if (!g) return nullptr;
    }
    return &g->content;
  }
  return nullptr;
}

// Links a new node: top-level at level 1, else into the current node.
bool Link(Loader* l, SchemaNode* n, int d) {
  if (d == 1) {
    AppendTop(l, n);
    return true;
  }
  // On failure the node has not been linked and still belongs to the caller, which must free it.
  SchemaNode** list = ContentOf(l, l->current);
  if (!list) {
    l->error = kLeNotAllowed;
    return false;
  }
  // The remembered tail is used only if it belongs to this same list. Otherwise the walk starts at
  // the head, for example when a group reference leads to a definition that already has content.
  SchemaNode* t = l->ownerAt[d] == list ? l->tailAt[d] : nullptr;
  if (!t) t = *list;
  if (!t) {
    *list = n;
  } else {
    while (t->next) t = t->next;
    t->next = n;
  }
  l->ownerAt[d] = list;
  l->tailAt[d] = n;
  return true;
}

// minOccurs and maxOccurs of an element, compositor or group.
bool Occurs(Loader* l, const char** atts, int32_t* minOut, int32_t* maxOut) {
  const char* mn = GetAttr(atts, "minOccurs");
  const char* mx = GetAttr(atts, "maxOccurs");
  int32_t minV = mn ? Decimal(mn) : -1;
  int32_t maxV = -1;
  if (mx) {
    // 0 already stands for "unbounded" in the model, so an explicit "0" is stored as
    // kMaxOccursZero. Without that the dump would turn a forbidden element into an unlimited one.
    if (strcmp(mx, "unbounded") == 0)
      maxV = 0;
    else if ((maxV = Decimal(mx)) == 0)
      maxV = kMaxOccursZero;
  }
  *minOut = minV;
  *maxOut = maxV;
  // Compared only against a real upper limit: minOccurs 5 with maxOccurs 3 fails, while 5 with
  // "unbounded" passes because maxV is 0.
  if (mn && maxV >= 1 && minV > maxV) {
    l->error = kLeOccurs;
    return false;
  }
  return true;
}

// The type named by a field's "type": a built-in type, or an earlier
// top-level simpleType (or, for elements, complexType) given by its id.
void SetType(Loader* l, SchemaField* f, const char* type) {
  // The old type bits are cleared first because a placeholder already carries kSfSimple. Built-in
  // types are stored as pointers and user types as ids, and kSfById must match the form used.
  // Without a type, or when the name is not found among the types read so far, the field becomes a
  // string.
  f->flags &= static_cast<uint16_t>(~(kSfSimple | kSfComplex | kSfById));
  if (type) {
    if (SchemaSimpleType* b = FindBuiltinType(type)) {
      f->flags |= kSfSimple;
      f->typeRef = reinterpret_cast<uintptr_t>(b);
      return;
    }
    if (SchemaNode* s = FindTop(l, kSkSimpleType, type)) {
      f->flags |= kSfSimple | kSfById;
      f->typeRef = s->id & 0xFFFF;
      return;
    }
    if (f->kind == kSkElement)
      if (SchemaNode* c = FindTop(l, kSkComplexType, type)) {
        f->flags |= kSfComplex | kSfById;
        f->typeRef = c->id & 0xFFFF;
        return;
      }
  }
  f->flags |= kSfSimple;
  f->typeRef = reinterpret_cast<uintptr_t>(&gBasicSchemaTypes[kTypeString - 1]);
}

// The rules elements and attributes share: exactly one of name and ref; a
// top-level one needs a name and must still be a forward reference; a nested
// one is a new node, a reference to the top-level node it names or a named
// field, linked into the current node. Null when a rule failed.
struct FieldErrors {
  uint32_t noName, both, topNoName, defined;
};

SchemaField* StartField(Loader* l, const char** atts, int d, uint32_t kind, const FieldErrors& e) {
  const char* name = GetAttr(atts, "name");
  const char* ref = GetAttr(atts, "ref");
  if (!name && !ref) { l->error = e.noName; return nullptr; }
  if (name && ref) { l->error = e.both; return nullptr; }
  SchemaField* f;
  if (d == 1) {
    if (!name) { l->error = e.topNoName; return nullptr; }
    f = static_cast<SchemaField*>(TopOrForward(l, kind, name));
    if (!f) return nullptr;
    // A node just created by TopOrForward and one left by an earlier reference both carry the
    // flag. If it is clear, the name has already been defined, which is an error.
    if (!(f->flags & kSfForward)) { l->error = e.defined; return nullptr; }
    f->flags &= static_cast<uint16_t>(~kSfForward);
  } else {
    f = NewNode<SchemaField>(l, kind);
    if (!f) return nullptr;
    f->minOccurs = f->maxOccurs = -1;
    if (ref) {
      SchemaNode* target = TopOrForward(l, kind, ref);
      // The new field is not linked yet, so it is freed here. Once linked, a node is left to the
      // schema and released with it.
      if (!target) { XmlNodeFree(f); return nullptr; }
      f->flags = kSfRef;
      f->typeRef = target->id;
    } else if (!(f->name = PoolText(name))) {
      XmlNodeFree(f);
      l->error = kLeNoMemory;
      return nullptr;
    }
    if (!Link(l, f, d)) { XmlNodeFree(f->name); XmlNodeFree(f); return nullptr; }
  }
  // A field given a type or a ref may not get a nested type as well.
  if (!ref) SetType(l, f, GetAttr(atts, "type"));
  // Remembered so that StartComplexType and StartSimpleType can refuse a nested type for this
  // field. A field without type or ref clears it.
  l->typedField = (ref || GetAttr(atts, "type")) ? f : nullptr;
  l->current = f;
  return f;
}

void StartElement(Loader* l, const char** atts, int d) {
  SchemaField* f = StartField(l, atts, d, kSkElement, {kLeElemNoName, kLeElemBoth, kLeTopElemNoName, kLeElemDefined});
  // A bad count sets the error but the element stays linked, so it is freed with the schema.
  if (f) Occurs(l, atts, &f->minOccurs, &f->maxOccurs);
}

void StartAttribute(Loader* l, const char** atts, int d) {
  // A nested attribute may not repeat a name of the content it joins.
  const char* name = GetAttr(atts, "name");
  if (d > 1 && name && !GetAttr(atts, "ref")) {
    SchemaNode** list = ContentOf(l, l->current);
    // Checked before the field is created, so nothing has to be undone. A missing list is not
    // reported here; Link does that.
    if (list && SchemaFindField(l->info->first, *list, name, 1, 1)) { l->error = kLeAttrDefined; return; }
  }
  SchemaField* f = StartField(l, atts, d, kSkAttribute, {kLeAttrNoName, kLeAttrBoth, kLeTopAttrNoName, kLeAttrDefined});
  if (f) f->flags |= kSfSimple;  // attributes take simple types only
}

void StartGroup(Loader* l, const char** atts, int d, uint32_t kind) {
  const char* name = GetAttr(atts, "name");
  const char* ref = GetAttr(atts, "ref");
  if (name && ref) { l->error = kLeGroupBoth; return; }
  SchemaGroup* g;
  if (d == 1) {
    if (!name) { l->error = kLeGroupNoName; return; }
    g = static_cast<SchemaGroup*>(TopOrForward(l, kind, name));
    if (!g) return;
    if (!(g->flags & kSfForward)) { l->error = kLeGroupDefined; return; }
    g->flags &= static_cast<uint16_t>(~kSfForward);
  } else {
    // Below the top level a group is either a reference or an unnamed group with content of its
    // own, so a name is refused.
    if (name) { l->error = kLeGroupNested; return; }
    g = NewNode<SchemaGroup>(l, kind);
    if (!g) return;
    g->minOccurs = g->maxOccurs = -1;
    if (ref) {
      SchemaNode* def = TopOrForward(l, kind, ref);
      if (!def) { XmlNodeFree(g); return; }
      g->refId = def->id;
    }
    if (!Link(l, g, d)) { XmlNodeFree(g); return; }
  }
  if (kind == kSkGroup) Occurs(l, atts, &g->minOccurs, &g->maxOccurs);
  l->current = g;
}

void StartComplexType(Loader* l, const char** atts, int d) {
  const char* name = GetAttr(atts, "name");
  if (d == 1 && !name) { l->error = kLeComplexNoName; return; }
  SchemaField* owner = nullptr;
  if (d > 1) {
    if (!l->current || l->current->kind != kSkElement) { l->error = kLeNotAllowed; return; }
    owner = static_cast<SchemaField*>(l->current);
    // An element takes one type. typedField catches a type or ref given as an attribute, and
    // kSfNested catches a nested type that came earlier.
    if (l->typedField == owner || (owner->flags & kSfNested)) { l->error = kLeTwoTypes; return; }
  }
  auto* c = NewNode<SchemaComplexType>(l, kSkComplexType);
  if (!c) return;
  if (name && !(c->name = PoolText(name))) {
    XmlNodeFree(c);
    l->error = kLeNoMemory;
    return;
  }
  if (owner) {
    // typeRef now holds a pointer to a node that only this field reaches, so kSfById must be
    // cleared or the pointer would be read as an id.
    owner->flags = static_cast<uint16_t>((owner->flags & ~(kSfSimple | kSfById)) | kSfComplex | kSfNested);
    owner->typeRef = reinterpret_cast<uintptr_t>(c);
  } else {
    AppendTop(l, c);
  }
  l->current = c;
}

void StartSimpleType(Loader* l, const char** atts, int d) {
  const char* name = GetAttr(atts, "name");
  SchemaField* owner = nullptr;
  if (d == 1) {
    // The name of a built-in type is refused because SetType and StartRestriction look among the
    // built-in types first and would never find the user's type.
    if (!name || FindBuiltinType(name) || FindTop(l, kSkSimpleType, name)) { l->error = kLeSimpleName; return; }
  } else {
    if (name) { l->error = kLeNestedSimpleName; return; }
    if (!l->current || (l->current->kind != kSkElement && l->current->kind != kSkAttribute)) {
      // An anonymous base type inside a restriction has no field to own it.
      l->error = kLeUnsupported;
      return;
    }
    owner = static_cast<SchemaField*>(l->current);
    if (l->typedField == owner || (owner->flags & kSfNested)) { l->error = kLeTwoTypes; return; }
  }
  auto* s = NewNode<SchemaSimpleType>(l, kSkSimpleType);
  if (!s) return;
  if (name && !(s->name = PoolText(name))) {
    XmlNodeFree(s);
    l->error = kLeNoMemory;
    return;
  }
  if (owner) {
    owner->flags = static_cast<uint16_t>((owner->flags & ~(kSfComplex | kSfById)) | kSfSimple | kSfNested);
    owner->typeRef = reinterpret_cast<uintptr_t>(s);
  } else {
    AppendTop(l, s);
  }
  l->current = s;
  l->inSimple = true;
}

void StartRestriction(Loader* l, const char** atts) {
  l->inRestriction = true;
  const char* base = GetAttr(atts, "base");
  if (!base) { l->error = kLeNoBase; return; }
  if (!l->current || l->current->kind != kSkSimpleType) { l->error = kLeUnsupported; return; }
  auto* s = static_cast<SchemaSimpleType*>(l->current);
  SchemaSimpleType* b = FindBuiltinType(base);
  // A simpleType cannot restrict itself.
  if (!b) b = static_cast<SchemaSimpleType*>(FindTop(l, kSkSimpleType, base, s));
  // Bases are searched among the types read so far, so a base declared further down fails here.
  if (!b) { l->error = kLeBaseNotFound; return; }
  s->baseId = b->id;
  // Copied from the base, which got it from its own base, so a chain of restrictions hands down
  // the primitive type of the built-in type it starts from.
  s->primitive = b->primitive;
}

uint32_t Facet(Loader* l, const char* name, const char** atts) {
  const FacetName* facet = nullptr;
  for (const FacetName& f : kFacetOrder)
    if (strcmp(f.name, name) == 0) facet = &f;
  if (!facet) return kLeUnknownFacet;
  const char* value = GetAttr(atts, "value");
  if (!value) return kLeFacetNoValue;
  if (!l->current || l->current->kind != kSkSimpleType) return kLeUnsupported;
  auto* s = static_cast<SchemaSimpleType*>(l->current);
  // Climbs to the type whose baseId is 0; its facetMask lists the facets that are allowed. If type
  // 101 restricts 100 and 100 restricts such a built-in type, the mask of the built-in type
  // decides, not the one of type 100, which records the facets it uses.
  const SchemaSimpleType* p = s;
  for (int steps = 0; p->baseId != 0; ++steps) {
    if (steps >= kMaxBaseSteps) return kLeFacetType;
    p = static_cast<const SchemaSimpleType*>(SchemaFindTypeById(l->info->first, p->baseId));
    if (!p) return kLeFacetType;
  }
  if (!(p->facetMask & facet->bit)) return kLeFacetType;
  if (facet->bit != kFacetEnumeration && (s->facetMask & facet->bit)) return kLeFacetTwice;
  char** text = nullptr;
  switch (facet->bit) {
    case kFacetEnumeration: {
      size_t n = strlen(value);
      // SchemaText already contains one character, which leaves room for the NUL after the n
      // characters of the value.
      auto* e = static_cast<SchemaText*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(SchemaText) + n)));
      if (!e) return kLeNoMemory;
      memcpy(e->text, value, n + 1);
      SchemaText** tail = &s->enumeration;
      while (*tail) tail = &(*tail)->next;
      *tail = e;
      break;
    }
    case kFacetPattern: text = &s->pattern; break;
    case kFacetMaxExclusive: text = &s->maxExclusive; break;
    case kFacetMaxInclusive: text = &s->maxInclusive; break;
    case kFacetMinExclusive: text = &s->minExclusive; break;
    case kFacetMinInclusive: text = &s->minInclusive; break;
    case kFacetLength: s->length = Decimal(value); break;
    case kFacetMaxLength: case kFacetTotalDigits: s->maxLengthOrTotalDigits = Decimal(value); break;
    case kFacetMinLength: case kFacetFractionDigits: s->minLengthOrFractionDigits = Decimal(value); break;
    case kFacetWhiteSpace:
      if (strcmp(value, "collapse") == 0) s->whiteSpace = 1;
      else if (strcmp(value, "replace") == 0) s->whiteSpace = 2;
      else if (strcmp(value, "preserve") == 0) s->whiteSpace = 3;
      else return kLeWhiteSpace;
      break;
    default: break;
  }
  if (text && !(*text = PoolText(value))) return kLeNoMemory;
  // Set only once the value is stored, so a facet that failed is not marked as present.
  s->facetMask |= facet->bit;
  return 0;
}

// Called for each start tag, with the root at depth 0. It normalizes the tag, treats it as a facet
// or a keyword, checks it against the parent's kind and hands it to the Start function for its
// kind, which makes the new node current.
void OnStart(FhXmlReadContext* c, const char* name, const char** atts) {
  auto* l = reinterpret_cast<Loader*>(c->callerWords[2]);
  auto d = static_cast<int>(c->depth);
  if (l->error || (l->skipLevel >= 0 && d > l->skipLevel)) return;
  if (d >= kLevels) { l->error = kLeTooDeep; return; }
  l->savedAt[d] = l->current;
  if (d + 1 < kLevels) l->ownerAt[d + 1] = nullptr;  // a new parent for the level below
  const char* local;
  if (d == 0) {
    // The root must have a prefix, and that prefix marks schema elements from then on. With a root
    // "xs:schema" the prefix is "xs:", and a later "xs:element" becomes "xsd:element".
    const char* colon = strchr(name, ':');
    if (!colon || static_cast<size_t>(colon - name) > kMaxPrefix) { l->error = kLeRoot; return; }
    l->prefixLen = static_cast<size_t>(colon - name) + 1;
    memcpy(l->prefix, name, l->prefixLen);
    l->prefix[l->prefixLen] = 0;
    local = colon + 1;
  } else {
    // Prefixes are compared as text. skipLevel then makes OnStart ignore everything deeper until
    // OnEnd sees this same level close.
    if (strncmp(name, l->prefix, l->prefixLen) != 0) {
      l->skipLevel = d;
      return;
    }
    local = name + l->prefixLen;
  }
  if (strlen(local) > kTagRoom - 5) { l->error = kLeTagLong; return; }
  memcpy(l->tag, "xsd:", 4);
  strcpy(l->tag + 4, local);
  // Inside a restriction every child is taken as a facet, except an annotation and what an
  // annotation contains, which follow the normal keyword path.
  if (d > 0 && l->inRestriction && l->kindAt[d - 1] != kSkAnnotation && strcmp(l->tag, "xsd:annotation") != 0) {
    l->kindAt[d] = kFacetKind;
    l->error = Facet(l, l->tag, atts);
    return;
  }
  int kw = FindSchemaKeyword(l->tag);
  if (kw < 0) { l->error = kLeUnknown; return; }
  auto kind = static_cast<uint32_t>(kw);
  l->kindAt[d] = kind;
  if (d == 0) {
    if (kind != kSkSchema) { l->error = kLeRoot; return; }
    const char* id = GetAttr(atts, "id");
    if (!id) id = "";
    size_t n = strlen(id) + 1;
    // The record and its id text share one block, so the text must never be freed on its own. A
    // missing id is stored as an empty string.
    auto* info = static_cast<XmlSchemaInfo*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(XmlSchemaInfo) + n)));
    if (!info) { l->error = kLeNoMemory; return; }
    info->nextId = kFirstUserId;
    info->idText = reinterpret_cast<char*>(info + 1);
    memcpy(info->idText, id, n);
    l->info = info;
    return;
  }
  uint32_t parent = l->kindAt[d - 1];
  if (parent == kNoKind || !(AllowedChildren(parent) & Bit(kind))) { l->error = kLeNotAllowed; return; }
  switch (kind) {
    // These are checked for their place but leave nothing in the model, and current stays as it
    // was.
    case kSkAnnotation: case kSkAppinfo: case kSkDocumentation: case kSkField: case kSkKey: case kSkKeyref:
    case kSkSelector: case kSkUnique:
      break;
    case kSkAnyAttribute: case kSkComplexContent: case kSkExtension: case kSkImport: case kSkInclude:
    case kSkList: case kSkNotation: case kSkRedefine: case kSkSimpleContent: case kSkUnion:
      l->error = kLeUnsupported;
      break;
    case kSkAll: case kSkAny: case kSkChoice: case kSkSequence: {
      auto* n = NewNode<SchemaCompositor>(l, kind);
      if (!n) break;
      n->minOccurs = n->maxOccurs = -1;
      if (!Link(l, n, d)) { XmlNodeFree(n); break; }
      // Read after linking: if the counts are wrong the node is already part of the schema and is
      // released with it.
      Occurs(l, atts, &n->minOccurs, &n->maxOccurs);
      l->current = n;
      break;
    }
    case kSkElement: StartElement(l, atts, d); break;
    case kSkAttribute: StartAttribute(l, atts, d); break;
    case kSkAttributeGroup: case kSkGroup: StartGroup(l, atts, d, kind); break;
    case kSkComplexType: StartComplexType(l, atts, d); break;
    case kSkSimpleType: StartSimpleType(l, atts, d); break;
    case kSkRestriction:
      if (!l->inSimple) l->error = kLeUnsupported;
      else StartRestriction(l, atts);
      break;
    default:
      l->error = kLeNotAllowed;
      break;
  }
}

void OnEnd(FhXmlReadContext* c, const char*) {
  auto* l = reinterpret_cast<Loader*>(c->callerWords[2]);
  // The reader's depth is one higher here than at the matching start, so level equals the d that
  // OnStart used for the closing element.
  int level = static_cast<int>(c->depth) - 1;
  if (l->skipLevel >= 0) {
    if (level == l->skipLevel) l->skipLevel = -1;
    return;
  }
  if (l->error || level < 0 || level >= kLevels) return;
  l->current = l->savedAt[level];
  // A restriction's facets end with its simpleType, whatever follows the
  // restriction inside it.
  uint32_t below = l->kindAt[level + 1];
  // kindAt[level + 1] still names the last child of the closing element. inSimple is therefore
  // cleared when the parent of a simpleType closes, and inRestriction when the simpleType itself
  // closes.
  if (below == kSkRestriction || l->kindAt[level] == kSkSimpleType) l->inRestriction = false;
  if (below == kSkSimpleType) l->inSimple = false;
  // Forgets the child's kind, so that it does not affect a later element closing at this level
  // that has no children.
  l->kindAt[level + 1] = kNoKind;
}

bool HasForward(const XmlSchemaInfo* info) {
  // Placeholders are made only for these four kinds and only in the top-level list, so nested
  // content need not be searched.
  for (const SchemaNode* n = info->first; n; n = n->next)
    if ((n->kind == kSkAttribute || n->kind == kSkAttributeGroup || n->kind == kSkElement || n->kind == kSkGroup) &&
        (n->flags & kSfForward))
      return true;
  return false;
}

}  // namespace
}  // namespace zad::xml

using namespace zad::xml;

extern "C" uint16_t SchemaLoad(const char* name, const char* text, uint32_t length, XmlSchemaInfo** info,
                               uint8_t readOnly) {
  // Cleared first, so the caller finds null after any failure. On success the caller owns the
  // schema and releases it with XmlFreeSchemaInfo.
  if (info) *info = nullptr;
  Loader l;
  for (uint32_t& k : l.kindAt) k = kNoKind;
  for (int i = 0; i < kLevels; ++i) {
    l.tailAt[i] = nullptr;
    l.ownerAt[i] = nullptr;
    l.savedAt[i] = nullptr;
  }
  FhXmlReadContext c{};
  c.startFn = OnStart;
  c.endFn = OnEnd;
  // Hands the loader to OnStart and OnEnd, which read it from the same slot; both places must use
  // the same index.
  c.callerWords[2] = reinterpret_cast<uintptr_t>(&l);
  if (readOnly) c.flags |= kRoReadOnly;
  uint32_t r;
  if (name) {
    c.openFn = IntXfileOpenRead;
    c.openReadOnlyFn = IntXfileOpenReadOnly;
    c.readFn = IntXfileRead;
    c.closeFn = IntXfileClose;
    DefaultExtension xsd("xsd");
    r = FhXmlReadStart(&c, name);
  } else {
    c.memoryPos = text;
    c.memoryLength = text ? length : 0;
    r = FhXmlReadStart(&c, nullptr);
  }
  uint32_t detail = 0;
  // A reader failure comes first, since the model is then incomplete; a reader result of 5 is
  // reported as 205. The check for a missing root must come before HasForward, which reads through
  // info.
  if (r) detail = kLeReader + r;
  else if (l.error) detail = l.error;
  else if (!l.info) detail = kLeRoot;
  else if (HasForward(l.info)) detail = kLeUndefined;
  if (detail) {
    XmlFreeSchemaInfo(l.info);
    zad::SetErrCell(static_cast<int32_t>(detail));
    return kErrSchema;
  }
  // Without a place for the result the call only checks the document, and the finished model is
  // freed at once.
  if (info) *info = l.info;
  else XmlFreeSchemaInfo(l.info);
  return 0;
}
