// The XML writer: output bytes for sequences of calls, the results of refused
// pieces, the output modes and their failures, and xmllint's view of the output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "testing/fixture.h"
#include "xml/writer.h"

using namespace zad::xml;

namespace {

// Holds no line end: expectations under kWoCrLf add the \r\n themselves, and those without it run
// straight on into the root element.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kDeclLatin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

enum Op { kE, kEnd, kText, kAttr, kAttrS, kAttrE, kES, kCData, kComment, kPi, kDocType };
// One writer call as data: op picks the function, a to d are its arguments in order, and result is
// the code it is expected to return, with 0 for success. The builders below fill it by position,
// so the order of the fields matters.
struct Call {
  Op op;
  std::string a, b, c, d;
  uint32_t result = 0;
};

// The builders default r to 0, so a table row names a code just where a call is to be refused, as
// in E("c", kWeMixed).
Call E(std::string n, uint32_t r = 0) { return {kE, std::move(n), {}, {}, {}, r}; }
Call End(uint32_t r = 0) { return {kEnd, {}, {}, {}, {}, r}; }
Call T(std::string t, uint32_t r = 0) { return {kText, std::move(t), {}, {}, {}, r}; }
Call A(std::string n, std::string v, uint32_t r = 0) { return {kAttr, std::move(n), std::move(v), {}, {}, r}; }
Call AS(std::string n, uint32_t r = 0) { return {kAttrS, std::move(n), {}, {}, {}, r}; }
Call AE(uint32_t r = 0) { return {kAttrE, {}, {}, {}, {}, r}; }
Call ES(std::string n, std::string t, uint32_t r = 0) { return {kES, std::move(n), std::move(t), {}, {}, r}; }
Call CD(std::string t, uint32_t r = 0) { return {kCData, std::move(t), {}, {}, {}, r}; }
Call CM(std::string t, uint32_t r = 0) { return {kComment, std::move(t), {}, {}, {}, r}; }
Call PI(std::string n, std::string t, uint32_t r = 0) { return {kPi, std::move(n), std::move(t), {}, {}, r}; }
// Empty strings stand for absent identifiers and subset.
Call DT(std::string n, std::string pub, std::string sys, std::string sub, uint32_t r = 0) {
  return {kDocType, std::move(n), std::move(pub), std::move(sys), std::move(sub), r};
}

// The pointer leads into s itself, so the Call that owns the string has to outlive the use of the
// result.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Turns one Call into the matching writer function and hands back its code unjudged; the callers
// compare it with c.result. The arguments go over as C strings, so a zero byte inside one would
// end it there.
uint32_t Apply(FhXmlWriteContext* w, const Call& c) {
  switch (c.op) {
    case kE: return FhXmlWriteElementStart(w, c.a.c_str());
    case kEnd: return FhXmlWriteElementEnd(w);
    case kText: return FhXmlWriteString(w, c.a.c_str());
    case kAttr: return FhXmlWriteAttrString(w, c.a.c_str(), c.b.c_str());
    case kAttrS: return FhXmlWriteAttrStart(w, c.a.c_str());
    case kAttrE: return FhXmlWriteAttrEnd(w);
    case kES: return FhXmlWriteElementString(w, c.a.c_str(), c.b.c_str());
    case kCData: return FhXmlWriteCData(w, c.a.c_str());
    case kComment: return FhXmlWriteComment(w, c.a.c_str());
    case kPi: return FhXmlWritePI(w, c.a.c_str(), c.b.c_str());
    case kDocType: return FhXmlWriteDocType(w, c.a.c_str(), OrNull(c.b), OrNull(c.c), OrNull(c.d));
  }
  // Reached only by an op outside the enum, since each enumerator returns from the switch.
  return 99;
}

struct Doc {
  std::string bytes;
  uint32_t end = 0;
};

// Writes the calls into memory and ends the document.
Doc WriteDoc(uint32_t options, const std::vector<Call>& calls, const char* extra = nullptr,
             size_t room = 1 << 20) {
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  // Options and memory fields are set after init and before start. kWoMemory is added here, so
  // callers pass just the options they want to test.
  w.options = options | kWoMemory;
  std::vector<char> mem(room + 1);
  w.memoryRoom = static_cast<uint32_t>(room);
  w.memoryPos = mem.data();
  EXPECT_EQ(FhXmlWriteStartEx(&w, nullptr, extra), 0u);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // Doc. A wrong code is recorded with its index and the remaining calls still run.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(Apply(&w, calls[i]), calls[i].result) << "call " << i;
  Doc d;
  // End has to come before the bytes are measured: until then part of the output can still sit in
  // the context's buffer. memoryRoom counts down as bytes arrive, so room minus what is left is
  // the length written.
  d.end = FhXmlWriteEnd(&w);
  d.bytes.assign(mem.data(), room - w.memoryRoom);
  return d;
}

// Makes bytes readable in a failure message. LF becomes a visible \n plus a real line break, so
// long documents are compared line by line, and 0xE9 becomes \xE9. The loop variable is unsigned
// because a signed char would make 0xE9 negative and the test for 0x80 and above would miss it.
std::string Pretty(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n\n";
    else if (ch < 32 || ch >= 0x80) { char b[8]; snprintf(b, sizeof b, "\\x%02X", ch); out += b; }
    else out += static_cast<char>(ch);
  }
  return out;
}

struct OutputCase {
  const char* what;
  uint32_t options;
  std::vector<Call> calls;
  std::string expected;
};

// Each row runs its calls on a fresh context and compares the whole document. Many rows leave
// elements open on purpose: {E("r"), ...} without End() still expects </r>, so these rows also
// check that ending the document closes what is open.
TEST(XmlWriter, OutputOfCallSequences) {
  const uint32_t kPretty = kWoIndent | kWoCrLf;
  // The longest name that is accepted; the refusal table below has 81 characters turned down with
  // kWeNameLong.
  const std::string name80(80, 'n');
  // Some rows hold rules that are easy to miss. A tab stays as it is in text but becomes &#x9; in
  // an attribute value. An element that ends while its attribute value is open gets a full end
  // tag, not the short form. CDATA is split between ]] and >, so a]]>b gives one section ending in
  // a]] and a second starting with >b.
  const OutputCase cases[] = {
      {"indented tree: empty, text and parent elements", kPretty,
       {E("root"), E("empty"), End(), ES("t", "x"), E("kids"), E("a"), End(), End(), End()},
       kDecl + "\r\n<root>\r\n  <empty/>\r\n  <t>x</t>\r\n  <kids>\r\n    <a/>\r\n  </kids>\r\n</root>\r\n"},
      {"without the CR LF option the document is one line", 0,
       {E("root"), E("a"), End(), ES("b", "y"), End()}, kDecl + "<root><a/><b>y</b></root>"},
      {"indentation without line ends", kWoIndent,
       {E("root"), E("a"), End(), ES("b", "y"), End()}, kDecl + "<root>  <a/>  <b>y</b></root>"},
      {"attributes, and an attribute value open at the element end", kPretty,
       {E("r"), A("k", "v"), A("q", "1"), E("c"), AS("x"), T("v"), End(), End()},
       kDecl + "\r\n<r k=\"v\" q=\"1\">\r\n  <c x=\"v\">\r\n  </c>\r\n</r>\r\n"},
      {"escapes in text and attribute values", 0,
       {E("r"), A("a", "x\"'<&>\t\n"), T("a<b&c>\"'\t\n\r\x01\x1F")},
       kDecl + "<r a=\"x&quot;&apos;&lt;&amp;&gt;&#x9;&#xA;\">a&lt;b&amp;c&gt;\"'\t&#xA;&#xD;&#x1;&#x1F;</r>"},
      {"quotes escaped everywhere with the quote option", kWoQuotes, {ES("r", "\"'")},
       kDecl + "<r>&quot;&apos;</r>"},
      {"Latin-1 bytes become UTF-8", 0, {E("caf\xE9"), A("\xE9", "\xE9"), T("\xE9\xFF")},
       kDecl + "<caf\xC3\xA9 \xC3\xA9=\"\xC3\xA9\">\xC3\xA9\xC3\xBF</caf\xC3\xA9>"},
      {"ISO-8859-1 keeps the bytes and says so", kWoLatin1, {ES("caf\xE9", "\xE9")},
       kDeclLatin1 + "<caf\xE9>\xE9</caf\xE9>"},
      {"trim and control characters to blanks", kWoTrim | kWoCtrlToBlank,
       {E("r"), A("a", "  v \t"), T("\n x\ty \r")}, kDecl + "<r a=\"v\">x y</r>"},
      {"no declaration", kWoNoDecl | kPretty, {E("r"), End()}, "<r/>\r\n"},
      {"a name of 80 characters, end tag whole", 0, {E(name80), E("c"), End(), End()},
       kDecl + "<" + name80 + "><c/></" + name80 + ">"},
      {"compact mixed content", kPretty | kWoCompactMixed,
       {E("p"), T("a"), E("b"), T("x"), End(), T("c"), End()},
       kDecl + "\r\n<p>a<b>x</b>\r\nc</p>\r\n"},
      {"compact mixed content one level deeper leaves the line end out", kPretty | kWoCompactMixed,
       {E("p"), T("a"), E("b"), E("i"), T("x"), End(), End(), T("c"), End()},
       // <b> opens the mixed content at depth 1; the line end after </i> falls
       // due at depth 2 and is left out, the one after </b> at depth 1 is written.
       kDecl + "\r\n<p>a<b><i>x</i></b>\r\nc</p>\r\n"},
      {"CDATA, split at ]]>", 0, {E("r"), CD("a]]>b<&"), CD("]]]>")},
       kDecl + "<r><![CDATA[a]]]]><![CDATA[>b<&]]><![CDATA[]]]]]><![CDATA[>]]></r>"},
      {"comment, PI and DOCTYPE forms", kPretty,
       {DT("r", "-//P//EN", "r.dtd", ""), DT("r", "", "s.dtd", "<!ENTITY e \"v\">"), DT("r", "-//P//EN", "", ""),
        CM("note \xE9"), PI("app", "go \xE9"), E("r"), CM("in"), End()},
       kDecl + "\r\n<!DOCTYPE r PUBLIC \"-//P//EN\" \"r.dtd\">\r\n<!DOCTYPE r SYSTEM \"s.dtd\" [<!ENTITY e \"v\">]>\r\n"
               "<!DOCTYPE r>\r\n<!-- note \xC3\xA9 -->\r\n<?app go \xC3\xA9?>\r\n<r>\r\n  <!-- in -->\r\n</r>\r\n"},
      {"tab indentation", kPretty, {E("a"), E("b"), E("c"), End(), End(), End()},
       kDecl + "\r\n<a>\r\n\t<b>\r\n\t\t<c/>\r\n\t</b>\r\n</a>\r\n"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& expected = c.expected;
    FhXmlWriteContext w;
    FhXmlWriteInit(&w);
    Doc d;
    // This row is found by its text, because WriteDoc has no parameter for the indent fields. If
    // the text here and in the table differ, the row runs with the default two blanks and fails.
    if (std::string(c.what) == "tab indentation") {
      w.options = c.options | kWoMemory;
      // Set after init, like the options: one tab for each level instead of two blanks.
      w.indentChar = '\t';
      w.indentCount = 1;
      std::vector<char> mem(4096);
      w.memoryRoom = 4096;
      w.memoryPos = mem.data();
      ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
      for (const Call& call : c.calls) ASSERT_EQ(Apply(&w, call), call.result);
      d.end = FhXmlWriteEnd(&w);
      d.bytes.assign(mem.data(), 4096 - w.memoryRoom);
    } else {
      d = WriteDoc(c.options, c.calls);
    }
    EXPECT_EQ(d.end, 0u);
    // Both sides go through Pretty so that a mismatch shows control and non-ASCII bytes in a
    // readable form.
    EXPECT_EQ(Pretty(d.bytes), Pretty(expected));
  }
}

struct RefusalCase {
  const char* what;
  uint32_t options;
  std::vector<Call> calls;  // the last one is refused
  std::string written;      // the output before it; the refused piece writes nothing
};

// Runs each row up to its refused call, then checks three things: the refused piece left no bytes,
// later calls do nothing and return 0, and ending the document neither reports the error again nor
// writes.
TEST(XmlWriter, RefusedPiecesAndTheErrorFlag) {
  // 32 open elements are accepted and the next one is refused, so the depth limit is tested from
  // both sides.
  std::vector<Call> tooDeep(32, E("e"));
  tooDeep.push_back(E("e", kWeTooDeep));
  // Only 31 start tags are complete when the refusal comes. The last accepted one is still <e,
  // because its > is written when content or a child follows, and a refused child must not cause
  // that.
  std::string open31;
  for (int i = 0; i < 31; ++i) open31 += "<e>";
  // The length rows put the longest accepted text before the first refused one: 1023 and 1024 for
  // comments and CDATA, but 1022 and 1023 for a PI with the target t. Where written ends in <r,
  // the refusal must leave the start tag open.
  const RefusalCase cases[] = {
      {"81 characters", 0, {E("r"), E(std::string(81, 'n'), kWeNameLong)}, "<r"},
      {"digit first", 0, {E("1a", kWeBadName)}, ""},
      {"dash first", 0, {E("-a", kWeBadName)}, ""},
      {"dot first", 0, {E(".a", kWeBadName)}, ""},
      {"empty name", 0, {E("", kWeBadName)}, ""},
      {"blank in name", 0, {E("a b", kWeBadName)}, ""},
      {"bad attribute name", 0, {E("r"), A("a=b", "v", kWeBadName)}, "<r"},
      {"bad PI target", 0, {PI("a?", "x", kWeBadName)}, ""},
      {"text after a child", 0, {E("r"), E("c"), End(), T("x", kWeNoContent)}, "<r><c/>"},
      {"markup after text", 0, {E("r"), T("x"), E("c", kWeMixed)}, "<r>x"},
      {"comment after text", 0, {E("r"), T("x"), CM("c", kWeMixed)}, "<r>x"},
      {"text outside the root", 0, {T("x", kWeNoContent)}, ""},
      {"text outside the root, compact mixed", kWoCompactMixed, {E("r"), End(), T("x", kWeNoContent)}, "<r/>"},
      {"attribute outside a start tag", 0, {E("r"), T("x"), AS("a", kWeNoStartTag)}, "<r>x"},
      {"attribute end without a value", 0, {E("r"), AE(kWeNoAttr)}, "<r"},
      {"33 open elements", 0, tooDeep, open31 + "<e"},
      {"-- in a comment", 0, {CM("a--b", kWeBadText)}, ""},
      {"?> in a PI", 0, {PI("t", "a?>b", kWeBadText)}, ""},
      {"CDATA in an attribute value", 0, {E("r"), AS("a"), CD("x", kWeCDataInAttr)}, "<r a=\""},
      {"CDATA after a child", 0, {E("r"), E("c"), End(), CD("x", kWeNoContent)}, "<r><c/>"},
      {"comment of 1024", 0, {CM(std::string(1023, 'c')), CM(std::string(1024, 'c'), kWeTextLong)},
       "<!-- " + std::string(1023, 'c') + " -->"},
      {"PI of 1023", 0, {PI("t", std::string(1022, 'p')), PI("t", std::string(1023, 'p'), kWeTextLong)},
       "<?t " + std::string(1022, 'p') + "?>"},
      {"CDATA of 1024", 0, {E("r"), CD(std::string(1023, 'd')), CD(std::string(1024, 'd'), kWeTextLong)},
       "<r><![CDATA[" + std::string(1023, 'd') + "]]>"},
      {"markup before the start", 0, {}, ""},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    FhXmlWriteContext w;
    FhXmlWriteInit(&w);
    w.options = c.options | kWoMemory;
    std::vector<char> mem(1 << 16);
    w.memoryRoom = static_cast<uint32_t>(mem.size());
    w.memoryPos = mem.data();
    // The row without calls stands for a context that was never started. The first piece reports
    // kWeNotStarted and sets the error flag, so the second returns 0. The row stops here because
    // the checks below expect a declaration in the output.
    if (c.calls.empty()) {
      EXPECT_EQ(FhXmlWriteElementStart(&w, "r"), kWeNotStarted);
      EXPECT_EQ(FhXmlWriteComment(&w, "c"), 0u);  // the error flag is set
      continue;
    }
    ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
    for (size_t i = 0; i < c.calls.size(); ++i) ASSERT_EQ(Apply(&w, c.calls[i]), c.calls[i].result) << i;
    EXPECT_EQ(w.errorFlag, 1);
    // The document is not ended yet, so its bytes lie in two places: those already moved to mem,
    // then those waiting at the front of w.buffer. freeBytes is the unused rest of that buffer.
    std::string written(mem.data(), mem.size() - w.memoryRoom);
    written.append(w.buffer, sizeof w.buffer - w.freeBytes);
    EXPECT_EQ(written, kDecl + c.written);
    // Every later piece does nothing and reports nothing; end writes nothing more.
    for (const Call& later : {E("z"), T("z"), A("z", "z"), ES("z", "z"), CM("z"), CD("z"), End()})
      EXPECT_EQ(Apply(&w, later), 0u);
    // An unchanged memoryRoom shows that end moves nothing to memory after an error, not even
    // bytes still waiting in the buffer.
    uint32_t roomBefore = w.memoryRoom;
    EXPECT_EQ(FhXmlWriteEnd(&w), 0u);
    EXPECT_EQ(w.memoryRoom, roomBefore);
  }
}

// Output through caller callbacks that record what they are asked.
struct Sink {
  std::string bytes;
  // The size of each request, recorded before the short-write check, so a request that comes up
  // short is listed too.
  std::vector<uint32_t> writes;
  int opens = 0, closes = 0;
  uint32_t shortAfter = 0xFFFFFFFF;  // bytes after which writes come up short
  int32_t closeResult = 0;
  bool failOpen = false;
};
// The callbacks take no user pointer, so they reach the current test's sink through this global.
// The sink has to live until the writer is done with its callbacks.
Sink* gSink = nullptr;

// Hands out 7 as the handle, which the write and close callbacks check for; 0xFFFFFFFF tells the
// writer that the open failed.
uint32_t SinkOpen(const char*) {
  ++gSink->opens;
  return gSink->failOpen ? 0xFFFFFFFFu : 7;
}
// A request that would take the total past shortAfter returns n - 1 and stores none of its bytes,
// so bytes holds complete writes only. With shortAfter at 10, a first request of 46 bytes comes up
// short and bytes stays empty.
uint32_t SinkWrite(uint32_t h, const void* b, uint32_t n) {
  EXPECT_EQ(h, 7u);
  gSink->writes.push_back(n);
  if (gSink->bytes.size() + n > gSink->shortAfter) return n - 1;
  gSink->bytes.append(static_cast<const char*>(b), n);
  return n;
}
// Counts the call even when closeResult makes it fail, so tests can tell a failed close from one
// that never ran.
int32_t SinkClose(uint32_t h) {
  EXPECT_EQ(h, 7u);
  ++gSink->closes;
  return gSink->closeResult;
}

// The callbacks are set after init and before start. The sink's own counters are left as they are;
// a test that reuses a sink clears it itself.
void InitWithSink(FhXmlWriteContext* w, Sink* s) {
  FhXmlWriteInit(w);
  gSink = s;
  w->openFn = SinkOpen;
  w->writeFn = SinkWrite;
  w->closeFn = SinkClose;
}

TEST(XmlWriter, FileCallbacksSeeBufferedWritesAndOneClose) {
  Sink s;
  FhXmlWriteContext w;
  InitWithSink(&w, &s);
  ASSERT_EQ(FhXmlWriteStart(&w, "out.xml"), 0u);
  // A second start on a running context is refused and must not open the file again, hence the
  // count of one below.
  EXPECT_EQ(FhXmlWriteStart(&w, "out.xml"), kWeStarted);
  EXPECT_EQ(s.opens, 1);
  InitWithSink(&w, &s);
  // Assigning in place keeps the sink's address, so gSink remains valid while the counters start
  // over for the second document.
  s = Sink{};
  ASSERT_EQ(FhXmlWriteStart(&w, "out.xml"), 0u);
  std::string expected = kDecl + "<r>";
  ASSERT_EQ(FhXmlWriteElementStart(&w, "r"), 0u);
  // Each item comes out as 23 bytes, the & taking five of them, so 300 items make 6900 bytes. That
  // is far more than one write of at most 1024 can carry, and output has to be passed on while the
  // document is still growing.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(FhXmlWriteElementString(&w, "item", "value&"), 0u);
    expected += "<item>value&amp;</item>";
  }
  // No call closes r; its end tag comes from FhXmlWriteEnd.
  expected += "</r>";
  EXPECT_TRUE(s.writes.size() > 1);
  for (uint32_t n : s.writes) EXPECT_LE(n, 1024u);
  ASSERT_EQ(FhXmlWriteEnd(&w), 0u);
  EXPECT_EQ(s.bytes, expected);
  EXPECT_EQ(s.closes, 1);
  EXPECT_EQ(FhXmlWriteEnd(&w), 0u);
  EXPECT_EQ(s.closes, 1) << "a second end closes nothing";
}

TEST(XmlWriter, OutputFailures) {
  {
    SCOPED_TRACE("open fails, or no name");
    Sink s;
    s.failOpen = true;
    FhXmlWriteContext w;
    InitWithSink(&w, &s);
    EXPECT_EQ(FhXmlWriteStart(&w, "x"), kWeOpen);
    // The open gave no handle, so end has nothing to close and returns 0 rather than reporting the
    // failed start twice.
    EXPECT_EQ(FhXmlWriteEnd(&w), 0u);
    EXPECT_EQ(s.closes, 0);
    FhXmlWriteInit(&w);
    // The memory tests pass a null name as well, but with kWoMemory set. Without that option a
    // null name is an open error.
    EXPECT_EQ(FhXmlWriteStart(&w, nullptr), kWeOpen);
  }
  {
    SCOPED_TRACE("a short write, then the close still runs");
    Sink s;
    s.shortAfter = 1500;
    FhXmlWriteContext w;
    InitWithSink(&w, &s);
    ASSERT_EQ(FhXmlWriteStart(&w, "x"), 0u);
    ASSERT_EQ(FhXmlWriteElementStart(&w, "r"), 0u);
    uint32_t first = 0;
    // An item is 14 bytes, so 200 of them make 2800 and pass the limit of 1500 well inside the
    // loop. The loop stops at the first error, because later calls would return 0 and hide it.
    for (int i = 0; i < 200 && first == 0; ++i) first = FhXmlWriteElementString(&w, "item", "v");
    EXPECT_EQ(first, kWeShortWrite);
    // The element call has already reported the short write, so end returns 0, yet it still has to
    // close the handle.
    EXPECT_EQ(FhXmlWriteEnd(&w), 0u);
    EXPECT_EQ(s.closes, 1);
  }
  {
    SCOPED_TRACE("the short write falls on the last flush, reported by end");
    Sink s;
    // The whole document is 46 bytes and waits in the buffer, so start and the element succeed and
    // the limit of 10 is first met when end flushes.
    s.shortAfter = 10;
    FhXmlWriteContext w;
    InitWithSink(&w, &s);
    ASSERT_EQ(FhXmlWriteStart(&w, "x"), 0u);
    ASSERT_EQ(FhXmlWriteElementString(&w, "r", "v"), 0u);
    EXPECT_EQ(FhXmlWriteEnd(&w), kWeShortWrite);
    EXPECT_EQ(s.closes, 1);
  }
  {
    SCOPED_TRACE("a failed close is reported");
    Sink s;
    // All bytes arrive before the close fails, so the output is complete and just the return code
    // tells of the failure.
    s.closeResult = -1;
    FhXmlWriteContext w;
    InitWithSink(&w, &s);
    ASSERT_EQ(FhXmlWriteStart(&w, "x"), 0u);
    ASSERT_EQ(FhXmlWriteElementString(&w, "r", "v"), 0u);
    EXPECT_EQ(FhXmlWriteEnd(&w), kWeClose);
    EXPECT_EQ(s.bytes, kDecl + "<r>v</r>");
  }
  {
    SCOPED_TRACE("a memory area too small");
    for (size_t room : {size_t{0}, size_t{100}, size_t{1500}}) {
      FhXmlWriteContext w;
      FhXmlWriteInit(&w);
      w.options = kWoMemory;
      // One char more than the writer is told about, so that data() points at real storage even
      // when room is 0.
      std::vector<char> mem(room + 1);
      w.memoryRoom = static_cast<uint32_t>(room);
      w.memoryPos = mem.data();
      // Start succeeds even with a room of 0, since the declaration goes to the buffer first; the
      // lack of room shows up at a later flush.
      ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
      ASSERT_EQ(FhXmlWriteElementStart(&w, "r"), 0u);
      uint32_t first = 0;
      for (int i = 0; i < 200 && first == 0; ++i) first = FhXmlWriteElementString(&w, "item", "v");
      uint32_t end = FhXmlWriteEnd(&w);
      // The error comes either from an item or, if none failed, from the final flush in end. Which
      // one it is depends on the room, so whichever came first is checked.
      EXPECT_EQ(first == 0 ? end : first, kWeMemory) << room;
      // Catches memoryRoom wrapping below zero: with a room of 100 and a memoryRoom near
      // 4294967295, the unsigned difference would be far above 100.
      EXPECT_LE(room - w.memoryRoom, room);
    }
  }
}

TEST(XmlWriter, SizeProbeCountsWhatMemoryOutputWrites) {
  // The two bytes of the attribute value grow to seven in the output, two for the é and five for
  // &amp;, so a count of input bytes would not match.
  std::vector<Call> calls = {E("r"), A("a", "\xE9&"), ES("b", std::string(3000, 'x')), CM("c"), End()};
  Doc real = WriteDoc(kWoIndent | kWoCrLf, calls);
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  // No memory pointer or room is set, as a probe just counts. The layout options have to equal
  // those of the WriteDoc call above, or the two sizes differ.
  w.options = kWoMemory | kWoSizeProbe | kWoIndent | kWoCrLf;
  ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
  for (const Call& c : calls) ASSERT_EQ(Apply(&w, c), 0u);
  ASSERT_EQ(FhXmlWriteEnd(&w), 0u);
  EXPECT_EQ(w.sizeCount, real.bytes.size());
}

TEST(XmlWriter, LongPiecesAreWrittenWhole) {
  // A comment of this length would be refused by FhXmlWriteComment. As the extra text of the start
  // call it is copied as it stands, on a line of its own after the declaration.
  std::string extra = "<!-- " + std::string(3000, 'h') + " -->";
  std::string sub(2500, ' ');
  std::string pub(1500, 'p'), sys(1500, 's');
  Doc d = WriteDoc(kWoCrLf, {DT("r", pub, sys, sub), E("r"), End()}, extra.c_str());
  EXPECT_EQ(d.end, 0u);
  EXPECT_EQ(d.bytes, kDecl + "\r\n" + extra + "\r\n<!DOCTYPE r PUBLIC \"" + pub + "\" \"" + sys + "\" [" + sub +
                         "]>\r\n<r/>\r\n");
  // Deep indentation: 255 blanks a level, 32 levels.
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  w.options = kWoMemory | kWoIndent | kWoCrLf | kWoNoDecl;
  w.indentCount = 255;
  // The indentation alone comes to 255 * (496 + 465) = 245055 blanks over all start and end tags,
  // which fits in this megabyte.
  std::vector<char> mem(1 << 20);
  w.memoryRoom = static_cast<uint32_t>(mem.size());
  w.memoryPos = mem.data();
  ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
  std::string expected;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(FhXmlWriteElementStart(&w, "e"), 0u);
    // The parent's > is due only once a child follows, so it is added here on the child's turn and
    // not together with the parent's own <e.
    if (i > 0) expected += ">\r\n";
    expected += std::string(255 * i, ' ') + "<e";
  }
  // The innermost element is empty and closes as />, so the end tags that follow start at level
  // 30, not 31. All of them come from FhXmlWriteEnd.
  expected += "/>\r\n";
  for (int i = 30; i >= 0; --i) expected += std::string(255 * i, ' ') + "</e>\r\n";
  ASSERT_EQ(FhXmlWriteEnd(&w), 0u);
  EXPECT_EQ(std::string(mem.data(), mem.size() - w.memoryRoom), expected);
}

TEST(XmlWriter, ControlBlanksLeaveTheCallersTextAlone) {
  // Writable arrays rather than literals, so that blanking done in place would show up in the
  // comparison at the end.
  char text[] = "a\x01\tb\n";
  char value[] = "\x02v";
  Doc d = WriteDoc(kWoCtrlToBlank, {E("r"), A("a", value), T(text)});
  EXPECT_EQ(d.bytes, kDecl + "<r a=\" v\">a  b </r>");
  // WriteDoc above worked on copies held in the Call objects. This second pass hands the writer
  // the arrays themselves, which is what the final comparisons depend on.
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  w.options = kWoMemory | kWoCtrlToBlank;
  std::vector<char> mem(256);
  w.memoryRoom = 256;
  w.memoryPos = mem.data();
  ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
  ASSERT_EQ(FhXmlWriteElementStart(&w, "r"), 0u);
  ASSERT_EQ(FhXmlWriteAttrString(&w, "a", value), 0u);
  ASSERT_EQ(FhXmlWriteString(&w, text), 0u);
  ASSERT_EQ(FhXmlWriteEnd(&w), 0u);
  EXPECT_STREQ(text, "a\x01\tb\n");
  EXPECT_STREQ(value, "\x02v");
}

// The process id keeps test runs that go on at the same time from sharing a file. An unset or
// empty TMPDIR falls back to /tmp.
std::string TempPath(const char* leaf) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/zad_xmlw_" + std::to_string(getpid()) + "_" + leaf;
}

// Binary mode keeps CR LF as written. A file that cannot be opened reads as an empty string, which
// then fails the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture starts the library, which file output without callbacks needs, and supplies the
// directory used for the files.
class XmlWriterFiles : public zadtest::LibTest {};

TEST_F(XmlWriterFiles, DefaultFileOutputOnStreamHandles) {
  std::string path = dir.path() + "/plain.xml";
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(5000, 'o');  // a longer file is truncated
  }
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  w.options = kWoCrLf;
  ASSERT_EQ(FhXmlWriteStart(&w, path.c_str()), 0u);
  ASSERT_EQ(FhXmlWriteElementString(&w, "r", "v"), 0u);
  ASSERT_EQ(FhXmlWriteEnd(&w), 0u);
  EXPECT_EQ(ReadFile(path), kDecl + "\r\n<r>v</r>\r\n");
  EXPECT_EQ(g()->streams, nullptr) << "the stream is closed";
  FhXmlWriteInit(&w);
  EXPECT_EQ(FhXmlWriteStart(&w, (dir.path() + "/no/such/dir/x.xml").c_str()), kWeOpen);
}

// Has to stay a plain TEST: under the fixture the library would be started and this case would no
// longer be tested.
TEST(XmlWriter, DefaultFileOutputNeedsAStartedLibrary) {
  FhXmlWriteContext w;
  FhXmlWriteInit(&w);
  EXPECT_EQ(FhXmlWriteStart(&w, "x.xml"), kWeOpen);
}

// xmllint (test-only) must find the writer's documents well-formed, with every
// option that changes the bytes.
TEST(XmlWriter, XmllintFindsOutputWellFormed) {
  if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  // Control characters other than TAB, LF and CR have no well-formed form;
  // the blanking variant takes them too.
  std::string all = "\t\n\r";
  for (int b = 32; b < 256; ++b) all += static_cast<char>(b);
  std::string allControls;
  // Starts at 1 because the text is passed as a C string and a zero byte would end it.
  for (int b = 1; b < 256; ++b) allControls += static_cast<char>(b);
  // The texts end close to their own terminators: a comment in -, a PI in ? and a CDATA section in
  // ]]. Later lines address entries by position, so a call added before the m element shifts those
  // indexes.
  std::vector<Call> calls = {DT("r", "-//P//EN", "r.dtd", ""), CM("c \xE9 -"), PI("app", "x \xE9 ?"),
                             E("r"), A("a", all), A("b", "'\"\t\n\r"), E("t"), T(all), End(),
                             E("c"), CD("x]]>y \xE9 ]]"), End(), E("m"), T("a"), E("i"), T("b"), End(), T("c"), End(),
                             ES(std::string(80, 'n'), "x"), ES("caf\xE9", "\xFF"), End()};
  const uint32_t variants[] = {0, kWoIndent | kWoCrLf, kWoLatin1, kWoLatin1 | kWoIndent | kWoCrLf | kWoCompactMixed,
                               kWoQuotes | kWoTrim, kWoCtrlToBlank | kWoCompactMixed | kWoCrLf};
  for (uint32_t options : variants) {
    SCOPED_TRACE(options);
    std::vector<Call> cs = calls;
    // Entry 5 is the attribute b and entry 7 the text of t; both take the control characters that
    // this option turns into blanks.
    if (options & kWoCtrlToBlank) cs[5].b = cs[7].a = allControls;
    // Entries 12 to 18 are the whole m element, from its start to its End(), so the remaining
    // calls stay balanced.
    if (!(options & kWoCompactMixed))  // mixed content needs the option
      cs.erase(cs.begin() + 12, cs.begin() + 19);
    Doc d = WriteDoc(options, cs);
    ASSERT_EQ(d.end, 0u);
    std::string path = TempPath("lint.xml");
    {
      // The inner scope closes the stream, so the bytes are on disk before xmllint opens the file.
      std::ofstream out(path, std::ios::binary);
      out << d.bytes;
    }
    int rc = system(("xmllint --noout --nonet " + path + " 2>&1").c_str());
    EXPECT_EQ(rc, 0) << Pretty(d.bytes);
    unlink(path.c_str());
  }
}

}  // namespace
