// The XML-file document model: the order and numbering of values, value
// capacities, declarations added for new fields, lookups, and copies.
#include "tests/xmlfile_env.h"
#include "xml/pool.h"

using namespace xftest;
using namespace zad;
using namespace zad::xml;

namespace {

class XmlModel : public XmlFileTest {};

// Everything but kind and id is zero, so the largest length and occurrence seen later come from
// the values added in the test.
SchemaField Decl(uint32_t id) {
  SchemaField d{};
  d.kind = kSkElement;
  d.id = id;
  return d;
}

// Values are added as 105, 103, 105, 104 and expected back in id order, with the second 105
// numbered 2. The set for 104 comes last because its stored id carries kRecordSetBit, which places
// it after the plain ids.
TEST_F(XmlModel, ValuesSortByIdAndNumberTheirOccurrences) {
  XfileRecord r{};
  SchemaField d105 = Decl(105), d103 = Decl(103), d104 = Decl(104);
  ASSERT_NE(AddSimpleValue(&r, &d105, "a", 1), nullptr);
  ASSERT_NE(AddSimpleValue(&r, &d103, "b", 1), nullptr);
  ASSERT_NE(AddSimpleValue(&r, &d105, "c", 1), nullptr);
  ASSERT_NE(AddSetValue(&r, &d104), nullptr);
  std::vector<std::pair<uint32_t, uint16_t>> order;
  for (XfileFieldValue* v = r.values; v; v = v->next) order.push_back({v->fieldId, v->occurrence});
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint16_t>>{
                       {103, 1}, {105, 1}, {105, 2}, {104 | kRecordSetBit, 1}}));
  EXPECT_STREQ(ValueText(FindValue(&r, 105, 2)), "c");
  EXPECT_EQ(d105.largestOccurrence, 2u);
  RemoveField(&r, 105);
  EXPECT_EQ(FindValue(&r, 105, 1), nullptr);
  EXPECT_NE(FindValue(&r, 103, 1), nullptr);
  // Releasing a null list must be accepted. The record is a local variable, so just its values are
  // given back, by removing the head's field until the list is empty.
  ReleaseRecords(nullptr);
  while (r.values) RemoveField(&r, r.values->fieldId);
}

TEST_F(XmlModel, CapacityAndLargestLength) {
  XfileRecord r{};
  SchemaField d = Decl(100);
  // With null text the length still reserves room: 200 asked for gives a capacity of 200.
  XfileFieldValue* big = AddSimpleValue(&r, &d, nullptr, 200);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->simple.capacity, 200u);
  EXPECT_EQ(d.largestLength, 200u);
  SchemaField e = Decl(101);
  XfileFieldValue* small = AddSimpleValue(&r, &e, "", 2);
  ASSERT_NE(small, nullptr);
  // A request for 2 is raised to a capacity of 3, while largestLength keeps the 2 that was asked
  // for. The block then has to hold at least 4 bytes beyond the struct, one more than the
  // capacity.
  EXPECT_EQ(small->simple.capacity, 3u);
  EXPECT_EQ(e.largestLength, 2u);
  EXPECT_GE(PoolBlockSize(small), sizeof(XfileFieldValue) + 4);
  while (r.values) RemoveField(&r, r.values->fieldId);
}

TEST_F(XmlModel, NewFieldDeclarations) {
  const std::string schema =
      "<?xml version=\"1.0\"?><xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
      "<xsd:element name=\"a\"><xsd:complexType><xsd:sequence><xsd:element name=\"b\">"
      "<xsd:complexType><xsd:sequence><xsd:any/></xsd:sequence><xsd:sequence><xsd:element name=\"c\" "
      "type=\"xsd:string\"/></xsd:sequence></xsd:complexType></xsd:element></xsd:sequence></xsd:complexType>"
      "</xsd:element></xsd:schema>";
  Handle h;
  ASSERT_EQ(Open(h, nullptr, nullptr, "b", 0, true, "a", &schema), 0u) << blocks.err;
  // Three kinds of new field: record_text is declared as the element Record_Text, extra under its
  // own name, and the $ of $at makes it an attribute named at.
  ASSERT_EQ(Write(h, {{"record_text", "t"}, {"extra", "e"}, {"$at", "v"}}), 0u);
  const std::string xsd = Info(h, 301);
  // New elements join the first compositor, beside an "any" and never in it.
  EXPECT_NE(xsd.find("<xsd:sequence>\r\n              <xsd:any/>\r\n"
                     "              <xsd:element name=\"Record_Text\" type=\"xsd:string\"/>\r\n"
                     "              <xsd:element name=\"extra\" type=\"xsd:string\"/>"),
            std::string::npos)
      << xsd;
  EXPECT_NE(xsd.find("<xsd:attribute name=\"at\" type=\"xsd:string\"/>"), std::string::npos) << xsd;
  EXPECT_NE(XfileFindColId(h.c(), "extra"), 0u);
  EXPECT_NE(XfileFindColId(h.c(), "$at"), 0u);
  // An attribute is found with or without its $, under the same id. A name that is not declared
  // gives 0.
  EXPECT_EQ(XfileFindColId(h.c(), "at"), XfileFindColId(h.c(), "$at"));
  EXPECT_EQ(XfileFindColId(h.c(), "nosuch"), 0u);
  EXPECT_EQ(XfileFindColId(h.c(), "EXTRA"), 0u);
  // Lookups respect case until this setting is turned on, so EXTRA gives 0 before it and the id of
  // extra after it.
  ASSERT_EQ(FhSetXFileInfo(h.f(), 0, 0, 295, nullptr, 1), 0u);
  EXPECT_EQ(XfileFindColId(h.c(), "EXTRA"), XfileFindColId(h.c(), "extra"));
  EXPECT_EQ(FhCloseX(h.f(), 1), 0u);
}

TEST_F(XmlModel, CopiesAreDeepAndLinked) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b><c>1</c><s><t>x</t></s></b><b><c>2</c></b></a>", "b"), 0u);
  XfileRecord* first = h.c()->currentSet->set.first;
  // Marks the second record so that the test can see the flag carried over to its copy.
  first->next->deleted = 1;
  bool ok = true;
  XfileRecord* copy = CopyRecords(first, &ok);
  ASSERT_TRUE(ok);
  ASSERT_NE(copy, nullptr);
  // Copying also leaves a link from each checked original to its copy, for records and for values.
  EXPECT_EQ(first->copy, copy);
  ASSERT_NE(copy->next, nullptr);
  EXPECT_EQ(copy->next->prev, copy);
  EXPECT_EQ(copy->next->deleted, 1u);
  EXPECT_NE(copy->values, first->values);
  EXPECT_EQ(first->values->copy, copy->values);
  EXPECT_STREQ(ValueText(copy->values), "1");
  XfileFieldValue* set = copy->values->next;
  ASSERT_TRUE(IsSet(set));
  ASSERT_NE(set->set.first, nullptr);
  EXPECT_NE(set->set.first, first->values->next->set.first);
  EXPECT_STREQ(ValueText(set->set.first->values), "x");
  ReleaseRecords(copy);
  // A copy that runs out of memory leaves nothing behind.
  const size_t before = PoolBytesInUse();
  PoolFailAt(4);
  // Set back to true so that a false afterwards can only come from this call.
  ok = true;
  EXPECT_EQ(CopyRecords(first, &ok), nullptr);
  EXPECT_FALSE(ok);
  // Turned off before the handle is closed, so the forced failure stays confined to the copy.
  PoolFailAt(0);
  EXPECT_EQ(PoolBytesInUse(), before);
}

}  // namespace
