// The ini reader: lines in pieces of at most 900 bytes, sections, keys and
// values, and the lookups of the library's hosts over the current, local and
// global ini files.
#include "core/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/prologue.h"

extern "C" {
char gCurIniName[zad::kIniNameSize];
char gLclIniName[zad::kIniNameSize];
char gGblIniName[zad::kIniNameSize];
char gPrgName[zad::kIniNameSize];
char guiBuff1[zad::kIniResultSize];
}

namespace zad {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// [begin, end) of s without blanks and TABs at either end.
void Trim(const char*& b, const char*& e) {
  while (b < e && IsBlank(*b)) ++b;
  while (e > b && IsBlank(e[-1])) --e;
}

// The section name of a line, or false when the line starts no section.
bool SectionName(const char* line, std::string* name) {
  if (line[0] != '[') return false;
  const char* close = strchr(line, ']');
  if (close == nullptr) return false;
  const char* b = line + 1;
  const char* e = close;
  Trim(b, e);
  name->assign(b, static_cast<size_t>(e - b));
  return true;
}

// Key and value of a key line, or false when it has no '='.
bool KeyLine(const char* line, std::string* key, const char** vb, const char** ve) {
  const char* eq = strchr(line, '=');
  if (eq == nullptr) return false;
  const char* e = eq;
  while (e > line && IsBlank(e[-1])) --e;
  key->assign(line, static_cast<size_t>(e - line));
  const char* b = eq + 1;
  const char* end = eq + strlen(eq);
  Trim(b, end);
  *vb = b;
  *ve = end;
  return true;
}

// Reads up to the line that opens the section (case-blind); false when the
// file holds none.
bool FindSection(IniReader* r, const char* section) {
  std::string name;
  while (IniReadLine(r) >= 0)
    if (SectionName(r->line, &name) && strcmpi(name.c_str(), section) == 0) return true;
  return false;
}

// Appends a name and its NUL to a list while more than 3 bytes of room
// remain; false once the list is full.
bool ListAdd(char* out, uint32_t size, uint32_t* used, const char* s, size_t n) {
  if (size < *used + 4) return false;
  size_t room = size - *used - 2;  // the name's NUL and the list's
  if (n > room) n = room;
  memcpy(out + *used, s, n);
  *used += static_cast<uint32_t>(n);
  out[(*used)++] = 0;
  out[*used] = 0;
  return true;
}

void ListStart(char* out, uint32_t size) {
  if (size >= 1) out[0] = 0;
  if (size >= 2) out[1] = 0;
}

}  // namespace

bool IniPresent(const char* fileName) {
  IniReader r;
  if (!IniOpen(&r, fileName)) return false;
  char one[4];
  bool present = IniListSections(&r, one, sizeof one) >= 0;
  IniClose(&r);
  return present;
}

uint32_t IniProfileLookup(IniReader* r, const char* section, const char* key, const char* def,
                          char* out, uint32_t size, const char* file) {
  if (out == nullptr || size == 0) return 0;
  size_t d = def ? strnlen(def, size - 1) : 0;
  auto fallback = [&] {
    if (d) memcpy(out, def, d);
    out[d] = 0;
    return static_cast<uint32_t>(d);
  };
  fallback();
  if (!IniOpen(r, file)) return fallback();
  int32_t n;
  if (section == nullptr) {
    n = IniListSections(r, out, size);
  } else if (key == nullptr) {
    n = IniListKeys(r, section, out, size);
  } else {
    // The value goes through a buffer of its own so that a missing key leaves
    // the default in out.
    std::string v(size, 0);
    n = IniGetValue(r, section, key, v.data(), size);
    if (n >= 0) memcpy(out, v.data(), static_cast<size_t>(n) + 1);
  }
  IniClose(r);
  // A section or key not found, or a list that found nothing: the default.
  if (n < 0) return fallback();
  return static_cast<uint32_t>(n);
}

}  // namespace zad

using namespace zad;

extern "C" {

bool IniOpen(IniReader* r, const char* fileName) {
  r->pos = r->avail = 0;
  r->eof = false;
  r->line[0] = 0;
  r->window[0] = 0;
  r->fd = -1;
  if (fileName == nullptr || *fileName == 0) return false;
  do {
    r->fd = open(fileName, O_RDONLY | O_CLOEXEC);
  } while (r->fd < 0 && errno == EINTR);
  return r->fd >= 0;
}

void IniClose(IniReader* r) {
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
}

namespace {
// The next byte of the file, or -1 at its end (a read error ends it too).
int NextByte(IniReader* r) {
  if (r->avail == 0) {
    if (r->eof || r->fd < 0) return -1;
    ssize_t n;
    do {
      n = read(r->fd, r->window, kIniLinePiece);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      r->eof = true;
      return -1;
    }
    r->window[n] = 0;
    r->pos = 0;
    r->avail = static_cast<uint32_t>(n);
  }
  --r->avail;
  return static_cast<uint8_t>(r->window[r->pos++]);
}
int PeekByte(IniReader* r) {
  int c = NextByte(r);
  if (c >= 0) {
    --r->pos;
    ++r->avail;
  }
  return c;
}
}  // namespace

int32_t IniReadLine(IniReader* r) {
  uint32_t n = 0;
  int c = NextByte(r);
  if (c < 0) {
    r->line[0] = 0;
    return -1;
  }
  bool marked = false;  // ended by LF (or by the end of the file)
  for (;;) {
    if (c < 0 || c == '\n') {
      marked = true;
      break;
    }
    r->line[n++] = static_cast<char>(c);
    if (n == kIniLinePiece) {
      // A longer line goes on as the next line; a mark right behind the
      // piece still ends this one.
      int p = PeekByte(r);
      if (p == '\n' || p < 0) {
        if (p == '\n') NextByte(r);
        marked = true;
      }
      break;
    }
    c = NextByte(r);
  }
  if (marked && n > 0 && r->line[n - 1] == '\r') --n;
  r->line[n] = 0;
  // A NUL byte inside the line ends its text.
  return static_cast<int32_t>(strlen(r->line));
}

int32_t IniListSections(IniReader* r, char* out, uint32_t size) {
  ListStart(out, size);
  uint32_t used = 0;
  int32_t found = 0;
  std::string name;
  bool full = false;
  while (IniReadLine(r) >= 0) {
    if (!SectionName(r->line, &name)) continue;
    ++found;
    if (!full && !ListAdd(out, size, &used, name.data(), name.size())) full = true;
  }
  return found ? static_cast<int32_t>(used) : -1;
}

int32_t IniListKeys(IniReader* r, const char* section, char* out, uint32_t size) {
  ListStart(out, size);
  if (!FindSection(r, section)) return -1;
  uint32_t used = 0;
  std::string key;
  const char *vb, *ve;
  while (IniReadLine(r) >= 0) {
    if (r->line[0] == '[') break;
    if (!KeyLine(r->line, &key, &vb, &ve)) continue;
    if (!ListAdd(out, size, &used, key.data(), key.size())) break;
  }
  return static_cast<int32_t>(used);
}

int32_t IniGetValue(IniReader* r, const char* section, const char* key, char* out,
                    uint32_t size) {
  if (!FindSection(r, section)) return -1;
  std::string k;
  const char *vb, *ve;
  while (IniReadLine(r) >= 0) {
    if (r->line[0] == '[') break;
    if (!KeyLine(r->line, &k, &vb, &ve) || strcmpi(k.c_str(), key) != 0) continue;
    if (size == 0) return 0;
    size_t n = static_cast<size_t>(ve - vb);
    if (n > size - 1) n = size - 1;
    memcpy(out, vb, n);
    out[n] = 0;
    return static_cast<int32_t>(n);
  }
  return -1;
}

uint32_t GetQorProfileString(const char* section, const char* key, const char* def, char* out,
                             uint32_t size, const char* file) {
  static IniReader reader;  // the library's one ini line buffer
  return IniProfileLookup(&reader, section, key, def, out, size, file);
}

char* GetWinEnvBySection(const char* name, const char* section) {
  if (name == nullptr) return nullptr;
  for (const char* file : {gCurIniName, gLclIniName, gGblIniName}) {
    if (file[0] == 0) continue;
    if (GetQorProfileString(section, name, "", guiBuff1, sizeof guiBuff1, file) > 0)
      return guiBuff1;
  }
  const char* v = getenv(name);
  if (v == nullptr) return nullptr;
  size_t n = strnlen(v, sizeof guiBuff1 - 1);
  memcpy(guiBuff1, v, n);
  guiBuff1[n] = 0;
  return guiBuff1;
}

char* GetWinEnv(const char* name) { return GetWinEnvBySection(name, "environment"); }

}  // extern "C"

namespace {

// Sets one of the three ini names to the text, or clears it when the text
// does not fit or the file is not present.
void SetIniName(char* slot, const std::string& name) {
  slot[0] = 0;
  if (name.empty() || name.size() >= kIniNameSize) return;
  if (!IniPresent(name.c_str())) return;
  memcpy(slot, name.c_str(), name.size() + 1);
}

std::string WorkingDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string DirPlus(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

extern "C" void SetWinIni(const char* name) {
  std::string n = name ? name : "";
  if (!n.empty()) {
    size_t slash = n.rfind('/');
    if (n.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) n += ".ini";
    if (n.find('/') != std::string::npos) {
      SetIniName(gCurIniName, n);
      gLclIniName[0] = gGblIniName[0] = 0;
      return;
    }
  } else {
    n = "qor.ini";
  }
  SetIniName(gCurIniName, DirPlus(WorkingDir(), n));
  const char* home = getenv("HOME");
  if (home) SetIniName(gLclIniName, DirPlus(home, n));
  else gLclIniName[0] = 0;

  std::string prg(gPrgName, strnlen(gPrgName, sizeof gPrgName));
  std::string global;
  if (!prg.empty() && prg[0] == '/') {
    global = prg.substr(0, prg.rfind('/') + 1) + n;
  } else if (!prg.empty() && prg.find('/') == std::string::npos) {
    const char* path = getenv("PATH");
    if (path) {
      std::string p(path);
      size_t i = 0;
      while (i <= p.size()) {
        size_t j = p.find(':', i);
        if (j == std::string::npos) j = p.size();
        std::string dir = p.substr(i, j - i);
        if (!dir.empty()) {
          std::string cand = DirPlus(dir, prg);
          int fd = open(cand.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) {
            close(fd);
            global = DirPlus(dir, n);
            break;
          }
        }
        i = j + 1;
      }
    }
  } else if (!prg.empty()) {
    std::string full = DirPlus(WorkingDir(), prg);
    global = full.substr(0, full.rfind('/') + 1) + n;
  }
  SetIniName(gGblIniName, global);
}

extern "C" char* GetRunIni(const char* text) {
  if (text == nullptr) return nullptr;
  const char* semi = strchr(text, ';');
  std::string section = semi ? std::string(text, static_cast<size_t>(semi - text))
                             : std::string("environment");
  std::string key = semi ? std::string(semi + 1) : std::string(text);
  for (const char* file : {gCurIniName, gLclIniName, gGblIniName}) {
    if (file[0] == 0) continue;
    if (GetQorProfileString(section.c_str(), key.c_str(), "", guiBuff1, sizeof guiBuff1,
                            file) > 0)
      return guiBuff1;
    // The key itself is tried in section "environment" too.
    if (semi && GetQorProfileString("environment", key.c_str(), "", guiBuff1,
                                    sizeof guiBuff1, file) > 0)
      return guiBuff1;
  }
  return nullptr;
}
