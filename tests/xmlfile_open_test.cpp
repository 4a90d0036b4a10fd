// XML files: open (load and create), the save byte for byte, flush and
// close, the information codes, and saves that must leave the old document.
#include "tests/xmlfile_env.h"

using namespace xftest;
using namespace zad::xml;

namespace {

class XmlOpen : public XmlFileTest {};

TEST_F(XmlOpen, Probe) {
  Handle h;
  std::string x = "<a><b><c>1</c><d>2</d></b><b x=\"q\"><c>3</c></b><e/></a>";
  ASSERT_EQ(OpenText(h, x, "b"), 0u) << blocks.err;
  printf("[%s]\n", Doc(h).c_str());
  printf("[%s]\n", Info(h, 290).c_str());
  printf("[%s]\n", Info(h, 301).c_str());
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
}

}  // namespace
