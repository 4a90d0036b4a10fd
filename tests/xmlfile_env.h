// Test fixture of the XML-file tests: a started library with the test
// host's list callbacks, handles with their own FCB and context, and short
// ways to open, read, write and save.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "testing/fixture.h"
#include "testing/xml_lists.h"
#include "xml/xfile.h"

namespace xftest {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Handle {
  std::unique_ptr<FCB> fcb{new FCB()};
  std::unique_ptr<XfileContext> ctx{new XfileContext()};
  Handle() { fcb->context = ctx.get(); }
  // A handle a test leaves open is closed without saving.
  ~Handle() {
    if (fcb->descriptor && pGlobalFhData) FhCloseX(fcb.get(), 1);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  FCB* f() { return fcb.get(); }
  XfileContext* c() { return ctx.get(); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Lines joined with CR LF, the default line end of a save.
inline std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

class XmlFileTest : public zadtest::LibTest {
 protected:
  void SetUp() override {
    zadtest::LibTest::SetUp();
    testhost::InstallXmlLists(g());
  }

  uint32_t Open(Handle& h, const char* file, const std::string* xml, const char* record, uint32_t options = 0,
                bool create = false, const char* root = nullptr, const std::string* schema = nullptr) {
    XfileOpenParams p{};
    p.xmlFileName = file;
    if (xml) {
      p.xmlText = xml->data();
      p.xmlLength = static_cast<uint32_t>(xml->size());
    }
    p.recordName = record;
    p.recordLength = record ? static_cast<uint32_t>(strlen(record)) : 0;
    p.rootName = root;
    p.rootLength = root ? static_cast<uint32_t>(strlen(root)) : 0;
    if (schema) {
      p.schemaFileName = schema->data();
      p.schemaLength = static_cast<uint32_t>(schema->size());
    }
    p.options = options;
    blocks.err = 0;
    return FhOpenX(h.f(), &p, create ? 1 : 0);
  }
  uint32_t OpenText(Handle& h, const std::string& xml, const char* record = nullptr, uint32_t options = 0) {
    return Open(h, nullptr, &xml, record, options);
  }

  // The document as a save writes it.
  std::string Doc(Handle& h) {
    uint32_t size = 0;
    EXPECT_EQ(FhGetXFileInfo(h.f(), 0, 0, 324, nullptr, &size), 0u);
    std::string out(size, '\0');
    uint32_t room = size;
    EXPECT_EQ(FhGetXFileInfo(h.f(), 0, 0, 300, out.data(), &room), 0u) << blocks.err;
    EXPECT_EQ(room, size);
    return out;
  }

  std::string Info(Handle& h, uint32_t code) {
    char buf[4096];
    uint32_t len = sizeof buf;
    EXPECT_EQ(FhGetXFileInfo(h.f(), 0, 0, code, buf, &len), 0u);
    return std::string(buf, len < sizeof buf ? len : sizeof buf);
  }

  uint32_t Write(Handle& h, const Fields& fields, bool insert = false, int64_t at = kRecEof) {
    testhost::XmlList l;
    for (const auto& [n, v] : fields) l.fields.push_back({n, v});
    h.f()->recordNumber = at;
    return FhWriteX(h.f(), &l, insert ? 1 : 0);
  }

  // Reads the named fields of the record the read places; an empty vector
  // for a read that placed no record.
  uint32_t Read(Handle& h, const std::vector<std::string>& names, std::vector<std::string>* out,
                bool byNumber = false, int64_t at = 0) {
    testhost::XmlList l;
    for (const auto& n : names) l.fields.push_back({n, ""});
    h.f()->recordNumber = at;
    uint32_t r = FhReadX(h.f(), &l, byNumber ? 1 : 0, nullptr, 0);
    out->clear();
    if (h.c()->currentRecord)
      for (const auto& x : l.fields) out->push_back(x.value);
    FhListTermX(h.f());
    return r;
  }

  bool AtEof(Handle& h) { return (h.f()->flagsB & kFbEof) != 0; }
  bool AtBof(Handle& h) { return (h.f()->flagsB & kFbXmlBeforeFirst) != 0; }
};

}  // namespace xftest
