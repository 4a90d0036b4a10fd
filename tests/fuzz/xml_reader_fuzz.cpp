// Fuzzes the XML reader and its control-reference front end: any input must
// parse or fail cleanly; a document that parses without the keep option must
// parse with it to the same events; and the front end must give the same
// bytes however its input is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xml/reader.h"

using namespace zad::xml;

namespace {

void OnStart(FhXmlReadContext* c, const char* name, const char** atts) {
  auto* s = reinterpret_cast<std::string*>(c->callerWords[2]);
  *s += "<";
  *s += name;
  for (size_t i = 0; atts[i]; i += 2) {
    *s += " ";
    *s += atts[i];
    *s += "=";
    *s += atts[i + 1];
  }
  *s += ">";
}

void OnEnd(FhXmlReadContext* c, const char* name) {
  auto* s = reinterpret_cast<std::string*>(c->callerWords[2]);
  *s += "</";
  *s += name;
  *s += ">";
  for (uint32_t i = 0; i < c->textLength; ++i)
    if (static_cast<uint8_t>(c->text[i]) >= 32) *s += c->text[i];
}

uint32_t Parse(const uint8_t* data, size_t size, uint16_t options, std::string* events) {
  FhXmlReadContext c{};
  c.startFn = OnStart;
  c.endFn = OnEnd;
  c.callerWords[2] = reinterpret_cast<uintptr_t>(events);
  c.flags = options;
  c.memoryPos = reinterpret_cast<const char*>(data);
  c.memoryLength = static_cast<uint32_t>(size);
  uint32_t r = FhXmlReadStart(&c, nullptr);
  if (c.text != nullptr || gXmlReadAllowWs != 0) abort();
  return r;
}

std::string Rewrite(const uint8_t* data, size_t size, size_t cut) {
  ControlRefRewriter rw;
  std::string out;
  std::vector<char> buf(RewrittenRoom(size));
  const char* in = reinterpret_cast<const char*>(data);
  size_t n = RewriteControlRefs(&rw, in, cut, buf.data(), false);
  out.append(buf.data(), n);
  n = RewriteControlRefs(&rw, in + cut, size - cut, buf.data(), true);
  out.append(buf.data(), n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  std::string plain, kept;
  uint32_t r0 = Parse(data, size, 0, &plain);
  uint32_t r1 = Parse(data, size, kRoKeepControls, &kept);
  if (r0 == 0 && (r1 != 0 || plain != kept)) abort();
  // The encoding is judged from the first piece, which in a parse holds the
  // whole declaration: cuts fall behind it.
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t declEnd = text.find("?>");
  size_t from = declEnd == std::string::npos ? 2 : declEnd + 2;
  if (size > from) {
    std::string whole = Rewrite(data, size, size);
    for (size_t cut : {from, from + (size - from) / 2, size - 1})
      if (Rewrite(data, size, cut) != whole) abort();
  }
  return 0;
}
