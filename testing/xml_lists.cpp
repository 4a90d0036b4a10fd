// The test host's XML-record list callbacks (see xml_lists.h).
#include "testing/xml_lists.h"

#include "core/global.h"
#include "xml/xfile.h"

namespace testhost {

// Moves field texts between an XmlList and an XML file through the field services, one field after
// another in list order. Both directions stop at the first nonzero result and return it, leaving
// later fields untouched.
uint32_t XmlListRead(void* fcb, void* list) {
  auto* f = static_cast<FCB*>(fcb);
  if (!list) return 0;
  for (XmlField& x : static_cast<XmlList*>(list)->fields) {
    const char* text = nullptr;
    uint32_t r = FhFindFieldX(f, x.name.c_str(), static_cast<int32_t>(x.name.size()), x.occurrence, &text);
    if (r) return r;
    x.found = text != nullptr;
    x.value = text ? text : "";
  }
  return 0;
}

uint32_t XmlListWrite(void* fcb, void* list) {
  auto* f = static_cast<FCB*>(fcb);
  auto* l = static_cast<XmlList*>(list);
  if (!l) return FhListTermX(f);
  for (const XmlField& x : l->fields) {
    // A size of 0 or more is announced as given, even where it differs from the text: size 10 with
    // value "abc" announces 10 but sends 3 characters.
    const auto size = static_cast<uint32_t>(x.size < 0 ? x.value.size() : static_cast<size_t>(x.size));
    uint32_t r = FhSetFieldX(f, x.name.c_str(), static_cast<int32_t>(x.name.size()), size, x.occurrence);
    for (size_t i = 0; r == 0 && i < x.value.size(); ++i) r = FhFlushCharX(f, x.value[i]);
    if (r == 0) r = FhFieldTermX(f);
    if (r) return r;
  }
  return l->endList ? FhListTermX(f) : 0;
}

void InstallXmlLists(GlobalFhData* g) {
  g->xmlListRead = XmlListRead;
  g->xmlListWrite = XmlListWrite;
}

}  // namespace testhost
