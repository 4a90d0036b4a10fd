// The XML reader on expat. Each piece of up to 4095 bytes is read into the
// parser's own buffer and parsed there; the handlers collect an element's
// text and fold names, attributes and text from UTF-8 to Latin-1 (characters
// above U+00FF become '?').
//
// Keeping control characters: a stock parser refuses references such as
// "&#1;". While the option is on, a front end rewrites each reference to a
// control character XML 1.0 forbids into one to the private-use code point
// U+F0000 + n, and the handlers map those code points back to the bytes. A
// genuine U+F0000..U+F001F in the document is moved to U+F0020 first, so it
// still arrives as '?' and never as a control character.
#include "xml/reader.h"

#include <expat.h>

#include <cstdio>
#include <cstring>

#include "core/host.h"
#include "xml/xml_file.h"

extern "C" {
uint8_t gXmlReadAllowWs = 0;
}

namespace zad::xml {
namespace {

bool ForbiddenControl(uint32_t v) { return v < 0x20 && v != 0x9 && v != 0xA && v != 0xD; }

int HexValue(char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

bool EndsWith(const ControlRefRewriter* rw, const char* marker) {
  size_t m = strlen(marker);
  return rw->histLen >= m && memcmp(rw->hist + rw->histLen - m, marker, m) == 0;
}

// Follows where a byte stands: in text and markup (where references count),
// or in a comment, CDATA section or PI (where they are plain text). Literals
// inside markup are skipped over, so a marker inside an entity value or an
// attribute value changes nothing.
void Remember(ControlRefRewriter* rw, char b) {
  using R = ControlRefRewriter;
  if (rw->mode == R::kText && rw->quote) {
    if (b == rw->quote) rw->quote = 0;
    return;
  }
  if (rw->histLen == sizeof rw->hist) {
    memmove(rw->hist, rw->hist + 1, sizeof rw->hist - 1);
    --rw->histLen;
  }
  rw->hist[rw->histLen++] = b;
  R::Mode next = rw->mode;
  switch (rw->mode) {
    case R::kText:
      if (EndsWith(rw, "<!--"))
        next = R::kComment;
      else if (EndsWith(rw, "<![CDATA["))
        next = R::kCData;
      else if (EndsWith(rw, "<?"))
        next = R::kPi;
      else if (b == '<')
        ++rw->markupDepth;
      else if (b == '>' && rw->markupDepth > 0)
        --rw->markupDepth;
      else if ((b == '"' || b == '\'') && rw->markupDepth > 0)
        rw->quote = b;
      if (next != R::kText && rw->markupDepth > 0) --rw->markupDepth;  // its '<' was counted
      break;
    case R::kComment:
      if (EndsWith(rw, "-->")) next = R::kText;
      break;
    case R::kCData:
      if (EndsWith(rw, "]]>")) next = R::kText;
      break;
    case R::kPi:
      if (EndsWith(rw, "?>")) next = R::kText;
      break;
  }
  if (next != rw->mode) {
    rw->mode = next;
    rw->histLen = 0;
  }
}

size_t FlushRef(ControlRefRewriter* rw, char* out) {
  memcpy(out, rw->ref, rw->refLen);
  size_t n = rw->refLen;
  rw->refLen = 0;
  return n;
}

// Takes one more byte of a reference being read. False: the byte ends the
// candidate without being part of it (what was held is written unchanged).
bool RefByte(ControlRefRewriter* rw, char b, char* out, size_t* o) {
  if (rw->refLen == 1) {
    if (b == '#') {
      rw->ref[rw->refLen++] = b;
      return true;
    }
  } else if (rw->refLen == 2) {
    if (b == 'x' || (b >= '0' && b <= '9')) {
      rw->ref[rw->refLen++] = b;
      return true;
    }
  } else {
    bool hex = rw->ref[2] == 'x';
    size_t first = hex ? 3 : 2;
    if (b == ';' && rw->refLen > first) {
      uint64_t v = 0;
      for (size_t i = first; i < rw->refLen && v <= 0x10FFFF; ++i)
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(HexValue(rw->ref[i]));
      char* dst = out + *o;
      int k = 0;
      if (ForbiddenControl(static_cast<uint32_t>(v)))
        k = snprintf(dst, 16, "&#x%X;", static_cast<unsigned>(kControlStandIn + v));
      else if (v >= kControlStandIn && v < kGenuineStandIn)
        k = snprintf(dst, 16, "&#x%X;", static_cast<unsigned>(kGenuineStandIn));
      if (k > 0) {
        *o += static_cast<size_t>(k);
        rw->refLen = 0;
      } else {
        *o += FlushRef(rw, dst);
        out[(*o)++] = ';';
      }
      return true;
    }
    int d = HexValue(b);
    if (d >= 0 && (hex || d < 10) && rw->refLen < sizeof rw->ref) {
      rw->ref[rw->refLen++] = b;
      return true;
    }
  }
  *o += FlushRef(rw, out + *o);
  return false;
}

// The encoding named by the XML declaration at the start of a piece (after a
// UTF-8 byte order mark); false when there is no declaration or no encoding.
bool DeclaredEncoding(const char* in, size_t n, const char** value, size_t* len) {
  if (n >= 3 && memcmp(in, "\xEF\xBB\xBF", 3) == 0) {
    in += 3;
    n -= 3;
  }
  if (n < 5 || memcmp(in, "<?xml", 5) != 0) return false;
  const char* end = static_cast<const char*>(memmem(in, n, "?>", 2));
  if (!end) return false;
  const char* enc = static_cast<const char*>(memmem(in, static_cast<size_t>(end - in), "encoding", 8));
  if (!enc) return false;
  const char* p = enc + 8;
  while (p < end && (*p == ' ' || *p == '=' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  if (p >= end || (*p != '"' && *p != '\'')) return false;
  char q = *p++;
  const char* v = p;
  while (p < end && *p != q) ++p;
  *value = v;
  *len = static_cast<size_t>(p - v);
  return true;
}

bool IsUtf8Name(const char* v, size_t len) { return len == 5 && strncasecmp(v, "UTF-8", 5) == 0; }

void DetectEncoding(ControlRefRewriter* rw, const char* in, size_t n) {
  rw->started = true;
  auto u = [in](size_t i) { return static_cast<uint8_t>(in[i]); };
  if (n >= 2 && ((u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0xFF && u(1) == 0xFE) || u(0) == 0 ||
                 u(1) == 0)) {
    rw->passThrough = true;
    return;
  }
  const char* v;
  size_t len;
  if (DeclaredEncoding(in, n, &v, &len)) rw->utf8 = IsUtf8Name(v, len);
}

}  // namespace

size_t RewriteControlRefs(ControlRefRewriter* rw, const char* in, size_t n, char* out, bool final) {
  if (!rw->started && n > 0) DetectEncoding(rw, in, n);
  if (rw->passThrough) {
    memcpy(out, in, n);
    return n;
  }
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    char b = in[i];
    if (rw->refLen > 0 && RefByte(rw, b, out, &o)) continue;
    if (rw->utf8) {
      auto ub = static_cast<uint8_t>(b);
      if (rw->litMatch == 3 && ub >= 0x80 && ub <= 0x9F) {
        b = static_cast<char>(0xA0);  // U+F0000..U+F001F become U+F0020
        rw->litMatch = 0;
      } else if (rw->litMatch == 1 && ub == 0xB0) {
        rw->litMatch = 2;
      } else if (rw->litMatch == 2 && ub == 0x80) {
        rw->litMatch = 3;
      } else {
        rw->litMatch = ub == 0xF3 ? 1 : 0;
      }
    }
    if (rw->mode == ControlRefRewriter::kText && b == '&') {
      rw->ref[0] = b;
      rw->refLen = 1;
      continue;
    }
    out[o++] = b;
    Remember(rw, b);
  }
  if (final && rw->refLen > 0) o += FlushRef(rw, out + o);
  return o;
}

namespace {

// expat's allocator trio, all on the host's memory: each block carries its
// size in front, which the reallocation needs.
constexpr size_t kSizeHdr = 16;

void* HostMalloc(size_t n) {
  if (n > UINT32_MAX - kSizeHdr) return nullptr;
  auto* p = static_cast<uint8_t*>(OsMalloc(static_cast<uint32_t>(n + kSizeHdr)));
  if (!p) return nullptr;
  memcpy(p, &n, sizeof n);
  return p + kSizeHdr;
}

void HostFree(void* q) {
  if (q) OsFree(static_cast<uint8_t*>(q) - kSizeHdr);
}

void* HostRealloc(void* q, size_t n) {
  if (!q) return HostMalloc(n);
  void* r = HostMalloc(n);
  if (!r) return nullptr;
  size_t old;
  memcpy(&old, static_cast<uint8_t*>(q) - kSizeHdr, sizeof old);
  memcpy(r, q, old < n ? old : n);
  HostFree(q);
  return r;
}

struct Parse {
  FhXmlReadContext* ctx;
  bool keep;
  char* scratch = nullptr;  // folded copies of names and attributes
  size_t scratchSize = 0;
};

void Stop(FhXmlReadContext* c) { c->flags |= kRoStop; }

// Decodes one UTF-8 character (the parser hands over whole characters) and
// gives its Latin-1 byte.
uint8_t FoldOne(const uint8_t* s, size_t n, size_t* i, bool keep) {
  uint8_t b = s[*i];
  uint32_t cp = b;
  size_t len = 1;
  if (b >= 0xF0) {
    cp = b & 0x07;
    len = 4;
  } else if (b >= 0xE0) {
    cp = b & 0x0F;
    len = 3;
  } else if (b >= 0xC0) {
    cp = b & 0x1F;
    len = 2;
  }
  size_t k = 1;
  for (; k < len && *i + k < n && (s[*i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (s[*i + k] & 0x3F);
  *i += k;
  if (k < len) return '?';
  if (keep && cp >= kControlStandIn && cp < kGenuineStandIn) return static_cast<uint8_t>(cp - kControlStandIn);
  return cp > 0xFF ? '?' : static_cast<uint8_t>(cp);
}

// Folds a NUL-terminated string into dst; returns the end of the copy.
char* FoldString(const char* src, char* dst, bool keep) {
  auto* s = reinterpret_cast<const uint8_t*>(src);
  size_t n = strlen(src);
  for (size_t i = 0; i < n;) *dst++ = static_cast<char>(FoldOne(s, n, &i, keep));
  *dst++ = 0;
  return dst;
}

bool EnsureScratch(Parse* st, size_t need) {
  if (need <= st->scratchSize) return true;
  if (need > UINT32_MAX) return false;
  auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(need)));
  if (!p) return false;
  if (st->scratch) OsFree(st->scratch);
  st->scratch = p;
  st->scratchSize = need;
  return true;
}

void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<Parse*>(ud);
  FhXmlReadContext* c = st->ctx;
  c->flags |= kRfInElement;
  c->textLength = 0;
  c->text[0] = 0;
  if (c->startFn) {
    size_t count = 0, bytes = strlen(name) + 1;
    for (; atts[count]; ++count) bytes += strlen(atts[count]) + 1;
    size_t table = (count + 1) * sizeof(char*);
    if (!EnsureScratch(st, table + bytes)) {
      Stop(c);
    } else {
      auto** list = reinterpret_cast<const char**>(st->scratch);
      char* p = st->scratch + table;
      const char* folded = p;
      p = FoldString(name, p, st->keep);
      for (size_t i = 0; i < count; ++i) {
        list[i] = p;
        p = FoldString(atts[i], p, st->keep);
      }
      list[count] = nullptr;
      c->startFn(c, folded, list);
    }
  }
  ++c->depth;
}

void XMLCALL OnEnd(void* ud, const XML_Char* name) {
  auto* st = static_cast<Parse*>(ud);
  FhXmlReadContext* c = st->ctx;
  if (c->endFn) {
    if (!EnsureScratch(st, strlen(name) + 1)) {
      Stop(c);
    } else {
      FoldString(name, st->scratch, st->keep);
      c->endFn(c, st->scratch);
    }
  }
  c->flags &= static_cast<uint16_t>(~kRfInElement);
  c->textLength = 0;
  c->text[0] = 0;
  --c->depth;
}

void XMLCALL OnCDataStart(void* ud) { static_cast<Parse*>(ud)->ctx->flags |= kRfInCData; }
void XMLCALL OnCDataEnd(void* ud) {
  static_cast<Parse*>(ud)->ctx->flags &= static_cast<uint16_t>(~kRfInCData);
}

void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
  auto* st = static_cast<Parse*>(ud);
  FhXmlReadContext* c = st->ctx;
  if (!(c->flags & kRfInElement) || len <= 0) return;
  auto n = static_cast<size_t>(len);
  if (c->textLength + n >= c->textCapacity) {
    size_t cap = c->textLength + n + kTextChunk;
    char* grown = cap <= UINT32_MAX ? static_cast<char*>(OsMalloc(static_cast<uint32_t>(cap))) : nullptr;
    if (!grown) {
      Stop(c);
      c->flags &= static_cast<uint16_t>(~kRfInElement);
      return;
    }
    memcpy(grown, c->text, c->textLength + 1);
    OsFree(c->text);
    c->text = grown;
    c->textCapacity = static_cast<uint32_t>(cap);
  }
  auto* u = reinterpret_cast<const uint8_t*>(s);
  char* dst = c->text + c->textLength;
  for (size_t i = 0; i < n;) {
    uint8_t b = FoldOne(u, n, &i, st->keep);
    if (b < 32 && !st->keep) continue;
    *dst++ = static_cast<char>(b);
  }
  *dst = 0;
  c->textLength = static_cast<uint32_t>(dst - c->text);
}

// A UTF-8 byte order mark before a declaration of another encoding: the
// parser would believe the mark, but the document contradicts itself.
bool Utf8BomConflicts(const char* in, size_t n) {
  const char* v;
  size_t len;
  return n >= 3 && memcmp(in, "\xEF\xBB\xBF", 3) == 0 && DeclaredEncoding(in, n, &v, &len) && !IsUtf8Name(v, len);
}

// Reads the next piece: from the input callback, or from the memory input.
int32_t ReadPiece(FhXmlReadContext* c, uint32_t handle, bool fromFile, char* buf) {
  if (fromFile) {
    int32_t n = c->readFn(handle, buf, kReadPiece);
    return n > static_cast<int32_t>(kReadPiece) ? -1 : n;
  }
  uint32_t n = c->memoryLength < kReadPiece ? c->memoryLength : kReadPiece;
  if (n) memcpy(buf, c->memoryPos, n);
  c->memoryPos += n;
  c->memoryLength -= n;
  return static_cast<int32_t>(n);
}

uint32_t RunParse(FhXmlReadContext* c, XML_Parser parser, uint32_t handle, bool fromFile, bool keep) {
  ControlRefRewriter rw;
  char raw[kReadPiece];
  bool final = false, first = true;
  while (!final) {
    void* buf = keep ? raw : XML_GetBuffer(parser, kReadPiece + 1);
    if (!buf) return kReMemory;
    int32_t n = ReadPiece(c, handle, fromFile, static_cast<char*>(buf));
    if (n < 0) return kReNotWellFormed;
    final = n < static_cast<int32_t>(kReadPiece);
    if (first && Utf8BomConflicts(static_cast<const char*>(buf), static_cast<size_t>(n))) return kReNotWellFormed;
    first = false;
    int len = n;
    if (keep) {
      auto room = RewrittenRoom(static_cast<size_t>(n));
      char* dst = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(room)));
      if (!dst) return kReMemory;
      len = static_cast<int>(RewriteControlRefs(&rw, raw, static_cast<size_t>(n), dst, final));
    }
    if (XML_ParseBuffer(parser, len, final) != XML_STATUS_OK) {
      return XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY ? kReMemory : kReNotWellFormed;
    }
    if (c->flags & kRoStop) return kReMemory;
  }
  return 0;
}

}  // namespace
}  // namespace zad::xml

extern "C" uint32_t FhXmlReadStart(FhXmlReadContext* c, const char* name) {
  using namespace zad::xml;
  uint32_t handle = kNoHandle;
  if (name) {
    if (!c->openFn || !c->readFn || !c->closeFn) {
      c->openFn = DefaultOpenRead;
      c->readFn = DefaultRead;
      c->closeFn = DefaultClose;
    }
    if (!c->openReadOnlyFn) c->openReadOnlyFn = DefaultOpenRead;
    handle = ((c->flags & kRoReadOnly) ? c->openReadOnlyFn : c->openFn)(name);
    if (handle == kNoHandle) return kReOpen;
  }
  c->depth = 0;
  c->textLength = 0;
  c->flags &= 0xFF00;
  c->flags &= static_cast<uint16_t>(~kRoStop);
  uint32_t result = 0;
  XML_Parser parser = nullptr;
  bool keep = (c->flags & kRoKeepControls) != 0;
  Parse st{c, keep};
  c->text = static_cast<char*>(OsMalloc(kTextChunk));
  if (!c->text) {
    result = kReMemory;
  } else {
    c->text[0] = 0;
    c->textCapacity = kTextChunk;
    const XML_Memory_Handling_Suite mm = {HostMalloc, HostRealloc, HostFree};
    parser = XML_ParserCreate_MM(nullptr, &mm, nullptr);
    if (!parser) {
      result = kReParser;
    } else {
      XML_SetUserData(parser, &st);
      XML_SetElementHandler(parser, OnStart, OnEnd);
      XML_SetCdataSectionHandler(parser, OnCDataStart, OnCDataEnd);
      XML_SetCharacterDataHandler(parser, OnText);
      if (keep) gXmlReadAllowWs = 1;
      result = RunParse(c, parser, handle, name != nullptr, keep);
    }
  }
  if (c->text) OsFree(c->text);
  c->text = nullptr;
  c->textCapacity = 0;
  c->textLength = 0;
  c->flags &= static_cast<uint16_t>(~kRoStop);
  if (parser) XML_ParserFree(parser);
  if (st.scratch) OsFree(st.scratch);
  gXmlReadAllowWs = 0;
  if (handle != kNoHandle) c->closeFn(handle);
  return result;
}
