// Fuzzes the XML Schema loader: any input loads or fails cleanly; a schema
// that loads survives its walks, copies and a dump that loads again to the
// same dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/schema.h"

using namespace zad::xml;

namespace {

// Calls SchemaDump twice: with no buffer to learn the size, then into a string of that size.
// Aborts if either call fails or the second reports another size.
std::string Dump(XmlSchemaInfo* info) {
  uint32_t size = 0;
  if (SchemaDump(nullptr, nullptr, &size, 0x3, info) != 0) abort();
  std::string out(size, '\0');
  uint32_t room = size;
  if (SchemaDump(nullptr, out.data(), &room, 0x3, info) != 0 || room != size) abort();
  return out;
}

void Walks(XmlSchemaInfo* info) {
  char buf[2048];
  for (SchemaNode* n = info->first; n; n = n->next) {
    SchemaNode* content = nullptr;
    if (n->kind == kSkComplexType) content = static_cast<SchemaComplexType*>(n)->content;
    else if (n->kind == kSkGroup || n->kind == kSkAttributeGroup) content = static_cast<SchemaGroup*>(n)->content;
    // Other node kinds, and groups or types without content, have nothing to walk.
    if (!content) continue;
    // The result must stay below the buffer size, so 2047 passes and 2048 aborts.
    if (SchemaMakeFieldList(info->first, content, sizeof buf, buf, nullptr, 0) >= sizeof buf) abort();
    if (SchemaMakeFieldList1(info->first, content, sizeof buf, buf, nullptr, 0) >= sizeof buf) abort();
    SchemaFindField(info->first, content, "a", 0, 0);
    SchemaFindField(info->first, content, "a", 1, 1);
    // 11 is the length of the list text.
    SchemaUpdateFields(info->first, content, "a,E,N,b,A,S", 11);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  XmlSchemaInfo* info = nullptr;
  if (SchemaLoad(nullptr, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &info, 0) != 0) {
    // A failed load must leave info null, because this path returns without freeing anything.
    if (info) abort();
    return 0;
  }
  std::string d1 = Dump(info);
  XmlSchemaInfo* copy = SchemaDup(info);
  if (!copy || Dump(copy) != d1) abort();
  XmlFreeSchemaInfo(copy);
  XmlSchemaInfo* again = nullptr;
  // Compares with the first dump, not the input, whose text may differ. A failed load
  // short-circuits, so Dump never gets its result.
  if (SchemaLoad(nullptr, d1.data(), static_cast<uint32_t>(d1.size()), &again, 0) != 0 || Dump(again) != d1) abort();
  XmlFreeSchemaInfo(again);
  Walks(info);
  // The text is dropped; only Dump's own aborts matter here, after Walks has run
  // SchemaUpdateFields on the schema.
  Dump(info);
  XmlFreeSchemaInfo(info);
  return 0;
}
