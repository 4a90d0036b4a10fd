// The configuration keywords that the library's own host reads at start-up
// through the environment lookup, and the host services of the utilities.
#pragma once
#include <cstdint>

extern "C" {
// Sets the defaults and reads the configuration keys into the blocks in use.
// 0, or -1 when the QOR_AAMUPPER table cannot be loaded. The argument names
// the caller (4: the library's own host) and changes nothing.
int32_t GetKeywordsForQorOrVA(uint32_t caller = 4);

// Host services of the utilities.
void* CmdMalloc(uint32_t size);
void CmdFree(void* p);
char* CmdGetEnvFromRun(const char* name);
uint32_t CmdInfoCallback(void* value);
}

namespace zad {
// Loads a 256-byte translation table found through the path search: true with
// *table allocated, false (nothing allocated) when the file does not open, is
// not exactly 256 bytes or cannot be read.
bool LoadXlatTable(const char* name, uint8_t** table);
}  // namespace zad
