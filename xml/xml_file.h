// The default file callbacks of the XML writer and reader, on stream handles.
// The callbacks' handles are 32 bits wide and a stream handle is an address,
// so each open stream takes a slot of a small table and the slot number is
// the handle the writer and reader keep.
#pragma once
#include <cstdint>

#include "core/stream.h"

namespace zad::xml {

constexpr uint32_t kNoHandle = 0xFFFFFFFF;

// A slot for an open stream (kNoHandle when the table cannot grow), the
// stream of a slot (kNoStream when free), and the release of a slot.
uint32_t StreamSlotTake(FhStreamHandle h);
FhStreamHandle StreamSlotHandle(uint32_t slot);
void StreamSlotRelease(uint32_t slot);

uint32_t DefaultOpenWrite(const char* name);     // created or truncated, read-write
uint32_t DefaultWrite(uint32_t handle, const void* bytes, uint32_t length);
uint32_t DefaultOpenRead(const char* name);      // read-only
int32_t DefaultRead(uint32_t handle, void* buffer, uint32_t count);
int32_t DefaultClose(uint32_t handle);

}  // namespace zad::xml
