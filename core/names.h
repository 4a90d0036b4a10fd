// File names: the parser every statement runs on a name before the operating
// system sees it (control-character cut, SQL part, $ macros, lower case,
// volume conversion, default extension), the path search along the internal
// current directory, the per-user search path and the preparation directory,
// and the small name utilities the other subsystems share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct FCB;
struct FmanagerInfo;

// Names are handled in buffers of this many characters; a name of this length
// or more is refused.
constexpr size_t kNameMax = 500;

// A host string variable as the runtime passes it: the text is the characters
// from the (1-based) start index up to the (1-based) length.
struct HostStringVar {
  uint8_t type;
  uint32_t capacity;
  uint32_t start;
  uint32_t length;
  char text[1];  // capacity characters follow
};

// FhParseFN flags: 0x7F bits not 0 mean the name is a NUL-terminated text
// (else a HostStringVar); 0x80 drops the default extension when the
// name-format conversion is off.
constexpr uint8_t kParseText = 0x01;
constexpr uint8_t kParseNoDefaultExt = 0x80;

// FhPathOpen store values.
constexpr uint32_t kStoreNone = 0, kStoreAlloc = 1, kStoreUserSlot = 2;

extern "C" {
// Resolves a name into out (size bytes): the length + 1, 0 on failure.
uint32_t FhParseFN(const void* name, const char* defaultExt, uint8_t flags, char* out,
                   uint32_t outSize);
// As FhParseFN on the file name of a data-manager record, with any
// vertical-bar suffix cut from the result.
uint32_t FhParseFN4Macro(const FmanagerInfo* record, const char* defaultExt, uint8_t flags,
                         char* out, uint32_t outSize);
// Expands a leading $NAME (looked up as QORENV_NAME, then NAME) into out,
// which holds kNameMax bytes. The resulting name (out or name itself), or
// null when the name is empty or the expansion does not fit. Trailing blanks
// of name are removed in place.
char* MacroFN(char* name, char* out);
// Removes trailing blanks in place; the remaining length.
uint32_t TrimTrailingBlanks(char* name);
// Appends the per-user separator and ext when the last path component has no
// separator (device names under /dev stay as they are with the device check).
// The buffer must hold length + 2 + strlen(ext) bytes. The new length.
uint32_t CheckExt(char* buffer, uint32_t length, const char* ext, uint32_t deviceCheck);
// With the default-extension-change option: the four characters of ext become
// those of the per-user default extension 1, 2 or 3 for kind 1, 2 or 3.
void FhChangeDefaultExt(char* ext, uint32_t kind);
// Opens name along the internal current directory, the search path and, for
// O_CREAT, the preparation directory. The descriptor, or -1 (errno set).
int32_t FhPathOpen(FCB* fcb, char* name, int32_t osFlags, uint32_t store);
// A path begins with "/", "./" or "../"; paths are never searched for.
bool FhIsPathingUsed(const char* name);
// Prefixes the internal current directory: 1 when it did, else 0.
uint32_t FhInsertQorCurDir(char* buffer, uint32_t size);
// Sets (length > 0) or clears (length 0) the internal current directory.
uint32_t FhSetQorCurDir(const char* text, uint32_t length);
// 1 when the name (1 to 259 characters) opens as a directory.
uint32_t FhCheckForDirectory(const char* name);
// In local mode every backslash becomes a slash; the second form always.
void FhChangeOsPathChars(char* name);
void ChangeOsPathCharsInString(char* name);
// Copies the last path component as text or, counted, as a length byte and
// the characters. -1 when the component has room characters or more.
int32_t FhStrCopyFileName(char* out, const char* name, uint32_t room, uint32_t counted);
// Removes "." and ".." steps in place: 0, or -1 when a ".." has no step
// before it.
int32_t FhSqueezeCommand(char* path);
// Takes one file name from a command text: the characters consumed, -1 for a
// bad or unclosed name, -2 when out is too small.
int32_t FhParseFName(const char* text, char* out, uint32_t textLength, uint32_t outSize,
                     uint32_t strict);
// Keeps the per-user search path as directories joined by single colons.
void SearchPathNormalize(void);

// Name comparisons: strcmp-like, -1 when either is missing.
int32_t ChkTxtName(const char* a, const char* b);
int32_t ChkTxtDirect(FCB* a, FCB* b);
int32_t ChkTxt(FCB* f);
// Compares the index files of two ISI or AAM FCBs; -1 when either is not open.
int32_t ChkIsiOrAamDirect(FCB* a, FCB* b);
// The FCB when it holds the named file (or the given descriptor), else null.
FCB* FhChkForSameFile(FCB* f, const char* name, int32_t descriptor, uint32_t force);
}

namespace zad {

// The environment lookup of the global block (slot 2); null without one.
const char* EnvLookup(const char* name);
// A relative name as the opens take it: the internal current directory, a
// "/" (unless it ends with ":" or "/") and the name; other names as they are.
std::string WithQorCurDir(const char* name);
// dir + "/" (unless dir ends with one) + name, backslashes turned and, with
// the lower-case option, all in lower case; false when the whole would have
// more than 499 characters.
bool JoinDirName(const char* dir, const char* name, std::string* out);
// The per-user lower-case option (1: every name the library opens is in
// lower case) and the A-Z lowering it applies.
bool LowerCaseOn();
void LowerAscii(char* s, size_t n);
// The head that the ISI and AAM descriptors share with the FCB: the index
// file's descriptor (0 while not open), its resolved name and the working
// directory at its open.
struct IndexHead {
  int32_t descriptor;
  char* name;
  char* openDir;
  uint16_t nameLen;
  uint16_t dirLen;
};
// The index head of an ISI or AAM FCB, else null.
const IndexHead* IndexOf(const FCB* f);
// Two files compare by device and inode when both descriptors are open, else
// by name (ChkTxtName); a different file never compares equal.
int32_t ChkFilesDirect(int32_t fdA, const char* nameA, int32_t fdB, const char* nameB);

}  // namespace zad
