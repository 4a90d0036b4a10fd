// GETFILE, SETFILE and SETEOR on an open FCB.
//
// ISI header summary (code 309) in the name buffer, 289 bytes cleared first,
// numbers in this machine's order:
//   0 record count u32    4 deleted count u32   8 change counter u32
//   12 tree height u32    16 next sequential record number u32
//   20 version u16        22 record length u16  24 key length u16
//   26 flag byte 1        27 flag byte 2        28 signature (4)
//   32 data file name (255)                     288 command text and NUL
// Short summary (code 316):
//   0 record count u32    4 deleted count u32   8 version u16
//   10 record length u16  12 key length u16     14, 15 flag bytes
//   16 signature (4)      20 data file name (255)  276 command text and NUL
#include "index/fileinfo.h"

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/global.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/prologue.h"
#include "core/text.h"
#include "index/aam/aam_desc.h"
#include "index/aam/aam_format.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "util/aamdex.h"
#include "remote/man_file.h"

namespace zad {
namespace {

// GETFILE codes.
constexpr uint32_t kInfoFirst = 257, kInfoLast = 353;
constexpr uint32_t kInfoIndexName = 257, kInfoRecordLen = 258, kInfoEor = 259,
                   kInfoIndexName2 = 261, kInfoDataName = 263, kInfoOpenMode = 266,
                   kInfoThree = 267, kInfoTreeHeight = 268, kInfoChangeCounter = 270,
                   kInfoRecordCount = 288, kInfoDeletedCount = 289, kInfoIndexKind = 308,
                   kInfoIsiSummary = 309, kInfoCurrentKey = 313, kInfoServerFlags = 315,
                   kInfoIsiShort = 316, kInfoAamPositSize = 319, kInfoAamNames = 320,
                   kInfoConnection = 321, kInfoIndexPath = 351, kInfoIndexPath2 = 352,
                   kInfoDataPath = 353;
constexpr uint32_t kSetRecords = 349;

constexpr uint32_t kSummaryCleared = 289;
constexpr size_t kSummaryNameField = 255;
constexpr size_t kSumCommand = 288, kShortCommand = 276;
constexpr uint32_t kAamNamesMax = 1000;
// Size of the head of an AAM position record ahead of the key text.
constexpr uint32_t kAamPositHead = 24;

// The index of the whole control area that the re-check reads.
constexpr uint32_t kRecheckSize = kIsiControlSize;

// Index kind bits of code 308.
constexpr uint32_t kKindBitIsi = 1, kKindBitAam = 2, kKindBitCurrent = 16, kKindBitOld87 = 32,
                   kKindBitMode = 64;

IsiDescriptor* Isi(FCB* f) {
  return FcbKind(f) == kKindIsi ? static_cast<IsiDescriptor*>(f->context) : nullptr;
}
AamDescriptor* Aam(FCB* f) {
  return FcbKind(f) == kKindAam ? static_cast<AamDescriptor*>(f->context) : nullptr;
}
char* Buf() { return pGlobalFhData->nameBuf; }
constexpr uint32_t kBufSize = sizeof(GlobalFhData::nameBuf);

// A text result: into the name buffer (cut to it), its length into *out.
void PutText(const std::string& s, uint32_t* out) {
  size_t n = s.size() < kBufSize - 1 ? s.size() : kBufSize - 1;
  memcpy(Buf(), s.data(), n);
  Buf()[n] = 0;
  *out = static_cast<uint32_t>(n);
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

std::string IndexName(FCB* f) {
  const IndexHead* h = IndexOf(f);
  return h ? Text(h->name) : std::string();
}

// dir + "/" + name when both are known, else empty.
std::string Joined(const char* dir, uint16_t dirLen, const char* name) {
  if (dir == nullptr || dirLen == 0 || dir[0] == 0 || name == nullptr || name[0] == 0)
    return std::string();
  return std::string(dir) + "/" + name;
}

uint32_t OpenMode(const FCB* f) {
  if (f->mode & kModeShareNF) return 4;
  if (f->mode & kModeExclusive) return 1;
  if (f->mode & kModeShare) return 2;
  if (f->mode & kModeRead) return 3;
  return 0;
}

// Reads the control area again so that counters and header are current.
// A Share file outside FILEPI is read under the index lock of a reader.
bool Recheck(FCB* f, IsiDescriptor* d) {
  const bool lock = ShareOutsideFilepi(f);
  if (lock && LockIsi(f, 0) != 0) return false;
  const bool ok = IcheckOpen(d, kRecheckSize) == 0;
  if (lock) UnLockIsi(f);
  return ok;
}

void St16At(char* p, uint16_t v) { memcpy(p, &v, 2); }
void St32At(char* p, uint32_t v) { memcpy(p, &v, 4); }

// Codes 309 and 316.
uint16_t HeaderSummary(FCB* f, bool shortForm, uint32_t* out) {
  memset(Buf(), 0, kSummaryCleared);
  *out = kSummaryCleared;
  IsiDescriptor* d = Isi(f);
  if (d == nullptr || d->handle == 0) return 0;
  const bool quiet = (f->flagsA & kFaFilepi) || (f->mode & kModeExclusive);
  if ((shortForm || !quiet) && !Recheck(f, d)) return 0;
  IsiHeader h{d->header};
  uint16_t version = h.Version();
  if (Isi87(d)) version = version == kIsiVersion ? kIsi87Tag : kIsi87TagOther;
  const char* name = h.DataName();
  const size_t nameLen = strnlen(name, kSummaryNameField);
  const char* cmd = h.Command();
  size_t cmdLen = strnlen(cmd, hdr::kCommandMax);
  char* b = Buf();
  size_t at;
  if (!shortForm) {
    St32At(b + 0, h.RecordCount());
    St32At(b + 4, h.DeletedCount());
    St32At(b + 8, h.SpinCntr());
    St32At(b + 12, IsiTree{d->root}.Level());
    St32At(b + 16, h.NextSeqDRN());
    St16At(b + 20, version);
    St16At(b + 22, h.TxtRecLen());
    St16At(b + 24, h.KeyLength());
    b[26] = static_cast<char>(h.Flag1());
    b[27] = static_cast<char>(h.Flag2());
    memcpy(b + 28, d->header + hdr::kSignature, 4);
    memcpy(b + 32, name, nameLen);
    at = kSumCommand;
  } else {
    St32At(b + 0, h.RecordCount());
    St32At(b + 4, h.DeletedCount());
    St16At(b + 8, version);
    St16At(b + 10, h.TxtRecLen());
    St16At(b + 12, h.KeyLength());
    b[14] = static_cast<char>(h.Flag1());
    b[15] = static_cast<char>(h.Flag2());
    memcpy(b + 16, d->header + hdr::kSignature, 4);
    memcpy(b + 20, name, nameLen);
    at = kShortCommand;
  }
  // The command text with its NUL, cut to the name buffer.
  if (cmdLen > kBufSize - 1 - at) cmdLen = kBufSize - 1 - at;
  memcpy(b + at, cmd, cmdLen);
  b[at + cmdLen] = 0;
  *out = kSummaryCleared + static_cast<uint32_t>(cmdLen);
  return 0;
}

uint32_t IndexKindBits(FCB* f) {
  if (IsiDescriptor* d = Isi(f)) {
    return kKindBitIsi | (Isi87(d) ? kKindBitOld87 : kKindBitCurrent) |
           (IsiSectorMode(d) ? kKindBitMode : 0);
  }
  if (AamDescriptor* d = Aam(f)) {
    return kKindBitAam | ((d->aamFlags & aam::kAfOld87) ? kKindBitOld87 : kKindBitCurrent) |
           ((d->header.flags & aam::kHfAppend) ? kKindBitMode : 0);
  }
  return 0;
}

uint16_t LocalInfo(FCB* f, uint32_t code, uint32_t* out) {
  IsiDescriptor* isi = Isi(f);
  const bool isiOpen = isi != nullptr && isi->handle != 0;
  switch (code) {
    case kInfoIndexName:
    case kInfoIndexName2:
      PutText(IndexName(f), out);
      return 0;
    case kInfoRecordLen:
      *out = f->recordLen;
      return 0;
    case kInfoEor:
      *out = f->eorType;
      return 0;
    case kInfoDataName:
      PutText(Text(f->name), out);
      return 0;
    case kInfoOpenMode:
      *out = OpenMode(f);
      return 0;
    case kInfoThree:
      *out = 3;
      return 0;
    case kInfoTreeHeight:
      if (!isiOpen) return 0;
      if (!(f->flagsA & kFaFilepi) && !(f->mode & kModeExclusive) && !Recheck(f, isi)) return 0;
      *out = IsiTree{isi->root}.Level();
      return 0;
    case kInfoChangeCounter:
    case kInfoRecordCount:
    case kInfoDeletedCount: {
      if (!isiOpen || !Recheck(f, isi)) return 0;
      IsiHeader h{isi->header};
      *out = code == kInfoChangeCounter ? h.SpinCntr()
             : code == kInfoRecordCount ? h.RecordCount()
                                        : h.DeletedCount();
      return 0;
    }
    case kInfoIndexKind:
      *out = IndexKindBits(f);
      return 0;
    case kInfoIsiSummary:
      return HeaderSummary(f, false, out);
    case kInfoIsiShort:
      return HeaderSummary(f, true, out);
    case kInfoCurrentKey: {
      if (!isiOpen || isi->cbKey == 0) {
        PutText(std::string(), out);
        return 0;
      }
      const uint8_t* key = isi->Prev.key;
      if (key[0] == 0xFF && (isi->flags2 & kId2PastEnd)) {
        PutText(std::string(), out);
        return 0;
      }
      size_t n = isi->cbKey < kIsiMaxKey ? isi->cbKey : kIsiMaxKey;
      memcpy(Buf(), key, n);
      Buf()[n] = 0;
      *out = static_cast<uint32_t>(n);
      return 0;
    }
    case kInfoAamPositSize:
      if (AamDescriptor* d = Aam(f))
        *out = kAamPositHead + static_cast<uint32_t>(d->keyText ? strlen(d->keyText) : 0);
      return 0;
    case kInfoAamNames:
      if (AamDescriptor* d = Aam(f)) {
        // The data and index names, then the AAMDEX command that builds the
        // index as it is now.
        std::string s = Text(f->name) + "," + IndexName(f) + ",";
        uint8_t image[aam::kHeaderSize];
        aam::EncodeAamHeader(d->header, image);
        char text[kAamNamesMax + 1];
        if (FhAamCmdGetFileCommandLine(image, text, sizeof text) == 0) s += text;
        if (s.size() > kAamNamesMax) s.resize(kAamNamesMax);
        PutText(s, out);
      }
      return 0;
    case kInfoIndexPath:
    case kInfoIndexPath2: {
      const IndexHead* h = IndexOf(f);
      std::string s = h ? Joined(h->openDir, h->dirLen, h->name) : std::string();
      PutText(s.empty() ? IndexName(f) : s, out);
      return 0;
    }
    case kInfoDataPath: {
      std::string s = Joined(f->openDir, f->dirLen, f->name);
      PutText(s.empty() ? Text(f->name) : s, out);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace
}  // namespace zad

using namespace zad;

extern "C" {

uint16_t FhGetFileInfo(FCB* f, uint32_t code, uint32_t* out) {
  if (f == nullptr) return kErrNotOpen;
  uint32_t scratch = 0;
  if (out == nullptr) out = &scratch;
  *out = 0;
  if (f->conn != nullptr) return FhManGetFileInfo(f, code, out);
  if (code == kInfoServerFlags || code == kInfoConnection) return 0;
  if (f->mode & kModeSql) return FhSqlGetFileInfo(f, code, out);
  if (code < kInfoFirst || code > kInfoLast) return 0;
  return LocalInfo(f, code, out);
}

uint16_t FhSetFileInfo(FCB* f, uint32_t code, uint32_t value) {
  if (f == nullptr) return kErrNotOpen;
  if (f->conn != nullptr) return FhManSetFileInfo(f, code, value);
  if (code == kSetRecords && (f->mode & kModeSql)) return FhSqlioSetRecords(f, value);
  return 0;
}

uint16_t FhSetEor(FCB* f, uint8_t type) {
  if (f == nullptr) return kErrNotOpen;
  if (f->conn != nullptr) return FhManSetEor(f, type);
  if (f->mode & kModeSql) return FhSqlSetEor(f, type);
  if (type > kEorLFCR) return kErrEorMismatch;
  f->eorType = type;
  InitEor(f);
  return 0;
}

}  // extern "C"
