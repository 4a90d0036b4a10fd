// The XML writer. All output passes the context's 1024-byte buffer; a piece is
// preceded by a flush when it would not fit with a margin of ten bytes, and a
// piece longer than the buffer is copied in buffer-sized parts.
//
// States: 0 not started, 1 a start tag is open, 2 inside content after text,
// 3 after markup (a line end was due), 4 an attribute value is open. Every
// failure sets the error flag; from then on pieces do nothing and return 0, so
// the first non-zero result is the outcome of the whole document.
#include "xml/writer.h"

#include <cstring>

#include "xml/xml_file.h"

namespace {

using namespace zad::xml;
using Ctx = FhXmlWriteContext;

// Taken from the context's own array, so the free and used counts cannot drift from the real
// buffer size.
constexpr uint32_t kBufSize = sizeof(FhXmlWriteContext::buffer);
// Slack that Reserve keeps on top of the piece itself: for a two-byte piece it flushes once fewer
// than 12 bytes are free.
constexpr uint32_t kMargin = 10;

// Returns the code it was given, so a caller can set the flag and leave in one statement. Passing
// an error through it a second time on the way out is harmless.
uint32_t Fail(Ctx* c, uint32_t e) {
  c->errorFlag = 1;
  return e;
}

// Free count and write position describe the same fill level and must change together; Flush
// derives the number of used bytes from the free count alone.
void ResetBuffer(Ctx* c) {
  c->freeBytes = kBufSize;
  c->writePos = c->buffer;
}

// Empties the buffer into memory or the write callback. Failures are flagged here already, so
// helpers may pass them up unchanged. On failure the buffer is not reset.
uint32_t Flush(Ctx* c) {
  uint32_t used = kBufSize - c->freeBytes;
  if (used == 0) return 0;
  if (c->options & kWoMemory) {
    if (c->options & kWoSizeProbe) {
      // A size probe copies nothing and does not look at the remaining room; it adds up what would
      // have been written. The total is complete only after the final flush in FhXmlWriteEnd.
      c->sizeCount += used;
    } else {
      // The check covers the whole buffer content: if it does not fit, no part of it is copied.
      if (c->memoryRoom < used) return Fail(c, kWeMemory);
      memcpy(c->memoryPos, c->buffer, used);
      c->memoryPos += used;
      c->memoryRoom -= used;
    }
  } else if (c->writeFn(c->handle, c->buffer, used) != used) {
    return Fail(c, kWeShortWrite);
  }
  ResetBuffer(c);
  return 0;
}

// Flushes when fewer than n plus the margin bytes are free.
uint32_t Reserve(Ctx* c, size_t n) {
  if (c->freeBytes < n + kMargin) return Flush(c);
  return 0;
}

// Does not check for room; the caller must have made sure that a byte is free.
void PutByte(Ctx* c, char b) {
  *c->writePos++ = b;
  --c->freeBytes;
}

// Copies bytes, flushing whenever the buffer runs full.
uint32_t PutRaw(Ctx* c, const char* p, size_t n) {
  while (n > 0) {
    if (c->freeBytes == 0)
      if (uint32_t e = Flush(c)) return e;
    // Takes what fits and leaves the rest for the next round. With an empty 1024-byte buffer, 1500
    // bytes go out as 1024, a flush, then 476.
    size_t part = n < c->freeBytes ? n : c->freeBytes;
    memcpy(c->writePos, p, part);
    c->writePos += part;
    c->freeBytes -= static_cast<uint32_t>(part);
    p += part;
    n -= part;
  }
  return 0;
}

uint32_t PutRaw(Ctx* c, const char* s) { return PutRaw(c, s, strlen(s)); }

// One Latin-1 byte, as UTF-8 unless the document is ISO-8859-1.
void PutLatin1(Ctx* c, uint8_t b) {
  // Bytes from 0x80 up become two, so the caller needs two free bytes. 0xE9 gives 0xC3 (0xC0 | 3)
  // and 0xA9 (0x80 | 0x29).
  if (b >= 0x80 && !(c->options & kWoLatin1)) {
    PutByte(c, static_cast<char>(0xC0 | (b >> 6)));
    PutByte(c, static_cast<char>(0x80 | (b & 0x3F)));
  } else {
    PutByte(c, static_cast<char>(b));
  }
}

// Text that is copied without escaping (comments, PIs, CDATA, DOCTYPE pieces,
// the extra header text), with its Latin-1 bytes encoded.
uint32_t PutPlain(Ctx* c, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Two free bytes are the worst case for one input byte, so an encoded pair is never split
    // between two flushes.
    if (c->freeBytes < 2)
      if (uint32_t e = Flush(c)) return e;
    PutLatin1(c, static_cast<uint8_t>(s[i]));
  }
  return 0;
}

uint32_t PutPlain(Ctx* c, const char* s) { return PutPlain(c, s, strlen(s)); }

// Works like PutRaw but fills instead of copying, so an indentation wider than the buffer is also
// written in parts.
uint32_t PutIndent(Ctx* c, size_t n) {
  while (n > 0) {
    if (c->freeBytes == 0)
      if (uint32_t e = Flush(c)) return e;
    size_t part = n < c->freeBytes ? n : c->freeBytes;
    memset(c->writePos, c->indentChar, part);
    c->writePos += part;
    c->freeBytes -= static_cast<uint32_t>(part);
    n -= part;
  }
  return 0;
}

// Judges Latin-1 bytes, before any encoding. From 0xC0 up only 0xD7 and 0xF7, the multiplication
// and division signs, are refused; 0x80 to 0xBF are refused as a whole.
bool NameByteOk(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == ':' || b == '-' || b == '.' || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) ||
         b >= 0xF8;
}

bool NameOk(const char* name) {
  if (!name || !*name) return false;
  auto first = static_cast<uint8_t>(name[0]);
  // Digits, '-' and '.' are allowed inside a name but cannot begin one.
  if (first == '-' || first == '.' || (first >= '0' && first <= '9')) return false;
  for (const char* p = name; *p; ++p)
    if (!NameByteOk(static_cast<uint8_t>(*p))) return false;
  return true;
}

uint32_t PutName(Ctx* c, const char* name) {
  for (const char* p = name; *p; ++p) {
    if (c->freeBytes <= 9)
      if (uint32_t e = Flush(c)) return e;
    PutLatin1(c, static_cast<uint8_t>(*p));
  }
  return 0;
}

// Writes the text that ends a line of markup, then the line end unless
// compact mixed content is still open below the current depth.
uint32_t LineEnd(Ctx* c, const char* text) {
  size_t n = strlen(text);
  if (uint32_t e = Reserve(c, n)) return e;
  if (uint32_t e = PutRaw(c, text, n)) return e;
  // The depth compared here is the one after an element end has been counted off. With mixed
  // content marked at depth 1, a line ending at depth 2 adds no break and stays in the text state;
  // one ending at depth 1 clears the mark.
  if ((c->options & kWoCompactMixed) && c->mixedDepth != 0 && c->mixedDepth < c->depth) {
    c->state = kWsText;
    return 0;
  }
  c->mixedDepth = 0;
  if (c->options & kWoCrLf)
    if (uint32_t e = PutRaw(c, "\r\n", 2)) return e;
  c->state = kWsMarkup;
  return 0;
}

// The checks of the markup opening rule that can refuse the piece; they run
// before anything is written.
uint32_t MarkupAllowed(const Ctx* c) {
  // These codes are only returned, not flagged; the public functions pass them through Fail.
  if (c->state == kWsIdle) return kWeNotStarted;
  if (c->state == kWsText && !(c->options & kWoCompactMixed)) return kWeMixed;
  return 0;
}

uint32_t AttrEnd(Ctx* c) {
  char q[2] = {static_cast<char>(c->quoteChar), 0};
  if (uint32_t e = PutRaw(c, q, 1)) return e;
  c->state = kWsStartTag;
  return 0;
}

// Ends what is open before a piece of markup and writes its indentation and
// its opening text.
uint32_t OpenMarkup(Ctx* c, const char* markup) {
  if (uint32_t e = MarkupAllowed(c)) return e;
  // Text state gets this far only with compact mixed content. The depth is remembered so that
  // markup nested deeper stays on the same line.
  if (c->state == kWsText && c->mixedDepth == 0) c->mixedDepth = c->depth;
  // The order matters: closing the attribute leaves the start tag open, and the next test then
  // closes that tag as well.
  if (c->state == kWsAttr)
    if (uint32_t e = AttrEnd(c)) return e;
  if (c->state == kWsStartTag)
    if (uint32_t e = LineEnd(c, ">")) return e;
  size_t indent = 0;
  // Evaluated after LineEnd, which may just have cleared the mixed mark. With an indent count of 2
  // and depth 3 this gives six characters; inside compact mixed content it gives none, since
  // blanks there would become part of the text.
  if ((c->options & kWoIndent) && !((c->options & kWoCompactMixed) && c->mixedDepth != 0))
    indent = static_cast<size_t>(c->indentCount) * c->depth;
  size_t n = strlen(markup);
  if (uint32_t e = Reserve(c, n + indent)) return e;
  if (uint32_t e = PutIndent(c, indent)) return e;
  return PutRaw(c, markup, n);
}

// Text and attribute values: control bytes, trimming, escapes, encoding.
uint32_t PutEscaped(Ctx* c, const char* text) {
  // Trimming and output both read through this mapping, so with the blank option a line feed or
  // TAB at either end is trimmed like a blank.
  auto at = [c, text](size_t i) {
    auto b = static_cast<uint8_t>(text[i]);
    return ((c->options & kWoCtrlToBlank) && b >= 1 && b <= 31) ? static_cast<uint8_t>(' ') : b;
  };
  size_t begin = 0, end = strlen(text);
  if (c->options & kWoTrim) {
    while (begin < end && at(begin) == ' ') ++begin;
    while (end > begin && at(end - 1) == ' ') --end;
  }
  bool inAttr = c->state == kWsAttr;
  // Inside an attribute value both kinds of quote are escaped, whichever one delimits it; in
  // content only when the option asks for it.
  bool quotes = inAttr || (c->options & kWoQuotes);
  for (size_t i = begin; i < end; ++i) {
    // Leaves at least ten bytes free for each input byte. The longest replacements, such as &quot;
    // or &#x1F;, take six, so the PutRaw calls below need no flush and their results can be
    // ignored.
    if (c->freeBytes <= 9)
      if (uint32_t e = Flush(c)) return e;
    uint8_t b = at(i);
    const char* esc = nullptr;
    switch (b) {
      case '&': esc = "&amp;"; break;
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      case '"': esc = quotes ? "&quot;" : nullptr; break;
      case '\'': esc = quotes ? "&apos;" : nullptr; break;
      default: break;
    }
    if (esc) {
      PutRaw(c, esc);
    } else if (b < 32 && (b != '\t' || inAttr)) {
      // A TAB in an attribute value would be read back as a blank.
      static const char kHex[] = "0123456789ABCDEF";
      char ref[8] = "&#x";
      size_t k = 3;
      // The high digit is written only when it is not zero: byte 10 becomes &#xA; and byte 31
      // becomes &#x1F;.
      if (b >= 16) ref[k++] = kHex[b >> 4];
      ref[k++] = kHex[b & 15];
      ref[k++] = ';';
      PutRaw(c, ref, k);
    } else {
      PutLatin1(c, b);
    }
  }
  return 0;
}

uint32_t ElementEnd(Ctx* c) {
  // An end with no element open is ignored and is not an error.
  if (c->depth == 0) return 0;
  uint8_t before = c->state;
  // Counted off before anything is written, so the end tag gets the indentation of its start tag
  // and LineEnd sees the parent's depth. The name stays readable in its slot.
  --c->depth;
  const char* name = c->nameStack[c->depth];
  // A start tag that received no content is closed in short form, without repeating the name.
  if (before == kWsStartTag) return LineEnd(c, "/>");
  // After text the end tag must follow directly. OpenMarkup would add indentation to the content,
  // or refuse the piece when mixed content is not enabled.
  if (before == kWsText) {
    if (uint32_t e = Reserve(c, 2)) return e;
    if (uint32_t e = PutRaw(c, "</", 2)) return e;
  } else if (uint32_t e = OpenMarkup(c, "</")) {
    return e;
  }
  if (uint32_t e = PutName(c, name)) return e;
  return LineEnd(c, ">");
}

bool Contains(const char* s, const char* what) { return strstr(s, what) != nullptr; }

}  // namespace

extern "C" {

// Clears everything, including options, callbacks and memory fields, so those have to be set after
// this call and before the start.
void FhXmlWriteInit(FhXmlWriteContext* c) {
  memset(c, 0, sizeof *c);
  c->state = kWsIdle;
  c->indentCount = 2;
  c->indentChar = ' ';
  c->quoteChar = '"';
  c->handle = kNoHandle;
}

uint32_t FhXmlWriteStartEx(FhXmlWriteContext* c, const char* name, const char* extra) {
  if (c->state != kWsIdle) return Fail(c, kWeStarted);
  c->errorFlag = 0;
  if (!(c->options & kWoMemory)) {
    if (!name) return Fail(c, kWeOpen);
    // If one callback is missing all three are replaced, so a handle is never passed between
    // functions of different sets.
    if (!c->openFn || !c->writeFn || !c->closeFn) {
      c->openFn = DefaultOpenWrite;
      c->writeFn = DefaultWrite;
      c->closeFn = DefaultClose;
    }
    c->handle = c->openFn(name);
    if (c->handle == kNoHandle) return Fail(c, kWeOpen);
  }
  ResetBuffer(c);
  c->depth = 0;
  c->mixedDepth = 0;
  // Set only after a successful open; a failed open leaves the context not started, and another
  // start may be tried.
  c->state = kWsMarkup;
  // Leaving out the declaration also leaves out the extra header text.
  if (c->options & kWoNoDecl) return 0;
  const char* decl = (c->options & kWoLatin1) ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                              : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  if (uint32_t e = LineEnd(c, decl)) return e;
  if (extra) {
    if (uint32_t e = PutPlain(c, extra)) return e;
    if (uint32_t e = LineEnd(c, "")) return e;
  }
  return 0;
}

uint32_t FhXmlWriteStart(FhXmlWriteContext* c, const char* name) {
  return FhXmlWriteStartEx(c, name, nullptr);
}

uint32_t FhXmlWriteDocType(FhXmlWriteContext* c, const char* name, const char* publicId,
                           const char* systemId, const char* subset) {
  if (c->errorFlag) return 0;
  uint32_t e = OpenMarkup(c, "<!DOCTYPE ");
  if (!e) e = PutPlain(c, name ? name : "");
  // A public identifier is written only together with a system identifier; given alone it is
  // dropped.
  if (!e && publicId && systemId) {
    e = PutRaw(c, " PUBLIC \"");
    if (!e) e = PutPlain(c, publicId);
    if (!e) e = PutRaw(c, "\" \"");
    if (!e) e = PutPlain(c, systemId);
    if (!e) e = PutRaw(c, "\"");
  } else if (!e && systemId) {
    e = PutRaw(c, " SYSTEM \"");
    if (!e) e = PutPlain(c, systemId);
    if (!e) e = PutRaw(c, "\"");
  }
  if (!e && subset) {
    e = PutRaw(c, " [");
    if (!e) e = PutPlain(c, subset);
    if (!e) e = PutRaw(c, "]");
  }
  if (!e) e = LineEnd(c, ">");
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWritePI(FhXmlWriteContext* c, const char* target, const char* text) {
  if (c->errorFlag) return 0;
  if (!text) text = "";
  // At most 1022 bytes pass, one fewer than for comments and CDATA.
  if (strlen(text) >= 1023) return Fail(c, kWeTextLong);
  if (Contains(text, "?>")) return Fail(c, kWeBadText);
  // Tested ahead of the name, so a call in the wrong state reports the state even if the target is
  // bad too.
  if (uint32_t e = MarkupAllowed(c)) return Fail(c, e);
  if (!NameOk(target)) return Fail(c, kWeBadName);
  uint32_t e = OpenMarkup(c, "<?");
  if (!e) e = PutName(c, target);
  if (!e) e = PutRaw(c, " ", 1);
  if (!e) e = PutPlain(c, text);
  if (!e) e = LineEnd(c, "?>");
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWriteComment(FhXmlWriteContext* c, const char* text) {
  if (c->errorFlag) return 0;
  if (!text) text = "";
  if (strlen(text) > 1023) return Fail(c, kWeTextLong);
  // XML forbids a double hyphen inside a comment. A single one at the end of the text is fine,
  // because the closing piece starts with a blank.
  if (Contains(text, "--")) return Fail(c, kWeBadText);
  uint32_t e = OpenMarkup(c, "<!-- ");
  if (!e) e = PutPlain(c, text);
  if (!e) e = LineEnd(c, " -->");
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWriteCData(FhXmlWriteContext* c, const char* text) {
  if (c->errorFlag) return 0;
  if (!text) text = "";
  if (c->state == kWsAttr) return Fail(c, kWeCDataInAttr);
  if (c->state != kWsStartTag && c->state != kWsText) return Fail(c, kWeNoContent);
  size_t n = strlen(text);
  if (n >= 1024) return Fail(c, kWeTextLong);
  uint32_t e = 0;
  // The tag is closed without LineEnd, since a line break here would become part of the content.
  if (c->state == kWsStartTag) {
    e = PutRaw(c, ">", 1);
    c->state = kWsText;
  }
  // 12 is the opening piece (9 bytes) plus the closing one (3). Splits and encoding can need more,
  // which the put functions handle by flushing.
  if (!e) e = Reserve(c, n + 12);
  if (!e) e = PutRaw(c, "<![CDATA[");
  // "]]>" cannot stand inside a section: the section is closed after "]]"
  // and a new one carries the ">".
  for (size_t i = 0; !e && i < n; ++i) {
    // Looking ahead stays within the string, as the terminator fails the comparison first. The
    // text a]]>b comes out as <![CDATA[a]]]]><![CDATA[>b]]>.
    if (text[i] == ']' && text[i + 1] == ']' && text[i + 2] == '>') {
      e = PutRaw(c, "]]]]><![CDATA[>");
      i += 2;
    } else {
      e = PutPlain(c, text + i, 1);
    }
  }
  if (!e) e = PutRaw(c, "]]>");
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWriteElementStart(FhXmlWriteContext* c, const char* name) {
  if (c->errorFlag) return 0;
  if (name && strlen(name) > kMaxNameLen) return Fail(c, kWeNameLong);
  if (uint32_t e = MarkupAllowed(c)) return Fail(c, e);
  if (!NameOk(name)) return Fail(c, kWeBadName);
  if (c->depth >= kMaxOpenElements) return Fail(c, kWeTooDeep);
  uint32_t e = OpenMarkup(c, "<");
  if (!e) e = PutName(c, name);
  if (e) return Fail(c, e);
  // The name is kept for the end tag, so the caller's string need not outlive this call. The
  // length and depth checks above bound this copy.
  strcpy(c->nameStack[c->depth], name);
  ++c->depth;
  c->state = kWsStartTag;
  return 0;
}

uint32_t FhXmlWriteAttrStart(FhXmlWriteContext* c, const char* name) {
  if (c->errorFlag) return 0;
  // Also refuses a new attribute while the previous value is still open.
  if (c->state != kWsStartTag) return Fail(c, kWeNoStartTag);
  if (!NameOk(name)) return Fail(c, kWeBadName);
  uint32_t e = c->freeBytes <= 9 ? Flush(c) : 0;
  if (!e) e = PutRaw(c, " ", 1);
  if (!e) e = PutName(c, name);
  char eq[3] = {'=', static_cast<char>(c->quoteChar), 0};
  if (!e) e = Reserve(c, 2);
  if (!e) e = PutRaw(c, eq, 2);
  if (e) return Fail(c, e);
  // From here FhXmlWriteString adds to the value and may be called several times until the
  // attribute is ended.
  c->state = kWsAttr;
  return 0;
}

uint32_t FhXmlWriteString(FhXmlWriteContext* c, const char* text) {
  if (c->errorFlag) return 0;
  if (!text) text = "";
  uint32_t e = 0;
  // Happens for empty text too, so an element given an empty string is written as <a></a> and not
  // as <a/>.
  if (c->state == kWsStartTag) {
    e = PutRaw(c, ">", 1);
    c->state = kWsText;
  } else if (c->state == kWsMarkup && (c->options & kWoCompactMixed) && c->depth > 0) {
    // Text following a child element makes this content mixed; the mark stops later markup from
    // being indented into it.
    if (c->mixedDepth == 0) c->mixedDepth = c->depth;
    c->state = kWsText;
  }
  if (e) return Fail(c, e);
  if (c->state != kWsText && c->state != kWsAttr) return Fail(c, kWeNoContent);
  e = PutEscaped(c, text);
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWriteAttrEnd(FhXmlWriteContext* c) {
  if (c->errorFlag) return 0;
  if (c->state != kWsAttr) return Fail(c, kWeNoAttr);
  uint32_t e = AttrEnd(c);
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWriteElementEnd(FhXmlWriteContext* c) {
  if (c->errorFlag) return 0;
  uint32_t e = ElementEnd(c);
  return e ? Fail(c, e) : 0;
}

uint32_t FhXmlWriteAttrString(FhXmlWriteContext* c, const char* name, const char* value) {
  if (c->errorFlag) return 0;
  // The three steps share the context state, so the first failure ends the sequence and its code
  // is returned.
  if (uint32_t e = FhXmlWriteAttrStart(c, name)) return e;
  if (uint32_t e = FhXmlWriteString(c, value)) return e;
  return FhXmlWriteAttrEnd(c);
}

uint32_t FhXmlWriteElementString(FhXmlWriteContext* c, const char* name, const char* text) {
  if (c->errorFlag) return 0;
  if (uint32_t e = FhXmlWriteElementStart(c, name)) return e;
  if (uint32_t e = FhXmlWriteString(c, text)) return e;
  return FhXmlWriteElementEnd(c);
}

uint32_t FhXmlWriteEnd(FhXmlWriteContext* c) {
  uint32_t result = 0;
  // After an earlier error nothing more is written, but the handle is still closed below.
  if (!c->errorFlag) {
    while (c->depth > 0 && result == 0) result = ElementEnd(c);
    if (result == 0) result = Flush(c);
  }
  if (!(c->options & kWoMemory) && c->handle != kNoHandle) {
    // The handle is dropped first, so a second end never closes again.
    uint32_t h = c->handle;
    c->handle = kNoHandle;
    // A close failure is reported only if ending the elements and flushing succeeded. The state is
    // not set back, so the context needs FhXmlWriteInit before it can start another document.
    if (c->closeFn(h) != 0 && result == 0) result = kWeClose;
  }
  return result ? Fail(c, result) : 0;
}

}  // extern "C"
