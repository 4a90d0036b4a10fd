// Default file output and input of the XML writer and reader: each open file
// takes a slot of a small table, and the slot number is the handle.
#include "xml/xml_file.h"

#include <cstdio>
#include <vector>

namespace zad::xml {
namespace {

std::vector<FILE*>& Slots() {
  static std::vector<FILE*> slots;
  return slots;
}

uint32_t Store(FILE* f) {
  if (!f) return kNoHandle;
  auto& s = Slots();
  for (size_t i = 0; i < s.size(); ++i)
    if (!s[i]) {
      s[i] = f;
      return static_cast<uint32_t>(i);
    }
  s.push_back(f);
  return static_cast<uint32_t>(s.size() - 1);
}

FILE* Lookup(uint32_t handle) {
  auto& s = Slots();
  return handle < s.size() ? s[handle] : nullptr;
}

}  // namespace

uint32_t DefaultOpenWrite(const char* name) { return Store(fopen64(name, "wb")); }

uint32_t DefaultOpenRead(const char* name) { return Store(fopen64(name, "r")); }

uint32_t DefaultWrite(uint32_t handle, const void* bytes, uint32_t length) {
  FILE* f = Lookup(handle);
  if (!f) return 0;
  if (fwrite(bytes, length, 1, f) != 1) return 0;
  if (fflush(f) != 0) return 0;
  return length;
}

int32_t DefaultRead(uint32_t handle, void* buffer, uint32_t count) {
  FILE* f = Lookup(handle);
  if (!f) return -1;
  size_t n = fread(buffer, 1, count, f);
  if (n < count && ferror(f)) return -1;
  return static_cast<int32_t>(n);
}

int32_t DefaultClose(uint32_t handle) {
  FILE* f = Lookup(handle);
  if (!f) return -1;
  Slots()[handle] = nullptr;
  return fclose(f) == 0 ? 0 : -1;
}

}  // namespace zad::xml
