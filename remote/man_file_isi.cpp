// ISI files on a data manager: OPEN 0x5040, the PREPAREs 0x5049 and 0x504A,
// and the statements 0x5041-0x5048 and 0x504B with their replies.
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "index/isi/isi_desc.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/man_svc.h"
#include "remote/session.h"

using namespace zad;
using namespace zad::remote;

namespace {

constexpr uint32_t kIsiOpenLen = 352, kIsiName = 36;
constexpr uint32_t kOpIsiPrep = 0x5049, kOpIsiPrepEx = 0x504A, kOpIsiPrepReply = 0x5142;
// Server flag: the extended PREPARE with the key text is understood.
constexpr uint32_t kSrvPrepKeyText = 0x10;

// What both PREPAREs carry at the same places: the record-lock wait, record
// length, options and key length words, and the key description of the new
// file (the positions of the 10 selection criteria, the start columns and
// lengths of the first 31 key segments).
constexpr uint32_t kPrepLockWait = 12, kPrepRecLen = 28, kPrepOptions = 32, kPrepKeyLen = 36,
                   kPrepCritPos = 40, kPrepSegStart = 80, kPrepSegLen = 204;
constexpr uint32_t kPrepSegments = 31;
// Where each PREPARE puts the rest.
struct PrepLayout {
  uint32_t flags;     // the eleven flag bytes, the file-list role behind them
  uint32_t critKind;  // the criteria's kinds, their characters 10 bytes on
  uint32_t noPath;    // flags E bit 3
};
constexpr PrepLayout kPrepPlain{928, 940, 961}, kPrepExtended{340, 352, 373};
// The plain PREPARE: both names in fields of 300 bytes, the abort fields.
constexpr uint32_t kPrepLen = 964, kPrepIsiName = 328, kPrepDataName = 628,
                   kPrepAbortMarker = 960, kPrepAbortId = 16, kPrepAbortPoll = 20;
// The extended PREPARE: the name lengths, then the three texts packed.
constexpr uint32_t kPrepExIsiEnd = 328, kPrepExDataEnd = 332, kPrepExTexts = 374,
                   kPrepExFixed = 376;

// The handle of the file list's primary when the FCB is a member of a list.
uint32_t PrimaryHandle(const FCB* f) {
  if ((f->flagsD & (kFdPrimary | kFdMember)) == kFdMember && f->primary != nullptr)
    return static_cast<uint32_t>(f->primary->descriptor);
  return 0;
}

// Makes room for a request whose fixed part and key take `fixed` bytes, with
// some room left for its list.
uint32_t RoomFor(FCB* f, uint32_t fixed) {
  return RequestRoom(f->conn, fixed + 64) ? 0 : kErrDmTransport;
}

uint32_t Lo(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
uint32_t Hi(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }

// A read that found a record leaves its length in the FCB, as the local read
// does: it bounds the update of the record and is the update's result.
uint16_t Found(FCB* f, uint32_t r) {
  const FileManagerConn* c = f->conn;
  if (r == 0 && Get32(c->msgBuf + kOffWord3) != 0) SetRecordLength(f, ReplyRecordLength(c));
  return static_cast<uint16_t>(r);
}

// The fields both PREPAREs share, from the FCB and the key description its
// descriptor holds.
void PutPrepFields(FCB* f, uint8_t* b, const PrepLayout& at, uint32_t options, uint16_t keyLength) {
  Put32(b + kPrepLockWait, f->recordLockWait);
  Put32(b + kPrepRecLen, f->recordLen);
  Put32(b + kPrepOptions, PrepOptions(options));
  Put32(b + kPrepKeyLen, keyLength);
  PutIndexFlags(f, b + at.flags);
  b[at.flags + 11] = static_cast<uint8_t>((f->flagsD >> 2) & 3);
  b[at.noPath] = (f->flagsE & kFeNoPath) ? 1 : 0;
  const auto* d = static_cast<const IsiDescriptor*>(f->context);
  if (d == nullptr || d->header == nullptr) return;
  const IsiHeader h{d->header};
  for (uint32_t i = 0; i < hdr::kCriteriaCount; ++i) {
    Put32(b + kPrepCritPos + 4 * i, h.CritPos(i));
    b[at.critKind + i] = h.CritKind(i);
    b[at.critKind + hdr::kCriteriaCount + i] = h.CritChar(i);
  }
  for (uint32_t i = 0; i < kPrepSegments; ++i) {
    Put32(b + kPrepSegStart + 4 * i, h.SegStart(i));
    Put32(b + kPrepSegLen + 4 * i, h.SegLength(i));
  }
}

}  // namespace

extern "C" {

uint16_t FhManOpenI(FCB* f, FmanagerInfo* rec, uint32_t options) {
  uint32_t err;
  FileManagerConn* c = StartOpen(f, rec, kOpIsiOpen, kIsiOpenLen, kIsiName, 1, 0, &err);
  if (c == nullptr) return static_cast<uint16_t>(err);
  uint8_t* b = c->msgBuf;
  Put32(b + 12, f->recordLockWait);
  Put32(b + 28, f->recordLen);
  Put32(b + 32, options);
  PutIndexFlags(f, b + 336);
  b[347] = static_cast<uint8_t>((f->flagsD >> 2) & 3);
  PutAbortFields(f, b, 348, 16, 20);
  return SendOpen(f, c, kOpIsiOpenReply, kOpIsiClose);
}

uint16_t FhManPrepI(FileManagerConn* c, FCB* f, FmanagerInfo* rec, const char* dataName,
                    uint32_t options, uint16_t keyLength) {
  ClearExtText();
  if (c == nullptr) {
    uint32_t err = 0;
    c = LogonToFileManager(rec, &err);
    if (c == nullptr) return static_cast<uint16_t>(err);
  }
  StartRequest(c, kOpIsiPrep, kPrepLen);
  uint8_t* b = c->msgBuf;
  if (uint32_t r = TranslatePrepNames(f, c, FmiFileName(rec), b + kPrepIsiName, 1, 0, dataName,
                                      b + kPrepDataName))
    return static_cast<uint16_t>(r);
  PutPrepFields(f, b, kPrepPlain, options, keyLength);
  PutAbortFields(f, b, kPrepAbortMarker, kPrepAbortId, kPrepAbortPoll);
  return SendOpen(f, c, kOpIsiPrepReply, kOpIsiClose);
}

uint16_t FhManPrepIEx(FCB* f, FmanagerInfo* rec, const char* dataName, const char* keyText,
                      uint32_t options, uint16_t keyLength) {
  ClearExtText();
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(rec, &err);
  if (c == nullptr) return static_cast<uint16_t>(err);
  if (keyText == nullptr || keyText[0] == 0 || !(c->srvFlags & kSrvPrepKeyText))
    return FhManPrepI(c, f, rec, dataName, options, keyLength);
  // Both names are translated as for the plain request, and fit its fields.
  uint8_t isi[kWireNameMax], data[kWireNameMax];
  if (uint32_t r = TranslatePrepNames(f, c, FmiFileName(rec), isi, 1, 0, dataName, data))
    return static_cast<uint16_t>(r);
  const size_t isiLen = strlen(reinterpret_cast<char*>(isi)) + 1;
  const size_t dataLen = strlen(reinterpret_cast<char*>(data)) + 1;
  const size_t keyLen = strlen(keyText) + 1;
  const uint64_t total = uint64_t{kPrepExFixed} + isiLen + dataLen + keyLen;
  if (total > kMaxFrame || !RequestRoom(c, static_cast<uint32_t>(total))) {
    LogoffFromFileManager(c);
    return kErrDmTransport;
  }
  StartRequest(c, kOpIsiPrepEx, static_cast<uint32_t>(total));
  uint8_t* b = c->msgBuf;
  PutPrepFields(f, b, kPrepExtended, options, keyLength);
  Put32(b + kPrepExIsiEnd, static_cast<uint32_t>(isiLen));
  Put32(b + kPrepExDataEnd, static_cast<uint32_t>(isiLen + dataLen));
  uint8_t* at = b + kPrepExTexts;
  memcpy(at, isi, isiLen);
  memcpy(at + isiLen, data, dataLen);
  memcpy(at + isiLen + dataLen, keyText, keyLen);
  return SendOpen(f, c, kOpIsiPrepReply, kOpIsiClose);
}

uint16_t FhManCloseI(FCB* f, uint32_t arg) { return Close(f, kOpIsiClose, arg); }

uint16_t FhManReadI(FCB* f, IoWord* list, uint8_t flag1, uint8_t flag2, const uint8_t* key,
                    uint16_t keyLength) {
  RunSetupIoAbort(f->abortId);
  if (key == nullptr) keyLength = 0;
  if (uint32_t r = RoomFor(f, 48u + keyLength)) return static_cast<uint16_t>(r);
  uint32_t n = 0;
  if (uint32_t r = PackRead(f, list, 40, 47u + keyLength, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, kOpIsiRead, 41 + 4 * n + keyLength);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, PrimaryHandle(f));
  Put32(b + 20, Lo(f->recordNumber));
  Put32(b + 24, Hi(f->recordNumber));
  Put32(b + 28, n);
  Put32(b + 32, keyLength);
  Put32(b + 36, 0);
  b[36] = flag1;
  b[37] = flag2;
  if (keyLength) memcpy(b + 40 + 4 * n, key, keyLength);
  b[40 + 4 * n + keyLength] = 0;
  return Found(f, ReadReply(f, list, WaitingTrip(f)));
}

uint16_t FhManReadKS(FCB* f, IoWord* list, uint8_t flag, uint8_t next) {
  RunSetupIoAbort(f->abortId);
  uint32_t n = 0;
  if (uint32_t r = PackRead(f, list, 28, 28, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, next ? kOpIsiReadKS : kOpIsiReadKP, 28 + 4 * n);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, PrimaryHandle(f));
  Put32(b + 20, flag);
  Put32(b + 24, n);
  return Found(f, ReadReply(f, list, WaitingTrip(f)));
}

uint16_t FhManWriteI(FCB* f, IoWord* list, const uint8_t* key, uint16_t keyLength) {
  if (key == nullptr) keyLength = 0;
  if (uint32_t r = RoomFor(f, 26u + keyLength)) return static_cast<uint16_t>(r);
  uint32_t n = 0;
  if (uint32_t r = PackWrite(f, list, 20, 26u + keyLength, 1, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  const uint32_t length = 23 + 4 * n + keyLength;
  if (length > c->msgSize) return kErrDmTransport;
  SetFrame(c, kOpIsiWrite, length);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, n);
  if (keyLength) memcpy(b + 20 + 4 * n, key, keyLength);
  memset(b + 20 + 4 * n + keyLength, 0, 3);
  const uint32_t r = Trip(f);
  if (r == 0) SetRecordLength(f, ListRecordBytes(list));
  return static_cast<uint16_t>(r);
}

uint16_t FhManUpdateI(FCB* f, IoWord* list) {
  uint32_t n = 0;
  if (uint32_t r = PackWrite(f, list, 20, 22, 0, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, kOpIsiUpdate, 22 + 4 * n);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, n);
  memset(b + 20 + 4 * n, 0, 2);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManInsertI(FCB* f, const uint8_t* key, uint16_t keyLength) {
  if (key == nullptr) keyLength = 0;
  if (uint32_t r = Begin(f, kOpIsiInsert, 18u + keyLength)) return static_cast<uint16_t>(r);
  if (keyLength) memcpy(f->conn->msgBuf + 16, key, keyLength);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManDeleteI(FCB* f, const uint8_t* key, uint16_t keyLength, uint8_t mode) {
  if (key == nullptr) keyLength = 0;
  if (uint32_t r = Begin(f, kOpIsiDelete, 18u + keyLength)) return static_cast<uint16_t>(r);
  f->conn->msgBuf[16] = mode;
  if (keyLength) memcpy(f->conn->msgBuf + 17, key, keyLength);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManCountI(FCB* f, uint16_t length1, const uint8_t* key1, uint16_t length2,
                     const uint8_t* key2, uint32_t* count) {
  if (key1 == nullptr) length1 = 0;
  if (key2 == nullptr) length2 = 0;
  if (uint32_t r = Begin(f, kOpIsiCount, 28u + length1 + length2)) return static_cast<uint16_t>(r);
  uint8_t* b = f->conn->msgBuf;
  Put32(b + 16, length1);
  Put32(b + 20, length2);
  if (length1) memcpy(b + 24, key1, length1);
  if (length2) memcpy(b + 24 + length1, key2, length2);
  const uint32_t r = Trip(f);
  const FileManagerConn* c = f->conn;
  *count = r == 0 && ReplyOp(c) == kOpIsiCountReply && ReplyLength(c) >= 16 ? Get32(c->msgBuf + 12) : 0;
  return static_cast<uint16_t>(r);
}

}  // extern "C"
