// AAM files on a data manager: OPEN 0x5030 and the statements 0x5031-0x5038
// with their replies. AAM reads always wait for the reply, answering the
// server's busy messages.
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "core/prologue.h"
#include "index/aam/aam_desc.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/man_svc.h"
#include "remote/session.h"

using namespace zad;
using namespace zad::remote;

namespace {

// The name field takes 300 bytes from 36, so it ends at 335 and the first byte after it, 336,
// carries the open's byte argument. Moving the name shifts the fixed offsets in FhManOpenA too.
constexpr uint32_t kAamOpenLen = 356, kAamName = 36;
// The PREPARE: both names in fields of 300 bytes; the key start columns and
// lengths of the new file's header, each widened to a word.
constexpr uint32_t kOpAamPrep = 0x5039, kOpAamPrepReply = 0x5132;
// The two key tables have 384 bytes each, 48 to 431 and 432 to 815, which is 96 words. More keys
// than that would run the lengths into the index name at 816. The data name ends at 1415, just
// before the flag bytes.
constexpr uint32_t kAamPrepLen = 1448, kAamPrepName = 816, kAamPrepDataName = 1116,
                   kAamPrepKeyStarts = 48, kAamPrepKeyLengths = 432;
// Server flag: the server keeps positions (FPOSIT and REPOSIT).
constexpr uint32_t kSrvPositions = 0x4000;
// Error-number details of the position requests.
constexpr int32_t kDetNoPositions = 99, kDetPositionRoom = 20;
// How long an AAM read waits for its reply.
constexpr uint32_t kAamReadSeconds = 60;

// Gives the handle of the list's primary for an FCB that is a member but not itself the primary.
// Any other FCB, or a member without a primary pointer, gives 0.
uint32_t PrimaryHandle(const FCB* f) {
  if ((f->flagsD & (kFdPrimary | kFdMember)) == kFdMember && f->primary != nullptr)
    return static_cast<uint32_t>(f->primary->descriptor);
  return 0;
}

// The query text the descriptor keeps for the reads ("" when none).
const char* Query(const FCB* f, uint32_t* length) {
  const auto* d = static_cast<const AamDescriptor*>(f->context);
  // A missing descriptor or text becomes "", so callers can copy length + 1 bytes without a null
  // test. The text still belongs to the descriptor, and the length leaves out its NUL.
  const char* q = d != nullptr && d->keyText != nullptr ? d->keyText : "";
  *length = static_cast<uint32_t>(strlen(q));
  return q;
}

}  // namespace

extern "C" {

uint16_t FhManOpenA(FCB* f, FmanagerInfo* rec, uint8_t arg, uint32_t options) {
  uint32_t err;
  FileManagerConn* c = StartOpen(f, rec, kOpAamOpen, kAamOpenLen, kAamName, 0, 1, &err);
  // StartOpen has already logged off if the name translation failed, so there is no connection to
  // release here.
  if (c == nullptr) return static_cast<uint16_t>(err);
  uint8_t* b = c->msgBuf;
  Put32(b + 24, f->recordLen);
  Put32(b + 28, f->recordLockWait);
  Put32(b + 32, options);
  b[336] = arg;
  PutIndexFlags(f, b + 337);
  PutModeBytes(f, b + 348);
  // Bits 2 and 3 of the flags become a value from 0 to 3: 0x0C gives 3, 0x04 gives 1.
  b[352] = static_cast<uint8_t>((f->flagsD >> 2) & 3);
  PutAbortFields(f, b, 353, 12, 16);
  return SendOpen(f, c, kOpAamOpenReply, kOpAamClose);
}

uint16_t FhManPrepA(FCB* f, FmanagerInfo* rec, const char* dataName, uint32_t options) {
  ClearExtText();
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(rec, &err);
  if (c == nullptr) return static_cast<uint16_t>(err);
  StartRequest(c, kOpAamPrep, kAamPrepLen);
  uint8_t* b = c->msgBuf;
  // Both names are translated straight into the request, so StartRequest has to come first. A
  // failure has already logged the connection off.
  if (uint32_t r = TranslatePrepNames(f, c, FmiFileName(rec), b + kAamPrepName, 0, 1, dataName,
                                      b + kAamPrepDataName))
    return static_cast<uint16_t>(r);
  Put32(b + 24, f->recordLen);
  Put32(b + 28, f->recordLockWait);
  Put32(b + 32, PrepOptions(options));
  PutIndexFlags(f, b + 1416);
  PutModeBytes(f, b + 1427);
  b[1431] = static_cast<uint8_t>((f->flagsD >> 2) & 3);
  b[1444] = (f->flagsE & kFeNoPath) ? 1 : 0;
  PutAbortFields(f, b, 1432, 12, 16);
  // The header of the new file, as the descriptor holds it.
  if (const auto* d = static_cast<const AamDescriptor*>(f->context)) {
    const aam::AamHeader& h = d->header;
    Put32(b + 36, (d->aamFlags & aam::kAfUpper) ? 1 : 0);
    Put32(b + 40, h.recordLen);
    Put32(b + 44, h.primaryCol);
    b[1433] = h.dontCare;
    b[1434] = h.primaryLen;
    b[1435] = h.primaryOp;
    memcpy(b + 1436, h.primaryChars, sizeof h.primaryChars);
    // Key i has its start at 48 + 4i and its length at 432 + 4i; key 2 uses 56 and 440.
    for (uint32_t i = 0; i < aam::kMaxKeys; ++i) {
      Put32(b + kAamPrepKeyStarts + 4 * i, h.keyStart[i]);
      Put32(b + kAamPrepKeyLengths + 4 * i, h.keyLen[i]);
    }
  }
  return SendOpen(f, c, kOpAamPrepReply, kOpAamClose);
}

uint16_t FhManCloseA(FCB* f, uint32_t arg) { return Close(f, kOpAamClose, arg); }

uint16_t FhManReadA(FCB* f, IoWord* list, uint8_t flag1, uint8_t flag2) {
  RunSetupIoAbort(f->abortId);
  uint32_t keyLength = 0;
  const char* query = Query(f, &keyLength);
  // Room is made before packing because PackRead fits the list to the buffer size less the
  // reserve. The extra 64 bytes leave space for some list words even with a long query.
  if (!RequestRoom(f->conn, 48 + keyLength + 64)) return kErrDmTransport;
  uint32_t n = 0;
  if (uint32_t r = PackRead(f, list, 40, 47 + keyLength, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  // Forty fixed bytes, the list, the query and its NUL. With 5 list words and a 10-character query
  // the length is 71: the query starts at 60 and its NUL is at 70.
  SetFrame(c, kOpAamRead, 41 + 4 * n + keyLength);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, PrimaryHandle(f));
  // The 64-bit record number travels as two words, low half first: 0x100000002 is sent as 2, then
  // 1.
  Put32(b + 20, static_cast<uint32_t>(static_cast<uint64_t>(f->recordNumber)));
  Put32(b + 24, static_cast<uint32_t>(static_cast<uint64_t>(f->recordNumber) >> 32));
  Put32(b + 28, n);
  Put32(b + 32, keyLength);
  // Clears the whole word before the two flags go into its first bytes; in the other order it
  // would wipe them.
  Put32(b + 36, 0);
  b[36] = flag1;
  b[37] = flag2;
  memcpy(b + 40 + 4 * n, query, keyLength + 1);
  return static_cast<uint16_t>(ReadReply(f, list, ReadRoundTrip(c, f, kAamReadSeconds)));
}

uint16_t FhManReadKG(FCB* f, IoWord* list, uint8_t flag, uint8_t forward) {
  RunSetupIoAbort(f->abortId);
  uint32_t keyLength = 0;
  const char* query = Query(f, &keyLength);
  if (!RequestRoom(f->conn, 33 + keyLength + 64)) return kErrDmTransport;
  uint32_t n = 0;
  if (uint32_t r = PackRead(f, list, 32, 33 + keyLength, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  // The direction is carried by the opcode alone; the body is the same both ways. The list starts
  // at 32 here, so 5 words and a 10-character query make 63 bytes.
  SetFrame(c, forward ? kOpAamReadKG : kOpAamReadKGP, 33 + 4 * n + keyLength);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, PrimaryHandle(f));
  Put32(b + 20, n);
  Put32(b + 24, keyLength);
  // Has to precede the flag, which lies inside this word at byte 29.
  Put32(b + 28, 0);
  b[29] = flag;
  memcpy(b + 32 + 4 * n, query, keyLength + 1);
  return static_cast<uint16_t>(ReadReply(f, list, ReadRoundTrip(c, f, kAamReadSeconds)));
}

// The FCB's record length is the file's again, as for the local statements;
// a variable-length record written takes its own.
static uint16_t WriteOrUpdate(FCB* f, IoWord* list, uint32_t opcode, uint32_t flag) {
  // An earlier variable-length record may have left its own, shorter length in the FCB.
  f->recordLen = MaxRecordLength(f);
  uint32_t n = 0;
  if (uint32_t r = PackWrite(f, list, 20, 22, flag, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  // Twenty fixed bytes, the list and two zero bytes: 3 list words make 34, with the zeros at 32
  // and 33.
  SetFrame(c, opcode, 22 + 4 * n);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, n);
  memset(b + 20 + 4 * n, 0, 2);
  const uint32_t r = Trip(f);
  // A failed write leaves the file's record length in place, and so does an update, which passes
  // flag 0.
  if (r == 0 && flag) SetRecordLength(f, ListRecordBytes(list));
  return static_cast<uint16_t>(r);
}

uint16_t FhManWriteA(FCB* f, IoWord* list) { return WriteOrUpdate(f, list, kOpAamWrite, 1); }

uint16_t FhManUpdateA(FCB* f, IoWord* list) { return WriteOrUpdate(f, list, kOpAamUpdate, 0); }

uint16_t FhManInsertA(FCB* f) { return static_cast<uint16_t>(Simple(f, kOpAamInsert, 16)); }

uint16_t FhManDeleteA(FCB* f, uint32_t arg) {
  if (uint32_t r = Begin(f, kOpAamDelete, 20)) return static_cast<uint16_t>(r);
  Put32(f->conn->msgBuf + 16, arg);
  return static_cast<uint16_t>(Trip(f));
}

// Fetches the current position as opaque bytes for FhManRepositA to send back. A server without
// position support is refused before any request is sent.
uint16_t FhManFpositA(FCB* f, uint8_t* buffer, uint32_t size, uint32_t* length) {
  if (!(f->conn->srvFlags & kSrvPositions)) {
    SetErrCell(kDetNoPositions);
    return kErrAamPosition;
  }
  if (uint32_t r = Begin(f, kOpAamFposit, 20)) return static_cast<uint16_t>(r);
  Put32(f->conn->msgBuf + 16, size);
  const uint32_t r = Trip(f);
  const FileManagerConn* c = f->conn;
  if (r != 0 || ReplyOp(c) != kOpAamFpositReply || ReplyLength(c) < 24) return static_cast<uint16_t>(r);
  const uint32_t n = Get32(c->msgBuf + 12);
  // The server's count is checked against the caller's buffer before anything is copied.
  if (n > size || buffer == nullptr) {
    SetErrCell(kDetPositionRoom);
    return kErrAamPosition;
  }
  // The sum is taken in 64 bits: a count of 0xFFFFFFF0 plus 24 would wrap to 8 in 32 bits and pass
  // the test.
  if (24 + uint64_t{n} > ReplyLength(c)) return kErrDmProtocol;
  memcpy(buffer, c->msgBuf + 24, n);
  *length = n;
  return 0;
}

// Sends the query along with the saved position, the query first and the position right behind its
// NUL.
uint16_t FhManRepositA(FCB* f, const uint8_t* position, uint32_t length) {
  if (!(f->conn->srvFlags & kSrvPositions)) {
    SetErrCell(kDetNoPositions);
    return kErrAamPosition;
  }
  uint32_t queryLength = 0;
  const char* query = Query(f, &queryLength);
  ++queryLength;  // with its NUL
  // Added up in 64 bits so that a huge length cannot wrap below the limit. A 10-character query
  // counts as 11, so with 8 position bytes the total is 55 and the position starts at 43.
  const uint64_t total = 36ull + queryLength + length;
  if (total > kLenMask) return kErrDmTransport;
  if (uint32_t r = Begin(f, kOpAamReposit, static_cast<uint32_t>(total))) return static_cast<uint16_t>(r);
  uint8_t* b = f->conn->msgBuf;
  Put32(b + 16, queryLength);
  Put32(b + 20, length);
  memcpy(b + 32, query, queryLength);
  // With length 0 the position pointer is not touched and may be null.
  if (length) memcpy(b + 32 + queryLength, position, length);
  return static_cast<uint16_t>(Trip(f));
}

}  // extern "C"
