// The XML reader: the callbacks and the text they see, folding to Latin-1,
// the keep-control-characters option and its front end, the input modes, the
// results of failures, and round trips through the writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/fixture.h"
#include "testing/test_host.h"
#include "xml/reader.h"
#include "xml/writer.h"

using namespace zad::xml;

namespace {

// What the callbacks saw: "<name a=v ...>" at a start with its depth, and
// "</name>text" at an end.
struct Events {
  // Starts and ends share this list in callback order, while the two vectors below grow at starts
  // only and so have their own indexes.
  std::vector<std::string> seen;
  std::vector<uint32_t> depths;
  std::vector<uint8_t> allowWs;
  int stopAt = -1;  // the callback at this index sets the stop option
};

// The context's third caller word carries the Events pointer that Prepare stores there, so both
// callbacks need a context set up by Prepare.
Events* Ev(FhXmlReadContext* c) { return reinterpret_cast<Events*>(c->callerWords[2]); }

void OnStart(FhXmlReadContext* c, const char* name, const char** atts) {
  Events* e = Ev(c);
  std::string s = "<" + std::string(name);
  // The array alternates names and values and ends with a null name, hence the step of two.
  for (size_t i = 0; atts[i]; i += 2) s += " " + std::string(atts[i]) + "=" + atts[i + 1];
  e->seen.push_back(s + ">");
  e->depths.push_back(c->depth);
  e->allowWs.push_back(gXmlReadAllowWs);
  // The event just added has index size - 1. The default stopAt of -1 never equals it, because the
  // list is no longer empty here.
  if (static_cast<int>(e->seen.size()) - 1 == e->stopAt) c->flags |= kRoStop;
}

void OnEnd(FhXmlReadContext* c, const char* name) {
  Events* e = Ev(c);
  // The length is passed explicitly because kept references such as &#0; can put zero bytes inside
  // the text.
  e->seen.push_back("</" + std::string(name) + ">" + std::string(c->text, c->textLength));
  // Holds only if a terminating zero stands at or before textLength, so the text can also be used
  // as a C string.
  EXPECT_EQ(strlen(c->text) <= c->textLength, true);
  if (static_cast<int>(e->seen.size()) - 1 == e->stopAt) c->flags |= kRoStop;
}

// Clears the whole context, input callbacks included, so anything else a test sets, such as
// UseReader's functions, must come after this call.
void Prepare(FhXmlReadContext* c, Events* e, uint16_t options) {
  memset(c, 0, sizeof *c);
  c->startFn = OnStart;
  c->endFn = OnEnd;
  c->callerWords[2] = reinterpret_cast<uintptr_t>(e);
  c->flags = options;
}

uint32_t ParseMemory(const std::string& doc, Events* e, uint16_t options = 0) {
  FhXmlReadContext c;
  Prepare(&c, e, options);
  c.memoryPos = doc.data();
  c.memoryLength = static_cast<uint32_t>(doc.size());
  // The name is null because the input comes from memory. The checks that follow run for failed
  // parses as well: whatever the result, the text buffer is gone, the stop option is cleared and
  // the global allow flag is back to 0.
  uint32_t r = FhXmlReadStart(&c, nullptr);
  EXPECT_EQ(c.text, nullptr);
  EXPECT_EQ(c.flags & kRoStop, 0);
  EXPECT_EQ(gXmlReadAllowWs, 0);
  return r;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "|";
  return s;
}

struct EventCase {
  const char* what;
  std::string doc;
  uint16_t options;
  uint32_t result;
  std::string events;  // joined with '|' after each
};

TEST(XmlReader, CallbacksSeeFoldedNamesAttributesAndText) {
  const std::string d = "<?xml version=\"1.0\"?>";
  // Some literals are split on purpose: "?" "?>" avoids a trigraph, and "\x01" "b" keeps the b
  // from being read as another hex digit. The zero byte is appended as a separate string, since a
  // literal converted to std::string would end there.
  const EventCase cases[] = {
      {"text after a child is not collected", d + "<a>x<b>y</b>z</a>", 0, 0, "<a>|<b>|</b>y|</a>|"},
      {"attributes in order", d + "<r k=\"v\" q='w &amp; &lt;'/>", 0, 0, "<r k=v q=w & <>|</r>|"},
      {"LF and TAB dropped from text", d + "<r>a\tb\nc\r\nd</r>", 0, 0, "<r>|</r>abcd|"},
      {"LF and TAB kept", d + "<r>a\tb\nc\r\nd</r>", kRoKeepControls, 0, "<r>|</r>a\tb\nc\nd|"},
      {"attribute values keep references to blanks", d + "<r a=\"&#9;&#10;x\"/>", 0, 0, "<r a=\t\nx>|</r>|"},
      {"UTF-8 folded in name, attribute and text", d + "<caf\xC3\xA9 \xC3\xA9=\"\xC3\xA9\">\xC3\xA9\xC3\xBF</caf\xC3\xA9>", 0,
       0, "<caf\xE9 \xE9=\xE9>|</caf\xE9>\xE9\xFF|"},
      {"characters above U+00FF become ?", d + "<r a=\"\xE2\x82\xAC\xC4\x80\">\xE2\x82\xAC|\xF0\x9F\x98\x80|\xC5\x93</r>",
       0, 0, "<r a=?" "?>|</r>?|?|?|"},
      {"ISO-8859-1 document", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">\xE9</r>", 0, 0,
       "<r a=\xE9>|</r>\xE9|"},
      {"CDATA text is collected", d + "<r><![CDATA[a<&]]>b</r>", 0, 0, "<r>|</r>a<&b|"},
      {"numeric references", d + "<r>&#65;&#x42;&#xe9;&#x20AC;</r>", 0, 0, "<r>|</r>AB\xE9?|"},
      {"reference to U+0001 refused", d + "<r>&#1;</r>", 0, kReNotWellFormed, "<r>|"},
      {"reference to U+0001 kept", d + "<r>a&#1;b&#x1F;&#0;</r>", kRoKeepControls, 0,
       std::string("<r>|</r>a\x01" "b\x1F") + std::string(1, '\0') + "|"},
      {"control references in attributes kept", d + "<r a=\"&#x2;&#11;\"/>", kRoKeepControls, 0, "<r a=\x02\x0B>|</r>|"},
      {"a surrogate stays refused", d + "<r>&#xD800;</r>", kRoKeepControls, kReNotWellFormed, "<r>|"},
      {"U+FFFE stays refused", d + "<r>&#xFFFE;</r>", kRoKeepControls, kReNotWellFormed, "<r>|"},
      {"a literal control character stays refused", d + "<r>\x01</r>", kRoKeepControls, kReNotWellFormed, "<r>|"},
      {"references inside CDATA and comments stay text", d + "<r><!-- &#1; --><![CDATA[&#1;]]></r>", kRoKeepControls, 0,
       "<r>|</r>&#1;|"},
      {"a genuine private-use character stays ?", d + "<r a=\"&#xF0001;\">&#xF0001;\xF3\xB0\x80\x81&#983041;</r>",
       kRoKeepControls, 0, "<r a=?>|</r>?" "??|"},
      {"Latin-1 bytes that look like a private-use character stay as they are",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xF3\xB0\x80\x81&#1;</r>", kRoKeepControls, 0,
       "<r>|</r>\xF3\xB0\x80\x81\x01|"},
      {"a control reference in a name stays refused", d + "<r&#1;/>", kRoKeepControls, kReNotWellFormed, ""},
      {"a UTF-8 mark before another declared encoding",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", 0, kReNotWellFormed, ""},
      {"a UTF-8 mark before a UTF-8 declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>", 0, 0,
       "<r>|</r>|"},
      {"not well-formed", d + "<r><a></r>", 0, kReNotWellFormed, "<r>|<a>|"},
      {"empty input", "", 0, kReNotWellFormed, ""},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    EXPECT_EQ(ParseMemory(c.doc, &e, c.options), c.result);
    // Events are compared for failing documents too: callbacks made before the error stay in the
    // list, as in "<r>|<a>|" for the mismatched end tag.
    EXPECT_EQ(Join(e.seen), c.events);
  }
}

TEST(XmlReader, DepthAndAllowFlagDuringTheParse) {
  Events e;
  ASSERT_EQ(ParseMemory("<a><b><c/></b><d/></a>", &e), 0u);
  // The depth at a start is the number of elements open around it: a is 0, b is 1, c is 2, and d
  // is 1 again once b has closed.
  EXPECT_EQ(e.depths, (std::vector<uint32_t>{0, 1, 2, 1}));
  EXPECT_EQ(e.allowWs, (std::vector<uint8_t>{0, 0, 0, 0}));
  Events k;
  ASSERT_EQ(ParseMemory("<a/>", &k, kRoKeepControls), 0u);
  // The flag is 1 inside callbacks only under the keep option; ParseMemory has checked that it is
  // 0 again afterwards.
  EXPECT_EQ(k.allowWs, (std::vector<uint8_t>{1}));
}

// A control reference, a CDATA section and a comment placed across every
// piece boundary must read as they do in one piece.
TEST(XmlReader, FrontEndStateCrossesPieceBoundaries) {
  // Only the references outside CDATA and the comment turn into characters. The one with many
  // leading zeros makes the reader carry a long unfinished reference over a boundary.
  const std::string tail = "&#x1;<![CDATA[&#2;]]><!--&#3;-->&#0000000004;&#5;</r>";
  for (size_t shift = 0; shift < tail.size() + 2; ++shift) {
    SCOPED_TRACE(shift);
    // With pieces of 4095 bytes the tail begins at offset 4090 - shift, so the first piece ends 5
    // + shift bytes into it. Each round moves the cut one byte further, until it lies past the end
    // of the document.
    size_t pad = kReadPiece - 8 - shift;
    std::string doc = "<r>" + std::string(pad, 'p') + tail;
    Events e;
    ASSERT_EQ(ParseMemory(doc, &e, kRoKeepControls), 0u);
    ASSERT_EQ(e.seen.size(), 2u);
    EXPECT_EQ(e.seen[1], "</r>" + std::string(pad, 'p') + "\x01&#2;\x04\x05");
  }
}

struct Reader {
  std::string data;
  size_t at = 0;
  std::vector<int32_t> reads;
  int opens = 0, roOpens = 0, closes = 0;
  int failAfter = -1;  // the read with this index returns -1
};
// The input callbacks receive no context, only a name or a handle, so they reach the current
// Reader through this pointer. UseReader must set it before a parse.
Reader* gIn = nullptr;

uint32_t InOpen(const char*) {
  ++gIn->opens;
  return 5;
}
uint32_t InOpenRo(const char*) {
  ++gIn->roOpens;
  return 5;
}
uint32_t InOpenFail(const char*) { return 0xFFFFFFFFu; }
int32_t InRead(uint32_t h, void* buf, uint32_t n) {
  EXPECT_EQ(h, 5u);
  EXPECT_EQ(n, kReadPiece);
  // The number of reads so far is the index of this one. With failAfter at -1 the test never holds
  // and no read fails.
  if (static_cast<int>(gIn->reads.size()) == gIn->failAfter) {
    gIn->reads.push_back(-1);
    return -1;
  }
  // Hands out what is left, at most one piece, and therefore returns 0 once the data is used up.
  size_t k = std::min<size_t>(n, gIn->data.size() - gIn->at);
  memcpy(buf, gIn->data.data() + gIn->at, k);
  gIn->at += k;
  gIn->reads.push_back(static_cast<int32_t>(k));
  return static_cast<int32_t>(k);
}
int32_t InClose(uint32_t) {
  ++gIn->closes;
  return 0;
}

void UseReader(FhXmlReadContext* c, Reader* r) {
  gIn = r;
  c->openFn = InOpen;
  c->openReadOnlyFn = InOpenRo;
  c->readFn = InRead;
  c->closeFn = InClose;
}

TEST(XmlReader, InputCallbacksPiecesAndTextGrowth) {
  // A document of exactly two pieces ends with a read of 0 bytes.
  Reader r;
  // The tags take 7 bytes, so the document has 2 * 4095 = 8190. The last full piece doesn't show
  // that the input is over, which is why a third read is expected.
  r.data = "<r>" + std::string(2 * kReadPiece - 7, 'x') + "</r>";
  ASSERT_EQ(r.data.size() % kReadPiece, 0u);
  Events e;
  FhXmlReadContext c;
  Prepare(&c, &e, kRoReadOnly);
  UseReader(&c, &r);
  ASSERT_EQ(FhXmlReadStart(&c, "doc.xml"), 0u);
  EXPECT_EQ(r.reads, (std::vector<int32_t>{4095, 4095, 0}));
  // The read-only option selects the second open function, and the plain one must not be called at
  // all.
  EXPECT_EQ(r.roOpens, 1);
  EXPECT_EQ(r.opens, 0);
  EXPECT_EQ(r.closes, 1);
  ASSERT_EQ(e.seen.size(), 2u);
  // The event is "</r>", 4 characters, followed by the 8183 x's between the tags.
  EXPECT_EQ(e.seen[1].size(), 4 + r.data.size() - 7);

  // Text of more than 65535 bytes in one element arrives whole.
  std::string big;
  // The letters cycle, so a lost or misplaced stretch of text would show up in the comparison, as
  // it might not with one repeated letter.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  Events g;
  ASSERT_EQ(ParseMemory("<r>" + big + "</r>", &g), 0u);
  ASSERT_EQ(g.seen.size(), 2u);
  EXPECT_EQ(g.seen[1], "</r>" + big);
}

TEST(XmlReader, FailureResultsCloseTheInput) {
  struct Case {
    const char* what;
    int failRead;        // index of the read that fails, -1 none
    // Fixes the order of allocations in the reader: the first one is the text buffer and the
    // second belongs to the parser, each with its own result code.
    uint64_t failMalloc;  // n-th host allocation fails, 0 none
    int stopAt;
    uint32_t result;
  } cases[] = {
      {"a negative read", 1, 0, -1, kReNotWellFormed},
      {"no text buffer", -1, 1, -1, kReMemory},
      {"no parser", -1, 2, -1, kReParser},
      {"a callback stops the parse", -1, 0, 0, kReMemory},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    testhost::Reset();
    Reader r;
    // Over 10000 bytes need three pieces, so the read with index 1 fails in mid-document and a
    // stop in the first piece leaves input unread.
    r.data = "<r>" + std::string(10000, 'x') + "<a/><b/></r>";
    r.failAfter = cs.failRead;
    Events e;
    e.stopAt = cs.stopAt;
    FhXmlReadContext c;
    Prepare(&c, &e, 0);
    UseReader(&c, &r);
    int64_t live = testhost::LiveBytes();
    if (cs.failMalloc) testhost::FailMallocAt(cs.failMalloc);
    EXPECT_EQ(FhXmlReadStart(&c, "doc.xml"), cs.result);
    // Disarms the allocation failure before the checks. The input was opened in each of these
    // cases, so it must have been closed exactly once.
    testhost::Reset();
    EXPECT_EQ(r.closes, 1);
    EXPECT_EQ(testhost::LiveBytes(), live) << "everything allocated is released";
    EXPECT_EQ(c.text, nullptr);
    EXPECT_EQ(c.flags & kRoStop, 0);
    EXPECT_EQ(gXmlReadAllowWs, 0);
    if (cs.stopAt >= 0) {
      // The stop takes effect after the piece that holds it.
      EXPECT_EQ(r.reads.size(), 1u);
    }
  }
  FhXmlReadContext c;
  Events e;
  Prepare(&c, &e, 0);
  Reader r;
  UseReader(&c, &r);
  // Replaces the function UseReader installed. A failed open yields no handle, so close must not
  // be called.
  c.openFn = InOpenFail;
  EXPECT_EQ(FhXmlReadStart(&c, "x"), kReOpen);
  EXPECT_EQ(r.closes, 0);
}

TEST(XmlReader, EveryAllocationFailureEndsCleanly) {
  std::string doc = "<?xml version=\"1.0\"?><r a=\"1\" b=\"&#1;\">";
  for (int i = 0; i < 50; ++i) doc += "<item k=\"v\">text " + std::to_string(i) + "</item>";
  // The 70000 characters make the text buffer grow, so that failures during growth are covered
  // along with those at the start.
  doc += std::string(70000, 't') + "</r>";
  Events ok;
  ASSERT_EQ(ParseMemory(doc, &ok, kRoKeepControls), 0u);
  testhost::Reset();
  uint64_t before = testhost::MallocCount();
  Events probe;
  ParseMemory(doc, &probe, kRoKeepControls);
  // Counts the host allocations of one successful parse. The loop then fails each in turn, from
  // the first to the last, and expects an error result with no bytes left behind.
  uint64_t calls = testhost::MallocCount() - before;
  ASSERT_GT(calls, 3u);
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    int64_t live = testhost::LiveBytes();
    testhost::FailMallocAt(n);
    Events e;
    uint32_t r = ParseMemory(doc, &e, kRoKeepControls);
    testhost::Reset();
    // Which of the two codes comes back depends on whether the reader's own buffer or the parser
    // was refused.
    EXPECT_TRUE(r == kReMemory || r == kReParser) << r;
    EXPECT_EQ(testhost::LiveBytes(), live);
  }
}

class XmlReaderFiles : public zadtest::LibTest {};

TEST_F(XmlReaderFiles, DefaultFileInputOnStreamHandles) {
  std::string path = dir.path() + "/in.xml";
  std::string doc = "<?xml version=\"1.0\"?>\n<r><a>1</a><b x=\"2\">3</b>";
  for (int i = 0; i < 3000; ++i) doc += "<c>" + std::to_string(i) + "</c>";  // several pieces
  doc += "</r>\n";
  std::ofstream(path, std::ios::binary) << doc;
  for (uint16_t options : {uint16_t{0}, kRoReadOnly}) {
    Events e;
    FhXmlReadContext c;
    // No input callbacks are set and no memory is given, so the reader opens the path with its own
    // file functions.
    Prepare(&c, &e, options);
    ASSERT_EQ(FhXmlReadStart(&c, path.c_str()), 0u);
    // The r, a and b elements give 6 events and each c gives 2. The start of b has index 3, after
    // the start of r and both events of a; the end of r comes last.
    ASSERT_EQ(e.seen.size(), 6u + 2 * 3000);
    EXPECT_EQ(e.seen[3], "<b x=2>");
    EXPECT_EQ(e.seen[e.seen.size() - 2], "</c>2999");
    EXPECT_EQ(g()->streams, nullptr) << "the stream is closed";
  }
  unlink(path.c_str());
  Events e;
  FhXmlReadContext c;
  Prepare(&c, &e, 0);
  EXPECT_EQ(FhXmlReadStart(&c, path.c_str()), kReOpen);
}

// Every Latin-1 string written by the writer reads back the same: all bytes
// from 1 to 255 with the keep option, and everything from the blank up without.
TEST(XmlReader, RoundTripsThroughTheWriter) {
  std::mt19937 rng(25);
  for (uint32_t wopt : {0u, kWoLatin1, kWoIndent | kWoCrLf, kWoLatin1 | kWoQuotes}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(testing::Message() << wopt << " " << keep);
      std::vector<std::pair<std::string, std::string>> items;
      for (int i = 0; i < 60; ++i) {
        std::string t, a;
        size_t n = rng() % 300;
        for (size_t k = 0; k < n; ++k) {
          // Yields 1 to 255 with the keep option and 32 to 255 without. Zero is left out because
          // the writer takes C strings, and the lower controls because the reader drops or refuses
          // them without the option.
          auto b = static_cast<char>(keep ? 1 + rng() % 255 : 32 + rng() % 224);
          (k % 2 ? t : a) += b;
        }
        items.emplace_back(t, a);
      }
      FhXmlWriteContext w;
      FhXmlWriteInit(&w);
      w.options = wopt | kWoMemory;
      std::vector<char> mem(1 << 20);
      // The writer lowers memoryRoom as it fills the buffer, so the size minus the room left is
      // the document's length when it is cut out below.
      w.memoryRoom = static_cast<uint32_t>(mem.size());
      w.memoryPos = mem.data();
      ASSERT_EQ(FhXmlWriteStart(&w, nullptr), 0u);
      ASSERT_EQ(FhXmlWriteElementStart(&w, "list"), 0u);
      for (auto& [t, a] : items) {
        ASSERT_EQ(FhXmlWriteElementStart(&w, "item\xE9"), 0u);
        ASSERT_EQ(FhXmlWriteAttrString(&w, "v", a.c_str()), 0u);
        ASSERT_EQ(FhXmlWriteString(&w, t.c_str()), 0u);
        ASSERT_EQ(FhXmlWriteElementEnd(&w), 0u);
      }
      ASSERT_EQ(FhXmlWriteEnd(&w), 0u);
      std::string doc(mem.data(), mem.size() - w.memoryRoom);
      Events e;
      ASSERT_EQ(ParseMemory(doc, &e, keep ? kRoKeepControls : 0), 0u);
      // The list element adds one event at each end, so item i has its start at 1 + 2 * i and its
      // end at 2 + 2 * i.
      ASSERT_EQ(e.seen.size(), 2 + 2 * items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(e.seen[1 + 2 * i], "<item\xE9 v=" + items[i].second + ">");
        EXPECT_EQ(e.seen[2 + 2 * i], "</item\xE9>" + items[i].first);
      }
    }
  }
}

}  // namespace
