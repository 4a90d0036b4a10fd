// The field values of an XML-file record, as far as the schema's field lists
// read them: a value list sorted by field id, each with its occurrence number
// and, for a simple value, its capacity and text.
#pragma once
#include <cstddef>
#include <cstdint>

struct XfileRecord;
struct SchemaField;

extern "C" {
struct XfileFieldValue {
  XfileFieldValue* next;
  XfileFieldValue* copy;
  XfileRecord* lastRecord;  // record sets: the last record of the list
  uint32_t fieldId;         // the declaration's id; top bit set for a record set
  uint16_t occurrence;      // 1 for the first value of the field in the record
  // A simple value continues with its capacity and text, a record set with
  // its declaration and first record.
  union {
    struct {
      uint32_t capacity;
    } simple;
    struct {
      SchemaField* declaration;
      XfileRecord* first;
    } set;
  };
};
}

namespace zad::xml {
constexpr uint32_t kRecordSetBit = 0x80000000u;
// The text of a simple value: capacity + 1 bytes behind the value's fields.
inline char* ValueText(XfileFieldValue* v) { return reinterpret_cast<char*>(v) + sizeof(XfileFieldValue); }
}  // namespace zad::xml
