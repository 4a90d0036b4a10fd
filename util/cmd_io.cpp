// Support services of the utilities that work on the command block: the
// splitting of a command text into arguments, the message output, the single
// 256 KB output buffer, path splitting and joining, the search of a file
// along the path list, file creation and the elapsed-time text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/names.h"
#include "util/cmd.h"

using namespace zad;

namespace zad {

bool WriteAll(int32_t fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int64_t ReadAt(int32_t fd, void* data, size_t n, uint64_t pos) {
  uint8_t* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

void CopyText(char* out, size_t room, const char* text) {
  if (room == 0) return;
  size_t n = strnlen(text, room - 1);
  memmove(out, text, n);
  out[n] = 0;
}

int32_t CloseFd(int32_t* fd) {
  if (*fd < 0) return 0;
  int r = close(*fd);
  *fd = -1;
  return r == 0 || errno == EINTR ? 0 : -1;
}

const char* Scratch(const char* name) {
  CmdBlock* b = pCmdData;
  std::string full = CmdFullName(name);
  if (full.size() >= sizeof b->scratchName) full.assign(name);
  CopyText(b->scratchName, sizeof b->scratchName, full.c_str());
  return b->scratchName;
}

int32_t DeleteNamed(const char* name) {
  if (name == nullptr || name[0] == 0) return -1;
  return unlink(Scratch(name)) == 0 ? 0 : -1;
}

namespace {
uint32_t VPrint(bool can, const char* format, va_list ap) {
  char text[2048];
  vsnprintf(text, sizeof text, format, ap);
  return can ? CmdOutInfoStringCan(text) : CmdOutInfoString(text);
}
}  // namespace

uint32_t CmdPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  uint32_t r = VPrint(false, format, ap);
  va_end(ap);
  return r;
}

uint32_t CmdPrintfCan(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  uint32_t r = VPrint(true, format, ap);
  va_end(ap);
  return r;
}

}  // namespace zad

extern "C" {

// Splits the text in place. Arguments keep a quote kind that tells the
// driver how to join them again: 0 plain, ',' ended by a comma, ' ' after
// blanks, '"' double-quoted, '\'' double-quoted and followed by blanks. A
// double-quoted argument's text starts at its second character (the first is
// the blank or NUL that took the opening quote's place), except the one made
// right after an 'i', so that -i"name" gives the name as its own argument.
// A text with more arguments than the vector holds leaves the count at
// kArgsOverflow: the driver refuses it instead of dropping arguments.
void BreakUpCmdLine(char* text) {
  CmdBlock* b = pCmdData;
  b->argv[0] = b->cmdName;
  b->quoteKind[0] = 0;
  int32_t argc = 1;
  bool started = false, inDq = false, inSq = false, inR = false;
  uint8_t nextKind = 0;

  auto start = [&](char* at, uint8_t kind) {
    if (argc > kMaxArgs) return false;
    b->argv[argc] = at;
    b->quoteKind[argc] = kind;
    started = true;
    return true;
  };
  auto finish = [&]() {
    if (started) ++argc;
    started = false;
  };
  auto overflow = [&]() {
    b->argv[kMaxArgs + 1] = nullptr;
    b->argc = kArgsOverflow;
  };

  size_t i = 0;
  if (text[0] == '"') {
    text[0] = ' ';
    start(text, '"');
    inDq = true;
    i = 1;
  }
  while (text[i]) {
    const char c = text[i];
    if (!inDq && inSq) {
      if (c == '\'') inSq = false;
      ++i;
      continue;
    }
    if (!inDq && inR) {
      if (c == '"') inR = false;
      ++i;
      continue;
    }
    if (static_cast<uint8_t>(c) < 32) {
      ++i;
      continue;
    }
    if (inDq) {
      if (c != '"') {
        ++i;
        continue;
      }
      text[i++] = 0;
      inDq = false;
      if (text[i] != '"') {
        size_t j = i;
        while (text[j] == ' ') ++j;
        if (j > i) b->quoteKind[argc] = '\'';
        i = j;
      }
      finish();
      if (text[i] == '"') {
        text[i] = ' ';
        if (!start(text + i, '"')) return overflow();
        inDq = true;
        ++i;
      } else if (text[i]) {
        if (!start(text + i, 0)) return overflow();
      }
      continue;
    }
    const char prev = i ? text[i - 1] : 0;
    if (c == '"') {
      if (prev == 'r' || prev == 'R') {
        inR = true;
        ++i;
      } else if (prev == '\\') {
        memmove(text + i - 1, text + i, strlen(text + i) + 1);
      } else if ((prev == '=' || prev == '#') && text[i + 1] && text[i + 2] == '"') {
        i += 3;
      } else if (prev == 'i' || prev == 'I') {
        text[i] = 0;
        finish();
        if (!start(text + i + 1, '"')) return overflow();
        inDq = true;
        ++i;
      } else {
        if (!started) {
          text[i] = ' ';
        } else {
          text[i] = 0;
          finish();
        }
        if (!start(text + i, '"')) return overflow();
        inDq = true;
        ++i;
      }
      continue;
    }
    if (c == ',') {
      text[i] = 0;
      if (!started && !start(text + i, nextKind)) return overflow();
      b->quoteKind[argc] = ',';
      finish();
      ++i;
      while (text[i] == ' ') ++i;
      nextKind = 0;
      continue;
    }
    if (c == ' ') {
      const bool afterTest = prev == '=' || prev == '#';
      if (afterTest && text[i + 1] == ',') {
        ++i;  // the blank is the criterion's character
        continue;
      }
      if (afterTest && text[i + 1] == ' ') ++i;  // the first blank is the character
      text[i++] = 0;
      finish();
      while (text[i] == ' ') ++i;
      nextKind = ' ';
      if (text[i] && text[i] != '"' && !start(text + i, ' ')) return overflow();
      continue;
    }
    if (c == '\'') inSq = true;
    if (!started && !start(text + i, nextKind)) return overflow();
    ++i;
  }
  finish();
  b->argv[argc] = nullptr;
  b->argc = argc;
}

uint32_t CmdOutInfoString(const char* text) {
  CmdBlock* b = pCmdData;
  if (b && b->log) {
    fprintf(b->log, "%s", text);
    fflush(b->log);
  }
  return CmdAskHost(const_cast<char*>(text));
}

uint32_t CmdOutInfoStringCan(const char* text) {
  CmdBlock* b = pCmdData;
  if (b && b->log && b->logIsTerminal) {
    fprintf(b->log, "%s", text);
    fflush(b->log);
  }
  return CmdAskHost(const_cast<char*>(text));
}

int32_t OutFlush(int32_t fd) {
  CmdBlock* b = pCmdData;
  const uint32_t filled = kOutBufSize - b->outRoom;
  b->outRoom = kOutBufSize;
  b->outFill = b->outBuf;
  if (filled == 0) return 0;
  return WriteAll(fd, b->outBuf, filled) ? 0 : -1;
}

int32_t OutWrite(int32_t fd, const void* data, uint32_t length) {
  CmdBlock* b = pCmdData;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length >= b->outRoom) {
    const uint32_t n = b->outRoom;
    memcpy(b->outFill, p, n);
    p += n;
    length -= n;
    b->outRoom = 0;
    if (OutFlush(fd) != 0) return -1;
  }
  memcpy(b->outFill, p, length);
  b->outFill += length;
  b->outRoom -= length;
  return 0;
}

// The parts hold kNameField bytes each; drive is always empty.
void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext) {
  const size_t room = kNameField - 1;
  if (drive) drive[0] = 0;
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  const char* dot = strrchr(base, '.');
  const char* end = path + strlen(path);
  auto put = [&](char* out, const char* from, const char* to) {
    if (!out) return;
    size_t n = static_cast<size_t>(to - from);
    if (n > room) n = room;
    memcpy(out, from, n);
    out[n] = 0;
  };
  put(dir, path, base);
  put(name, base, dot ? dot : end);
  put(ext, dot ? dot : end, end);
}

// out holds kNameField bytes; a longer join is cut.
void _makepath(char* out, const char* drive, const char* dir, const char* name,
               const char* ext) {
  std::string s;
  for (const char* part : {drive, dir, name, ext})
    if (part) s += part;
  if (s.size() >= kNameField) s.resize(kNameField - 1);
  memcpy(out, s.c_str(), s.size() + 1);
  if (pCmdData && pCmdData->lowerNames) LowerAscii(out, s.size());
}

int32_t VorStrCmp(const char* a, const char* b) { return strcmp(a, b); }

uint32_t getDBPATH(const char* list, char* out) {
  uint32_t n = 0;
  while (list[n] && list[n] != ':') {
    out[n] = list[n];
    ++n;
  }
  return n;
}

// A candidate is found when it exists and may be opened for reading and
// writing. The test asks the file system instead of opening the file, so
// that a FIFO or a device named by the search is left as it is.
uint32_t FindFile(const char* name, char* dirOut, const char* pathList) {
  auto usable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 &&
           faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  };
  if (name == nullptr || strchr(name, '/')) return 0;
  if (usable(CmdFullName(name))) return 0;
  if (pathList == nullptr) return 0;
  constexpr size_t kEntryMax = 248;  // entry and '/' fit a directory part of 250
  const char* p = pathList;
  while (*p) {
    char entry[kNameField];
    const char* colon = strchr(p, ':');
    size_t n = colon ? static_cast<size_t>(colon - p) : strlen(p);
    if (n > 0 && n <= kEntryMax) {
      memcpy(entry, p, n);
      entry[n] = 0;
      std::string cand = std::string(entry) + "/" + name;
      if (usable(cand)) {
        memcpy(dirOut, entry, n);
        dirOut[n] = '/';
        dirOut[n + 1] = 0;
        return static_cast<uint32_t>(n + 1);
      }
    }
    p += n;
    if (*p == ':') ++p;
  }
  return 0;
}

int32_t CreateExclusiveEx(const char* name, uint32_t) {
  int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fd = open(name, O_RDWR | O_TRUNC | O_CLOEXEC, 0666);
  return fd;
}

int32_t CreateExclusive(const char* name) { return CreateExclusiveEx(name, 0); }

void ctimex(uint32_t seconds, char* out) {
  const uint32_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  out[0] = static_cast<char>('0' + seconds / 36000);
  out[1] = static_cast<char>('0' + h % 10);
  out[2] = ':';
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  out[5] = ':';
  out[6] = static_cast<char>('0' + s / 10);
  out[7] = static_cast<char>('0' + s % 10);
  out[8] = 0;
}

}  // extern "C"
