// XML files: open (load and create), the save byte for byte, flush and
// close, the information codes, and saves that must leave the old document.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fcntl.h>

#include "core/stream.h"
#include "core/text.h"
#include "index/aam/aam.h"
#include "index/isi/isi_file.h"
#include "tests/xmlfile_env.h"

using namespace xftest;
using namespace zad;
using namespace zad::xml;

namespace {

// Drives an XML file through open, read, write, flush and close, and compares the record state in
// memory as well as the exact bytes that are saved. A test opens a Handle on text in memory or on
// a file in the fixture's directory, changes records or settings, then looks at the result through
// Doc, Info or ReadFile. A failing call returns a general code and leaves its detail in
// blocks.err, so the detail is checked before another call can replace it. The save tests make a
// flush fail on purpose, check that the old bytes are still there, and then save again, which
// needs the change to have stayed pending in memory.
class XmlOpen : public XmlFileTest {
 protected:
  // Takes a zero-based record number. A failed read is reported with EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value, so the caller still gets whatever
  // was collected.
  std::vector<std::string> Names(Handle& h, const std::vector<std::string>& fields, int64_t at) {
    std::vector<std::string> out;
    EXPECT_EQ(Read(h, fields, &out, true, at), 0u);
    return out;
  }
  // Counts regular files directly in the directory, not in subdirectories. A test with one
  // document expects 1, so an extra file left behind by a save would show up here.
  size_t FilesInDir() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

// Has neither an XML declaration nor line breaks, whereas a saved document begins with a
// declaration. A file that still equals this text has therefore not been rewritten.
const std::string kTwo = "<a><b><c>1</c><d>2</d></b><b><c>3</c><d>4</d></b></a>";

TEST_F(XmlOpen, RepeatedElementsWithChildrenBecomeRecordsOfTheNamedSet) {
  Handle h;
  ASSERT_EQ(OpenText(h, kTwo, "b"), 0u) << blocks.err;
  EXPECT_EQ(h.f()->endOfFile, 2u);
  EXPECT_EQ(FcbKind(h.f()), kKindXml);
  // The word is 1 while the XML file is open and goes back to 0 at close. It is a mark, not a
  // system descriptor, although 1 is also the number of standard output.
  EXPECT_EQ(h.f()->descriptor, 1);
  // A fresh open stands before the first record, so this holds even though two records exist.
  EXPECT_TRUE(AtBof(h));
  EXPECT_FALSE(AtEof(h));
  EXPECT_EQ(Names(h, {"c", "d"}, 0), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Names(h, {"c", "d"}, 1), (std::vector<std::string>{"3", "4"}));
  // The first number is the largest length of the field; both fields hold one-character values,
  // hence 1.
  EXPECT_EQ(Info(h, 290), "c,E,1,1;d,E,1,1");
  EXPECT_EQ(g()->keptHandle, nullptr);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_EQ(h.f()->descriptor, 0);
}

TEST_F(XmlOpen, AttributesAndTextOfAnElementRoundTrip) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<r><item id=\"7\">hello</item><item id=\"8\">bye</item></r>", "item"), 0u);
  // A leading $ selects an attribute, and Record_Text selects the element's own text. The
  // lowercase spelling finds the same text.
  EXPECT_EQ(Names(h, {"$id", "Record_Text", "record_text"}, 0), (std::vector<std::string>{"7", "hello", "hello"}));
  EXPECT_EQ(Doc(h), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<r>", "  <item id=\"7\">hello</item>",
                          "  <item id=\"8\">bye</item>", "</r>"}));
}

TEST_F(XmlOpen, LoadedDocumentChangedAndSavedMatchesTheExpectedFile) {
  const std::string file = dir / "doc.xml";
  WriteFile(file, "<?xml version=\"1.0\"?>\n<shop>\n  <item no=\"1\"><name>Pen</name><price>2.5</price></item>\n"
                  "  <item no=\"2\"><name>Ink</name><price>9</price></item>\n</shop>\n");
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "item"), 0u) << blocks.err;
  std::vector<std::string> v;
  // Rewrite the second record's price, append a record, delete the first.
  ASSERT_EQ(Read(h, {"name"}, &v, true, 1), 0u);
  // The update works on the current record, which the read of number 1 has just selected. Only
  // price is listed, so name and the no attribute must survive, as the saved text shows.
  testhost::XmlList l;
  l.fields.push_back({"price", "10"});
  ASSERT_EQ(FhUpdateX(h.f(), &l), 0u);
  ASSERT_EQ(Write(h, {{"$no", "3"}, {"name", "Pad & <Co>"}, {"price", "1"}}), 0u);
  // Deletes by number, so record 0 goes although the appended record is the current one.
  ASSERT_EQ(FhDeleteX(h.f(), 0, 0, 0), 0u);
  ASSERT_EQ(FhCloseX(h.f(), 0), 0u);
  // The declaration gains an encoding that the source lacked, $no comes back as an attribute, and
  // the markup characters in the name are escaped.
  EXPECT_EQ(ReadFile(file), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<shop>", "  <item no=\"2\">",
                                  "    <name>Ink</name>", "    <price>10</price>", "  </item>", "  <item no=\"3\">",
                                  "    <name>Pad &amp; &lt;Co&gt;</name>", "    <price>1</price>", "  </item>",
                                  "</shop>"}));
  // The saved document loads again to the same records.
  Handle again;
  ASSERT_EQ(Open(again, file.c_str(), nullptr, "item"), 0u);
  // Two loaded, one appended and one deleted leave 2. Loading numbers the records afresh, so the
  // appended one is now number 1.
  EXPECT_EQ(again.f()->endOfFile, 2u);
  EXPECT_EQ(Names(again, {"$no", "name", "price"}, 1), (std::vector<std::string>{"3", "Pad & <Co>", "1"}));
  EXPECT_EQ(FhCloseX(again.f(), 1), 0u);
  EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(XmlOpen, SaveOptionsShapeTheText) {
  // With kXoSkipEmpty the empty d disappears, and the second b, which held nothing else,
  // disappears with it. The 0x1000 case indents with one tab per level instead of two spaces.
  struct Case {
    uint32_t options;
    std::string expected;
  } cases[] = {
      {0, Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<a>", "  <b>", "    <c>x</c>", "    <d/>", "  </b>",
                "  <b>", "    <d/>", "  </b>", "</a>"})},
      {kXoSkipEmpty, Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<a>", "  <b>", "    <c>x</c>", "  </b>",
                           "</a>"})},
      {0x1000, Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<a>", "\t<b>", "\t\t<c>x</c>", "\t\t<d/>",
                     "\t</b>", "\t<b>", "\t\t<d/>", "\t</b>", "</a>"})},
  };
  // Latin-1 text is saved as UTF-8, or kept as single bytes.
  const std::string accented = "<a><b><c>caf\xC3\xA9</c></b></a>";
  // The accented letter is the two bytes C3 A9 in UTF-8 and the single byte E9 in Latin-1; the
  // declaration has to name the encoding that was really used.
  struct Enc {
    uint32_t options;
    std::string expected;
  } encodings[] = {
      {0, Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<a>", "  <b>", "    <c>caf\xC3\xA9</c>", "  </b>",
                "</a>"})},
      {kXoLatin1, Crlf({"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "<a>", "  <b>", "    <c>caf\xE9</c>",
                        "  </b>", "</a>"})},
  };
  for (const Enc& k : encodings) {
    Handle h;
    ASSERT_EQ(OpenText(h, accented, "b", k.options), 0u);
    EXPECT_EQ(Doc(h), k.expected) << k.options;
  }
  for (const Case& k : cases) {
    Handle h;
    // The input spells the empty element both as a tag pair and as a single tag; both are saved in
    // the short form.
    ASSERT_EQ(OpenText(h, "<a><b><c>x</c><d></d></b><b><d/></b></a>", "b", k.options), 0u);
    EXPECT_EQ(Doc(h), k.expected) << k.options;
  }
}

TEST_F(XmlOpen, LoadErrorsGiveTheirDetails) {
  const std::string schema =
      "<?xml version=\"1.0\"?><xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
      "<xsd:element name=\"a\"><xsd:complexType><xsd:sequence><xsd:element name=\"b\" type=\"xsd:string\"/>"
      "</xsd:sequence></xsd:complexType></xsd:element><xsd:element name=\"s\" type=\"xsd:string\"/></xsd:schema>";
  std::string deep;
  // The 201 nested elements are properly closed, so the refusal comes from the depth and gives
  // detail 9, not the 216 of malformed text.
  for (int i = 0; i < 201; ++i) deep += "<e>";
  for (int i = 0; i < 201; ++i) deep += "</e>";
  // A detail of 0 means the load must succeed. The undeclared z is refused only with kXoFixed. As
  // a root, q fails because the schema does not declare it, and s fails although it is declared,
  // as a plain string. The two 216 cases are a missing end tag and a reference to a character that
  // XML 1.0 forbids.
  struct Case {
    std::string xml;
    uint32_t options;
    bool withSchema;
    int32_t detail;
  } cases[] = {
      {"<a><b>1</b><z>2</z></a>", kXoFixed, true, kXdLoadFixed},
      {"<a><b>1</b><z>2</z></a>", 0, true, 0},
      {"<q><b>1</b></q>", 0, true, kXdRoot},
      {"<s>1</s>", 0, true, kXdRoot},
      {"<a><b>1</b>", 0, false, 216},
      {"<a>&#1;</a>", 0, false, 216},
      {deep, 0, false, 9},
  };
  for (const Case& k : cases) {
    Handle h;
    uint32_t r = Open(h, nullptr, &k.xml, nullptr, k.options, false, nullptr, k.withSchema ? &schema : nullptr);
    if (k.detail == 0) {
      EXPECT_EQ(r, 0u) << k.xml;
      FhCloseX(h.f(), 1);
    } else {
      EXPECT_EQ(r, kErrXml) << k.xml;
      EXPECT_EQ(blocks.err, k.detail) << k.xml;
      // A failed open must leave the handle as if never opened: no open mark, no schema and no
      // records attached.
      EXPECT_EQ(h.f()->descriptor, 0);
      EXPECT_EQ(h.c()->schema, nullptr);
      EXPECT_EQ(h.c()->topSet.set.first, nullptr);
    }
  }
}

TEST_F(XmlOpen, ControlCharactersNeedTheKeepOption) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b><c>x</c></b></a>", "b"), 0u);
  std::vector<std::string> v;
  ASSERT_EQ(Read(h, {"c"}, &v, true, 0), 0u);
  testhost::XmlList l;
  l.fields.push_back({"c", std::string("p\x01q")});
  ASSERT_EQ(FhUpdateX(h.f(), &l), 0u);
  std::string doc = Doc(h);
  // The writer does not refuse the control character but saves it as a character reference. A
  // default load then rejects that same text, and kXoKeepControls is needed to read the value
  // back.
  EXPECT_NE(doc.find("<c>p&#x1;q</c>"), std::string::npos) << doc;
  Handle strict, kept;
  EXPECT_EQ(OpenText(strict, doc, "b"), kErrXml);
  EXPECT_EQ(blocks.err, 216);
  ASSERT_EQ(OpenText(kept, doc, "b", kXoKeepControls), 0u);
  ASSERT_EQ(Read(kept, {"c"}, &v, true, 0), 0u);
  EXPECT_EQ(v, std::vector<std::string>{std::string("p\x01q")});
}

TEST_F(XmlOpen, SavesThatTheWriterRefusesGiveItsErrorNumber) {
  Handle h;
  ASSERT_EQ(OpenText(h, "<a><b k=\"1\">t</b></a>", "b"), 0u);
  std::vector<std::string> v;
  ASSERT_EQ(Read(h, {"Record_Text"}, &v, true, 0), 0u);
  testhost::XmlList l;
  // Adds a child element to a record that already has text. The update accepts this; the refusal
  // comes only when the document is written out.
  l.fields.push_back({"child", "x"});
  ASSERT_EQ(FhUpdateX(h.f(), &l), 0u);
  uint32_t size = 0;
  // With no buffer the call reports the needed length, yet it still runs the writer and so meets
  // the writer's errors.
  EXPECT_EQ(FhGetXFileInfo(h.f(), 0, 0, 324, nullptr, &size), kErrXml);
  EXPECT_TRUE(blocks.err == 312 || blocks.err == 314) << blocks.err;

  Handle s;
  ASSERT_EQ(OpenText(s, kTwo, "b"), 0u);
  uint32_t need = 0;
  ASSERT_EQ(FhGetXFileInfo(s.f(), 0, 0, 324, nullptr, &need), 0u);
  std::string buf(need, '\0');
  // One byte too little is an error here, with detail 310, and not a shortened copy as for the
  // file name under code 291.
  uint32_t room = need - 1;
  EXPECT_EQ(FhGetXFileInfo(s.f(), 0, 0, 300, buf.data(), &room), kErrXml);
  EXPECT_EQ(blocks.err, 310);
  room = need;
  EXPECT_EQ(FhGetXFileInfo(s.f(), 0, 0, 300, buf.data(), &room), 0u);
  EXPECT_EQ(room, need);
}

TEST_F(XmlOpen, CreateWithoutARecordElementTakesOneTopRecord) {
  const std::string file = dir / "new.xml";
  Handle h;
  // Without a record element the top element itself is the single record, so $v becomes an
  // attribute of cfg and a second write has nowhere to go.
  ASSERT_EQ(Open(h, file.c_str(), nullptr, nullptr, 0, true, "cfg"), 0u) << blocks.err;
  EXPECT_EQ(h.f()->descriptor, 1);
  EXPECT_TRUE(AtEof(h));
  EXPECT_EQ(Write(h, {{"host", "h1"}, {"$v", "2"}}), 0u);
  EXPECT_EQ(Write(h, {{"host", "h2"}}), kErrXml);
  EXPECT_EQ(blocks.err, kXdSecondTop);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_EQ(ReadFile(file),
            Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<cfg v=\"2\">", "  <host>h1</host>", "</cfg>"}));
}

TEST_F(XmlOpen, CreateWithARecordElementAndAnExistingDocumentWithoutRecords) {
  const std::string file = dir / "list.xml";
  {
    Handle h;
    ASSERT_EQ(Open(h, file.c_str(), nullptr, "row", 0, true, "rows"), 0u);
    // Closing a newly created document writes it even though no record was added, which gives the
    // bare top element.
    EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  }
  EXPECT_EQ(ReadFile(file), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<rows/>"}));
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "row"), 0u) << blocks.err;
  // The file has no row element to learn from, so the set starts empty and the name given at open
  // is used for the records written next.
  EXPECT_EQ(h.f()->endOfFile, 0u);
  EXPECT_EQ(Write(h, {{"n", "1"}}), 0u);
  EXPECT_EQ(Write(h, {{"n", "2"}}), 0u);
  EXPECT_EQ(h.f()->endOfFile, 2u);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_EQ(ReadFile(file), Crlf({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<rows>", "  <row>", "    <n>1</n>",
                                  "  </row>", "  <row>", "    <n>2</n>", "  </row>", "</rows>"}));
}

TEST_F(XmlOpen, InformationCodes) {
  const std::string file = dir / "i.xml";
  WriteFile(file, kTwo);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b", kXoNoCase | kXoMissingError | kXoFilterNoCase | 0x2000), 0u);
  // An entry with an empty text is checked by number, because such codes return their value in the
  // length word. For 292 and 350 the expected 0 is simply the length of an empty text.
  struct Case {
    uint32_t code;
    std::string text;
    uint32_t number;
  } cases[] = {
      {291, file, 0}, {293, "a", 0}, {294, "b", 0}, {292, "", 0}, {350, "", 0},
      {295, "", 1},   {296, "", 0},  {297, "", 0},  {298, "", 1}, {299, "", 3 | kXwTrim}, {327, "", 1},
      {326, "c,E,S;d,E,S", 0},
  };
  for (const Case& k : cases) {
    char buf[512];
    // Goes in as the room in the buffer and comes back as the result, so it must be set again for
    // each code.
    uint32_t len = sizeof buf;
    ASSERT_EQ(FhGetXFileInfo(h.f(), 0, 0, k.code, buf, &len), 0u) << k.code;
    if (k.text.empty())
      EXPECT_EQ(len, k.number) << k.code;
    else
      EXPECT_EQ(std::string(buf, len), k.text) << k.code;
  }
  // A text longer than the room returns its whole length.
  char small[3];
  uint32_t len = sizeof small;
  ASSERT_EQ(FhGetXFileInfo(h.f(), 0, 0, 291, small, &len), 0u);
  EXPECT_EQ(len, file.size());
  EXPECT_EQ(std::string(small, 3), file.substr(0, 3));

  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 293, "top", 3), 0u);
  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 350, "<!-- made -->", 13), 0u);
  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 299, nullptr, 0), 0u);
  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 295, nullptr, 0), 0u);
  EXPECT_EQ(Info(h, 293), "top");
  EXPECT_EQ(Info(h, 350), "<!-- made -->");
  len = 0;
  ASSERT_EQ(FhGetXFileInfo(h.f(), 0, 0, 295, nullptr, &len), 0u);
  EXPECT_EQ(len, 0u);
  // No record was touched, so these settings alone mark the document as changed, and the close
  // below writes it.
  EXPECT_NE(h.c()->flags & kXcDirty, 0u);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  // Setting 299 to 0 removes the line breaks and indentation. The text set with 350 goes directly
  // after the declaration, and the name set with 293 replaces the top element's name.
  EXPECT_EQ(ReadFile(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- made --><top><b><c>1</c><d>2</d></b><b><c>3</c><d>4</d></b></top>");

  Handle closed;
  uint32_t l2 = 0;
  // A handle that was never opened and a null FCB get the same answer.
  EXPECT_EQ(FhGetXFileInfo(closed.f(), 0, 0, 291, nullptr, &l2), kErrNotOpen);
  EXPECT_EQ(FhSetXFileInfo(closed.f(), 0, 0, 291, "x", 1), kErrNotOpen);
  EXPECT_EQ(FhGetXFileInfo(nullptr, 0, 0, 291, nullptr, &l2), kErrNotOpen);
  EXPECT_EQ(FhFlushX(closed.f()), kErrNotOpen);
}

TEST_F(XmlOpen, GeneratedSchemaIsWrittenAtFlush) {
  const std::string xsd = dir / "s.xsd";
  const std::string xsdName = xsd;
  Handle h;
  XfileOpenParams p{};
  p.schemaFileName = xsdName.c_str();
  p.schemaLength = static_cast<uint32_t>(xsdName.size());
  p.xmlText = kTwo.data();
  p.xmlLength = static_cast<uint32_t>(kTwo.size());
  p.recordName = "b";
  p.recordLength = 1;
  // The schema file does not exist yet. With these options the open succeeds anyway, and the flush
  // creates the file from the fields found in the records.
  p.options = kXoNoSchema | kXoWriteSchema;
  ASSERT_EQ(FhOpenX(h.f(), &p, 0), 0u) << blocks.err;
  EXPECT_EQ(Info(h, 292), xsd);
  ASSERT_EQ(FhFlushX(h.f()), 0u);
  const std::string written = ReadFile(xsd);
  EXPECT_EQ(written, Info(h, 301));
  EXPECT_NE(written.find("<xsd:element name=\"c\" type=\"xsd:string\"/>"), std::string::npos);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  // The schema file now drives a fixed field set.
  Handle f2;
  // Only the options change; the schema name in p now refers to the file just written. It does not
  // declare zz, so the write is refused.
  p.options = kXoFixed;
  ASSERT_EQ(FhOpenX(f2.f(), &p, 0), 0u) << blocks.err;
  EXPECT_EQ(Write(f2, {{"zz", "1"}}), kErrXml);
  EXPECT_EQ(blocks.err, kXdUnknownFixed);
  FhCloseX(f2.f(), 1);
}

TEST_F(XmlOpen, ReadOnlyOpenRefusesWritesAndNeverSaves) {
  const std::string file = dir / "ro.xml";
  WriteFile(file, kTwo);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b", kXoReadOnly), 0u);
  EXPECT_EQ(Write(h, {{"c", "9"}}), kErrReadOnly);
  EXPECT_EQ(FhDeleteX(h.f(), 0, 0, 0), kErrReadOnly);
  // Changing the top element's name is accepted even on a read-only file, but the close must not
  // carry it to disk.
  EXPECT_EQ(FhSetXFileInfo(h.f(), 0, 0, 293, "zz", 2), 0u);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_EQ(ReadFile(file), kTwo);
}

TEST_F(XmlOpen, SaveWhileAnotherProcessHoldsTheDocumentLeavesItIntact) {
  const std::string file = dir / "held.xml";
  WriteFile(file, kTwo);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b"), 0u);
  ASSERT_EQ(Write(h, {{"c", "5"}}), 0u);
  // One pipe tells the parent that the child holds the file, the other tells the child to let go.
  // Without this handshake the flush could run before the file is held.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FhStreamHandle s = FhOpenVor(file.c_str(), kStreamExclusive, 0);
    char c = s != kNoStream ? 'o' : 'x';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    // Leaves at once, without running the destructors and test teardown copied from the parent.
    // The end of the process also gives up its hold on the file.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  EXPECT_EQ(FhFlushX(h.f()), kErrXml);
  EXPECT_EQ(blocks.err, 302);
  EXPECT_EQ(ReadFile(file), kTwo);
  // The changed mark must survive the failed save, or the next flush would have nothing to write.
  EXPECT_NE(h.c()->flags & kXcDirty, 0u);
  (void)!write(toChild[1], "g", 1);
  int status;
  // Waits until the child is gone, so that the second flush cannot still collide with its hold.
  waitpid(pid, &status, 0);
  EXPECT_EQ(FhFlushX(h.f()), 0u);
  EXPECT_NE(ReadFile(file).find("<c>5</c>"), std::string::npos);
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(XmlOpen, FailedWriteLeavesTheOldDocument) {
  const std::string file = dir / "big.xml";
  WriteFile(file, kTwo);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b"), 0u);
  ASSERT_EQ(Write(h, {{"c", std::string(500, 'x')}}), 0u);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the size limit. Ignored, it lets
  // the write return an error that the save can handle.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers only the soft limit, so the old value can be restored without privileges. The
  // 500-character value cannot fit in 100 bytes.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  uint32_t r = FhFlushX(h.f());
  // The detail is kept and the limit lifted before anything is checked, since output of the test
  // run that goes to a file would be limited too.
  int32_t detail = blocks.err;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r, kErrXml);
  EXPECT_EQ(detail, 311);
  EXPECT_EQ(ReadFile(file), kTwo);
  EXPECT_EQ(FilesInDir(), 1u);
  // The change outlived the failed flush, so this close saves it now that the limit is gone.
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_NE(ReadFile(file).find(std::string(500, 'x')), std::string::npos);
}

TEST_F(XmlOpen, KeptHandleHoldsTheDocumentBetweenSaves) {
  const std::string file = dir / "kept.xml";
  WriteFile(file, kTwo);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b", kXoKeep), 0u);
  EXPECT_NE(h.c()->keptHandle, 0);
  EXPECT_EQ(g()->keptHandle, nullptr);
  // Tries an exclusive open from a separate process and passes the answer back as the exit code. A
  // handle it obtains ends with that process, so the probe does not disturb later steps.
  auto otherCanTake = [&]() {
    pid_t pid = fork();
    if (pid == 0) _exit(FhOpenVor(file.c_str(), kStreamExclusive, 0) != kNoStream ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(otherCanTake());
  ASSERT_EQ(Write(h, {{"c", "7"}}), 0u);
  ASSERT_EQ(FhFlushX(h.f()), 0u);
  // The flush must leave the document held; the hold ends only with the close, as the last probe
  // shows.
  EXPECT_NE(h.c()->keptHandle, 0);
  EXPECT_FALSE(otherCanTake());
  EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
  EXPECT_TRUE(otherCanTake());
}

}  // namespace

namespace {

TEST_F(XmlOpen, DataFileStatementsNeverTakeTheDescriptorWordOfAnXmlFile) {
  const std::string file = dir / "x.xml";
  WriteFile(file, kTwo);
  Handle h;
  ASSERT_EQ(Open(h, file.c_str(), nullptr, "b"), 0u);
  ASSERT_EQ(Write(h, {{"c", "8"}}), 0u);
  // The descriptor word is 1; a data-file write on it must not reach that
  // descriptor.
  testhost::XmlList l;
  // The word 1 could be mistaken for standard output. The write must be refused, and F_GETFD,
  // which fails on a closed descriptor, shows that descriptor 1 is still open.
  EXPECT_EQ(FhWriteD(h.f(), &l), kErrNotOpen);
  EXPECT_EQ(fcntl(1, F_GETFD) >= 0, true);
  // The data-file close closes it as an XML file: the document is saved.
  EXPECT_EQ(FhCloseD(h.f(), 0), 0u);
  EXPECT_EQ(h.f()->descriptor, 0);
  EXPECT_NE(ReadFile(file).find("<c>8</c>"), std::string::npos);
  EXPECT_EQ(fcntl(1, F_GETFD) >= 0, true);
}

TEST_F(XmlOpen, IndexCloseRefusesAnXmlFileAndLeavesItOpen) {
  struct Case {
    const char* name;
    // Both index closes share this signature, so one loop covers them in the plain mode 0 and the
    // deleting mode 2.
    uint16_t (*close)(FCB*, uint32_t);
    uint32_t mode;
  };
  const Case cases[] = {
      {"ISI close", FhCloseI, 0},
      {"ISI close and delete", FhCloseI, 2},
      {"AAM close", FhCloseA, 0},
      {"AAM close and delete", FhCloseA, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "x.xml";
    // Restores the document on every pass, since the previous one saved two more records into the
    // same file.
    WriteFile(file, kTwo);
    Handle h;
    ASSERT_EQ(Open(h, file.c_str(), nullptr, "b"), 0u);
    ASSERT_EQ(Write(h, {{"c", "8"}}), 0u);
    EXPECT_EQ(c.close(h.f(), c.mode), kErrNotOpen);
    // Nothing was closed or deleted: the descriptor word, descriptor 1 and
    // the document stay, and the file still takes records.
    EXPECT_EQ(h.f()->descriptor, 1);
    EXPECT_GE(fcntl(1, F_GETFD), 0);
    EXPECT_TRUE(std::filesystem::exists(file));
    ASSERT_EQ(Write(h, {{"c", "9"}}), 0u);
    // Only the XML close saves. Finding both 8 and 9 afterwards shows that the refused index close
    // lost neither the earlier change nor the ability to write.
    EXPECT_EQ(FhCloseX(h.f(), 0), 0u);
    const std::string saved = ReadFile(file);
    EXPECT_NE(saved.find("<c>8</c>"), std::string::npos);
    EXPECT_NE(saved.find("<c>9</c>"), std::string::npos);
  }
}

}  // namespace
