// The reader against the W3C XML Conformance Test Suite, read where the shared
// data lies (skipped when it is absent). Not-well-formed standalone cases must
// fail; with the keep-control-characters option only those whose sole fault is
// a reference to a forbidden control character may pass. Well-formed
// standalone cases must parse, with the option and without, to the same events.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "xml/reader.h"

using namespace zad::xml;

namespace {

const std::string kRoot = "/work/shared/data/xmlconf/";

struct TestCase {
  std::string id, type, entities, uri, ns, version, recommendation, edition;
};

struct Catalog {
  std::string base;
  std::vector<TestCase>* out;
};

void OnCatalogStart(FhXmlReadContext* c, const char* name, const char** atts) {
  if (strcmp(name, "TEST") != 0) return;
  auto* cat = reinterpret_cast<Catalog*>(c->callerWords[2]);
  TestCase t;
  t.entities = "none";  // the catalogs' default
  for (size_t i = 0; atts[i]; i += 2) {
    std::string k = atts[i], v = atts[i + 1];
    if (k == "ID") t.id = v;
    else if (k == "TYPE") t.type = v;
    else if (k == "ENTITIES") t.entities = v;
    else if (k == "URI") t.uri = cat->base + v;
    else if (k == "NAMESPACE") t.ns = v;
    else if (k == "VERSION") t.version = v;
    else if (k == "RECOMMENDATION") t.recommendation = v;
    else if (k == "EDITION") t.edition = v;
  }
  cat->out->push_back(t);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<TestCase> LoadCases() {
  const char* catalogs[] = {
      "xmltest/xmltest.xml",         "japanese/japanese.xml",       "sun/sun-valid.xml",
      "sun/sun-invalid.xml",         "sun/sun-not-wf.xml",          "oasis/oasis.xml",
      "ibm/ibm_oasis_invalid.xml",   "ibm/ibm_oasis_not-wf.xml",    "ibm/ibm_oasis_valid.xml",
      "eduni/errata-2e/errata2e.xml", "eduni/errata-3e/errata3e.xml", "eduni/errata-4e/errata4e.xml",
      "eduni/misc/ht-bh.xml",
  };
  std::vector<TestCase> cases;
  for (const char* cat : catalogs) {
    std::string path = kRoot + cat;
    Catalog c{path.substr(0, path.rfind('/') + 1), &cases};
    // Some catalogs are entity bodies with several roots: each is read inside
    // a wrapper element, without its declaration.
    std::string text = ReadAll(path);
    if (text.compare(0, 5, "<?xml") == 0) text.erase(0, text.find("?>") + 2);
    text = "<CATALOG>" + text + "</CATALOG>";
    FhXmlReadContext ctx{};
    ctx.startFn = OnCatalogStart;
    ctx.callerWords[2] = reinterpret_cast<uintptr_t>(&c);
    ctx.memoryPos = text.data();
    ctx.memoryLength = static_cast<uint32_t>(text.size());
    EXPECT_EQ(FhXmlReadStart(&ctx, nullptr), 0u) << path;
  }
  return cases;
}

bool Xml10(const TestCase& t) { return t.version != "1.1" && t.recommendation != "XML1.1"; }

// The parser follows the character classes of the fourth edition; cases that
// hold only under the fifth edition's name rules are left out.
bool CurrentEdition(const TestCase& t) { return t.edition.empty() || t.edition.find('4') != std::string::npos; }

struct Trace {
  std::string events;
};

void OnStart(FhXmlReadContext* c, const char* name, const char** atts) {
  auto* t = reinterpret_cast<Trace*>(c->callerWords[2]);
  t->events += "<" + std::string(name);
  for (size_t i = 0; atts[i]; i += 2) t->events += " " + std::string(atts[i]) + "=" + atts[i + 1];
  t->events += ">";
}
void OnEnd(FhXmlReadContext* c, const char* name) {
  auto* t = reinterpret_cast<Trace*>(c->callerWords[2]);
  t->events += "</" + std::string(name) + ">";
  // Bytes below 32 reach the text only with the keep option.
  for (uint32_t i = 0; i < c->textLength; ++i)
    if (static_cast<uint8_t>(c->text[i]) >= 32) t->events += c->text[i];
}

uint32_t Parse(const std::string& doc, uint16_t options, std::string* events = nullptr) {
  Trace t;
  FhXmlReadContext c{};
  c.startFn = OnStart;
  c.endFn = OnEnd;
  c.callerWords[2] = reinterpret_cast<uintptr_t>(&t);
  c.flags = options;
  c.memoryPos = doc.data();
  c.memoryLength = static_cast<uint32_t>(doc.size());
  uint32_t r = FhXmlReadStart(&c, nullptr);
  if (events) *events = t.events;
  return r;
}

// The document with every reference to a forbidden control character replaced
// by one to a blank; references inside comments, CDATA sections and PIs are
// text and stay.
// The length of the character reference "&#[x]digits;" at the position
// (within its first 40 characters), 0 when there is none; *value its number.
size_t CharRefAt(const std::string& doc, size_t at, unsigned long* value) {
  const size_t end = std::min(doc.size(), at + 40);
  if (at + 3 > end || doc[at] != '&' || doc[at + 1] != '#') return 0;
  const bool hex = doc[at + 2] == 'x';
  size_t p = at + 2 + (hex ? 1 : 0);
  const size_t first = p;
  while (p < end && (hex ? isxdigit(static_cast<unsigned char>(doc[p])) : isdigit(static_cast<unsigned char>(doc[p])))) ++p;
  if (p == first || p >= end || doc[p] != ';') return 0;
  // Past its leading zeros, a long number is no control character (and
  // would not fit).
  size_t lead = first;
  while (lead + 1 < p && doc[lead] == '0') ++lead;
  *value = p - lead > 8 ? ~0ul : std::stoul(doc.substr(lead, p - lead), nullptr, hex ? 16 : 10);
  return p + 1 - at;
}

std::string WithoutControlRefs(const std::string& doc, bool* had) {
  std::string out;
  size_t at = 0;
  *had = false;
  while (at < doc.size()) {
    size_t skipEnd = std::string::npos;
    if (doc.compare(at, 4, "<!--") == 0) skipEnd = doc.find("-->", at);
    else if (doc.compare(at, 9, "<![CDATA[") == 0) skipEnd = doc.find("]]>", at);
    else if (doc.compare(at, 2, "<?") == 0) skipEnd = doc.find("?>", at);
    if (skipEnd != std::string::npos) {
      out.append(doc, at, skipEnd - at);
      at = skipEnd;
      continue;
    }
    unsigned long v = 0;
    if (const size_t n = CharRefAt(doc, at, &v)) {
      if (v < 0x20 && v != 9 && v != 10 && v != 13) {
        out += "&#32;";
        *had = true;
      } else {
        out.append(doc, at, n);
      }
      at += n;
      continue;
    }
    out += doc[at++];
  }
  return out;
}

TEST(XmlConformance, W3CSuite) {
  struct stat st;
  if (stat((kRoot + "xmlconf.xml").c_str(), &st) != 0) GTEST_SKIP() << "no conformance suite at " << kRoot;
  std::vector<TestCase> cases = LoadCases();
  ASSERT_GT(cases.size(), 1000u);
  size_t notWf = 0, wf = 0, keptPasses = 0;
  for (const TestCase& t : cases) {
    if (!Xml10(t) || !CurrentEdition(t) || t.entities != "none") continue;
    std::string doc = ReadAll(t.uri);
    if (t.type == "not-wf") {
      if (t.ns == "yes") continue;
      ++notWf;
      EXPECT_NE(Parse(doc, 0), 0u) << t.id << " " << t.uri << " parsed";
      if (Parse(doc, kRoKeepControls) == 0) {
        bool had = false;
        std::string cleaned = WithoutControlRefs(doc, &had);
        EXPECT_TRUE(had && Parse(cleaned, 0) == 0)
            << t.id << " " << t.uri << " passes with the keep option but has another fault";
        ++keptPasses;
      }
    } else if (t.type == "valid" || t.type == "invalid") {
      ++wf;
      std::string plain, kept;
      EXPECT_EQ(Parse(doc, 0, &plain), 0u) << t.id << " " << t.uri;
      EXPECT_EQ(Parse(doc, kRoKeepControls, &kept), 0u) << t.id << " " << t.uri << " with the keep option";
      EXPECT_EQ(plain, kept) << t.id;
    }
  }
  EXPECT_GT(notWf, 300u);
  EXPECT_GT(wf, 300u);
  EXPECT_GT(keptPasses, 0u);
}

}  // namespace
