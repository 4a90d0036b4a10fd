// Writes a schema as an XSD document through the XML writer: each list is
// written content first and attributes after, so attributes follow the
// content model as XML Schema wants them.
#include <cstdio>
#include <cstring>

#include "core/prologue.h"
#include "xml/schema.h"
#include "xml/writer.h"
#include "xml/xfile_stream.h"

namespace zad::xml {
namespace {

// Nested types and content lists make WriteNode, WriteList and WriteField call each other. This
// limit bounds that recursion: a node at depth 257 records kWeTooDeep instead of being written.
constexpr int kMaxDumpDepth = 256;  // nesting of content lists and nested types

struct Dump {
  FhXmlWriteContext* w;
  SchemaNode* top;
  uint32_t err = 0;
};

// Keeps the first error and drops later ones. The result says whether the whole dump is still free
// of errors, not whether e was zero, so a good call after a failed one still returns false.
bool Ok(Dump* d, uint32_t e) {
  if (e && !d->err) d->err = e;
  return d->err == 0;
}

// A null value leaves the attribute out, while an empty string writes it empty. Callers count on
// this for unnamed nodes and for types that cannot be resolved.
void Attr(Dump* d, const char* name, const char* value) {
  if (value) Ok(d, FhXmlWriteAttrString(d->w, name, value));
}

void NumberAttr(Dump* d, const char* name, int32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%d", v);
  Attr(d, name, b);
}

// Undoes the coding of the model: -1 writes nothing, 0 writes "unbounded" and kMaxOccursZero
// writes "0". For example, minOccurs 0 with maxOccurs 0 gives minOccurs="0" maxOccurs="unbounded".
void Occurs(Dump* d, int32_t minOccurs, int32_t maxOccurs) {
  if (minOccurs != -1) NumberAttr(d, "minOccurs", minOccurs);
  if (maxOccurs == 0)
    Attr(d, "maxOccurs", "unbounded");
  else if (maxOccurs == kMaxOccursZero)
    Attr(d, "maxOccurs", "0");
  else if (maxOccurs != -1)
    NumberAttr(d, "maxOccurs", maxOccurs);
}

void WriteList(Dump* d, SchemaNode* list, int depth);
void WriteNode(Dump* d, SchemaNode* n, bool nested, int depth);

// facetMask alone decides what is written, in the order of kFacetOrder. The value fields cannot
// decide it, because a length of 0 is a valid facet value.
void WriteFacets(Dump* d, const SchemaSimpleType* s) {
  static const char* const kWhiteSpace[] = {nullptr, "collapse", "replace", "preserve"};
  for (const FacetName& f : kFacetOrder) {
    if (!(s->facetMask & f.bit)) continue;
    // Enumeration is the one facet that may repeat: a single mask bit stands for the whole list,
    // and each entry becomes an element of its own.
    if (f.bit == kFacetEnumeration) {
      for (SchemaText* t = s->enumeration; t; t = t->next) {
        Ok(d, FhXmlWriteElementStart(d->w, f.name));
        Attr(d, "value", t->text);
        Ok(d, FhXmlWriteElementEnd(d->w));
      }
      continue;
    }
    Ok(d, FhXmlWriteElementStart(d->w, f.name));
    switch (f.bit) {
      case kFacetLength: NumberAttr(d, "value", s->length); break;
      // maxLength and totalDigits share one field, as do minLength and fractionDigits below. The
      // mask bit tells which of the two names the number belongs to.
      case kFacetMaxLength: case kFacetTotalDigits: NumberAttr(d, "value", s->maxLengthOrTotalDigits); break;
      case kFacetMinLength: case kFacetFractionDigits: NumberAttr(d, "value", s->minLengthOrFractionDigits); break;
      case kFacetPattern: Attr(d, "value", s->pattern ? s->pattern : ""); break;
      case kFacetWhiteSpace: Attr(d, "value", s->whiteSpace <= 3 ? kWhiteSpace[s->whiteSpace] : nullptr); break;
      case kFacetMinInclusive: Attr(d, "value", s->minInclusive ? s->minInclusive : ""); break;
      case kFacetMaxInclusive: Attr(d, "value", s->maxInclusive ? s->maxInclusive : ""); break;
      case kFacetMinExclusive: Attr(d, "value", s->minExclusive ? s->minExclusive : ""); break;
      case kFacetMaxExclusive: Attr(d, "value", s->maxExclusive ? s->maxExclusive : ""); break;
      default: break;
    }
    Ok(d, FhXmlWriteElementEnd(d->w));
  }
}

void WriteSimpleType(Dump* d, SchemaSimpleType* s, bool nested) {
  Ok(d, FhXmlWriteElementStart(d->w, "xsd:simpleType"));
  // A nested type is written without a name because the loader refuses a name there with
  // kLeNestedSimpleName.
  if (!nested) Attr(d, "name", s->name);
  // A simpleType loaded without a restriction is written without one: an
  // empty restriction would not load again.
  const char* base = TypeName(SchemaFindTypeById(d->top, s->baseId));
  if (base || s->facetMask) {
    Ok(d, FhXmlWriteElementStart(d->w, "xsd:restriction"));
    Attr(d, "base", base);
    WriteFacets(d, s);
    Ok(d, FhXmlWriteElementEnd(d->w));
  }
  Ok(d, FhXmlWriteElementEnd(d->w));
}

void WriteField(Dump* d, SchemaField* f, int depth) {
  bool element = f->kind == kSkElement;
  Ok(d, FhXmlWriteElementStart(d->w, kSchemaKeywords[f->kind]));
  // For a reference typeRef holds the id of a top-level node, not a pointer, so it must be looked
  // up and never cast to a node.
  if (f->flags & kSfRef) {
    auto* target = static_cast<SchemaField*>(SchemaFindRefById(d->top, static_cast<uint32_t>(f->typeRef), f->kind));
    if (target) Attr(d, "ref", target->name);
    if (element) Occurs(d, f->minOccurs, f->maxOccurs);
  } else {
    Attr(d, "name", f->name ? f->name : "");
    SchemaNode* type = FieldType(d->top, f);
    bool nested = (f->flags & kSfNested) != 0;
    // The type is given either by name or as a nested definition, never both, since the loader
    // rejects a field with two types. Attributes have to be written before the nested type, while
    // the start tag can still take them.
    if (!nested) Attr(d, "type", TypeName(type));
    if (element) Occurs(d, f->minOccurs, f->maxOccurs);
    if (nested && type) WriteNode(d, type, true, depth + 1);
  }
  Ok(d, FhXmlWriteElementEnd(d->w));
}

void WriteNode(Dump* d, SchemaNode* n, bool nested, int depth) {
  if (d->err) return;
  if (depth > kMaxDumpDepth) {
    Ok(d, kWeTooDeep);
    return;
  }
  switch (n->kind) {
    case kSkAll: case kSkAny: case kSkChoice: case kSkSequence:
      Ok(d, FhXmlWriteElementStart(d->w, kSchemaKeywords[n->kind]));
      WriteList(d, static_cast<SchemaCompositor*>(n)->content, depth + 1);
      Ok(d, FhXmlWriteElementEnd(d->w));
      break;
    case kSkComplexType: {
      auto* c = static_cast<SchemaComplexType*>(n);
      Ok(d, FhXmlWriteElementStart(d->w, "xsd:complexType"));
      if (!nested) Attr(d, "name", c->name ? c->name : "");
      WriteList(d, c->content, depth + 1);
      Ok(d, FhXmlWriteElementEnd(d->w));
      break;
    }
    case kSkSimpleType:
      WriteSimpleType(d, static_cast<SchemaSimpleType*>(n), nested);
      break;
    case kSkElement: case kSkAttribute:
      WriteField(d, static_cast<SchemaField*>(n), depth);
      break;
    case kSkAttributeGroup: case kSkGroup: {
      auto* g = static_cast<SchemaGroup*>(n);
      Ok(d, FhXmlWriteElementStart(d->w, kSchemaKeywords[n->kind]));
      // Ids of loaded nodes start at 100, so 0 is free to mark a group that holds its own content.
      // A reference writes just the name of its definition; writing the content too would repeat
      // the definition at each use.
      if (g->refId) {
        auto* def = static_cast<SchemaGroup*>(SchemaFindRefById(d->top, g->refId, n->kind));
        if (def) Attr(d, "ref", def->name);
      } else {
        Attr(d, "name", g->name);
        WriteList(d, g->content, depth + 1);
      }
      Ok(d, FhXmlWriteElementEnd(d->w));
      break;
    }
    default:
      break;
  }
}

void WriteList(Dump* d, SchemaNode* list, int depth) {
  // Pass 0 takes everything but attributes and attribute groups, pass 1 takes those, and each pass
  // keeps list order. A list of attribute a, element b, attribute c comes out as b, a, c. The loop
  // stops at the first error.
  for (int pass = 0; pass < 2; ++pass)
    for (SchemaNode* n = list; n && !d->err; n = n->next) {
      bool attribute = n->kind == kSkAttribute || n->kind == kSkAttributeGroup;
      if (attribute == (pass == 1)) WriteNode(d, n, false, depth);
    }
}

}  // namespace
}  // namespace zad::xml

using namespace zad::xml;

extern "C" uint16_t SchemaDump(const char* name, char* buffer, uint32_t* size, uint32_t options,
                               XmlSchemaInfo* info) {
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  if (options & 0x1) w.options |= kWoIndent;
  if (options & 0x2) w.options |= kWoCrLf;
  if (options & 0x4) {
    w.indentChar = '\t';
    w.indentCount = 1;
  }
  uint32_t room = size ? *size : 0;
  // Without a file name the output goes to memory. With a null buffer nothing is stored and the
  // writer only counts, so a caller can ask for the size first and then call again with a large
  // enough buffer.
  if (!name) {
    w.options |= kWoMemory;
    if (buffer) {
      w.memoryRoom = room;
      w.memoryPos = buffer;
    } else {
      w.options |= kWoSizeProbe;
    }
  }
  Dump d{&w, info ? info->first : nullptr};
  uint32_t started;
  if (name) {
    w.openFn = IntXfileOpenWrite;
    w.writeFn = IntXfileWrite;
    w.closeFn = IntXfileClose;
    DefaultExtension xsd("xsd");
    started = FhXmlWriteStart(&w, name);
  } else {
    started = FhXmlWriteStart(&w, nullptr);
  }
  if (Ok(&d, started)) {
    Ok(&d, FhXmlWriteElementStart(&w, "xsd:schema"));
    if (info && info->idText && *info->idText) Attr(&d, "id", info->idText);
    Attr(&d, "xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    if (info) WriteList(&d, info->first, 0);
    Ok(&d, FhXmlWriteElementEnd(&w));
  }
  // The writer is ended even when the start or a node failed. An error from this call counts only
  // if none was recorded before.
  Ok(&d, FhXmlWriteEnd(&w));
  if (d.err) {
    // Writer errors are reported in the error cell with 300 added, and *size keeps its value from
    // entry.
    zad::SetErrCell(static_cast<int32_t>(300 + d.err));
    return kErrSchema;
  }
  // memoryRoom counts down as text is stored, so the difference is the number of bytes written:
  // with room 1000 and 400 left, *size becomes 600. A probe reports sizeCount instead.
  if (!name && size) *size = buffer ? room - w.memoryRoom : w.sizeCount;
  return 0;
}
