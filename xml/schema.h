// The XML Schema model: schema nodes from the node pool, the built-in simple
// types, the lookups the XML-file code uses to find declarations, release,
// deep copy, the dump as an XSD document, the field lists and the retyping of
// simple fields. The loader (SchemaLoad) fills this model from XSD text.
#pragma once
#include <cstdint>

struct XfileFieldValue;

extern "C" {

struct SchemaNode {
  SchemaNode* next;  // the following node of the same list
  uint32_t kind;     // index in the keyword table
  uint16_t flags;
  uint32_t id;       // 100 and up; 1 to 44 are the built-in types
};

// all, any, choice, sequence.
struct SchemaCompositor : SchemaNode {
  SchemaNode* content;
  int32_t minOccurs;  // -1 when absent
  int32_t maxOccurs;  // -1 when absent, 0 "unbounded", kMaxOccursZero for an explicit 0
};

// element and attribute. The type reference is a type node (flag 0x20
// clear), a user type's id in the low 16 bits (flag 0x20), or for a reference
// (flag 0x02) the id of the top-level node it refers to.
struct SchemaField : SchemaNode {
  uintptr_t typeRef;
  SchemaField* copy;         // the node's copy while and after SchemaDup runs
  uint32_t largestLength;    // largest value length seen
  uint32_t largestOccurrence;
  int32_t maxOccurs;         // elements only
  int32_t minOccurs;         // elements only
  char* name;                // null for a reference
};

// attributeGroup and group (the occurrence counts belong to groups only).
struct SchemaGroup : SchemaNode {
  uint32_t refId;  // 0 in a definition
  SchemaNode* content;
  int32_t maxOccurs;
  int32_t minOccurs;
  char* name;  // null for a reference or an unnamed nested group
};

struct SchemaComplexType : SchemaNode {
  SchemaNode* content;
  char* name;  // null when anonymous
};

struct SchemaText {
  SchemaText* next;
  char text[1];  // NUL-terminated, allocated to its length
};

struct SchemaSimpleType : SchemaNode {
  const char* name;  // null when nested
  uint16_t primitive;
  uint16_t facetMask;
  uint32_t baseId;
  SchemaText* enumeration;  // in document order
  char* pattern;
  char* maxExclusive;
  char* maxInclusive;
  char* minExclusive;
  char* minInclusive;
  int32_t length;
  int32_t maxLengthOrTotalDigits;
  int32_t minLengthOrFractionDigits;
  uint8_t whiteSpace;  // 1 collapse, 2 replace, 3 preserve
};

struct XmlSchemaInfo {
  SchemaNode* first;  // the top-level list
  uint32_t nextId;
  char* idText;       // stored in the same block as the record
};

// The built-in simple types; row i holds id i + 1.
extern SchemaSimpleType gBasicSchemaTypes[44];

SchemaNode* SchemaFindTypeById(SchemaNode* topList, uint32_t id);
SchemaNode* SchemaFindCTypeById(SchemaNode* topList, uint32_t id);
SchemaNode* SchemaFindRefById(SchemaNode* topList, uint32_t id, uint32_t kind);
SchemaNode* SchemaFindField(SchemaNode* topList, SchemaNode* contentList, const char* name,
                            uint8_t wantAttribute, uint8_t exact);
void XmlFreeSchemaInfo(XmlSchemaInfo* info);
XmlSchemaInfo* SchemaDup(XmlSchemaInfo* info);
// Writes the schema as XSD: to the named file, else into buffer (room *size
// on entry, bytes written on return; a null buffer probes the size).
uint16_t SchemaDump(const char* name, char* buffer, uint32_t* size, uint32_t options, XmlSchemaInfo* info);
uint32_t SchemaMakeFieldList(SchemaNode* topList, SchemaNode* contentList, uint32_t room, char* buffer,
                             XfileFieldValue* values, uint8_t useRecord);
uint32_t SchemaMakeFieldList1(SchemaNode* topList, SchemaNode* contentList, uint32_t room, char* buffer,
                              XfileFieldValue* values, uint8_t useRecord);
uint32_t SchemaUpdateFields(SchemaNode* topList, SchemaNode* contentList, const char* text, uint32_t length);
// Loads an XSD document from the named file, else from length bytes at text.
uint16_t SchemaLoad(const char* name, const char* text, uint32_t length, XmlSchemaInfo** info, uint8_t readOnly);
}

namespace zad::xml {

constexpr uint16_t kErrSchema = 0x4984;

// Keyword table indexes (node kinds).
enum SchemaKind : uint32_t {
  kSkAll = 0, kSkAnnotation, kSkAny, kSkAnyAttribute, kSkAppinfo, kSkAttribute, kSkAttributeGroup,
  kSkChoice, kSkComplexContent, kSkComplexType, kSkDocumentation, kSkElement, kSkExtension, kSkField,
  kSkGroup, kSkImport, kSkInclude, kSkKey, kSkKeyref, kSkList, kSkNotation, kSkRedefine,
  kSkRestriction, kSkSchema, kSkSelector, kSkSequence, kSkSimpleContent, kSkSimpleType, kSkUnion,
  kSkUnique, kSkCount
};
extern const char* const kSchemaKeywords[kSkCount];
int FindSchemaKeyword(const char* name);  // -1 when not a keyword

// Flags of elements and attributes (groups use kSfForward too).
constexpr uint16_t kSfComplex = 0x01;
constexpr uint16_t kSfRef = 0x02;
constexpr uint16_t kSfSimple = 0x04;
constexpr uint16_t kSfForward = 0x08;
constexpr uint16_t kSfNested = 0x10;
constexpr uint16_t kSfById = 0x20;
constexpr uint16_t kSfRecordText = 0x40;

// An explicit maxOccurs="0", kept apart from "unbounded" (0).
constexpr int32_t kMaxOccursZero = -2;

// Facet bits, and the order in which the dump writes them.
constexpr uint16_t kFacetEnumeration = 0x001, kFacetPattern = 0x002, kFacetLength = 0x004,
                   kFacetMaxLength = 0x008, kFacetMinLength = 0x010, kFacetMaxExclusive = 0x020,
                   kFacetMaxInclusive = 0x040, kFacetMinExclusive = 0x080, kFacetMinInclusive = 0x100,
                   kFacetFractionDigits = 0x200, kFacetTotalDigits = 0x400, kFacetWhiteSpace = 0x800;
struct FacetName {
  uint16_t bit;
  const char* name;
};
extern const FacetName kFacetOrder[12];

// Loader error numbers (the detail of kErrSchema).
constexpr uint32_t kLeNoMemory = 1, kLeNotAllowed = 2, kLeFacetType = 3, kLeFacetTwice = 4,
                   kLeWhiteSpace = 5, kLeUnknownFacet = 6, kLeFacetNoValue = 7, kLeNoBase = 8,
                   kLeSimpleName = 9, kLeNestedSimpleName = 10, kLeAttrDefined = 11, kLeAttrNoName = 12,
                   kLeAttrBoth = 13, kLeTopAttrNoName = 14, kLeOccurs = 15, kLeElemNoName = 16,
                   kLeElemBoth = 17, kLeTopElemNoName = 18, kLeElemDefined = 19, kLeUnknown = 20,
                   kLeRoot = 21, kLeUnsupported = 22, kLeGroupNoName = 24, kLeGroupNested = 25,
                   kLeGroupDefined = 26, kLeGroupBoth = 27, kLeUndefined = 28, kLeComplexNoName = 29,
                   kLeBaseNotFound = 30,
                   kLeTooDeep = 31,    // nesting deeper than the loader's 200 levels
                   kLeTagLong = 32,    // a local tag name longer than 75 characters
                   kLeTwoTypes = 33;   // a field with a type or ref and a nested type, or two nested types
// Reader failures are reported as this plus the reader's result.
constexpr uint32_t kLeReader = 200;

constexpr uint32_t kFirstUserId = 100;
constexpr uint32_t kBuiltinCount = 44;
constexpr uint32_t kTypeString = 1, kTypeBoolean = 2, kTypeDecimal = 3;

bool IsCompositor(uint32_t kind);
// The built-in type of exactly this name ("xsd:QName" too), or null.
SchemaSimpleType* FindBuiltinType(const char* name);
// The type node of an element or attribute that is no reference, or null.
SchemaNode* FieldType(SchemaNode* topList, const SchemaField* f);
// A reference resolved to the top-level node it names (itself otherwise).
SchemaField* ResolveField(SchemaNode* topList, SchemaField* f);
// The name of a simple or complex type node.
const char* TypeName(const SchemaNode* type);
// Frees one simpleType or complexType with what it owns.
void FreeSchemaType(SchemaNode* type);
// A pool copy of the text, or null.
char* PoolText(const char* s);

}  // namespace zad::xml
