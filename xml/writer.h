// The streaming XML writer exported for the host: the caller owns the
// context, starts the output (file callbacks, a memory area or a size probe)
// and emits the document piece by piece; the writer checks names, escapes,
// indents, ends lines and encodes Latin-1 text as UTF-8 or keeps ISO-8859-1.
#pragma once
#include <cstdint>

extern "C" {

typedef uint32_t (*FhXmlOutOpenFn)(const char* name);  // 0xFFFFFFFF: failed
typedef uint32_t (*FhXmlOutWriteFn)(uint32_t handle, const void* bytes, uint32_t length);
typedef int32_t (*FhXmlOutCloseFn)(uint32_t handle);

// The field order and widths are part of the exported interface.
struct FhXmlWriteContext {
  uint32_t options;
  uint8_t state;
  uint8_t errorFlag;
  uint8_t indentCount;
  uint8_t indentChar;
  uint8_t quoteChar;
  uint32_t handle;
  uint32_t depth;
  uint32_t freeBytes;
  uint32_t sizeCount;
  uint32_t mixedDepth;
  char* writePos;
  char buffer[1024];
  char nameStack[32][81];
  uint32_t memoryRoom;
  char* memoryPos;
  FhXmlOutOpenFn openFn;
  FhXmlOutWriteFn writeFn;
  FhXmlOutCloseFn closeFn;
};

void FhXmlWriteInit(FhXmlWriteContext* ctx);
uint32_t FhXmlWriteStartEx(FhXmlWriteContext* ctx, const char* name, const char* extra);
uint32_t FhXmlWriteStart(FhXmlWriteContext* ctx, const char* name);
uint32_t FhXmlWriteDocType(FhXmlWriteContext* ctx, const char* name, const char* publicId,
                           const char* systemId, const char* subset);
uint32_t FhXmlWritePI(FhXmlWriteContext* ctx, const char* target, const char* text);
uint32_t FhXmlWriteComment(FhXmlWriteContext* ctx, const char* text);
uint32_t FhXmlWriteCData(FhXmlWriteContext* ctx, const char* text);
uint32_t FhXmlWriteElementStart(FhXmlWriteContext* ctx, const char* name);
uint32_t FhXmlWriteAttrStart(FhXmlWriteContext* ctx, const char* name);
uint32_t FhXmlWriteString(FhXmlWriteContext* ctx, const char* text);
uint32_t FhXmlWriteAttrEnd(FhXmlWriteContext* ctx);
uint32_t FhXmlWriteElementEnd(FhXmlWriteContext* ctx);
uint32_t FhXmlWriteAttrString(FhXmlWriteContext* ctx, const char* name, const char* value);
uint32_t FhXmlWriteElementString(FhXmlWriteContext* ctx, const char* name, const char* text);
uint32_t FhXmlWriteEnd(FhXmlWriteContext* ctx);
}

namespace zad::xml {

// Option bits of the context.
constexpr uint32_t kWoIndent = 0x1;
constexpr uint32_t kWoCrLf = 0x2;
constexpr uint32_t kWoMemory = 0x4;
constexpr uint32_t kWoTrim = 0x10;
constexpr uint32_t kWoLatin1 = 0x20;
constexpr uint32_t kWoSizeProbe = 0x40;
constexpr uint32_t kWoQuotes = 0x80;
constexpr uint32_t kWoCtrlToBlank = 0x100;
constexpr uint32_t kWoCompactMixed = 0x200;
constexpr uint32_t kWoNoDecl = 0x400;

// States.
constexpr uint8_t kWsIdle = 0, kWsStartTag = 1, kWsText = 2, kWsMarkup = 3, kWsAttr = 4;

// Results.
constexpr uint32_t kWeStarted = 1;
constexpr uint32_t kWeOpen = 2;
constexpr uint32_t kWeNoStartTag = 6;
constexpr uint32_t kWeNameLong = 7;
constexpr uint32_t kWeBadName = 8;
constexpr uint32_t kWeTextLong = 9;
constexpr uint32_t kWeMemory = 10;
constexpr uint32_t kWeShortWrite = 11;
constexpr uint32_t kWeMixed = 12;
constexpr uint32_t kWeNotStarted = 13;
constexpr uint32_t kWeNoContent = 14;
constexpr uint32_t kWeNoAttr = 15;
constexpr uint32_t kWeTooDeep = 16;       // more open elements than the name stack holds
constexpr uint32_t kWeBadText = 17;       // "--" in a comment, "?>" in a processing instruction
constexpr uint32_t kWeCDataInAttr = 18;   // a CDATA section inside an attribute value
constexpr uint32_t kWeClose = 19;         // the output failed to close

constexpr uint32_t kMaxNameLen = 80;
constexpr uint32_t kMaxOpenElements = 32;

}  // namespace zad::xml
