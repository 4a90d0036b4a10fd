// The default file callbacks of the XML writer and reader. Their handles are
// small slot numbers of our own, since a 32-bit handle cannot carry a pointer.
#pragma once
#include <cstdint>

namespace zad::xml {

constexpr uint32_t kNoHandle = 0xFFFFFFFF;

uint32_t DefaultOpenWrite(const char* name);
uint32_t DefaultWrite(uint32_t handle, const void* bytes, uint32_t length);
uint32_t DefaultOpenRead(const char* name);
int32_t DefaultRead(uint32_t handle, void* buffer, uint32_t count);
int32_t DefaultClose(uint32_t handle);

}  // namespace zad::xml
