// Record filters of XML files: compile results and the records each filter
// matches on a small document, read through filtered reads.
#include "tests/xmlfile_env.h"

using namespace xftest;
using namespace zad;
using namespace zad::xml;

namespace {

// Compiles record filters and checks which of five small records they let through. The fixture
// opens the document below on handle h, and Matches starts a filtered read on it, then reads on to
// the end while gathering the $id of each record returned. Other tests call the parse, duplicate,
// verify and free functions directly on the handle's context, which holds the compiled tree in its
// filter field. That tree has one owner at a time, so a test frees or hands it over before reusing
// the context.
const std::string kDoc =
    "<d>"
    "<r id=\"1\"><name>Smith</name><price>9.5</price><tag>a</tag><tag>b</tag><ANDREW>1</ANDREW><other>x</other></r>"
    "<r id=\"2\"><name>Smith   </name><price>12</price><tag>2</tag><ANDREW>2</ANDREW><other>Smith</other></r>"
    "<r id=\"3\"><name>smith</name><price>abc</price><tag>x</tag><tag>y</tag><tag>2</tag></r>"
    "<r id=\"4\"><name>100%</name><price>10</price><other>100%</other></r>"
    "<r id=\"5\"><name>Jones</name><price>-3</price><other>Jo</other></r>"
    "</d>";

class XmlFilter : public XmlFileTest {
 protected:
  void SetUp() override {
    XmlFileTest::SetUp();
    ASSERT_EQ(OpenText(h, kDoc, "r"), 0u);
  }
  void TearDown() override {
    FhCloseX(h.f(), 1);
    XmlFileTest::TearDown();
  }
  // The ids of the records the filter matches, in order, or "error d".
  std::string Matches(const std::string& filter) {
    testhost::XmlList l;
    l.fields.push_back({"$id", ""});
    std::string ids;
    // The filter goes in with this first read only; the later reads continue with it. A filter
    // that matches nothing still returns 0 but leaves the handle at the end, so the result is an
    // empty string.
    uint32_t r = FhReadX(h.f(), &l, 0, filter.data(), static_cast<uint32_t>(filter.size()));
    if (r) return "error " + std::to_string(blocks.err);
    while (!AtEof(h)) {
      // The value is taken before the next read, which overwrites the same field list.
      ids += (ids.empty() ? "" : ",") + l.fields[0].value;
      if (FhReadKGX(h.f(), &l, 1) != 0) return "read failed";
    }
    return ids;
  }
  Handle h;
};

// Trailing blanks don't count in comparisons, so 'Smith' also finds record 2. A repeated element
// matches if one of its values does: tag = '2' finds record 3 through its third tag. Text that is
// no number compares as 0, so price = 0 finds "abc".
TEST_F(XmlFilter, RecordsMatched) {
  // AND binds tighter than OR: the Jones filter yields 5, where plain left-to-right grouping would
  // yield nothing. NOT covers just the next comparison or bracket. Record 3 has no other element,
  // so it fails even other <> name.
  struct Case {
    std::string filter;
    std::string ids;
  } cases[] = {
      {"name = 'Smith   '", "1,2"},
      {"name = 'Smith'", "1,2"},
      {"name='Smith'", "1,2"},
      {"name = \"Smith\"", "1,2"},
      {"name = 'SMITH'", ""},
      {"name LIKE 'Sm%'", "1,2"},
      {"name LIKE 'Sm_th'", "1,2"},
      {"name LIKE '%i%'", "1,2,3"},
      {"name LIKE '100\\%'", "4"},
      {"name LIKE '100%'", "4"},
      {"name LIKE '_'", ""},
      {"tag = '2'", "2,3"},
      {"tag = 'b'", "1"},
      {"price > 10", "2"},
      {"price >= 10", "2,4"},
      {"price > 9.5", "2,4"},
      {"price < 0", "5"},
      {"price = 0", "3"},
      {"price = -3", "5"},
      {"price <> 12", "1,3,4,5"},
      {"price <= 9.5", "1,3,5"},
      {"name > 'Smith'", "3"},
      {"name < 'Smith'", "4,5"},
      {"NOCASE name = 'SMITH'", "1,2,3"},
      {"nocase name like 'SM%'", "1,2,3"},
      {"name = 'Jones' OR price = 12 AND name = 'x'", "5"},
      {"NOT name = 'Jones' AND price = 12", "2"},
      {"NOT (name = 'Jones' OR price = 12)", "1,3,4"},
      {"NOT(name = 'Jones')", "1,2,3,4"},
      {"tag = '2' AND(price > 10)", "2"},
      {"(tag = 'a' OR tag = 'x') AND NOT price = 0", "1"},
      {"ANDREW = 1", "1"},
      {"$id = '3'", "3"},
      {"id = 3", "3"},
      {"other = name", "2,4"},
      {"other <> name", "1,5"},
      {"OVER price > 100", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(Matches(k.filter), k.ids) << k.filter;
}

TEST_F(XmlFilter, CompileResults) {
  const std::string longColumn(33, 'q');
  // A column name of 32 characters is accepted by the parser and fails only as unknown, with 99;
  // one of 33 is already a syntax error, with 1.
  const std::string col32(32, 'q');
  std::string fits = "name = 'Smith'";
  // Blanks pad the 14 characters to exactly 4096, the longest filter accepted; one more blank is
  // refused.
  fits += std::string(4096 - fits.size(), ' ');
  std::string tooLong = fits + " ";
  struct Case {
    std::string filter;
    uint32_t result;
  } cases[] = {
      {"name LIKE 5", 1},    {"nosuch = 1", 99},       {"name = 'x')", 1},   {"(name = 'x'", 1},
      {"name = 'x", 1},      {"name =", 1},            {"AND name = 'x'", 1}, {"name 'x'", 1},
      {"price > 1e1", 1},    {"price = 0x10", 1},      {"", 1},              {longColumn + " = 1", 1},
      {col32 + " = 1", 99},  {fits, 0},                {tooLong, 1},         {"name = other", 0},
  };
  for (const Case& k : cases) {
    XfileContext* c = h.c();
    // Drops the tree of the previous case, so that the null check below judges this compile alone.
    FilterFreeXfile(c);
    EXPECT_EQ(FilterParseXfile(c, k.filter.data(), static_cast<uint32_t>(k.filter.size())), k.result)
        << k.filter.substr(0, 40);
    EXPECT_EQ(c->filter != nullptr, k.result == 0);
  }
}

TEST_F(XmlFilter, CaseRulesAndTheOverFlag) {
  // The case-folding table is filled when the host left it empty.
  for (auto& b : u()->caseFold) b = 0;
  EXPECT_EQ(Matches("NOCASE name LIKE 's%'"), "1,2,3");
  EXPECT_EQ(u()->caseFold['a'], 'A');
  EXPECT_EQ(u()->caseFold['A'], 'A');
  EXPECT_EQ(u()->caseFold['1'], '1');
  // The handle's rule makes every string comparison ignore case.
  ASSERT_EQ(FhSetXFileInfo(h.f(), 0, 0, 327, nullptr, 1), 0u);
  EXPECT_EQ(Matches("name = 'SMITH'"), "1,2,3");
  ASSERT_EQ(FhSetXFileInfo(h.f(), 0, 0, 327, nullptr, 0), 0u);
  // The flag is cleared by hand before each run. It ends as 1 when the filter turned records away
  // and stays 0 when all five matched.
  u()->over = 0;
  EXPECT_EQ(Matches("OVER price > 10"), "2");
  EXPECT_EQ(u()->over, 1);
  u()->over = 0;
  EXPECT_EQ(Matches("OVER price > -10"), "1,2,3,4,5");
  EXPECT_EQ(u()->over, 0);
}

TEST_F(XmlFilter, CopiesAreIndependent) {
  const std::string f = "name = 'Jones' OR tag LIKE 'y%'";
  ASSERT_EQ(FilterParseXfile(h.c(), f.data(), static_cast<uint32_t>(f.size())), 0u);
  XfileContext copy{};
  copy = *h.c();
  // The assignment above copied the tree's pointer too. It is cleared so that the duplicate gets a
  // tree of its own and survives the release of the original.
  copy.filter = nullptr;
  ASSERT_EQ(FilterDupXfile(h.c(), &copy), 1);
  FilterFreeXfile(h.c());
  EXPECT_EQ(h.c()->filter, nullptr);
  std::string ids;
  for (int64_t i = 0; i < 5; ++i) {
    std::vector<std::string> v;
    ASSERT_EQ(Read(h, {"$id"}, &v, true, i), 0u);
    // The unfiltered read moves only h, so the copy is pointed at the record just read before it
    // is tested.
    copy.currentRecord = h.c()->currentRecord;
    if (FilterVerifyXfile(&copy)) ids += v[0];
  }
  EXPECT_EQ(ids, "35");
  // A host's file context takes a tree the same way and gives it back.
  FilterFileContext host{copy.filter, 7};
  // The host context now owns the tree; clearing the pointer here leaves a single owner to free
  // it.
  copy.filter = nullptr;
  FilterFreeFile(&host);
  EXPECT_EQ(host.filter, nullptr);
  EXPECT_EQ(host.count, 0u);
  FilterFreeFile(nullptr);
}

}  // namespace
