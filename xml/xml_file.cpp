// Default file output and input of the XML writer and reader: whole files on
// stream handles, local or on a data manager.
#include "xml/xml_file.h"

#include <cstring>

#include "core/global.h"
#include "core/host.h"

namespace zad::xml {
namespace {

FhStreamHandle* gSlots = nullptr;
uint32_t gSlotCount = 0;

uint32_t OpenStream(const char* name, uint32_t mode, uint8_t create) {
  if (!pGlobalFhData || !name) return kNoHandle;  // streams need a started library
  FhStreamHandle h = FhOpenVor(name, mode, create);
  if (h == kNoStream) return kNoHandle;
  uint32_t slot = StreamSlotTake(h);
  if (slot == kNoHandle) FhClose(h);
  return slot;
}

}  // namespace

uint32_t StreamSlotTake(FhStreamHandle h) {
  for (uint32_t i = 0; i < gSlotCount; ++i)
    if (gSlots[i] == kNoStream) {
      gSlots[i] = h;
      return i;
    }
  uint32_t grown = gSlotCount ? 2 * gSlotCount : 16;
  auto* table = static_cast<FhStreamHandle*>(OsMalloc(grown * static_cast<uint32_t>(sizeof(FhStreamHandle))));
  if (!table) return kNoHandle;
  for (uint32_t i = 0; i < grown; ++i) table[i] = i < gSlotCount ? gSlots[i] : kNoStream;
  if (gSlots) OsFree(gSlots);
  gSlots = table;
  uint32_t slot = gSlotCount;
  gSlotCount = grown;
  gSlots[slot] = h;
  return slot;
}

FhStreamHandle StreamSlotHandle(uint32_t slot) { return slot < gSlotCount ? gSlots[slot] : kNoStream; }

void StreamSlotRelease(uint32_t slot) {
  if (slot < gSlotCount) gSlots[slot] = kNoStream;
}

uint32_t DefaultOpenWrite(const char* name) { return OpenStream(name, 0, 1); }

uint32_t DefaultOpenRead(const char* name) { return OpenStream(name, kStreamRead, 0); }

uint32_t DefaultWrite(uint32_t handle, const void* bytes, uint32_t length) {
  FhStreamHandle h = StreamSlotHandle(handle);
  if (h == kNoStream) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  while (done < length) {
    int32_t w = FhWrite(h, p + done, length - done);
    if (w <= 0) return 0;
    done += static_cast<uint32_t>(w);
  }
  return length;
}

int32_t DefaultRead(uint32_t handle, void* buffer, uint32_t count) {
  FhStreamHandle h = StreamSlotHandle(handle);
  if (h == kNoStream) return -1;
  // A piece is filled as far as the file goes, so that only the end of the
  // file gives a short piece.
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    int32_t r = FhRead(h, p + done, count - done);
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(done);
}

int32_t DefaultClose(uint32_t handle) {
  FhStreamHandle h = StreamSlotHandle(handle);
  if (h == kNoStream) return -1;
  StreamSlotRelease(handle);
  return FhClose(h);
}

}  // namespace zad::xml
