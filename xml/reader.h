// The XML reader exported for the host: parses one document from a file or a
// memory buffer and hands its caller a start callback (name and attributes)
// and an end callback (the element's collected text), folded to Latin-1.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

struct FhXmlReadContext;
typedef uint32_t (*FhXmlInOpenFn)(const char* name);  // 0xFFFFFFFF: failed
typedef int32_t (*FhXmlInReadFn)(uint32_t handle, void* buffer, uint32_t count);
typedef int32_t (*FhXmlInCloseFn)(uint32_t handle);
typedef void (*FhXmlStartFn)(FhXmlReadContext* ctx, const char* name, const char** attributes);
typedef void (*FhXmlEndFn)(FhXmlReadContext* ctx, const char* name);

// The field order is part of the exported interface. The caller words are
// pointer-wide, since the library's own callers keep a pointer in the third.
struct FhXmlReadContext {
  uint32_t memoryLength;
  const char* memoryPos;
  uint32_t depth;
  FhXmlInOpenFn openFn;
  FhXmlInOpenFn openReadOnlyFn;
  FhXmlInReadFn readFn;
  FhXmlInCloseFn closeFn;
  FhXmlStartFn startFn;
  FhXmlEndFn endFn;
  uintptr_t callerWords[3];
  uint16_t flags;
  uint32_t textLength;
  uint32_t textCapacity;
  char* text;
};

// 1 while a parse that keeps control characters runs.
extern uint8_t gXmlReadAllowWs;

// name: the file to parse, or null for the memory input.
uint32_t FhXmlReadStart(FhXmlReadContext* ctx, const char* name);
}

namespace zad::xml {

// Flags: the reader's own state in the low byte, the caller's options above.
constexpr uint16_t kRfInElement = 0x01;
constexpr uint16_t kRfInCData = 0x02;
constexpr uint16_t kRoKeepControls = 0x100;
constexpr uint16_t kRoReadOnly = 0x200;
constexpr uint16_t kRoStop = 0x400;

// Results.
constexpr uint32_t kReOpen = 3;
constexpr uint32_t kReParser = 4;
constexpr uint32_t kReMemory = 5;  // also: the parse was stopped
constexpr uint32_t kReNotWellFormed = 16;

constexpr uint32_t kReadPiece = 4095;
constexpr uint32_t kTextChunk = 65535;

// The front end that lets a stock parser accept references to the control
// characters XML 1.0 forbids: they are rewritten into references to private-
// use code points, which the handlers map back. It runs between each read and
// the parse and keeps its state across pieces.
struct ControlRefRewriter {
  enum Mode : uint8_t { kText, kComment, kCData, kPi };
  Mode mode = kText;
  bool started = false;
  bool passThrough = false;  // a UTF-16 document: nothing is rewritten
  bool utf8 = true;          // literal private-use characters can stand in the text
  char hist[9] = {};         // the last bytes seen, for the markers of comments and sections
  uint8_t histLen = 0;
  char quote = 0;            // the delimiter of a literal inside markup
  uint32_t markupDepth = 0;  // open '<' of tags and declarations (the DTD nests them)
  uint8_t litMatch = 0;      // bytes of a literal private-use prefix matched
  char ref[256] = {};        // a character reference being read
  uint16_t refLen = 0;
};

// The room a rewritten piece of n bytes may need.
constexpr size_t RewrittenRoom(size_t n) { return 3 * n + sizeof(ControlRefRewriter::ref) + 16; }
// Rewrites n bytes into out (of RewrittenRoom(n) bytes); final flushes what
// is held back. Returns the bytes written.
size_t RewriteControlRefs(ControlRefRewriter* rw, const char* in, size_t n, char* out, bool final);

// The private-use code points that stand for the control characters 0 to 31,
// and the one that stands for a genuine character of that range.
constexpr uint32_t kControlStandIn = 0xF0000;
constexpr uint32_t kGenuineStandIn = 0xF0020;

}  // namespace zad::xml
