// The file-name parser (FhParseFN, MacroFN, CheckExt) and the small name
// utilities: trailing blanks, path characters, last components, dot steps,
// names in command texts and the search-path normalisation.
#include "core/names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/dmname.h"
#include "core/global.h"
#include "core/host.h"
#include "util/support.h"

namespace zad {

const char* EnvLookup(const char* name) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || g->envLookup == nullptr) return nullptr;
  return g->envLookup(name);
}

namespace {

// Falls back to '.' when there is no per-user block or its separator is zero, so CheckExt and the
// name conversion get a usable character.
uint8_t ExtSeparator() {
  UserData* u = pGlobalU;
  return (u && u->extSeparator) ? u->extSeparator : '.';
}

}  // namespace

std::string WithQorCurDir(const char* name) {
  GlobalFhData* g = pGlobalFhData;
  if (name == nullptr) return std::string();
  const char* cwd = g ? g->internalCwd : nullptr;
  if (cwd == nullptr || cwd[0] == 0 || name[0] == '/') return name;
  std::string r(cwd);
  if (r.back() != ':' && r.back() != '/') r += '/';
  return r + name;
}

bool LowerCaseOn() { return pGlobalU && pGlobalU->lowerCaseNames == 1; }

// Only the bytes A to Z change, whatever the locale; bytes above 127 and the length stay as they
// are.
void LowerAscii(char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
}

}  // namespace zad

using namespace zad;

extern "C" {

// Needs a writable, non-null name. Only blanks count, not tabs, and a name of nothing but blanks
// becomes empty with the result 0.
uint32_t TrimTrailingBlanks(char* name) {
  size_t n = strlen(name);
  while (n > 0 && name[n - 1] == ' ') --n;
  name[n] = 0;
  return static_cast<uint32_t>(n);
}

char* MacroFN(char* name, char* out) {
  if (name == nullptr) return nullptr;
  if (name[0] != '$') return TrimTrailingBlanks(name) ? name : nullptr;
  size_t n = TrimTrailingBlanks(name);
  if (n == 0) return nullptr;
  const char* slash = strchr(name, '/');
  // The macro name runs from behind the $ to the first slash, or to the end. For "$DATA/cust" it
  // is "DATA" (5 - 0 - 1 = 4 characters), and a value of "/srv/d" gives "/srv/d/cust".
  std::string macro(name + 1, slash ? static_cast<size_t>(slash - name - 1) : n - 1);
  const char* value = EnvLookup(("QORENV_" + macro).c_str());
  if (value == nullptr) value = EnvLookup(macro.c_str());
  // An unknown macro is no error: the name goes on unchanged, $ included. A found value is
  // inserted once and not searched for further macros.
  if (value == nullptr) return name;
  // The lookup may answer from a buffer that the next lookup reuses, so the
  // value is taken now.
  size_t vlen = strlen(value), rlen = slash ? strlen(slash) : 0;
  // Equality is refused too, because the terminating zero needs the last of the kNameMax bytes.
  if (vlen + rlen >= kNameMax) return nullptr;
  std::string result(value, vlen);
  if (slash) result.append(slash, rlen);
  memcpy(out, result.data(), result.size());
  out[result.size()] = 0;
  TrimTrailingBlanks(out);
  return out;
}

uint32_t CheckExt(char* buffer, uint32_t length, const char* ext, uint32_t deviceCheck) {
  if (length == 0) return 0;
  const char sep = static_cast<char>(ExtSeparator());
  // Scans backwards and stops at a slash, so a separator in a directory does not count: "a.b/c"
  // with "dbf" becomes "a.b/c.dbf".
  for (uint32_t i = length; i > 0; --i) {
    char c = buffer[i - 1];
    if (c == '/') break;
    if (c == sep) {
      // A separator as the very last character keeps the extension from being added. With extStrip
      // set it is removed as well, so "cust." ends as "cust"; otherwise it remains in the name.
      if (i == length && pGlobalU && pGlobalU->extStrip) {
        buffer[--length] = 0;
      }
      return length;
    }
  }
  if (deviceCheck && strncmp(buffer, "/dev", 4) == 0) return length;
  // A null or empty ext still adds the separator.
  buffer[length++] = sep;
  size_t e = ext ? strlen(ext) : 0;
  if (e) memcpy(buffer + length, ext, e);
  length += static_cast<uint32_t>(e);
  buffer[length] = 0;
  return length;
}

void FhChangeDefaultExt(char* ext, uint32_t kind) {
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  if (!g || !u || ext == nullptr || !(g->options & kOptDefExtChange)) return;
  if (kind < 1 || kind > 3) return;
  // Copies exactly four bytes and adds no terminator, so ext must have four writable bytes.
  memcpy(ext, u->defaultExt[kind - 1], 4);
}

// The order of the steps matters: the SQL part leaves before anything can alter it, the macro is
// expanded before lower-casing and conversion see the name, and the extension comes last. Nothing
// is written to out before every check has passed, so a failure leaves out as it was.
uint32_t FhParseFN(const void* name, const char* defaultExt, uint8_t flags, char* out,
                   uint32_t outSize) {
  if (name == nullptr || out == nullptr) return 0;
  // Two halves: the name and room for the conversion behind it.
  char work[2 * kNameMax];
  const char* src;
  size_t srcLen;
  if (flags & 0x7F) {
    src = static_cast<const char*>(name);
    srcLen = strnlen(src, kNameMax);
  } else {
    const auto* hs = static_cast<const HostStringVar*>(name);
    if (hs->start == 0 || hs->length < hs->start) {
      srcLen = 0;
    } else {
      // The length is capped by the capacity so that no character behind the variable is read.
      // Start 3, length 10 and capacity 8 give 8 - 3 + 1 = 6 characters; a start beyond the cap
      // gives an empty name, which MacroFN then refuses.
      uint32_t last = hs->length < hs->capacity ? hs->length : hs->capacity;
      srcLen = last >= hs->start ? last - hs->start + 1 : 0;
    }
    src = hs->text + (hs->start ? hs->start - 1 : 0);
  }
  // 1. Up to the first control character; 500 characters are too many.
  size_t n = 0;
  // The unsigned cast keeps bytes above 127 from looking like control characters.
  while (n < srcLen && static_cast<uint8_t>(src[n]) >= 32) {
    if (n == kNameMax - 1) return 0;
    work[n] = src[n];
    ++n;
  }
  work[n] = 0;
  // 2. The SQL part is set aside and appended again at the end.
  std::string sqlPart;
  // The result is used only if it points into the name just copied, since the cut below is made
  // through that pointer.
  if (char* sql = FhSqlIoCheckFileName(work)) {
    if (sql >= work && sql <= work + n) {
      sqlPart.assign(sql);
      if (sqlPart.size() > kNameMax) return 0;
      *sql = 0;
      // Blanks and control characters before the SQL part would otherwise end up inside the
      // finished name.
      size_t cut = static_cast<size_t>(sql - work);
      while (cut > 0 && static_cast<uint8_t>(work[cut - 1]) <= ' ') work[--cut] = 0;
    }
  }
  // 3. $ macro.
  char expanded[kNameMax];
  char* res = MacroFN(work, expanded);
  if (res == nullptr) return 0;
  // MacroFN returns work itself when nothing was expanded. It may also have trimmed blanks there,
  // so the length is measured again in both cases.
  if (res != work) memcpy(work, res, strlen(res) + 1);
  n = strlen(work);
  // 4. Lower case of the whole name, a macro's directory included: with the
  // option on, every name the library opens is in lower case, as the
  // utilities build theirs, so that both reach the same file.
  if (LowerCaseOn()) LowerAscii(work, n);
  // 5. Name-format conversion.
  bool addExt = defaultExt != nullptr && *defaultExt != 0;
  GlobalFhData* g = pGlobalFhData;
  if (g && (g->options & kOptNoNameConv)) {
    if (flags & kParseNoDefaultExt) addExt = false;
  } else {
    // The result is the new length, with the top bit as a flag against the default extension:
    // 0x80000005 means five characters and no extension. Zero is a failure.
    uint32_t r = Dpt2VorFormatUtil(work, kNameMax, ExtSeparator(), flags);
    if (r == 0) return 0;
    if (r & 0x80000000u) {
      addExt = false;
      r &= 0x7FFFFFFFu;
    }
    n = r;
    if (n >= kNameMax) return 0;
    work[n] = 0;
  }
  // 6. Default extension; work has room for any extension of a name below 500.
  if (addExt) {
    if (n + 2 + strnlen(defaultExt, kNameMax) > sizeof work) return 0;
    n = CheckExt(work, static_cast<uint32_t>(n), defaultExt, 1);
    if (n > kNameMax - 1) return 0;
  }
  // 7. Into out, with the SQL part.
  if (n + sqlPart.size() + 1 > outSize) return 0;
  memcpy(out, work, n);
  memcpy(out + n, sqlPart.data(), sqlPart.size());
  n += sqlPart.size();
  out[n] = 0;
  return static_cast<uint32_t>(n + 1);
}

uint32_t FhParseFN4Macro(const FmanagerInfo* record, const char* defaultExt, uint8_t flags,
                         char* out, uint32_t outSize) {
  if (record == nullptr) return 0;
  char file[kFmiFileField];
  const char* f = FmiFileName(record);
  // The field is read up to its size less one, so the copy has room for a terminator even if the
  // field has none.
  size_t len = strnlen(f, kFmiFileField - 1);
  memcpy(file, f, len);
  file[len] = 0;
  // kParseText is forced because the copy is plain text; without a text bit FhParseFN would read
  // it as a HostStringVar.
  uint32_t r = FhParseFN(file, defaultExt, static_cast<uint8_t>(flags | kParseText), out,
                         outSize);
  if (r == 0) return 0;
  if (char* bar = strrchr(out, '|')) {
    *bar = 0;
    r = static_cast<uint32_t>(bar - out) + 1;
  }
  return r;
}

// Only the beginning counts: "sub/file" and a bare ".." are not paths here.
bool FhIsPathingUsed(const char* name) {
  if (name == nullptr) return false;
  return name[0] == '/' || strncmp(name, "./", 2) == 0 || strncmp(name, "../", 3) == 0;
}

uint32_t FhInsertQorCurDir(char* buffer, uint32_t size) {
  GlobalFhData* g = pGlobalFhData;
  if (!g || !g->internalCwd || !buffer || buffer[0] == '/') return 0;
  size_t d = strlen(g->internalCwd), n = strlen(buffer);
  // Two more bytes are needed for a slash and the terminator. On refusal the buffer is unchanged.
  if (d == 0 || d + n + 2 >= size) return 0;
  std::string joined = WithQorCurDir(buffer);
  memcpy(buffer, joined.c_str(), joined.size() + 1);
  return 1;
}

uint32_t FhSetQorCurDir(const char* text, uint32_t length) {
  GlobalFhData* g = pGlobalFhData;
  if (!g) return 0;
  // A buffer that is large enough is reused. Length 20 allocates 320 bytes, which serve lengths up
  // to 319; 320 frees them and allocates 620. The old buffer goes first, so if the allocation
  // fails no current directory is set.
  if (g->internalCwd && (length == 0 || g->internalCwdCap <= length)) {
    OsFree(g->internalCwd);
    g->internalCwd = nullptr;
    g->internalCwdCap = 0;
  }
  if (length == 0 || text == nullptr) return 0;
  if (g->internalCwd == nullptr) {
    auto* p = static_cast<char*>(OsMalloc(length + 300));
    if (p == nullptr) return 0;
    g->internalCwd = p;
    g->internalCwdCap = length + 300;
  }
  size_t n = strnlen(text, length);
  memcpy(g->internalCwd, text, n);
  g->internalCwd[n] = 0;
  return 0;
}

uint32_t FhCheckForDirectory(const char* name) {
  if (name == nullptr) return 0;
  // Looking at 260 characters is enough to tell a name of 259 from a longer one.
  size_t n = strnlen(name, 260);
  if (n == 0 || n > 259) return 0;
  int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

void ChangeOsPathCharsInString(char* name) {
  if (name == nullptr) return;
  for (; *name; ++name)
    if (*name == '\\') *name = '/';
}

void FhChangeOsPathChars(char* name) {
  if (pGlobalFhData && pGlobalFhData->localMode) ChangeOsPathCharsInString(name);
}

int32_t FhStrCopyFileName(char* out, const char* name, uint32_t room, uint32_t counted) {
  if (out == nullptr || name == nullptr) return -1;
  const char* last = strrchr(name, '/');
  const char* comp = last ? last + 1 : name;
  size_t n = strlen(comp);
  // Both forms take n + 1 bytes, for the length byte or the terminator. The counted form writes no
  // terminator, and its single length byte limits it to 255 characters.
  if (n >= room) return -1;
  if (counted) {
    if (n > 255) return -1;
    out[0] = static_cast<char>(n);
    memcpy(out + 1, comp, n);
  } else {
    memcpy(out, comp, n);
    out[n] = 0;
  }
  return 0;
}

int32_t FhSqueezeCommand(char* path) {
  if (path == nullptr) return 0;
  // Components after the first slash; a relative path keeps its first
  // component as it is, dots or not.
  struct Comp {
    const char* p;
    size_t n;
    bool keep;  // a leading dot component that no step may remove
  };
  // The components point into this copy, so it must stay unchanged until the result is built. path
  // is written only at the end and keeps its text when the result is -1.
  std::string src(path);
  bool absolute = !src.empty() && src[0] == '/';
  std::vector<Comp> out;
  size_t i = 0;
  bool first = true;
  // The bound includes the size itself, so a trailing slash yields a last empty component and
  // survives: "/a/" stays "/a/".
  while (i <= src.size()) {
    size_t j = src.find('/', i);
    if (j == std::string::npos) j = src.size();
    Comp c{src.data() + i, j - i, false};
    bool afterSlash = absolute || !first;
    size_t dots = 0;
    while (dots < c.n && c.p[dots] == '.') ++dots;
    if (afterSlash && c.n > 0 && dots == c.n) {
      // A step of n dots removes itself and n - 1 steps before it.
      size_t drop = dots - 1;
      // In "/a/b/.../c" the three dots give drop = 2, which takes away b and a and leaves "/c". A
      // single dot drops nothing but itself.
      while (drop > 0) {
        if (out.empty() || out.back().keep) return -1;
        // Empty components ("//") are not steps.
        if (out.back().n == 0) {
          out.pop_back();
          continue;
        }
        out.pop_back();
        --drop;
      }
    } else if (!(first && absolute && c.n == 0)) {
      c.keep = first && !absolute && c.n > 0 && dots == c.n;
      out.push_back(c);
    }
    first = false;
    i = j + 1;
  }
  std::string res;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0 || absolute) res += '/';
    res.append(out[k].p, out[k].n);
  }
  // "/a/.." leaves no component, and the root must not turn into an empty name.
  if (res.empty() && absolute) res = "/";
  memcpy(path, res.c_str(), res.size() + 1);
  return 0;
}

// The result counts leading blanks and quotes: a strict call on two blanks, then "a b" in quotes,
// returns 7. An unquoted name ends before its stop character, which is not consumed. After -1 out
// is empty; after -2 it holds the part that fitted.
int32_t FhParseFName(const char* text, char* out, uint32_t textLength, uint32_t outSize,
                     uint32_t strict) {
  if (out == nullptr || outSize == 0 || textLength == 0 || text == nullptr) {
    if (out && outSize) out[0] = 0;
    return 0;
  }
  out[0] = 0;
  uint32_t i = 0;
  while (i < textLength && text[i] == ' ') ++i;
  if (i == textLength || text[i] == 0) return -1;
  bool quoted = text[i] == '"';
  if (quoted) ++i;
  static constexpr char kStrict[] = "<>*|?";
  static constexpr char kLoose[] = "<>*|?+=[];,\\#^&()";
  // strchr would also match a zero character, so the caller's loop tests for the end of the text
  // first.
  auto isStop = [&](char c) {
    if (strchr(strict ? kStrict : kLoose, c) != nullptr) return true;
    if (quoted) return !strict && c == ' ';
    if (c == '"' || c == ' ') return true;
    return strict && (c == ';' || c == ',');
  };
  uint32_t len = 0;
  bool closed = !quoted;
  while (i < textLength && text[i] != 0) {
    char c = text[i];
    if (quoted && c == '"') {
      if (i + 1 < textLength && text[i + 1] == '"') {
        i += 2;
        continue;
      }
      ++i;
      closed = true;
      break;
    }
    if (isStop(c)) {
      if (quoted) {
        out[0] = 0;
        return -1;
      }
      break;
    }
    if (len + 1 >= outSize) {
      out[len] = 0;
      return -2;
    }
    out[len++] = c;
    ++i;
  }
  out[len] = 0;
  if (!closed) {
    out[0] = 0;
    return -1;
  }
  return static_cast<int32_t>(i);
}

void SearchPathNormalize(void) {
  UserData* u = pGlobalU;
  if (u == nullptr || u->searchPath == nullptr) return;
  std::string s(u->searchPath), r;
  // Elements without surrounding blanks, joined by single colons.
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(':', i);
    if (j == std::string::npos) j = s.size();
    size_t a = i, b = j;
    while (a < b && s[a] == ' ') ++a;
    while (b > a && s[b - 1] == ' ') --b;
    if (b > a) {
      if (!r.empty()) r += ':';
      r.append(s, a, b - a);
    }
    i = j + 1;
  }
  // Elements only shrink or vanish, so the result fits the old buffer: " /a : :/b " becomes
  // "/a:/b".
  memcpy(u->searchPath, r.c_str(), r.size() + 1);
}

}  // extern "C"
