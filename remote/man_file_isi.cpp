// ISI files on a data manager: OPEN 0x5040 and the statements 0x5041-0x5048
// and 0x504B with their replies.
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/man_svc.h"
#include "remote/session.h"

using namespace zad;
using namespace zad::remote;

namespace {

constexpr uint32_t kIsiOpenLen = 352, kIsiName = 36;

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

}  // namespace

extern "C" {

uint16_t FhManOpenI(FCB* f, FmanagerInfo* rec, uint32_t options) {
  ClearExtText();
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(rec, &err);
  if (c == nullptr) return static_cast<uint16_t>(err);
  StartRequest(c, kOpIsiOpen, kIsiOpenLen);
  uint8_t* b = c->msgBuf;
  if (uint32_t r = TranslateName(f, FmiFileName(rec), b + kIsiName, 1, 0, c->srvFlags)) {
    LogoffFromFileManager(c);
    return static_cast<uint16_t>(r);
  }
  Put32(b + 12, f->recordLockWait);
  Put32(b + 28, f->recordLen);
  Put32(b + 32, options);
  b[336] = (f->flagsA & kFaFileCompressed) ? 1 : 0;
  b[337] = (f->flagsA & kFaAppend) ? 1 : 0;
  b[338] = (f->flagsE & kFeUpperKeys) ? 1 : 0;
  b[339] = (f->flagsE & kFeNoDup) ? 1 : 0;
  b[340] = f->eorType;
  b[341] = f->hostFileKind;
  b[342] = (f->flagsB & kFbFixed) ? 1 : 0;
  b[343] = (f->flagsG & kFgRecLockMode) ? 1 : 0;
  b[344] = (f->flagsH & kFhWait) ? 1 : 0;
  b[345] = (f->flagsH & kFhTempMode) ? 1 : 0;
  b[346] = (f->flagsH & kFhSingle) ? 1 : 0;
  b[347] = static_cast<uint8_t>((f->flagsD >> 2) & 3);
  PutAbortFields(f, b, 348, 16, 20);
  if (uint32_t r = DoSocketMsg(c, 0)) {
    LogoffFromFileManager(c);
    return static_cast<uint16_t>(r);
  }
  return static_cast<uint16_t>(TakeOpenReply(f, c, kOpIsiOpenReply, kOpIsiClose));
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
  return static_cast<uint16_t>(ReadReply(f, list, WaitingTrip(f)));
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
  return static_cast<uint16_t>(ReadReply(f, list, WaitingTrip(f)));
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
  return static_cast<uint16_t>(Trip(f));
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
