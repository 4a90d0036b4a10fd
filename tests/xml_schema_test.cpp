// The XML Schema loader and model: loader rules and errors on small schemas,
// the dump and its fixed point, lookups, copies, field lists, retyping, and
// schemas whose groups name themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fixture.h"
#include "xml/pool.h"
#include "xml/schema.h"
#include "xml/xfile_values.h"

using namespace zad::xml;

namespace {

// Unlike the dump's own header below, this declaration carries no encoding attribute, so a dump is
// not expected to echo the input byte for byte.
const std::string kHead = "<?xml version=\"1.0\"?><xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
const std::string kTail = "</xsd:schema>";
// Builds a schema document around a body. kRich is also built through this function during static
// initialization, and strings at namespace scope in one source file are initialized in order of
// definition, so kHead and kTail must stay above it.
std::string S(const std::string& body) { return kHead + body + kTail; }

// Wraps the load, dump and free calls so that the tests below can work on plain strings. The state
// it reads to judge a call, such as blocks.err, comes from the base fixture and is shared by
// successive calls within a test.
class Schema : public zadtest::LibTest {
 protected:
  // Loads the text; the result is 0 or the loader's detail.
  uint32_t Load(const std::string& text, XmlSchemaInfo** out = nullptr) {
    // A non-null start value makes the null check below meaningful: it passes only if a failing
    // load really wrote null through the pointer. The value is never dereferenced.
    XmlSchemaInfo* info = reinterpret_cast<XmlSchemaInfo*>(1);
    // The detail is cleared first because a value left over from an earlier load would otherwise
    // be returned as this one's.
    blocks.err = 0;
    uint16_t r = SchemaLoad(nullptr, text.data(), static_cast<uint32_t>(text.size()), &info, 0);
    // On failure the caller's out pointer is not written, so callers that pass one start it at
    // null. The general code must be kErrSchema in each failing case; the specific reason travels
    // in blocks.err, and that is what gets returned.
    if (r != 0) {
      EXPECT_EQ(r, kErrSchema);
      EXPECT_EQ(info, nullptr);
      return static_cast<uint32_t>(blocks.err);
    }
    EXPECT_NE(info, nullptr);
    // Ownership depends on the argument. With out given, the caller must call XmlFreeSchemaInfo;
    // without it the model is freed here, which lets the allocation tests compare pool usage
    // before and after a whole Load.
    if (out)
      *out = info;
    else
      XmlFreeSchemaInfo(info);
    return 0;
  }
  // Dumps in two passes. The first has no buffer and reports the size, the second fills a buffer
  // of exactly that size. The size argument goes in as capacity and comes back as bytes written,
  // so both passes must agree. The count includes no terminator, since the result is compared
  // directly with expected strings.
  std::string Dump(XmlSchemaInfo* info, uint32_t options = 0) {
    uint32_t size = 0;
    EXPECT_EQ(SchemaDump(nullptr, nullptr, &size, options, info), 0);
    std::string out(size, '\0');
    // A separate copy of the size is passed because the call overwrites it, and the original is
    // still needed for the comparison afterwards.
    uint32_t room = size;
    EXPECT_EQ(SchemaDump(nullptr, out.data(), &room, options, info), 0);
    EXPECT_EQ(room, size);
    return out;
  }
  // Loads and dumps without layout options.
  std::string LoadDump(const std::string& text) {
    XmlSchemaInfo* info = nullptr;
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns a string. The null check on the next line does the stopping
    // instead, and the empty string then fails the caller's comparison.
    EXPECT_EQ(Load(text, &info), 0u) << text;
    if (!info) return "";
    std::string d = Dump(info);
    XmlFreeSchemaInfo(info);
    return d;
  }
};

const std::string kDumpHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
// Expected dump without layout options: no line breaks and no indentation between the tags, so
// body has to match the output to the byte.
std::string D(const std::string& body) { return kDumpHead + body + "</xsd:schema>"; }

// One row of the loader table: a label for the failure message, a complete document, and the
// detail Load should return, where 0 means the schema is accepted.
struct LoadCase {
  const char* what;
  std::string text;
  uint32_t detail;
};

// Runs each small document through Load and compares the detail. Most failing rows break a single
// rule, so that the expected detail can be tied to it. Accepted rows sit next to rejected ones to
// mark where a rule stops applying.
TEST_F(Schema, LoaderRulesAndErrors) {
  // Levels 0 to 2 are schema, element and complexType; sequences fill the rest.
  auto nest = [](int sequences) {
    // With the three fixed levels, nest(197) reaches 197 + 3 = 200 levels and must load, while
    // nest(198) reaches 201 and must give kLeTooDeep. Changing the wrapper tags here means
    // changing both numbers in the table.
    std::string s = "<xsd:element name=\"e\"><xsd:complexType>";
    for (int i = 0; i < sequences; ++i) s += "<xsd:sequence>";
    for (int i = 0; i < sequences; ++i) s += "</xsd:sequence>";
    return s + "</xsd:complexType></xsd:element>";
  };
  // The forward reference row uses just the part of this string before its first element tag, that
  // is the opening complexType and sequence, and then supplies its own reference and closing tags.
  // The text after that point is not used.
  const std::string ct = "<xsd:complexType name=\"T\"><xsd:sequence><xsd:element name=\"a\"/></xsd:sequence></xsd:complexType>";
  // References and base types follow different rules. An element ref may name something defined
  // later and fails with kLeUndefined only if it never appears, while a restriction base must
  // already be complete, so a type that restricts itself gives kLeBaseNotFound. The foreign
  // subtree row hides a nameless xsd:element and an xsd:foo, both errors elsewhere, to show that
  // nothing inside is examined. For tag names, 76 characters give kLeTagLong; 75 pass the length
  // check and fail as an unknown word.
  const LoadCase cases[] = {
      {"a minimal schema", S("<xsd:element name=\"r\"/>"), 0},
      {"another prefix", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"r\" type=\"xs:int\"/></xs:schema>", 0},
      {"root without prefix", "<schema><element name=\"r\"/></schema>", kLeRoot},
      {"root prefix of 20 characters", "<abcdefghijabcdefghij:schema/>", kLeRoot},
      {"root that is no schema", "<xsd:element name=\"r\"/>", kLeRoot},
      {"root that is no keyword", "<xsd:foo/>", kLeUnknown},
      {"not well-formed", kHead + "<xsd:element>", kLeReader + 16},
      {"no document", "", kLeReader + 16},
      {"unknown schema element", S("<xsd:foo/>"), kLeUnknown},
      {"element inside an attribute", S("<xsd:attribute name=\"a\"><xsd:element name=\"e\"/></xsd:attribute>"), kLeNotAllowed},
      {"nested schema", S("<xsd:schema/>"), kLeNotAllowed},
      {"text child of documentation", S("<xsd:annotation><xsd:documentation><xsd:element name=\"e\"/></xsd:documentation></xsd:annotation>"), kLeNotAllowed},
      {"complexContent", S("<xsd:complexType name=\"T\"><xsd:complexContent/></xsd:complexType>"), kLeUnsupported},
      {"import", S("<xsd:import/>"), kLeUnsupported},
      {"anyAttribute", S("<xsd:complexType name=\"T\"><xsd:anyAttribute/></xsd:complexType>"), kLeUnsupported},
      {"union", S("<xsd:simpleType name=\"u\"><xsd:union/></xsd:simpleType>"), kLeUnsupported},
      {"element without name and ref", S("<xsd:element/>"), kLeElemNoName},
      {"element with both", S("<xsd:element name=\"a\" ref=\"b\"/>"), kLeElemBoth},
      {"top-level element by ref", S("<xsd:element ref=\"b\"/>"), kLeTopElemNoName},
      {"top-level element twice", S("<xsd:element name=\"a\"/><xsd:element name=\"a\"/>"), kLeElemDefined},
      {"forward element reference", S(ct.substr(0, ct.find("<xsd:element")) + "<xsd:element ref=\"later\"/></xsd:sequence></xsd:complexType><xsd:element name=\"later\"/>"), 0},
      {"reference never defined", S("<xsd:complexType name=\"T\"><xsd:sequence><xsd:element ref=\"nowhere\"/></xsd:sequence></xsd:complexType>"), kLeUndefined},
      {"attribute without name and ref", S("<xsd:attribute/>"), kLeAttrNoName},
      {"attribute with both", S("<xsd:attribute name=\"a\" ref=\"b\"/>"), kLeAttrBoth},
      {"top-level attribute by ref", S("<xsd:attribute ref=\"b\"/>"), kLeTopAttrNoName},
      {"top-level attribute twice", S("<xsd:attribute name=\"a\"/><xsd:attribute name=\"a\"/>"), kLeAttrDefined},
      {"attribute twice in a type", S("<xsd:complexType name=\"T\"><xsd:attribute name=\"a\"/><xsd:attribute name=\"a\"/></xsd:complexType>"), kLeAttrDefined},
      {"attribute reference never defined", S("<xsd:complexType name=\"T\"><xsd:attribute ref=\"x\"/></xsd:complexType>"), kLeUndefined},
      {"minOccurs above maxOccurs", S("<xsd:complexType name=\"T\"><xsd:sequence><xsd:element name=\"a\" minOccurs=\"3\" maxOccurs=\"2\"/></xsd:sequence></xsd:complexType>"), kLeOccurs},
      {"minOccurs above maxOccurs on a compositor", S("<xsd:complexType name=\"T\"><xsd:sequence minOccurs=\"2\" maxOccurs=\"1\"/></xsd:complexType>"), kLeOccurs},
      {"minOccurs with unbounded", S("<xsd:complexType name=\"T\"><xsd:sequence><xsd:element name=\"a\" minOccurs=\"3\" maxOccurs=\"unbounded\"/></xsd:sequence></xsd:complexType>"), 0},
      {"attribute group with both", S("<xsd:attributeGroup name=\"g\" ref=\"h\"/>"), kLeGroupBoth},
      {"top-level attribute group without name", S("<xsd:attributeGroup/>"), kLeGroupNoName},
      {"nested attribute group with name", S("<xsd:complexType name=\"T\"><xsd:attributeGroup name=\"g\"/></xsd:complexType>"), kLeGroupNested},
      {"attribute group twice", S("<xsd:attributeGroup name=\"g\"/><xsd:attributeGroup name=\"g\"/>"), kLeGroupDefined},
      {"group reference never defined", S("<xsd:complexType name=\"T\"><xsd:sequence><xsd:group ref=\"g\"/></xsd:sequence></xsd:complexType>"), kLeUndefined},
      {"group twice", S("<xsd:group name=\"g\"/><xsd:group name=\"g\"/>"), kLeGroupDefined},
      {"complexType without name", S("<xsd:complexType/>"), kLeComplexNoName},
      {"simpleType without name", S("<xsd:simpleType><xsd:restriction base=\"xsd:string\"/></xsd:simpleType>"), kLeSimpleName},
      {"simpleType named like a built-in", S("<xsd:simpleType name=\"xsd:string\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType>"), kLeSimpleName},
      {"simpleType twice", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType><xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType>"), kLeSimpleName},
      {"nested simpleType with name", S("<xsd:element name=\"e\"><xsd:simpleType name=\"s\"/></xsd:element>"), kLeNestedSimpleName},
      {"restriction without base", S("<xsd:simpleType name=\"s\"><xsd:restriction/></xsd:simpleType>"), kLeNoBase},
      {"restriction base not found", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"t\"/></xsd:simpleType>"), kLeBaseNotFound},
      {"restriction of itself", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"s\"><xsd:maxLength value=\"3\"/></xsd:restriction></xsd:simpleType>"), kLeBaseNotFound},
      {"restriction of an earlier user type", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType><xsd:simpleType name=\"t\"><xsd:restriction base=\"s\"><xsd:maxLength value=\"3\"/></xsd:restriction></xsd:simpleType>"), 0},
      {"maxLength on decimal", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:decimal\"><xsd:maxLength value=\"3\"/></xsd:restriction></xsd:simpleType>"), kLeFacetType},
      {"totalDigits on int", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:int\"><xsd:totalDigits value=\"3\"/></xsd:restriction></xsd:simpleType>"), 0},
      {"maxLength twice", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"><xsd:maxLength value=\"3\"/><xsd:maxLength value=\"4\"/></xsd:restriction></xsd:simpleType>"), kLeFacetTwice},
      {"unknown facet", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"><xsd:size value=\"3\"/></xsd:restriction></xsd:simpleType>"), kLeUnknownFacet},
      {"facet without value", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"><xsd:pattern/></xsd:restriction></xsd:simpleType>"), kLeFacetNoValue},
      {"bad whiteSpace", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"><xsd:whiteSpace value=\"keep\"/></xsd:restriction></xsd:simpleType>"), kLeWhiteSpace},
      {"an annotation inside a restriction and a facet", S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:string\"><xsd:annotation><xsd:documentation/></xsd:annotation><xsd:length value=\"2\"><xsd:annotation/></xsd:length></xsd:restriction></xsd:simpleType>"), 0},
      {"a facet-named element after the simpleType", S("<xsd:element name=\"e\"><xsd:simpleType><xsd:restriction base=\"xsd:string\"/></xsd:simpleType></xsd:element><xsd:element name=\"f\"/>"), 0},
      {"foreign elements in appinfo", S("<xsd:annotation><xsd:appinfo><my:note xmlns:my=\"urn:x\"><my:deep/></my:note></xsd:appinfo></xsd:annotation>"), 0},
      {"a foreign subtree is skipped whole", S("<my:x xmlns:my=\"urn:x\"><xsd:element/><xsd:foo/></my:x><xsd:element name=\"r\"/>"), 0},
      {"identity constraints are skipped", S("<xsd:element name=\"r\"><xsd:key name=\"k\"><xsd:selector xpath=\".\"/><xsd:field xpath=\"@a\"/></xsd:key></xsd:element>"), 0},
      {"nesting of 200 levels", S(nest(197)), 0},
      {"nesting deeper than 200 levels", S(nest(198)), kLeTooDeep},
      {"a local tag name of 76 characters", S("<xsd:" + std::string(76, 'a') + "/>"), kLeTagLong},
      {"a local tag name of 75 characters", S("<xsd:" + std::string(75, 'a') + "/>"), kLeUnknown},
      {"element with a type and a nested type", S("<xsd:element name=\"e\" type=\"xsd:string\"><xsd:complexType/></xsd:element>"), kLeTwoTypes},
      {"element with a type and a nested simple type", S("<xsd:element name=\"e\" type=\"xsd:int\"><xsd:simpleType><xsd:restriction base=\"xsd:int\"/></xsd:simpleType></xsd:element>"), kLeTwoTypes},
      {"element with two nested types", S("<xsd:element name=\"e\"><xsd:complexType/><xsd:simpleType/></xsd:element>"), kLeTwoTypes},
      {"reference with a nested type", S("<xsd:element name=\"r\"/><xsd:complexType name=\"T\"><xsd:sequence><xsd:element ref=\"r\"><xsd:complexType/></xsd:element></xsd:sequence></xsd:complexType>"), kLeTwoTypes},
      {"attribute with a type and a nested type", S("<xsd:attribute name=\"a\" type=\"xsd:int\"><xsd:simpleType><xsd:restriction base=\"xsd:int\"/></xsd:simpleType></xsd:attribute>"), kLeTwoTypes},
      {"an anonymous base type", S("<xsd:simpleType name=\"s\"><xsd:restriction><xsd:simpleType/></xsd:restriction></xsd:simpleType>"), kLeNoBase},
  };
  // The root rows also fix the order of checks: xsd:foo as root gives kLeUnknown and not kLeRoot,
  // so the keyword lookup comes before the test for a schema root. A known word such as
  // xsd:element gets as far as kLeRoot.
  for (const LoadCase& c : cases) {
    // The label is attached to failures raised inside Load as well, which would otherwise point at
    // the helper without saying which row was running.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Load(c.text), c.detail);
  }
}

// A document and the exact text its model dumps to. The differences between the two strings show
// what the loader drops, replaces or reorders.
struct DumpCase {
  const char* what;
  std::string text;
  std::string dump;
};

// Uses the dump to look into the model, so a failure here can come from the loader or from the
// dumper. Attributes and attribute groups are written after the other nodes at the top level and
// inside a complexType, wherever they stood in the input.
TEST_F(Schema, WhatTheModelKeepsAsTheDumpShowsIt) {
  // Type names are resolved when they are read. In the third row, e uses late before its
  // definition and falls back to xsd:string, while f comes after it and keeps late. The same
  // happens to xs:int, because built-ins are matched by their xsd: spelling. Facet numbers are
  // read up to the first character that does not fit, so +7x becomes 7. A sequence loses its
  // occurrence limits, and a nested complexType loses its name.
  const DumpCase cases[] = {
      {"the xs prefix: tags normalized, xs:int not a built-in",
       "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" id=\"v1\"><xs:element name=\"r\" type=\"xs:int\"/><xs:element name=\"q\" type=\"xsd:int\"/></xs:schema>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xsd:schema id=\"v1\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><xsd:element name=\"r\" type=\"xsd:string\"/><xsd:element name=\"q\" type=\"xsd:int\"/></xsd:schema>"},
      {"occurrences: unbounded, absent, explicit zero",
       S("<xsd:complexType name=\"T\"><xsd:sequence minOccurs=\"1\" maxOccurs=\"4\"><xsd:element name=\"a\" maxOccurs=\"unbounded\"/><xsd:element name=\"b\"/><xsd:element name=\"c\" minOccurs=\"0\" maxOccurs=\"0\"/></xsd:sequence></xsd:complexType>"),
       D("<xsd:complexType name=\"T\"><xsd:sequence><xsd:element name=\"a\" type=\"xsd:string\" maxOccurs=\"unbounded\"/><xsd:element name=\"b\" type=\"xsd:string\"/><xsd:element name=\"c\" type=\"xsd:string\" minOccurs=\"0\" maxOccurs=\"0\"/></xsd:sequence></xsd:complexType>")},
      {"a type defined after its use is not found",
       S("<xsd:element name=\"e\" type=\"late\"/><xsd:simpleType name=\"late\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType><xsd:element name=\"f\" type=\"late\"/>"),
       D("<xsd:element name=\"e\" type=\"xsd:string\"/><xsd:simpleType name=\"late\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType><xsd:element name=\"f\" type=\"late\"/>")},
      {"facets in their order, enumerations in document order",
       S("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:token\"><xsd:pattern value=\"[a-z]*\"/><xsd:enumeration value=\"b\"/><xsd:maxLength value=\"+7x\"/><xsd:enumeration value=\"a\"/><xsd:whiteSpace value=\"collapse\"/><xsd:minLength value=\"-1\"/></xsd:restriction></xsd:simpleType>"
         "<xsd:simpleType name=\"n\"><xsd:restriction base=\"xsd:decimal\"><xsd:maxExclusive value=\"9\"/><xsd:fractionDigits value=\"2\"/><xsd:minInclusive value=\"1\"/><xsd:totalDigits value=\"5\"/></xsd:restriction></xsd:simpleType>"),
       D("<xsd:simpleType name=\"s\"><xsd:restriction base=\"xsd:token\"><xsd:enumeration value=\"b\"/><xsd:enumeration value=\"a\"/><xsd:maxLength value=\"7\"/><xsd:minLength value=\"-1\"/><xsd:pattern value=\"[a-z]*\"/><xsd:whiteSpace value=\"collapse\"/></xsd:restriction></xsd:simpleType>"
         "<xsd:simpleType name=\"n\"><xsd:restriction base=\"xsd:decimal\"><xsd:totalDigits value=\"5\"/><xsd:fractionDigits value=\"2\"/><xsd:minInclusive value=\"1\"/><xsd:maxExclusive value=\"9\"/></xsd:restriction></xsd:simpleType>")},
      {"attributes follow the content; refs and nested types",
       S("<xsd:attribute name=\"code\" type=\"xsd:QName\"/><xsd:element name=\"item\"><xsd:complexType name=\"kept\"><xsd:attribute ref=\"code\"/><xsd:attributeGroup ref=\"ag\"/><xsd:sequence><xsd:element ref=\"part\" minOccurs=\"0\"/><xsd:group ref=\"g\"/></xsd:sequence></xsd:complexType></xsd:element>"
         "<xsd:element name=\"part\" type=\"P\"/><xsd:complexType name=\"P\"/><xsd:element name=\"p2\" type=\"P\"/><xsd:attributeGroup name=\"ag\"><xsd:attribute name=\"x\"><xsd:simpleType><xsd:restriction base=\"xsd:int\"/></xsd:simpleType></xsd:attribute></xsd:attributeGroup><xsd:group name=\"g\"><xsd:choice><xsd:element name=\"y\" type=\"xsd:boolean\"/></xsd:choice></xsd:group>"),
       // Forward references keep the place of their first mention.
       D("<xsd:element name=\"item\"><xsd:complexType><xsd:sequence><xsd:element ref=\"part\" minOccurs=\"0\"/><xsd:group ref=\"g\"/></xsd:sequence><xsd:attribute ref=\"code\"/><xsd:attributeGroup ref=\"ag\"/></xsd:complexType></xsd:element>"
         "<xsd:element name=\"part\" type=\"xsd:string\"/><xsd:group name=\"g\"><xsd:choice><xsd:element name=\"y\" type=\"xsd:boolean\"/></xsd:choice></xsd:group><xsd:complexType name=\"P\"/><xsd:element name=\"p2\" type=\"P\"/>"
         "<xsd:attribute name=\"code\" type=\"xsd:Qname\"/><xsd:attributeGroup name=\"ag\"><xsd:attribute name=\"x\"><xsd:simpleType><xsd:restriction base=\"xsd:int\"/></xsd:simpleType></xsd:attribute></xsd:attributeGroup>")},
  };
  // LoadDump frees the model before returning, so the rows do not influence each other through a
  // live schema.
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadDump(c.text), c.dump);
  }
}

// Covers the layout option bits, a buffer that is too small, and the round trip through a file.
// One model is kept through most of the test as the reference for all of these.
TEST_F(Schema, DumpLayoutSizesAndFailures) {
  XmlSchemaInfo* info = nullptr;
  ASSERT_EQ(Load(S("<xsd:element name=\"r\"><xsd:complexType><xsd:sequence><xsd:element name=\"a\"/></xsd:sequence></xsd:complexType></xsd:element>"), &info), 0u);
  // Options 0x1 and 0x2 together give CRLF line ends and an indent of two spaces per level; the
  // innermost element, four levels below the root line, has eight.
  EXPECT_EQ(Dump(info, 0x1 | 0x2),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n"
            "  <xsd:element name=\"r\">\r\n    <xsd:complexType>\r\n      <xsd:sequence>\r\n"
            "        <xsd:element name=\"a\" type=\"xsd:string\"/>\r\n      </xsd:sequence>\r\n    </xsd:complexType>\r\n"
            "  </xsd:element>\r\n</xsd:schema>\r\n");
  // With 0x4 added, the indent is one tab per level. Comparing this prefix is enough, since it
  // already contains lines at levels one and two.
  const std::string tabbed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n"
      "\t<xsd:element name=\"r\">\r\n\t\t<xsd:complexType>";
  EXPECT_EQ(Dump(info, 0x1 | 0x2 | 0x4).substr(0, tabbed.size()), tabbed);
  uint32_t size = 0;
  ASSERT_EQ(SchemaDump(nullptr, nullptr, &size, 0, info), 0);
  std::vector<char> small(size);
  // One byte less than the reported size must be refused, which shows that the size from the first
  // call is exact and not just an upper estimate.
  uint32_t room = size - 1;
  blocks.err = 0;
  EXPECT_EQ(SchemaDump(nullptr, small.data(), &room, 0, info), kErrSchema);
  EXPECT_EQ(blocks.err, 310);
  blocks.err = 0;
  // A path whose directory does not exist makes the dump fail with its own detail, 302, distinct
  // from the 310 of a short buffer.
  EXPECT_EQ(SchemaDump("/nonexistent-dir/s.xsd", nullptr, &room, 0, info), kErrSchema);
  EXPECT_EQ(blocks.err, 302);
  // To a file and back from it.
  std::string path = dir.path() + "/s.xsd";
  // When writing to a file, both the buffer and the size pointer may be null. The file is written
  // with line breaks and indentation on purpose: the loads below must ignore that white space and
  // still give the same compact dump.
  ASSERT_EQ(SchemaDump(path.c_str(), nullptr, nullptr, 0x3, info), 0);
  // A recognizable value is planted before loading from the path, so that a load which changes the
  // default extension and does not put it back is noticed.
  strcpy(u()->defaultExt[0], "dat");
  // Both values of the last SchemaLoad argument have to yield the same model and leave the same
  // state behind.
  for (uint8_t readOnly : {uint8_t{1}, uint8_t{0}}) {
    XmlSchemaInfo* again = nullptr;
    ASSERT_EQ(SchemaLoad(path.c_str(), nullptr, 0, &again, readOnly), 0);
    EXPECT_EQ(Dump(again), Dump(info));
    XmlFreeSchemaInfo(again);
    EXPECT_STREQ(u()->defaultExt[0], "dat") << "the default extension is restored";
    EXPECT_NE(std::string(g()->nameBuf).find("s.xsd"), std::string::npos) << "the resolved name";
    // An empty stream list after the load means that the file opened for reading was closed again.
    EXPECT_EQ(g()->streams, nullptr);
  }
  XmlSchemaInfo* again = nullptr;
  XmlFreeSchemaInfo(info);
  blocks.err = 0;
  // A missing file is reported as 203 through the same kErrSchema path as a parse error, and the
  // out pointer ends up null.
  EXPECT_EQ(SchemaLoad((dir.path() + "/missing.xsd").c_str(), nullptr, 0, &again, 0), kErrSchema);
  EXPECT_EQ(blocks.err, 203);
  EXPECT_EQ(again, nullptr);
  // Freeing a null schema has to be harmless; the FieldLists teardown relies on it when its load
  // did not succeed.
  XmlFreeSchemaInfo(nullptr);
}

// One schema that mixes the constructs the model can hold, shared by the fixed point, lookup, copy
// and allocation tests. Its order matters: the lookup test expects the simple type code as the
// first node, the attribute lang directly after it, and Line as the first complexType. The
// enumeration values with an ampersand and a two-byte UTF-8 character check escaping and encoding
// on the way through a dump.
const std::string kRich = S(
    "<xsd:annotation><xsd:documentation>d</xsd:documentation></xsd:annotation>"
    "<xsd:simpleType name=\"code\"><xsd:restriction base=\"xsd:string\"><xsd:maxLength value=\"8\"/><xsd:enumeration value=\"A&amp;B\"/><xsd:enumeration value=\"\xC3\xA9\"/></xsd:restriction></xsd:simpleType>"
    "<xsd:attribute name=\"lang\" type=\"xsd:language\"/>"
    "<xsd:attributeGroup name=\"audit\"><xsd:attribute name=\"by\"/><xsd:attribute name=\"at\" type=\"xsd:dateTime\"/></xsd:attributeGroup>"
    "<xsd:group name=\"money\"><xsd:sequence><xsd:element name=\"price\" type=\"xsd:decimal\"/><xsd:element name=\"cur\" type=\"code\"/></xsd:sequence></xsd:group>"
    "<xsd:complexType name=\"Line\"><xsd:sequence><xsd:element name=\"qty\" type=\"xsd:int\" minOccurs=\"0\"/><xsd:group ref=\"money\" maxOccurs=\"2\"/>"
    "<xsd:element name=\"note\"><xsd:simpleType><xsd:restriction base=\"xsd:string\"><xsd:whiteSpace value=\"replace\"/></xsd:restriction></xsd:simpleType></xsd:element></xsd:sequence>"
    "<xsd:attribute ref=\"lang\"/><xsd:attributeGroup ref=\"audit\"/></xsd:complexType>"
    "<xsd:element name=\"order\"><xsd:complexType><xsd:all><xsd:element name=\"id\" type=\"xsd:long\"/><xsd:element name=\"ok\" type=\"xsd:boolean\"/></xsd:all>"
    "<xsd:attribute name=\"code\" type=\"code\"/></xsd:complexType></xsd:element>"
    "<xsd:element name=\"lines\"><xsd:complexType><xsd:choice><xsd:element name=\"line\" type=\"Line\" maxOccurs=\"unbounded\"/><xsd:element ref=\"order\"/><xsd:any/></xsd:choice></xsd:complexType></xsd:element>");

// The first dump may differ from the input because loading normalizes it, so the text is not
// compared with the dump. What must hold is that loading a dump and dumping again reproduces it
// exactly.
TEST_F(Schema, DumpLoadDumpReachesAFixedPointAndXmllintAgrees) {
  // The xmllint tool is optional. Without it on the machine the fixed point is still tested and
  // just the outside check is left out.
  bool lint = system("command -v xmllint >/dev/null 2>&1") == 0;
  // The shorter schemas add a foreign prefix, an id that needs escaping, an element that refers to
  // itself, and a group that refers to itself. The dumper has to write such references as
  // references, because expanding them would not end.
  const std::string schemas[] = {
      kRich,
      S("<xsd:element name=\"r\"/>"),
      "<q:schema xmlns:q=\"http://www.w3.org/2001/XMLSchema\" id=\"x&lt;1\"><q:element name=\"r\"><q:complexType><q:sequence minOccurs=\"0\">"
      "<q:element ref=\"r\" maxOccurs=\"0\"/></q:sequence></q:complexType></q:element></q:schema>",
      S("<xsd:group name=\"g\"><xsd:sequence><xsd:group ref=\"g\"/><xsd:element name=\"a\"/></xsd:sequence></xsd:group>"),
  };
  // Compact, space-indented and tab-indented output are all tried, since the added white space
  // must not leak into the second model.
  for (uint32_t options : {0u, 0x3u, 0x7u}) {
    for (const std::string& text : schemas) {
      SCOPED_TRACE(text);
      XmlSchemaInfo* first = nullptr;
      ASSERT_EQ(Load(text, &first), 0u);
      std::string d1 = Dump(first, options);
      XmlSchemaInfo* second = nullptr;
      ASSERT_EQ(Load(d1, &second), 0u) << d1;
      std::string d2 = Dump(second, options);
      EXPECT_EQ(d2, d1);
      XmlFreeSchemaInfo(first);
      XmlFreeSchemaInfo(second);
      if (lint) {
        std::string path = dir.path() + "/lint.xsd";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before xmllint opens it. Holding the stream in a named variable would lose
        // that. Binary mode keeps the CRLF line ends as dumped.
        std::ofstream(path, std::ios::binary) << d1;
        // Without a schema argument xmllint checks that the dump is well-formed XML, and does not
        // judge it as a schema. The nonet option keeps it from fetching anything.
        EXPECT_EQ(system(("xmllint --noout --nonet " + path).c_str()), 0) << d1;
      }
    }
  }
}

// Looks up fields by name starting from the content of Line, whose members partly sit behind a
// group reference and an attribute group reference.
TEST_F(Schema, FindFieldThroughCompositorsAndGroups) {
  XmlSchemaInfo* info = nullptr;
  ASSERT_EQ(Load(kRich, &info), 0u);
  // The lambda returns the id of the first complexType in the top-level list, or 0 if there is
  // none. Going through the id instead of using the node directly also exercises
  // SchemaFindCTypeById.
  auto* line = static_cast<SchemaComplexType*>(SchemaFindCTypeById(info->first, [&] {
    for (SchemaNode* n = info->first; n; n = n->next)
      if (n->kind == kSkComplexType) return n->id;
    return 0u;
  }()));
  ASSERT_NE(line, nullptr);
  // The exact flag selects whether case counts: QTY misses qty with it and finds it without. The
  // kind is compared only for rows that expect a hit, so the misses carry 0. Elements and
  // attributes are searched apart, which is why by is found as an attribute but not as an element,
  // although the name is the same.
  struct Case {
    const char* name;
    bool attribute, exact;
    bool found;
    uint32_t kind;
  } cases[] = {
      {"qty", false, true, true, kSkElement},    {"QTY", false, true, false, 0},
      {"QTY", false, false, true, kSkElement},   {"price", false, true, true, kSkElement},
      {"cur", false, true, true, kSkElement},    {"note", false, true, true, kSkElement},
      {"lang", true, true, true, kSkAttribute},  {"by", true, true, true, kSkAttribute},
      {"by", false, true, false, 0},             {"qty", true, true, false, 0},
      {"missing", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaNode* n = SchemaFindField(info->first, line->content, c.name, c.attribute, c.exact);
    // Fatal on purpose, because the checks that follow read through the node; an expected miss
    // leaves the loop body on the next line.
    ASSERT_EQ(n != nullptr, c.found);
    if (!n) continue;
    EXPECT_EQ(n->kind, c.kind);
    auto* f = static_cast<SchemaField*>(n);
    if (std::string(c.name) == "lang") {
      EXPECT_TRUE(f->flags & kSfRef) << "a reference is found as the reference node";
      // ResolveField leads from the reference node to the attribute it stands for, and that is
      // where the name is read. Code that needs the name of a found field has to consider this
      // step.
      EXPECT_EQ(ResolveField(info->first, f)->name, std::string("lang"));
    } else {
      // The comparison ignores case because the search for QTY returns the node named qty.
      EXPECT_STRCASEEQ(f->name, c.name);
    }
  }
  // Types by id: built-in rows, user types, nothing else below 100.
  EXPECT_EQ(SchemaFindTypeById(info->first, 3), &gBasicSchemaTypes[2]);
  EXPECT_EQ(SchemaFindTypeById(info->first, 45), nullptr);
  EXPECT_EQ(SchemaFindTypeById(info->first, 0), nullptr);
  EXPECT_EQ(SchemaFindTypeById(info->first, info->first->id), info->first);  // "code"
  EXPECT_EQ(SchemaFindTypeById(info->first, info->first->next->id), nullptr);  // an attribute
  XmlFreeSchemaInfo(info);
}

// Checks three things about SchemaDup: the copy is equivalent, it is independent of the source,
// and a copy that runs out of memory halfway releases what it had built.
TEST_F(Schema, CopiesAreDeepAndFailedCopiesLeaveNothing) {
  XmlSchemaInfo* info = nullptr;
  ASSERT_EQ(Load(kRich, &info), 0u);
  XmlSchemaInfo* copy = SchemaDup(info);
  ASSERT_NE(copy, nullptr);
  // The id counter is carried over along with the ids themselves, so an id handed out later in the
  // copy cannot collide with a copied one.
  EXPECT_EQ(copy->nextId, info->nextId);
  EXPECT_EQ(Dump(copy), Dump(info));
  // Every element and attribute points at its copy.
  SchemaNode* a = info->first;
  SchemaNode* b = copy->first;
  // Walks both lists in step. After the loop the two pointers can only be equal if both are null,
  // so the comparison there shows that the lists have the same length.
  for (; a && b; a = a->next, b = b->next) {
    EXPECT_NE(a, b);
    EXPECT_EQ(a->id, b->id);
    if (a->kind == kSkElement || a->kind == kSkAttribute) {
      // SchemaDup writes into its source: each source field remembers its duplicate in copy. The
      // source is therefore not untouched during a copy, and the pointer is of no use once the
      // duplicate has been freed.
      EXPECT_EQ(static_cast<SchemaField*>(a)->copy, b);
    }
  }
  EXPECT_EQ(a, b);
  std::string before = Dump(info);
  XmlFreeSchemaInfo(copy);
  EXPECT_EQ(Dump(info), before) << "the source shares nothing the copy freed";

  // Each allocation of the copy failing in turn gives null and leaves nothing.
  int failures = 0;
  // There is no fixed upper bound. The failing allocation moves one further each round until n
  // exceeds the number of allocations a copy makes; then the copy succeeds and the loop ends.
  for (uint64_t n = 1;; ++n) {
    // Usage is measured anew in each round while the source is loaded, so the figure includes the
    // source and any difference afterwards is due to the failed copy.
    size_t inUse = PoolBytesInUse();
    PoolFailAt(n);
    XmlSchemaInfo* c = SchemaDup(info);
    // The failure hook is switched off before anything else is done, so that it cannot hit a later
    // allocation unrelated to the copy.
    PoolFailAt(0);
    if (c) {
      XmlFreeSchemaInfo(c);
      break;
    }
    ++failures;
    ASSERT_EQ(PoolBytesInUse(), inUse) << n;
  }
  // Guards against an empty pass. If the hook had no effect, the first round would succeed at once
  // and the loop would have tested nothing.
  EXPECT_GT(failures, 20);
  XmlFreeSchemaInfo(info);
}

// The same method applied to loading. Load itself also checks that a failed load returns
// kErrSchema and a null model, so each round covers the result code, the pointer, the detail and
// the memory.
TEST_F(Schema, EveryAllocationFailureOfALoadEndsCleanly) {
  int failures = 0;
  for (uint64_t n = 1;; ++n) {
    size_t inUse = PoolBytesInUse();
    PoolFailAt(n);
    uint32_t r = Load(kRich);
    PoolFailAt(0);
    if (r == 0) break;
    ++failures;
    // Running out of memory must keep its own detail at each point of the load and not surface as,
    // say, an undefined reference.
    EXPECT_EQ(r, kLeNoMemory) << n;
    ASSERT_EQ(PoolBytesInUse(), inUse) << n;
  }
  EXPECT_GT(failures, 20);
}

// Field lists and retyping on a record type with a group, a reference and an
// attribute group.
class FieldLists : public Schema {
 protected:
  // The base fixture is set up first because loading already needs it. A fatal failure here makes
  // GoogleTest skip the test body, so the tests may use root and content without checking them
  // again.
  void SetUp() override {
    Schema::SetUp();
    ASSERT_EQ(Load(S("<xsd:attribute name=\"lang\"/>"
                     "<xsd:attributeGroup name=\"ag\"><xsd:attribute name=\"code\" type=\"xsd:int\"/></xsd:attributeGroup>"
                     "<xsd:group name=\"g\"><xsd:sequence><xsd:element name=\"price\"/><xsd:element name=\"qty\" type=\"xsd:int\"/></xsd:sequence></xsd:group>"
                     "<xsd:simpleType name=\"u\"><xsd:restriction base=\"xsd:string\"/></xsd:simpleType>"
                     "<xsd:element name=\"r\"><xsd:complexType><xsd:sequence>"
                     "<xsd:element name=\"name\"/><xsd:element name=\"ok\" type=\"xsd:boolean\"/><xsd:group ref=\"g\"/>"
                     "<xsd:element name=\"sub\"><xsd:complexType><xsd:sequence><xsd:element name=\"x\"/></xsd:sequence></xsd:complexType></xsd:element>"
                     "<xsd:element name=\"ut\" type=\"u\"/><xsd:element name=\"nested\"><xsd:simpleType><xsd:restriction base=\"xsd:int\"/></xsd:simpleType></xsd:element>"
                     "</xsd:sequence><xsd:attribute ref=\"lang\"/><xsd:attributeGroup ref=\"ag\"/></xsd:complexType></xsd:element>"),
                   &info),
              0u);
    // The last top-level element wins, which is unambiguous here since r is the only one. Elements
    // nested in r or in the group are not in this list, so adding a second top-level element after
    // r would change what the tests see.
    for (SchemaNode* n = info->first; n; n = n->next)
      if (n->kind == kSkElement) root = static_cast<SchemaField*>(n);
    ASSERT_NE(root, nullptr);
    // The cast holds because r has a nested complexType in the schema above. Its content is the
    // starting point for the lookups and lists in these tests.
    content = static_cast<SchemaComplexType*>(FieldType(info->first, root))->content;
  }
  // Reverse order of the setup: the model is released while the base fixture is still in place.
  void TearDown() override {
    XmlFreeSchemaInfo(info);
    Schema::TearDown();
  }
  // An exact, case-sensitive lookup that returns null for an unknown name; the tests use the
  // result directly, so they must ask for names the schema has.
  SchemaField* Field(const char* name, bool attribute = false) {
    return static_cast<SchemaField*>(SchemaFindField(info->first, content, name, attribute, 1));
  }
  std::string List(uint32_t room, XfileFieldValue* values = nullptr, bool useRecord = false) {
    // Eight marker bytes lie beyond the room the function is told about. They keep the check of
    // buf[n] within the string even when the room is filled completely, and that check also shows
    // that no terminator is written.
    std::string buf(room + 8, '#');
    uint32_t n = SchemaMakeFieldList(info->first, content, room, buf.data(), values, useRecord);
    EXPECT_EQ(buf[n], '#') << "nothing past the bytes reported";
    return buf.substr(0, n);
  }
  std::string List1() {
    char buf[512];
    uint32_t n = SchemaMakeFieldList1(info->first, content, sizeof buf, buf, nullptr, 1);
    return std::string(buf, n);
  }
  XmlSchemaInfo* info = nullptr;
  // Both this and content point into info and are not freed on their own.
  SchemaField* root = nullptr;
  SchemaNode* content = nullptr;
};

// Without a record, the list describes all fields of the type using the counts stored on the
// schema nodes, whatever data exists.
TEST_F(FieldLists, WithoutARecord) {
  Field("name")->largestLength = 12;
  Field("name")->largestOccurrence = 3;
  Field("lang", true)->largestLength = 2;  // the reference node's own counts
  // An item holds name, kind, largest length and largest occurrence. Fields from the group and the
  // attribute group appear at the place of the reference, and sub has kind R because its type is
  // complex.
  const std::string all = "name,E,12,3;ok,E,0,0;price,E,0,0;qty,E,0,0;sub,R,0,0;ut,E,0,0;nested,E,0,0;lang,A,2,0;code,A,0,0;";
  EXPECT_EQ(List(1000), all);
  // "name,E,12,3;" (12 bytes) needs a room above 12: a room of 12 skips it,
  // and later shorter items still fit.
  EXPECT_EQ(List(12), "ok,E,0,0;");
  // With 13 bytes the first item fits, and the single byte left ends the list.
  EXPECT_EQ(List(13), "name,E,12,3;");
  EXPECT_EQ(List(0), "");
}

// With a record, the lengths and occurrences come from the values found, and fields without a
// value are left out.
TEST_F(FieldLists, WithARecordOnlyFieldsThatHaveValues) {
  // Values as a record holds them: sorted by id, simple values first.
  std::vector<std::vector<uint8_t>> store;
  auto value = [&](uint32_t id, uint16_t occurrence, uint32_t capacity) {
    // The bytes are zeroed, so next starts as null and the last value in the chain needs no extra
    // step. Growing store moves the inner vectors without relocating their buffers, so pointers
    // returned earlier stay valid.
    store.emplace_back(sizeof(XfileFieldValue) + capacity + 1, 0);
    auto* v = reinterpret_cast<XfileFieldValue*>(store.back().data());
    v->fieldId = id;
    v->occurrence = occurrence;
    v->simple.capacity = capacity;
    return v;
  };
  SchemaField* name = Field("name");
  SchemaField* lang = Field("lang", true);
  SchemaField* sub = Field("sub");
  sub->largestLength = 7;
  // The capacities of name are 10, 30 and 20, with the largest in the middle, so taking just the
  // first or the last would be noticed. The value for sub has kRecordSetBit added to its id, which
  // marks it as a set of records and not simple text.
  std::vector<XfileFieldValue*> vs = {value(name->id, 1, 10), value(name->id, 2, 30), value(name->id, 3, 20),
                                      value(lang->id, 1, 5), value(sub->id | kRecordSetBit, 1, 0)};
  // The comparison looks at the id alone, so the order among the three name values is not
  // guaranteed and the expected result must not depend on it.
  std::sort(vs.begin(), vs.end(), [](auto* a, auto* b) { return a->fieldId < b->fieldId; });
  for (size_t i = 0; i + 1 < vs.size(); ++i) vs[i]->next = vs[i + 1];
  // For name this gives 30, the largest capacity, and 3 occurrences. A record value has no text
  // length of its own, so sub takes the 7 set on its schema node.
  EXPECT_EQ(List(1000, vs[0], true), "name,E,30,3;sub,R,7,1;lang,A,5,1;");
  EXPECT_EQ(List(1000, nullptr, true), "");
}

// Reads the short list, changes types through SchemaUpdateFields and reads the list again. Here S,
// B and N name types, a question mark covers types without a letter of their own, and the record
// sub does not appear.
TEST_F(FieldLists, SimpleFieldListAndRetyping) {
  EXPECT_EQ(List1(), "name,E,S;ok,E,B;price,E,S;qty,E,?;ut,E,?;nested,E,?;lang,A,S;code,A,?;");
  // Entries are name, kind and type, all separated by commas. The X for ok is no known type and
  // leaves the field as it was, whereas the malformed entry ends the parsing, so name keeps S.
  const char text[] = "price,E,N,qty,E,N,code,A,S,ok,E,X,ut,E,N,nested,E,B,bad entry,name,E,N";
  // The length is passed without the terminating zero. The result is 0 even though some entries
  // are not applied, so a caller cannot tell from it whether all fields were changed.
  EXPECT_EQ(SchemaUpdateFields(info->first, content, text, sizeof text - 1), 0u);
  // ut is typed by id and stays; nested loses its own type for the built-in
  // row; parsing stops at the malformed entry before name.
  EXPECT_EQ(List1(), "name,E,S;ok,E,B;price,E,N;qty,E,N;ut,E,?;nested,E,B;lang,A,S;code,A,S;");
  // The flag says that the field has its own nested type. It must be cleared once the field points
  // at a shared built-in row, or a later free would treat that row as the field's property.
  EXPECT_FALSE(Field("nested")->flags & kSfNested);
  const char again[] = "nested,E,S";
  // A second change starts from a built-in row instead of an owned type, and has to replace the
  // link without releasing the row.
  EXPECT_EQ(SchemaUpdateFields(info->first, content, again, sizeof again - 1), 0u);
  EXPECT_EQ(List1().find("nested,E,S;") != std::string::npos, true);
  // Freeing the schema afterwards must not touch the built-in rows.
  EXPECT_STREQ(gBasicSchemaTypes[1].name, "xsd:boolean");
}

// Groups that name themselves, or each other twice at every level, end every
// walk in bounded time.
TEST_F(Schema, SelfReferencingGroupsEndInBoundedTime) {
  std::string chain;
  // Each group names the next one twice, so a walk that expanded every reference would visit g1
  // twice, g2 four times and g40 2^40 times. Remembering just the groups on the current path would
  // stop a cycle but not this growth.
  for (int i = 0; i < 40; ++i)
    chain += "<xsd:group name=\"g" + std::to_string(i) + "\"><xsd:sequence><xsd:group ref=\"g" +
             std::to_string(i + 1) + "\"/><xsd:group ref=\"g" + std::to_string(i + 1) +
             "\"/><xsd:element name=\"e" + std::to_string(i) + "\"/></xsd:sequence></xsd:group>";
  // The last group points back to g0 and closes the chain into a cycle, so both problems occur in
  // one schema.
  chain += "<xsd:group name=\"g40\"><xsd:sequence><xsd:group ref=\"g0\"/><xsd:element name=\"last\"/></xsd:sequence></xsd:group>";
  // The first schema has the direct case: a group naming itself before and after its element, and
  // an attribute group naming itself. The second uses the chain.
  const std::string schemas[] = {
      S("<xsd:group name=\"g\"><xsd:sequence><xsd:group ref=\"g\"/><xsd:element name=\"a\"/><xsd:group ref=\"g\"/></xsd:sequence></xsd:group>"
        "<xsd:attributeGroup name=\"ag\"><xsd:attributeGroup ref=\"ag\"/><xsd:attribute name=\"x\"/></xsd:attributeGroup>"
        "<xsd:complexType name=\"T\"><xsd:sequence><xsd:group ref=\"g\"/></xsd:sequence><xsd:attributeGroup ref=\"ag\"/></xsd:complexType>"),
      S(chain + "<xsd:complexType name=\"T\"><xsd:sequence><xsd:group ref=\"g0\"/></xsd:sequence></xsd:complexType>"),
  };
  for (const std::string& text : schemas) {
    // The steady clock is used because it does not jump when the system time is adjusted.
    auto t0 = std::chrono::steady_clock::now();
    XmlSchemaInfo* info = nullptr;
    ASSERT_EQ(Load(text, &info), 0u);
    SchemaNode* content = nullptr;
    for (SchemaNode* n = info->first; n; n = n->next)
      if (n->kind == kSkComplexType) content = static_cast<SchemaComplexType*>(n)->content;
    ASSERT_NE(content, nullptr);
    char buf[4096];
    // Only a non-empty result is required. Which fields a walk reports when a group is met again
    // is not fixed here.
    uint32_t n = SchemaMakeFieldList(info->first, content, sizeof buf, buf, nullptr, 0);
    EXPECT_GT(n, 0u);
    EXPECT_GT(SchemaMakeFieldList1(info->first, content, sizeof buf, buf, nullptr, 0), 0u);
    // A name that does not exist makes the search go through everything reachable, with no early
    // hit to cut it short. The next line does the same for attributes.
    EXPECT_EQ(SchemaFindField(info->first, content, "nothing", 0, 0), nullptr);
    EXPECT_EQ(SchemaFindField(info->first, content, "nothing", 1, 0), nullptr);
    // The chain schema has no element a, and an entry for an unknown field still gives 0. The 5 is
    // the length of the text without its terminator.
    EXPECT_EQ(SchemaUpdateFields(info->first, content, "a,E,N", 5), 0u);
    std::string d = Dump(info);
    XmlSchemaInfo* copy = SchemaDup(info);
    ASSERT_NE(copy, nullptr);
    XmlFreeSchemaInfo(copy);
    XmlFreeSchemaInfo(info);
    // The limit covers loading, all walks, the dump, the copy and both frees together. It is
    // generous, so that a slow machine passes while exponential growth does not.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  }
}

}  // namespace
