// Text files on a data manager: the requests 0x5050-0x505C and their replies,
// and what every family shares: the open and prepare steps, the packed record
// lists in the message buffer, the read replies and the CLOSE with its
// keep-open and batched forms.
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "core/prologue.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/man_svc.h"
#include "remote/session.h"

namespace zad::remote {

namespace {

// Builds text-file requests in the connection's message buffer, makes the round trip and carries
// the reply back into the FCB. An open runs through StartOpen, the fields set by OpenText, then
// SendOpen and TakeOpenReply, which ties the connection and the server's handle to the FCB. Reads
// and writes pack the record list into the buffer first and write the frame head afterwards,
// because the length depends on the packed count. Request and reply share that buffer, so a reply
// has to be used before the next request starts. Close or FhManDropConnection takes the connection
// off the FCB again, unless the file is kept open for FhManOpenTheFile.
constexpr uint32_t kAbortMarker = 0;  // the abort fields carry the host's polling
constexpr uint32_t kMaxEorLen = 2;    // the longest end of record (CR LF, LF CR)
// The options-word bits of a prepare for the 87 layout and its 87B variant.
constexpr uint32_t kPrepOpt87 = 0x2000, kPrepOpt87B = 0x4000;

}  // namespace

void ClearExtText() {
  if (GlobalFhData* g = pGlobalFhData) g->extErrorText[0] = 0;
}

uint32_t TranslateName(FCB* f, const char* name, uint8_t* field, uint32_t isi, uint32_t aam,
                       uint32_t srvFlags) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || g->dmNameXlat == nullptr) return kErrBadName;
  // The translation writes into a buffer of the size of the name buffer; only
  // a result that fits the request's field goes on the wire.
  char out[sizeof g->nameBuf];
  out[0] = 0;
  if (uint32_t r = g->dmNameXlat(f, name, out, isi, aam, srvFlags)) return r;
  const size_t n = strnlen(out, sizeof out);
  // The name and its null must fit in kWireNameMax bytes together, so the longest name taken is
  // kWireNameMax - 1.
  if (n >= kWireNameMax) return kErrIsiNameLong;
  memcpy(field, out, n + 1);
  return 0;
}

// Room is made before anything is written, and callers take msgBuf after this call, in case making
// room moves the buffer. A non-zero result means that nothing was sent.
uint32_t Begin(FCB* f, uint32_t opcode, uint32_t length) {
  FileManagerConn* c = f->conn;
  if (!RequestRoom(c, length)) return kErrDmTransport;
  StartRequest(c, opcode, length);
  Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
  return 0;
}

uint32_t Trip(FCB* f) { return DoSocketMsg(f->conn, 0); }

uint32_t Simple(FCB* f, uint32_t opcode, uint32_t length) {
  if (uint32_t r = Begin(f, opcode, length)) return r;
  return Trip(f);
}

// Lets go of a file the server opened for a reply that cannot be taken: its
// CLOSE goes out (its result changes nothing) and the connection is logged
// off.
uint32_t Abandon(FileManagerConn* c, uint32_t closeOp, uint32_t handle, uint32_t code) {
  StartRequest(c, closeOp, 24);
  Put32(c->msgBuf + kOffWord3, handle);
  DoSocketMsg(c, 0);
  LogoffFromFileManager(c);
  return code;
}

// A reply of the wrong kind or too short yields no usable handle, so the connection is just logged
// off; later failures close the server's file first through Abandon. The connection and descriptor
// are stored last, so a failed open leaves those two fields as they were.
uint32_t TakeOpenReply(FCB* f, FileManagerConn* c, uint32_t expected, uint32_t closeOp) {
  if (ReplyOp(c) != expected || ReplyLength(c) < kOpenReplyMin) {
    LogoffFromFileManager(c);
    return kErrOs;
  }
  const uint32_t handle = Get32(c->msgBuf + kOffWord3);
  const uint16_t recLen = static_cast<uint16_t>(c->msgBuf[16] | (c->msgBuf[17] << 8));
  // An end-of-record type the record engine does not know, or a record that
  // with its end of record passes the 16-bit block length, is not taken.
  const uint8_t eor = c->msgBuf[20];
  // The sum is taken in 32 bits, because in 16 bits it could wrap and pass. The longest record
  // taken is 65533, whatever the actual end of record is.
  if (eor > kEorLFCR || uint32_t{recLen} + kMaxEorLen > 0xFFFF) return Abandon(c, closeOp, handle, kErrDmProtocol);
  f->eorType = eor;
  InitEor(f);
  f->recordLen = recLen;
  f->blockLen = static_cast<uint16_t>(recLen + f->eorLen);
  // Two bytes stay free in front of recordData. A record of 80 with a 2-byte end of record gives a
  // block length of 82 and a buffer of 84, with the data from byte 2.
  const uint32_t cap = uint32_t{f->blockLen} + 2;
  auto* buf = static_cast<uint8_t*>(OsMalloc(cap));
  if (buf == nullptr) return Abandon(c, closeOp, handle, kErrNoMemory);
  memset(buf, ' ', cap);
  // The old buffer is let go once the new one exists, so running out of memory does not leave the
  // FCB with a freed pointer.
  OsFree(f->bufferAlloc);
  f->bufferAlloc = buf;
  f->bufferCap = cap;
  f->recordData = buf + 2;
  f->conn = c;
  f->descriptor = static_cast<int32_t>(handle);
  c->lastRecLen = recLen;
  return 0;
}

uint16_t SendOpen(FCB* f, FileManagerConn* c, uint32_t expected, uint32_t closeOp) {
  if (uint32_t r = DoSocketMsg(c, 0)) {
    LogoffFromFileManager(c);
    return static_cast<uint16_t>(r);
  }
  return static_cast<uint16_t>(TakeOpenReply(f, c, expected, closeOp));
}

// Returns a connection whose request is started and has its name in place, or null with *err set.
// The name is translated after the logon because the translation needs the server's flags. The
// caller fills in the other fields and passes the connection to SendOpen, which stores it or logs
// it off.
FileManagerConn* StartOpen(FCB* f, FmanagerInfo* rec, uint32_t opcode, uint32_t length,
                           uint32_t nameOff, uint32_t isi, uint32_t aam, uint32_t* err) {
  ClearExtText();
  *err = 0;
  FileManagerConn* c = LogonToFileManager(rec, err);
  if (c == nullptr) return nullptr;
  StartRequest(c, opcode, length);
  if ((*err = TranslateName(f, FmiFileName(rec), c->msgBuf + nameOff, isi, aam, c->srvFlags))) {
    LogoffFromFileManager(c);
    return nullptr;
  }
  return c;
}

// A failure logs the connection off, so the caller must not use it again. The data name is
// translated with isi and aam 0, unlike the index name.
uint32_t TranslatePrepNames(FCB* f, FileManagerConn* c, const char* index, uint8_t* indexField,
                            uint32_t isi, uint32_t aam, const char* data, uint8_t* dataField) {
  uint32_t r = TranslateName(f, index, indexField, isi, aam, c->srvFlags);
  if (r == 0) r = TranslateName(f, data, dataField, 0, 0, c->srvFlags);
  if (r) LogoffFromFileManager(c);
  return r;
}

void PutAbortFields(FCB* f, uint8_t* buf, uint32_t marker, uint32_t idOff, uint32_t pollOff) {
  if (f->remoteAbort != 0) return;
  buf[marker] = kAbortMarker;
  Put32(buf + idOff, f->abortId);
  Put32(buf + pollOff, f->abortInterval);
}

// Positions are fixed by the request: flags go as 0 or 1, while bytes 4 and 5 carry plain values.
// OpenText writes the same sequence without the kFeNoDup byte.
void PutIndexFlags(const FCB* f, uint8_t* at) {
  at[0] = (f->flagsA & kFaFileCompressed) ? 1 : 0;
  at[1] = (f->flagsA & kFaAppend) ? 1 : 0;
  at[2] = (f->flagsE & kFeUpperKeys) ? 1 : 0;
  at[3] = (f->flagsE & kFeNoDup) ? 1 : 0;
  at[4] = f->eorType;
  at[5] = f->hostFileKind;
  at[6] = (f->flagsB & kFbFixed) ? 1 : 0;
  at[7] = (f->flagsG & kFgRecLockMode) ? 1 : 0;
  at[8] = (f->flagsH & kFhWait) ? 1 : 0;
  at[9] = (f->flagsH & kFhTempMode) ? 1 : 0;
  at[10] = (f->flagsH & kFhSingle) ? 1 : 0;
}

void PutModeBytes(const FCB* f, uint8_t* at) {
  at[0] = (f->mode & kModeExclusive) ? 1 : 0;
  at[1] = (f->mode & kModeShareNF) ? 1 : 0;
  at[2] = (f->mode & kModeShare) ? 1 : 0;
  at[3] = (f->mode & kModeRead) ? 1 : 0;
}

uint32_t PrepOptions(uint32_t options) {
  const GlobalFhData* g = pGlobalFhData;
  const uint32_t host = g ? g->options : 0;
  if (host & kOptPrep87) {
    options |= kPrepOpt87;
    if (host & kOptPrep87B) options |= kPrepOpt87B;
  }
  return options;
}

// The count n goes in as the words that fit and comes back as the words packed; a 4096-byte buffer
// with 32 reserved offers 1016. The size checks come first because the unsigned subtraction would
// otherwise wrap.
uint32_t PackRead(FCB* f, IoWord* list, uint32_t listOff, uint32_t reserve, uint32_t* words) {
  GlobalFhData* g = pGlobalFhData;
  FileManagerConn* c = f->conn;
  if (g->listPack5 == nullptr) return kErrDmTransport;
  if (c->msgSize < listOff || c->msgSize < reserve) return kErrDmTransport;
  uint32_t n = (c->msgSize - reserve) / 4;
  if (uint32_t r = g->listPack5(f, list, reinterpret_cast<uint32_t*>(c->msgBuf + listOff), &n))
    return r;
  *words = n;
  return 0;
}

// Works like PackRead, but the packer also gets the connection and may replace its buffer, so
// callers must read msgBuf after this returns.
uint32_t PackWrite(FCB* f, IoWord* list, uint32_t listOff, uint32_t reserve, uint32_t flag,
                   uint32_t* words) {
  GlobalFhData* g = pGlobalFhData;
  FileManagerConn* c = f->conn;
  if (g->listPack6 == nullptr) return kErrDmTransport;
  if (c->msgSize < reserve) return kErrDmTransport;
  uint32_t n = (c->msgSize - reserve) / 4;
  if (uint32_t r = g->listPack6(f, list, reinterpret_cast<uint32_t*>(c->msgBuf + listOff), &n, c, flag))
    return r;
  // The packer may have moved the message buffer; it never leaves fewer
  // bytes than the request needs.
  if (uint64_t{listOff} + 4ull * n > c->msgSize) return kErrDmTransport;
  *words = n;
  return 0;
}

// Takes the place of StartRequest when a list is already packed: it writes just the length, opcode
// and status and leaves the list as it is.
void SetFrame(FileManagerConn* c, uint32_t opcode, uint32_t length) {
  Put32(c->msgBuf, length);
  Put32(c->msgBuf + kOffOpcode, opcode);
  memset(c->msgBuf + kOffStatus, 0, 4);
}

uint16_t MaxRecordLength(const FCB* f) {
  // The open set the block length to the record length and the end of record.
  return static_cast<uint16_t>(f->blockLen > f->eorLen ? f->blockLen - f->eorLen : 0);
}

// A list item is two words, the second being its length; a control word stands alone. An item of
// 10, a control word and an item of 20 give 30. The list must end in kIoEnd or kIoKeepOpen, as
// nothing else stops the walk.
uint64_t ListRecordBytes(const IoWord* list) {
  uint64_t n = 0;
  for (const IoWord* w = list; *w != kIoEnd && *w != kIoKeepOpen; ++w) {
    if (*w >= 2 && *w <= kIoBinaryOff) continue;  // control words carry no bytes
    n += w[1];
    ++w;
  }
  return n;
}

// Compared in 64 bits before narrowing: with a maximum of 80, a length of 65546 becomes 80, where
// a plain cast would give 10. Fixed-length files keep the length set by the open.
void SetRecordLength(FCB* f, uint64_t length) {
  if (f->flagsB & kFbFixed) return;
  const uint16_t max = MaxRecordLength(f);
  f->recordLen = static_cast<uint16_t>(length < max ? length : max);
}

uint32_t ReplyRecordLength(const FileManagerConn* c) {
  if (ReplyLength(c) < kRecordOff + 2) return 0;
  return c->msgBuf[kRecordOff] | (c->msgBuf[kRecordOff + 1] << 8);
}

// A zero in the word after the status means that no record came, and r is returned without
// touching the list. Otherwise the 2-byte length and the record must lie inside the reply: a
// record of 80 needs kRecordOff + 82 bytes. The reader gets a pointer to the length, not to the
// data.
uint32_t ReadReply(FCB* f, IoWord* list, uint32_t r) {
  FileManagerConn* c = f->conn;
  if (r != 0 || Get32(c->msgBuf + kOffWord3) == 0) return r;
  const uint32_t total = ReplyLength(c);
  if (total < kRecordOff + 2) return kErrDmProtocol;
  const uint32_t len = c->msgBuf[kRecordOff] | (c->msgBuf[kRecordOff + 1] << 8);
  if (kRecordOff + 2 + len > total) return kErrDmProtocol;
  GlobalFhData* g = pGlobalFhData;
  if (g->remoteReader == nullptr) return kErrDmTransport;
  return g->remoteReader(list, c->msgBuf + kRecordOff, f);
}

// A null or zero indicator means an ordinary trip; the indicator is read anew at each call.
uint32_t WaitingTrip(FCB* f) {
  if (f->waitIndicator != nullptr && *f->waitIndicator != 0)
    return ReadRoundTrip(f->conn, f, kReadWaitSeconds);
  return Trip(f);
}

// Returns 0 in all cases, and a file without a connection counts as closed. A keep-open mode other
// than 0 and 2 leaves the connection and descriptor in the FCB and marks it reopenable.
uint16_t Close(FCB* f, uint32_t opcode, uint32_t arg) {
  FileManagerConn* c = f->conn;
  if (c == nullptr) return 0;
  UserData* u = pGlobalU;
  const uint8_t mode = u ? u->keepOpenMode : 0;
  const bool keep = mode != 0 && mode != 2;
  const bool batch = (c->srvFlags & kSrvBatchClose) != 0;
  const uint32_t handle = static_cast<uint32_t>(f->descriptor);
  // Closes still waiting in the batch go out before this one is sent by itself, which keeps them
  // in order.
  if (batch && (arg != 0 || keep)) FileManagerFlushClose(c);
  // The batched form takes just the opcode and handle, so a close with an argument or a keep-open
  // mode needs its own request.
  if (batch && arg == 0 && !keep) {
    FileManagerBufferClose(c, opcode, handle);
  } else if (RequestRoom(c, 24)) {
    StartRequest(c, opcode, 24);
    Put32(c->msgBuf + kOffWord3, handle);
    Put32(c->msgBuf + kOffWord4, arg);
    c->msgBuf[20] = keep ? mode : 0;
    DoSocketMsg(c, 0);  // a CLOSE's result changes nothing here
  }
  if (keep) {
    f->mode |= kModeReopenable;
    return 0;
  }
  f->conn = nullptr;
  f->descriptor = 0;
  LogoffFromFileManager(c);
  return 0;
}

}  // namespace zad::remote

using namespace zad;
using namespace zad::remote;

namespace {

// Offsets of the text OPEN and PREPARE requests.
constexpr uint32_t kTxtOpenLen = 348, kTxtName = 36;

// Open and prepare differ in opcode and expected reply alone. StartOpen runs first because it
// gives the connection and puts the name at byte 36; the flag bytes follow from 336.
uint16_t OpenText(FCB* f, FmanagerInfo* rec, uint32_t options, bool prepare) {
  uint32_t err;
  FileManagerConn* c =
      StartOpen(f, rec, prepare ? kOpTxtPrep : kOpTxtOpen, kTxtOpenLen, kTxtName, 0, 0, &err);
  if (c == nullptr) return static_cast<uint16_t>(err);
  uint8_t* b = c->msgBuf;
  Put32(b + 12, f->recordLen);
  Put32(b + 16, f->recordLockWait);
  Put32(b + 20, options);
  b[336] = (f->flagsA & kFaFileCompressed) ? 1 : 0;
  b[337] = (f->flagsA & kFaAppend) ? 1 : 0;
  b[338] = (f->flagsE & kFeUpperKeys) ? 1 : 0;
  b[339] = f->eorType;
  b[340] = f->hostFileKind;
  b[341] = (f->flagsB & kFbFixed) ? 1 : 0;
  b[342] = (f->flagsG & kFgRecLockMode) ? 1 : 0;
  b[343] = (f->flagsH & kFhWait) ? 1 : 0;
  b[344] = (f->flagsH & kFhTempMode) ? 1 : 0;
  b[345] = (f->flagsH & kFhSingle) ? 1 : 0;
  PutAbortFields(f, b, 346, 24, 28);
  return SendOpen(f, c, prepare ? kOpTxtPrepReply : kOpTxtOpenReply, kOpTxtClose);
}

// The cast to unsigned comes before the shift in Hi, so a negative value is split by its bits: -1
// gives 0xFFFFFFFF in both halves, and 0x100000005 gives 5 and 1.
uint32_t Lo(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
uint32_t Hi(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }

}  // namespace

extern "C" {

uint16_t FhManOpenD(FCB* f, FmanagerInfo* rec, uint32_t options) {
  return OpenText(f, rec, options, false);
}

uint16_t FhManPrepD(FCB* f, FmanagerInfo* rec, uint32_t options) {
  return OpenText(f, rec, options, true);
}

uint16_t FhManCloseD(FCB* f, uint32_t arg) { return Close(f, kOpTxtClose, arg); }

// The list is packed at byte 32, behind the fixed fields, before those are written; 5 words make a
// request of 52 bytes. A failed trip passes through ReadReply with its code unchanged.
uint16_t FhManReadD(FCB* f, IoWord* list, uint8_t flag) {
  RunSetupIoAbort(f->abortId);
  uint32_t n = 0;
  if (uint32_t r = PackRead(f, list, 32, 32, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, kOpTxtRead, 32 + 4 * n);
  Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
  c->msgBuf[16] = flag;
  memset(c->msgBuf + 17, 0, 3);
  Put32(c->msgBuf + 20, Lo(f->recordNumber));
  Put32(c->msgBuf + 24, Hi(f->recordNumber));
  Put32(c->msgBuf + 28, n);
  return static_cast<uint16_t>(ReadReply(f, list, WaitingTrip(f)));
}

// The reserve of 34 is the 32-byte head plus two zero bytes after the list. With 5 words the list
// ends at byte 52 and the request is 54 long.
uint16_t FhManWriteD(FCB* f, IoWord* list, uint8_t writab) {
  uint32_t n = 0;
  if (uint32_t r = PackWrite(f, list, 32, 34, 1, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, kOpTxtWrite, 34 + 4 * n);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, writab ? 1 : 0);
  Put32(b + 20, Lo(f->recordNumber));
  Put32(b + 24, Hi(f->recordNumber));
  Put32(b + 28, n);
  memset(b + 32 + 4 * n, 0, 2);
  return static_cast<uint16_t>(Trip(f));
}

// Carries no record number, so the list starts at byte 24 instead of 32; the two closing zero
// bytes are the same as in a write.
uint16_t FhManUpdateD(FCB* f, IoWord* list, uint8_t flag) {
  uint32_t n = 0;
  if (uint32_t r = PackWrite(f, list, 24, 26, 0, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, kOpTxtUpdate, 26 + 4 * n);
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(b + 16, flag);
  Put32(b + 20, n);
  memset(b + 24 + 4 * n, 0, 2);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManDeleteD(FCB* f, uint8_t flag, uint32_t word1, uint32_t word2) {
  if (uint32_t r = Begin(f, kOpTxtDelete, 28)) return static_cast<uint16_t>(r);
  uint8_t* b = f->conn->msgBuf;
  Put32(b + 16, word1);
  Put32(b + 20, word2);
  b[24] = flag;
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManWeofD(FCB* f, uint32_t word1, uint32_t word2) {
  if (uint32_t r = Begin(f, kOpTxtWeof, 28)) return static_cast<uint16_t>(r);
  Put32(f->conn->msgBuf + 20, word1);
  Put32(f->conn->msgBuf + 24, word2);
  return static_cast<uint16_t>(Trip(f));
}

// The end comes as two words, low half first. A reply of another kind or a short one leaves
// endOfFile unchanged, and the call still returns 0.
uint16_t FhManPositEofD(FCB* f) {
  const uint32_t r = Simple(f, kOpTxtPositEof, 16);
  const FileManagerConn* c = f->conn;
  if (r == 0 && ReplyOp(c) == kOpTxtEofReply && ReplyLength(c) >= 20)
    f->endOfFile = uint64_t{Get32(c->msgBuf + 12)} | (uint64_t{Get32(c->msgBuf + 16)} << 32);
  return static_cast<uint16_t>(r);
}

// Both outputs may be null, and byte 24 tells the server whether second is absent. They are
// written just for a full reply of the expected kind, so set them beforehand if the old values
// matter.
uint16_t FhManFpositD(FCB* f, uint32_t word1, uint32_t word2, uint64_t* position,
                      uint64_t* second) {
  if (uint32_t r = Begin(f, kOpTxtFposit, 28)) return static_cast<uint16_t>(r);
  uint8_t* b = f->conn->msgBuf;
  Put32(b + 16, word1);
  Put32(b + 20, word2);
  b[24] = second != nullptr ? 0 : 1;
  const uint32_t r = Trip(f);
  const FileManagerConn* c = f->conn;
  if (r == 0 && ReplyOp(c) == kOpTxtFpositReply && ReplyLength(c) >= 28) {
    b = c->msgBuf;
    if (position) *position = uint64_t{Get32(b + 12)} | (uint64_t{Get32(b + 16)} << 32);
    if (second) *second = uint64_t{Get32(b + 20)} | (uint64_t{Get32(b + 24)} << 32);
  }
  return static_cast<uint16_t>(r);
}

// word3 goes first on the wire, at byte 16, ahead of word1 and word2.
uint16_t FhManRepositD(FCB* f, uint32_t word1, uint32_t word2, uint32_t word3) {
  if (uint32_t r = Begin(f, kOpTxtReposit, 28)) return static_cast<uint16_t>(r);
  uint8_t* b = f->conn->msgBuf;
  Put32(b + 16, word3);
  Put32(b + 20, word1);
  Put32(b + 24, word2);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManFlushD(FCB* f) { return static_cast<uint16_t>(Simple(f, kOpTxtFlush, 16)); }

uint32_t FhManUnlockD(FCB* f) { return Simple(f, kOpTxtUnlock, 16); }

// Takes up a file that Close kept open, using the connection and descriptor still in the FCB. If
// the server refuses, both are dropped and the file needs a full open.
uint16_t FhManOpenTheFile(FCB* f) {
  ClearExtText();
  const uint32_t r = Simple(f, kOpReopen, 16);
  if (r != 0) {
    FhManDropConnection(f);
    return static_cast<uint16_t>(r);
  }
  f->mode &= static_cast<uint8_t>(~kModeReopenable);
  return 0;
}

// Sends no CLOSE. The FCB is cleared before the logoff, so a second call finds no connection and
// does nothing.
void FhManDropConnection(FCB* f) {
  FileManagerConn* c = f->conn;
  if (c == nullptr) return;
  f->conn = nullptr;
  f->descriptor = 0;
  LogoffFromFileManager(c);
}

}  // extern "C"
