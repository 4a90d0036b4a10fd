// Stream callbacks of the XML-file engine (see xfile_stream.h).
#include "xml/xfile_stream.h"

#include <cstring>

#include "core/global.h"
#include "core/stream.h"
#include "xml/xml_file.h"

namespace zad::xml {
namespace {

uint32_t Open(const char* name, uint32_t mode, uint8_t create) {
  GlobalFhData* g = pGlobalFhData;
  if (!g || !name) return kNoHandle;
  FhStreamHandle h = FhOpenVor(name, mode, create);
  if (h == kNoStream) return kNoHandle;
  uint32_t slot = StreamSlotTake(h);
  if (slot == kNoHandle) {
    FhClose(h);
    return kNoHandle;
  }
  FhGetFileName(h, g->nameBuf);
  return slot;
}

}  // namespace

DefaultExtension::DefaultExtension(const char* ext) {
  if (!pGlobalU) return;
  memcpy(saved_, pGlobalU->defaultExt[0], sizeof saved_);
  strncpy(pGlobalU->defaultExt[0], ext, 4);
  pGlobalU->defaultExt[0][4] = 0;
  set_ = true;
}

DefaultExtension::~DefaultExtension() {
  if (set_ && pGlobalU) memcpy(pGlobalU->defaultExt[0], saved_, sizeof saved_);
}

}  // namespace zad::xml

using namespace zad::xml;

extern "C" {

uint32_t IntXfileOpenWrite(const char* name) { return Open(name, kStreamExclusive, 1); }
uint32_t IntXfileOpenRead(const char* name) { return Open(name, kStreamExclusive, 0); }
uint32_t IntXfileOpenReadOnly(const char* name) { return Open(name, kStreamRead, 0); }
uint32_t IntXfileWrite(uint32_t handle, const void* bytes, uint32_t length) {
  return DefaultWrite(handle, bytes, length);
}
int32_t IntXfileRead(uint32_t handle, void* buffer, uint32_t count) { return DefaultRead(handle, buffer, count); }
int32_t IntXfileClose(uint32_t handle) {
  // A load that keeps the document open names the context in the global
  // block's kept-handle word: the stream stays open as its kept handle.
  GlobalFhData* g = pGlobalFhData;
  if (g && g->keptHandle) {
    FhStreamHandle h = StreamSlotHandle(handle);
    if (h == kNoStream) return -1;
    StreamSlotRelease(handle);
    zad::xml::KeepStream(g->keptHandle, h);
    g->keptHandle = nullptr;
    return 0;
  }
  return DefaultClose(handle);
}

}  // extern "C"
