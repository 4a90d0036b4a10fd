// The frame of the VA_ calls: the library's own host blocks and start-up
// (ZadAdezadInit), the handle blocks and their three lists, the error table
// and the result rules that every VA_ call shares.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "api/va_internal.h"
#include "core/config.h"
#include "core/host.h"
#include "core/prologue.h"
#include "core/trans.h"

// The data-manager link reads its keys and compression switch at start-up and
// supplies the message encryption callback. The references are strong, so that
// a program linked with the static library gets the link (and the remote
// services it installs) without naming any of it.
extern "C" int32_t LoadCryptKeys(const char* iniName);
extern "C" uint32_t BasicEncryption(void*, void*, void*, void*);

// ---- The library's own objects, exported under their host names. --------
#define ZAD_EXPORT_AS(type, pub, hidden) \
  extern type pub __attribute__((alias(#hidden)));

extern "C" {
GlobalFhData gVaGlobal;
UserData gVaUser;
ZAD_HIDDEN UserData* gVaU = &gVaUser;
uint8_t ZadAdezadActive = 0;
char gVaIniName[300] = "dizuzeru.ini";
char gVaBuffer[1000];
ZAD_HIDDEN char gVaA[1024];
char gVaDummyBuffer[1];
ZAD_HIDDEN char gVaTempBuff[1024];
ZAD_HIDDEN char* gVaTempBuffPtr = nullptr;
ZAD_HIDDEN uint8_t gVaNetDescriptor[64];
ZAD_HIDDEN uint8_t gVaVorDrives[4];
VaHandle* gVaFirstAam = nullptr;
VaHandle* gVaFirstIsi = nullptr;
VaHandle* gVaFirstTxt = nullptr;

// ErrTbl[0xHL] = -(10 * H + L) for two decimal digits H and L; every other
// index holds 0.
#define ZAD_ERR_ROW(h)                                                              \
  -(h * 10 + 0), -(h * 10 + 1), -(h * 10 + 2), -(h * 10 + 3), -(h * 10 + 4),          \
      -(h * 10 + 5), -(h * 10 + 6), -(h * 10 + 7), -(h * 10 + 8), -(h * 10 + 9), 0, 0, \
      0, 0, 0, 0
const int8_t gVaErrTbl[154] = {
    ZAD_ERR_ROW(0), ZAD_ERR_ROW(1), ZAD_ERR_ROW(2), ZAD_ERR_ROW(3), ZAD_ERR_ROW(4),
    ZAD_ERR_ROW(5), ZAD_ERR_ROW(6), ZAD_ERR_ROW(7), ZAD_ERR_ROW(8),
    -90, -91, -92, -93, -94, -95, -96, -97, -98, -99};
#undef ZAD_ERR_ROW
}  // extern "C"

extern "C" {
ZAD_EXPORT_AS(GlobalFhData, globalFhData, gVaGlobal)
ZAD_EXPORT_AS(UserData, ud, gVaUser)
ZAD_EXPORT_AS(UserData*, U, gVaU)
ZAD_EXPORT_AS(char, gIniName[300], gVaIniName)
ZAD_EXPORT_AS(char, buffer[1000], gVaBuffer)
ZAD_EXPORT_AS(char, A[1024], gVaA)
ZAD_EXPORT_AS(char, DummyBuffer[1], gVaDummyBuffer)
ZAD_EXPORT_AS(char, TempBuff[1024], gVaTempBuff)
ZAD_EXPORT_AS(char*, TempBuffPtr, gVaTempBuffPtr)
ZAD_EXPORT_AS(uint8_t, NetDescriptor[64], gVaNetDescriptor)
ZAD_EXPORT_AS(uint8_t, VorDrives[4], gVaVorDrives)
ZAD_EXPORT_AS(VaHandle*, FirstAamCtrl, gVaFirstAam)
ZAD_EXPORT_AS(VaHandle*, FirstIsiCtrl, gVaFirstIsi)
ZAD_EXPORT_AS(VaHandle*, FirstTxtCtrl, gVaFirstTxt)
ZAD_EXPORT_AS(const int8_t, ErrTbl[154], gVaErrTbl)
}

namespace zad::va {

int32_t* ErrCell() {
  GlobalFhData* g = pGlobalFhData;
  return g && g->errCell ? g->errCell : &errno;
}

int32_t LazyStart() { return ZadAdezadActive ? 0 : ZadAdezadInit(); }

int32_t MapErr(uint32_t code) {
  uint32_t low = code & 0xFF;
  if ((code & 0xFFFF) == 0) return 0;
  return low < sizeof gVaErrTbl ? gVaErrTbl[low] : 0;
}

static VaHandle*& Head(VaKind kind) {
  switch (kind) {
    case VaKind::Aam: return gVaFirstAam;
    case VaKind::Isi: return gVaFirstIsi;
    default: return gVaFirstTxt;
  }
}

VaHandle* Find(VaKind kind, intptr_t handle) {
  ClearErrCell();
  if (handle <= 0) return nullptr;
  for (VaHandle* h = Head(kind); h; h = h->link)
    if (reinterpret_cast<intptr_t>(h) == handle) return h;
  return nullptr;
}

void Link(VaKind kind, VaHandle* h) {
  h->link = nullptr;
  VaHandle** p = &Head(kind);
  while (*p) p = &(*p)->link;
  *p = h;
}

void Unlink(VaKind kind, VaHandle* h) {
  for (VaHandle** p = &Head(kind); *p; p = &(*p)->link) {
    if (*p == h) {
      *p = h->link;
      h->link = nullptr;
      return;
    }
  }
}

void FreeHandle(VaHandle* h) {
  // No per-user pointer may keep the FCB of a freed handle.
  if (UserData* u = pGlobalU) {
    if (u->lastErrFcb == &h->fcb) u->lastErrFcb = nullptr;
    if (u->lastApiFcb == &h->fcb) u->lastApiFcb = nullptr;
    if (u->lastRecFcb == &h->fcb) u->lastRecFcb = nullptr;
  }
  OsFree(h);
}

static bool NameFits(const char* name, int32_t len) {
  return len >= 0 && len <= kVaMaxName && (name != nullptr || len == 0);
}

// Where CopyNames put the second name: behind the first name's full length,
// which a NUL inside the first name does not shorten.
static size_t gVaSecondAt = 1;

int32_t CopyNames(const char* name, int32_t len, const char* name2, int32_t len2) {
  bool two = len2 >= 0 || name2 != nullptr;
  if (!NameFits(name, len) || (two && !NameFits(name2, len2))) return kVaBadName;
  char* out = gVaBuffer;
  if (len) memcpy(out, name, static_cast<size_t>(len));
  out[len] = 0;
  gVaSecondAt = static_cast<size_t>(len) + 1;
  if (two) {
    char* out2 = out + gVaSecondAt;
    if (len2) memcpy(out2, name2, static_cast<size_t>(len2));
    out2[len2] = 0;
  } else {
    out[gVaSecondAt] = 0;
  }
  return 0;
}

char* SecondName() { return gVaBuffer + gVaSecondAt; }

int32_t BeginOpen(VaKind kind, size_t typeBytes, uint32_t opts, bool clearLastRec,
                  const char* name, int32_t len, const char* name2, int32_t len2,
                  VaHandle** out) {
  *out = nullptr;
  if (int32_t r = LazyStart()) return r;
  ClearErrCell();
  size_t size = kVaTypeOffset + typeBytes;
  auto* h = static_cast<VaHandle*>(OsMalloc(static_cast<uint32_t>(size)));
  if (h == nullptr) return kVaNoHandleMemory;
  memset(h, 0, size);
  if (kind != VaKind::Txt) h->fcb.context = TypeBlock(h);
  if (clearLastRec) pGlobalU->lastRecFcb = nullptr;
  h->fcb.flagsA &= static_cast<uint8_t>(~kFaFileCompressed);
  if (opts & kVaOptFixed)
    h->fcb.flagsB |= kFbFixed;
  else if (opts & kVaOptCompress)
    h->fcb.flagsA |= kFaFileCompressed;
  if (int32_t r = CopyNames(name, len, name2, len2)) {
    FreeHandle(h);
    return r;
  }
  *out = h;
  return 0;
}

int32_t FailNumber(uint32_t code) {
  if (int32_t r = MapErr(code)) return r;
  // A code without two digits of its own has no number in the table; an open
  // or a close that failed with one still gives a negative number.
  return (code & 0xFF) == kXlatRefused ? kVaBadName : kVaOtherError;
}

intptr_t FinishOpen(VaKind kind, VaHandle* h, uint32_t code) {
  if ((code & 0xFFFF) != 0) {
    FreeHandle(h);
    return FailNumber(code);
  }
  Link(kind, h);
  return reinterpret_cast<intptr_t>(h);
}

void ClearLastRec() {
  if (pGlobalU) pGlobalU->lastRecFcb = nullptr;
}

int32_t FinishClose(VaKind kind, VaHandle* h, uint32_t code) {
  // A close the open transaction refused leaves the file open: the handle
  // stays valid for a close after the commit or rollback.
  if ((code & 0xFFFF) == kErrTransaction && TransHasFcb(&h->fcb)) return FailNumber(code);
  Unlink(kind, h);
  FreeHandle(h);
  return (code & 0xFFFF) ? FailNumber(code) : 1;
}

void BuildReadList(ReadList& l, char* buf, int32_t size, IoWord mode) {
  if (buf == nullptr || size < 2) {
    buf = gVaDummyBuffer;
    size = 1;
    gVaDummyBuffer[0] = 0;
  }
  int i = 0;
  if (mode != kIoEnd) l.words[i++] = mode;
  l.words[i++] = reinterpret_cast<IoWord>(buf);
  l.words[i++] = static_cast<IoWord>(size - 1);
  l.words[i] = kIoEnd;
  l.first = 0;
  if (!(pGlobalFhData->apiOptions & kApiPre87B)) buf[0] = 0;
}

int32_t ReadResult(FCB* fcb, uint32_t code, bool noRecord) {
  if ((code & 0xFFFF) != 0) return MapErr(code);
  if (noRecord) return 0;
  return static_cast<int32_t>(fcb->charsMoved) + 1;
}

bool BuildWriteList(IoWord (&words)[3], const char* buf, int32_t len, IoWord end) {
  if (buf == nullptr || len < 2) return false;
  words[0] = reinterpret_cast<IoWord>(buf);
  words[1] = static_cast<IoWord>(len);
  words[2] = end;
  return true;
}

// Per-user defaults of the library's own host: names take their extension
// behind a '.', and each kind of file has its own default extension.
static void SetUserDefaults(UserData* u) {
  static constexpr const char* kExt[5] = {"txt", "isi", "aam", "", "prt"};
  u->extSeparator = '.';
  u->extStrip = 0;
  for (int i = 0; i < 5; ++i) {
    memset(u->defaultExt[i], 0, sizeof u->defaultExt[i]);
    strncpy(u->defaultExt[i], kExt[i], sizeof u->defaultExt[i] - 1);
  }
}

// A start that failed after FhStartup (or a test that starts again) left
// owned memory on the blocks; it is released before the blocks are cleared.
static void ReleaseEarlierStart(GlobalFhData& g, UserData& u) {
  if (g.startupState == 0) return;
  GlobalFhData* keep = pGlobalFhData;
  pGlobalFhData = &g;
  FhPtrCompressionSetup(0);
  pGlobalFhData = keep;
  for (char* p : {g.hostName, g.userName, g.internalCwd, g.dmDefaultOpen, g.dmDefaultPrep,
                  g.dmDefault3, g.dmDefault4, g.dmDefaultAlt})
    if (p) OsFree(p);
  if (g.aamXlatTable) OsFree(g.aamXlatTable);
  if (u.searchPath) OsFree(u.searchPath);
  u.searchPath = nullptr;
  u.searchPathCopy = nullptr;
  u.searchPathCap = 0;
}

}  // namespace zad::va

using namespace zad::va;

extern "C" {

int32_t ZadAdezadInit(void) {
  // Started already: starting again would clear the lists of the open files.
  if (ZadAdezadActive) return 0;
  strcpy(gVaIniName, "dizuzeru.ini");
  RearmEnvLookup();
  gVaTempBuffPtr = gVaTempBuff;
  gVaNetDescriptor[0] = 1;
  gVaNetDescriptor[1] = 0;
  gVaNetDescriptor[2] = 20;
  gVaNetDescriptor[3] = 20;

  GlobalFhData& g = gVaGlobal;
  ReleaseEarlierStart(g, *gVaU);
  memset(&g, 0, sizeof g);
  g.errCell = &errno;
  g.envLookup = GetEnv;
  g.recordReader = ReadLst;
  g.remoteReader = RemoteReadLst;
  g.recordWriter = WriteLst;
  g.clearOnOver = ClearOnOver;
  g.listPack5 = CompReadLst;
  g.listPack6 = CompWriteLst;
  g.closeCheck = ChkFileList;
  g.eventCheck = OsCheckForEventFnc;
  g.crypt = BasicEncryption;
  g.nameXlat = GetMsgFileName;
  g.dmNameXlat = XlatMfdFileName;

  g.defaultEor = kEorLF;
  g.internalCwd = nullptr;
  g.optNoShareNFDefault = 1;
  g.compressBuf = nullptr;
  g.fileLockStart = 0;
  g.fileLockLen = 0x7FFFFFFFFFFFFFFFull;
  g.indexLockOffset = 0x7FFFFFFFFFFFFFFDull;
  g.recordLockBase = 0;
  g.options = 0x8200;
  SetUserDefaults(gVaU);

  if (FhStartup(53, &g, gVaU) != 0) return kVaStartupRefused;
  g.envLookup = OsGetEnv;
  const char* pre87b = OsGetEnv("VA_PRE87B");
  if (pre87b && strcmpi(pre87b, "on") == 0) g.apiOptions |= kApiPre87B;
  if (GetKeywordsForQorOrVA(4) != 0) return kVaKeywordsFailed;
  if (int32_t r = LoadCryptKeys(gVaIniName)) return r - 100;
  ZadAdezadActive = 1;
  return 0;
}

int32_t VA_GetErrorSubCode(void) { return *ErrCell(); }

uint16_t CvtSortErr(int32_t r) {
  switch (r) {
    case 0: return 0;
    case -158: case -157: case -150: case -8: return 0x08;
    case -156: case -138: return 0x11;
    case -153: case -9: return 0x09;
    case -140: case -120: case -117: case -110: case -101: return 0x03;
    case -106: return 0x04;
    case -5: case -4: case -3: return 0x02;
    default: return 0x13;
  }
}

VaHandle* FindABlk(intptr_t h) { return Find(VaKind::Aam, h); }
VaHandle* FindIBlk(intptr_t h) { return Find(VaKind::Isi, h); }
VaHandle* FindDBlk(intptr_t h) { return Find(VaKind::Txt, h); }
void LinkABlk(VaHandle* h) { Link(VaKind::Aam, h); }
void LinkIBlk(VaHandle* h) { Link(VaKind::Isi, h); }
void LinkDBlk(VaHandle* h) { Link(VaKind::Txt, h); }
void UnlinkABlk(VaHandle* h) { Unlink(VaKind::Aam, h); }
void UnlinkIBlk(VaHandle* h) { Unlink(VaKind::Isi, h); }
void UnlinkDBlk(VaHandle* h) { Unlink(VaKind::Txt, h); }

}  // extern "C"
