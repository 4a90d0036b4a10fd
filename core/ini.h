// Ini files: sections in [brackets], key = value lines, names compared without
// regard to case, lines read in pieces of at most 900 bytes. The lookup
// functions of the library's hosts and the choice of the current, local and
// global ini files.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zad {
constexpr size_t kIniLinePiece = 900;
constexpr size_t kIniNameSize = 256;
constexpr size_t kIniResultSize = 4097;
}  // namespace zad

// The state of one reading of an ini file: the read window, the position of
// the current line in it and the count of unread bytes.
struct IniReader {
  int32_t fd;
  uint32_t pos;     // next unread byte of window
  uint32_t avail;   // bytes of window not yet read
  bool eof;
  char window[zad::kIniLinePiece + 1];
  char line[zad::kIniLinePiece + 1];  // the current line, NUL-terminated
};

extern "C" {
extern char gCurIniName[zad::kIniNameSize];
extern char gLclIniName[zad::kIniNameSize];
extern char gGblIniName[zad::kIniNameSize];
extern char gPrgName[zad::kIniNameSize];  // the host's program path, set by the host
extern char guiBuff1[zad::kIniResultSize];

// Opens the file for reading (fd -1 when it does not open): true when open.
bool IniOpen(IniReader* r, const char* fileName);
void IniClose(IniReader* r);
// Reads the next line (CR LF and LF ended, at most 900 bytes) into r->line;
// its length, or -1 at the end of the file.
int32_t IniReadLine(IniReader* r);
// Lists the section names (each with a NUL, the list with a second NUL) into
// out; -1 when the file lists none, else the bytes of the names and NULs.
int32_t IniListSections(IniReader* r, char* out, uint32_t size);
// The same for the key names of a section; -1 when the section is missing.
int32_t IniListKeys(IniReader* r, const char* section, char* out, uint32_t size);
// The value of a key, cut to size - 1 characters: its length, -1 when the
// section or the key is missing.
int32_t IniGetValue(IniReader* r, const char* section, const char* key, char* out,
                    uint32_t size);

// The ini lookup of one file: a value, or the lists when section or key is
// null. The length placed in out; the default's when not found.
uint32_t GetQorProfileString(const char* section, const char* key, const char* def, char* out,
                             uint32_t size, const char* file);
// The value of name in the section of the current, local and global ini files,
// else in the process environment; null when nowhere. The result lives in
// guiBuff1 until the next lookup.
char* GetWinEnvBySection(const char* name, const char* section);
char* GetWinEnv(const char* name);
// Chooses the current, local and global ini files (default "qor.ini").
void SetWinIni(const char* name);
// "section;key" or a key of section "environment" in the three ini files.
char* GetRunIni(const char* text);
}

namespace zad {
// True when the file opens and lists at least one section.
bool IniPresent(const char* fileName);
// The lookup behind GetQorProfileString on the reader state given: the
// default (cut to size - 1) first, then the value or the lists of the file.
uint32_t IniProfileLookup(IniReader* r, const char* section, const char* key, const char* def,
                          char* out, uint32_t size, const char* file);
}  // namespace zad
