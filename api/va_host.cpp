// The library's own host callbacks for stand-alone programs: the record
// reader and writer over IoLst lists, the list packers and unpacker of the
// data-manager link, the environment lookup (ini file first, process
// environment second), name translation and the small helpers around them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "api/va_internal.h"
#include "core/ini.h"
#include "core/names.h"
#include "core/prologue.h"
#include "core/text.h"


// The message buffer of a data-manager connection grows while a record is
// packed into a request (1 when it grew, moving *position along).
extern "C" int32_t FhIncreaseMainMsgBufferSize(void* connection, uint32_t** position,
                                               uint32_t* freeWords, uint32_t neededWords)
;
extern "C" int32_t FhSendMsgBufferSize(void* connection);

extern "C" {
// The extension separator of file names.
char FEchar = '.';
}

namespace {

constexpr uint16_t kPackNoRoom = 0x8B;       // the message buffer could not grow
constexpr uint32_t kOverflowError = 0x71;    // the record did not fit (runtime hosts)

bool IsCtl(IoWord w, IoWord lo, IoWord hi) { return w >= lo && w <= hi; }

// The first item of a list, behind any leading control or mode words; null
// when the list ends first. *binary tells whether a binary word came first.
IoWord* FirstItem(IoWord* list, bool* binary) {
  *binary = false;
  IoWord* p = list;
  while (IsCtl(*p, 2, 8)) {
    if (*p == kIoBinaryOn) *binary = true;
    if (*p == kIoBinaryOff) *binary = false;
    ++p;
  }
  return *p <= kIoKeepOpen ? nullptr : p;
}

// Runs of plain characters move in one go (FhGetCharsF, FhFlushCharsF); off,
// every character goes through its own FhGetCharF or FhFlushChar call.
bool gCharRuns = true;

// The most characters one FhGetCharsF or FhFlushCharsF call is asked for.
uint32_t RunRoom(IoWord left) {
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

// Moves up to n characters of the record into out (no NUL): 0 with *stored
// set, or the error above 255. Stops early at the end of the record.
uint32_t ReadItem(FCB* f, uint8_t* out, IoWord n, IoWord* stored) {
  IoWord k = 0;
  while (k < n) {
    if (gCharRuns) {
      // Moves nothing where a single call must look at the byte (a mark,
      // NUL, TAB, the block end) or the mode needs it (upper-case, binary).
      uint32_t got = FhGetCharsF(f, out + k, RunRoom(n - k));
      k += got;
      f->charsMoved = static_cast<uint16_t>(f->charsMoved + got);
      if (k == n) break;
    }
    uint32_t c = FhGetCharF(f);
    if (c > 255) {
      *stored = k;
      return c;
    }
    if (f->flagsB & kFbEndOfRecord) break;
    out[k++] = static_cast<uint8_t>(c);
    ++f->charsMoved;
  }
  *stored = k;
  return 0;
}

// Reads and drops the rest of the record: 0, or the error above 255.
uint32_t DropRest(FCB* f) {
  uint8_t sink[256];
  while (!(f->flagsB & kFbEndOfRecord)) {
    if (gCharRuns && FhGetCharsF(f, sink, sizeof sink) != 0) continue;
    uint32_t c = FhGetCharF(f);
    if (c > 255) return c;
  }
  return 0;
}

// The list-scoped switches of the reader go off with its end word.
void EndOfReadList(FCB* f, UserData* u) {
  u->listMode = 0;
  f->flagsE &= static_cast<uint8_t>(~kFeUpperRead);
  f->flagsA &= static_cast<uint8_t>(~kFaRecCompressed);
}

char gEnvResult[300];
bool gEnvFirstCall = true;

}  // namespace

namespace zad::va {
void RearmEnvLookup() { gEnvFirstCall = true; }
void SetCharRuns(bool on) { gCharRuns = on; }
}  // namespace zad::va

extern "C" {

char* GetEnv(const char*) { return nullptr; }

char* OsGetEnv(const char* name) {
  if (name == nullptr) return nullptr;
  if (gEnvFirstCall) {
    gEnvFirstCall = false;
    if (strchr(gVaIniName, '/') == nullptr) {
      char cwd[251];
      if (getcwd(cwd, sizeof cwd) != nullptr) {
        std::string full = cwd;
        if (full.empty() || full.back() != '/') full += '/';
        full += gVaIniName;
        if (full.size() < sizeof gVaIniName) strcpy(gVaIniName, full.c_str());
      }
    }
  }
  if (GetQorProfileString("environment", name, "", gEnvResult, sizeof gEnvResult,
                          gVaIniName) > 0)
    return gEnvResult;
  return getenv(name);
}

uint32_t ReadLst(FCB* f, void* lst) {
  UserData* u = pGlobalU;
  auto* w = static_cast<IoWord*>(lst);
  u->nulTabMode = 255;
  if (f->flagsE & kFeRefPos) {
    f->recordStart = f->curPos;
    f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  }
  u->listMode = 0;
  f->charsMoved = 0;
  f->flagsF &= static_cast<uint8_t>(~kFfNextBlock);
  bool binary = false;
  for (;; ++w) {
    switch (*w) {
      case kIoEnd:
        break;
      case kIoKeepOpen:
        EndOfReadList(f, u);
        return 0;
      case kIoCompOn:
        if (!(f->flagsB & kFbFixed)) f->flagsA |= kFaRecCompressed;
        continue;
      case kIoCompOff:
        f->flagsA &= static_cast<uint8_t>(~kFaRecCompressed);
        continue;
      case kIoUpperOn:
        f->flagsE |= kFeUpperRead;
        continue;
      case kIoUpperOff:
        f->flagsE &= static_cast<uint8_t>(~kFeUpperRead);
        continue;
      case kIoBinaryOn:
        binary = true;
        u->listMode |= kListModeBinary;
        continue;
      case kIoBinaryOff:
        binary = false;
        u->listMode &= static_cast<uint8_t>(~kListModeBinary);
        continue;
      case 2:
        // A mode word (AAM reads), never the address of a buffer.
        continue;
      default: {
        auto* out = reinterpret_cast<uint8_t*>(w[0]);
        IoWord n = w[1];
        ++w;
        IoWord stored = 0;
        if (uint32_t c = ReadItem(f, out, n, &stored)) return c;
        if (!binary) out[stored] = 0;
        continue;
      }
    }
    break;  // end word 0: finish the record
  }
  if (f->context != nullptr && (f->flagsB & kFbFixed)) {
    f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
    if (f->flagsB & kFbSeqRead) {
      // The next fixed record follows at the next block; its rest is not read.
      if (!(f->flagsB & kFbEof)) {
        f->flagsF |= kFfNextBlock;
        f->blockBase += f->blockLen;
        f->curPos = f->blockBase;
        f->validLen = 0;
        f->bufferOffset = 0;
        f->flagsE |= kFeRefPos;
      }
    } else {
      if (uint32_t c = DropRest(f)) return c;
      f->flagsE |= kFeRefPos;
      if (f->curPos >= f->eorLen) f->curPos -= f->eorLen;
    }
  } else {
    if (uint32_t c = DropRest(f)) return c;
    f->flagsE |= kFeRefPos;
  }
  f->flagsB &= static_cast<uint8_t>(~kFbEndOfRecord);
  f->column = 0;
  EndOfReadList(f, u);
  return 0;
}

uint32_t WriteLst(FCB* f, void* lst) {
  UserData* u = pGlobalU;
  auto* w = static_cast<IoWord*>(lst);
  u->listMode = 0;
  if (f->flagsE & kFeRefPos) {
    f->recordStart = f->curPos;
    f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  }
  f->charsMoved = 0;
  bool upper = false;
  for (;; ++w) {
    IoWord word = *w;
    if (word == kIoEnd || word == kIoKeepOpen) {
      if (word == kIoEnd) f->flagsE |= kFeRefPos;
      int32_t r = FhEndRecord(f, word == kIoEnd ? 1 : 0);
      if (r != 0) return static_cast<uint32_t>(r);
      break;
    }
    switch (word) {
      case kIoCompOn:
        if (f->flagsA & kFaFileCompressed) f->flagsA |= kFaRecCompressed;
        continue;
      case kIoCompOff:
        f->flagsA &= static_cast<uint8_t>(~kFaRecCompressed);
        continue;
      case kIoUpperOn:
        upper = true;
        continue;
      case kIoUpperOff:
        upper = false;
        continue;
      case 2:
      case kIoBinaryOn:
      case kIoBinaryOff:
        // Not words of the writer, and never the address of a buffer.
        continue;
      default:
        break;
    }
    auto* in = reinterpret_cast<const uint8_t*>(w[0]);
    IoWord n = w[1];
    ++w;
    for (IoWord i = 0; i < n; ++i) {
      if (!upper && gCharRuns) {
        const IoWord left = n - i;
        uint32_t got = FhFlushCharsF(f, in + i, RunRoom(left));
        f->charsMoved = static_cast<uint16_t>(f->charsMoved + got);
        i += got;
        if (i == n) break;
      }
      uint8_t c = upper ? static_cast<uint8_t>(ToUpperC(in[i])) : in[i];
      if (uint16_t r = FhFlushChar(f, c)) return r;
      ++f->charsMoved;
    }
  }
  if (u->overflowError && u->over) return kOverflowError;
  return 0;
}

uint32_t RemoteReadLst(IoWord* list, const uint8_t* reply, FCB* f) {
  bool binary = false;
  IoWord* item = FirstItem(list, &binary);
  uint32_t have = static_cast<uint32_t>(reply[0]) | (static_cast<uint32_t>(reply[1]) << 8);
  if (item == nullptr) {
    f->charsMoved = 0;
    return 0;
  }
  auto* out = reinterpret_cast<uint8_t*>(item[0]);
  uint32_t n = have < item[1] ? have : static_cast<uint32_t>(item[1]);
  f->charsMoved = static_cast<uint16_t>(n);
  memcpy(out, reply + 2, n);
  if (!binary) out[n] = 0;
  return 0;
}

uint32_t ClearOnOver(FCB*, void* lst) {
  bool binary = false;
  IoWord* item = FirstItem(static_cast<IoWord*>(lst), &binary);
  if (item != nullptr) *reinterpret_cast<char*>(item[0]) = 0;
  return 0;
}

uint32_t CompReadLst(FCB*, IoWord* list, uint32_t* request, uint32_t* count) {
  uint32_t n = 0;
  while (list[n] != kIoEnd) ++n;
  ++n;  // the terminating 0
  // A list that does not fit the request is not packed at all: count 0.
  if (n > *count) {
    *count = 0;
    return 0;
  }
  // Item pointers mean nothing to the data manager; the words carry the
  // control words and item lengths, 32 bits each.
  for (uint32_t i = 0; i < n; ++i) request[i] = static_cast<uint32_t>(list[i]);
  *count = n;
  return 0;
}

uint32_t CompWriteLst(FCB* f, IoWord* list, uint32_t* request, uint32_t* count,
                      void* msgContext, uint32_t) {
  const auto* data = reinterpret_cast<const uint8_t*>(list[0]);
  uint32_t len = static_cast<uint32_t>(list[1]) & 0xFFFF;
  uint32_t dataWords = (len + 3) / 4;
  if (dataWords + 3 > *count) {
    uint32_t freeWords = *count;
    // Both transport calls give 1 when they succeeded.
    if (msgContext == nullptr ||
        FhIncreaseMainMsgBufferSize(msgContext, &request, &freeWords, dataWords + 3) == 0 ||
        FhSendMsgBufferSize(msgContext) == 0) {
      errno = 1;
      zad::SetErrCell(1);
      return kPackNoRoom;
    }
  }
  (void)f;
  request[0] = 0x00000603;
  request[1] = len * 0x10001u;
  // The last word is padded with zero bytes, never with bytes read past the
  // caller's buffer.
  uint8_t* out = reinterpret_cast<uint8_t*>(request + 2);
  if (len) memcpy(out, data, len);
  memset(out + len, 0, dataWords * 4 - len);
  request[2 + dataWords] = 0;
  *count = dataWords + 3;
  return 0;
}

uint32_t ChkFileList(uint32_t, int32_t, uint32_t) { return 0; }

uint32_t OsCheckForEventFnc(uint32_t) { return 1; }

uint32_t GetMsgFileName(FCB*, char* name, uint32_t, uint32_t, uint32_t, uint32_t) {
  GlobalFhData* g = pGlobalFhData;
  if (name == nullptr) return zad::kErrBadName;
  size_t n = strnlen(name, sizeof g->nameBuf);
  if (n >= sizeof g->nameBuf) return zad::kErrBadName;
  memmove(g->nameBuf, name, n + 1);
  return 0;
}

char* ParseFN(const char* name, const char* ext, uint8_t flag) {
  if (FhParseFN(name, ext, flag, gVaBuffer, sizeof gVaBuffer) == 0)
    return nullptr;
  return gVaBuffer;
}

uint32_t XlatMfdFileName(FCB*, const char* name, char* destination, uint32_t isi,
                         uint32_t aam, uint32_t openFlags) {
  UserData* u = pGlobalU;
  destination[0] = 0;
  const char* ext;
  if (isi && aam)
    ext = u->defaultExt[4];
  else if (aam)
    ext = u->defaultExt[2];
  else if (isi)
    ext = u->defaultExt[1];
  else
    ext = u->defaultExt[0];
  if (name != nullptr && name[0] == '$' && (openFlags & 0x2000)) ext = nullptr;
  if (ext != nullptr && ext[0] == 0) ext = nullptr;
  if (ParseFN(name, ext, 1) == nullptr) return zad::va::kXlatRefused;
  strcpy(destination, gVaBuffer);
  return 0;
}

int32_t GetEorMode(FCB* f, uint32_t options) {
  switch (options & 0xF) {
    case 0: case 4: f->eorType = kEorLF; return 0;
    case 1: f->eorType = kEorCR; return 0;
    case 2: f->eorType = kEorCRLF; return 0;
    case 8: f->eorType = kEorLFCR; return 0;
    default:
      errno = EPIPE;
      zad::SetErrCell(EPIPE);
      return zad::va::kVaBadEor;
  }
}

uint32_t Dpt2VorFormat(char* name, uint32_t room) {
  size_t n = strlen(name);
  char* colon = strrchr(name, ':');
  if (colon != nullptr) {
    std::string vol(colon + 1);
    for (char& c : vol) c = static_cast<char>(ToUpperC(static_cast<uint8_t>(c)));
    const char* value = nullptr;
    for (const char* prefix : {"QORVOL_", "QOR_", "DEZIZ_"}) {
      value = GetWinEnv((prefix + vol).c_str());
      if (value != nullptr) break;
    }
    if (value != nullptr) {
      std::string file(name, static_cast<size_t>(colon - name));
      for (size_t i = file.size(); i-- > 1;) {
        if (file[i] == FEchar) break;
        if (file[i] == '/') {
          file[i] = FEchar;
          break;
        }
      }
      std::string result = value;
      if (result.empty() || (result.back() != ':' && result.back() != '/')) result += '/';
      result += file;
      if (result.size() + 1 > room) return 0;
      memcpy(name, result.c_str(), result.size() + 1);
      return static_cast<uint32_t>(result.size());
    }
  }
  for (size_t i = n; i-- > 1;) {
    if (name[i] == FEchar) break;
    if (name[i] == '/') {
      std::string dir(name, i);
      struct stat st;
      if (!(stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) name[i] = FEchar;
      break;
    }
  }
  return static_cast<uint32_t>(n);
}

}  // extern "C"
