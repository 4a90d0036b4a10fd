// The test host's XML-record list callbacks: a list names fields (with an
// occurrence) and carries their texts between a test and an XML file, the
// way a host's record lists move fields through the field services.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct GlobalFhData;

namespace testhost {

struct XmlField {
  std::string name;
  std::string value;      // read: the text found; write: the text to store
  uint16_t occurrence = 1;
  bool found = false;     // read: a value was there
  int32_t size = -1;      // write: the size announced, -1 for the value's length
};

struct XmlList {
  std::vector<XmlField> fields;
  bool endList = true;    // write: the list ends the statement (FhListTermX)
};

// The callbacks; list points to an XmlList, or is null for an empty list.
uint32_t XmlListRead(void* fcb, void* list);
uint32_t XmlListWrite(void* fcb, void* list);
// Puts both into the global block.
void InstallXmlLists(GlobalFhData* g);

}  // namespace testhost
