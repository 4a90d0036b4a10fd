// The utilities' variable lookup (their own ini file, the host's environment
// lookup, the process environment) and the conversion of portable file names
// that the library's name parser uses too.
#include "util/support.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/ini.h"
#include "core/names.h"
#include "util/cmd.h"

namespace {
const char* g_cmdIni = nullptr;
char* g_cmdValue = nullptr;
}  // namespace

namespace zad {
void CmdSetEnvSource(const char* iniName, char* valueBuffer) {
  g_cmdIni = iniName;
  g_cmdValue = valueBuffer;
}
}  // namespace zad

using namespace zad;

extern "C" {

uint32_t GetQorProfileStringUtil(const char* section, const char* key, const char* def,
                                 char* out, uint32_t outSize, const char* fileName) {
  // The name with the internal current directory in front; a name that does
  // not fit the scratch name opens nothing.
  char scratch[512];
  size_t n = fileName ? strnlen(fileName, sizeof scratch) : sizeof scratch;
  if (n < sizeof scratch) {
    memcpy(scratch, fileName, n + 1);
    CmdInsertCurDir(scratch, sizeof scratch);
  } else {
    scratch[0] = 0;
  }
  IniReader reader;  // reset at each call
  return IniProfileLookup(&reader, section, key, def, out, outSize, scratch);
}

char* CmdGetEnv(const char* name) {
  if (name == nullptr) return nullptr;
  if (g_cmdIni && g_cmdIni[0] && g_cmdValue &&
      GetQorProfileStringUtil("environment", name, "", g_cmdValue, kIniResultSize, g_cmdIni) > 0)
    return g_cmdValue;
  // A program asks no host.
  if (!gCmdProgram.active)
    if (char* v = CmdGetEnvFromRun(name)) return v;
  return getenv(name);
}

uint32_t Dpt2VorFormatUtil(char* name, uint32_t size, uint8_t separator, uint32_t flags) {
  if (name == nullptr || size == 0) return 0;
  size_t n = strnlen(name, size);
  if (n >= size) return 0;
  const char sep = static_cast<char>(separator ? separator : '.');
  if (memchr(name, '|', n)) return static_cast<uint32_t>(n);

  // Turns the last '/' of name[0, len) into the separator unless a separator
  // comes first, scanning from the end down to the second character.
  auto lastSlashToSep = [&](size_t len) {
    for (size_t i = len; i-- > 1;) {
      if (name[i] == sep) return;
      if (name[i] == '/') {
        name[i] = sep;
        return;
      }
    }
  };

  const char* colon = static_cast<const char*>(memchr(name, ':', n));
  if (colon) {
    size_t at = static_cast<size_t>(colon - name);
    std::string vol(name + at + 1, n - at - 1);
    for (char& c : vol)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const char* v = nullptr;
    for (const char* prefix : {"QORVOL_", "QOR_", "DEZIZ_"}) {
      v = CmdGetEnv((prefix + vol).c_str());
      if (v) break;
    }
    if (v) {
      std::string value(v);
      name[at] = 0;
      lastSlashToSep(at);
      if (value.size() >= size) return 0;
      if (value.empty() || (value.back() != ':' && value.back() != '/')) {
        value += '/';
        if (value.size() >= size) return 0;
      }
      std::string result = value + name;
      if (result.size() >= size) return 0;
      memcpy(name, result.c_str(), result.size() + 1);
      return static_cast<uint32_t>(result.size());
    }
  } else {
    if (flags & 0x80) return n ? static_cast<uint32_t>(n) | 0x80000000u : 0;
    const char* first = static_cast<const char*>(memchr(name, '/', n));
    if (first && memchr(first + 1, '/', n - static_cast<size_t>(first - name) - 1))
      return static_cast<uint32_t>(n);
  }
  for (size_t i = n; i-- > 1;) {
    if (name[i] == sep) break;
    if (name[i] == '/') {
      // The directory test looks where the opens look: a relative text in
      // the internal current directory.
      std::string before(name, i);
      before = CmdFullName(before.c_str());
      struct stat st;
      bool keep;
      if (stat(before.c_str(), &st) == 0) keep = S_ISDIR(st.st_mode);
      else keep = errno == EACCES;
      if (!keep) name[i] = sep;
      break;
    }
  }
  return static_cast<uint32_t>(n);
}

}  // extern "C"
