// The stream callbacks the XML-file engine hands to the XML writer and reader
// for documents and schema files: whole files on stream handles, opened
// exclusively (or read-only), with the resolved name left in the global
// block's name buffer. Their 32-bit handles are slots of the stream table.
#pragma once
#include <cstdint>

#include "core/stream.h"

extern "C" {
uint32_t IntXfileOpenWrite(const char* name);     // exclusive, created or truncated
uint32_t IntXfileOpenRead(const char* name);      // exclusive
uint32_t IntXfileOpenReadOnly(const char* name);  // read-only
uint32_t IntXfileWrite(uint32_t handle, const void* bytes, uint32_t length);
int32_t IntXfileRead(uint32_t handle, void* buffer, uint32_t count);
int32_t IntXfileClose(uint32_t handle);
}

namespace zad::xml {
// Stores an open stream as the kept handle of an XML file's context.
void KeepStream(void* context, FhStreamHandle h);
// While it lives, the per-user default extension of data files is ext.
class DefaultExtension {
 public:
  explicit DefaultExtension(const char* ext);
  ~DefaultExtension();
  DefaultExtension(const DefaultExtension&) = delete;
  DefaultExtension& operator=(const DefaultExtension&) = delete;

 private:
  char saved_[5];
  bool set_ = false;
};
}  // namespace zad::xml
