// Support services of the utilities used by the name parser too: the variable
// lookup CmdGetEnv (the utility's ini file, the host's environment lookup, the
// process environment) and the conversion of portable file names.
#pragma once
#include <cstdint>

extern "C" {
// The value of a variable, or null. The value may live in a buffer that the
// next lookup overwrites.
char* CmdGetEnv(const char* name);
// The ini lookup of the utilities: GetQorProfileString with the reader state
// of its own and the file name prefixed with the internal current directory.
uint32_t GetQorProfileStringUtil(const char* section, const char* key, const char* def,
                                 char* out, uint32_t outSize, const char* fileName);
// Converts a portable name in place (the buffer holds at least size bytes):
// "name:VOL" takes the directory of the volume's variable, and "dir/ext"
// becomes "dir<separator>ext" when dir is no directory. The new length, with
// bit 31 set when flags bit 7 asks to drop the default extension; 0 when the
// result does not fit size.
uint32_t Dpt2VorFormatUtil(char* name, uint32_t size, uint8_t separator, uint32_t flags);
}

namespace zad {
// The ini file that CmdGetEnv reads first (the utility run's "-i" file; null
// or empty for none), and the buffer of 4097 bytes that receives its values.
// The utility driver points these at its command block.
void CmdSetEnvSource(const char* iniName, char* valueBuffer);
}  // namespace zad
