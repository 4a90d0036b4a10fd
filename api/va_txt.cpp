// The VA_ calls on text files: open and prepare, reads and writes by record
// number or in sequence, update, delete, the position calls, WEOF, FLUSH and
// close, each over a handle of the text list.
#include "api/va_internal.h"
#include "core/prologue.h"
#include "core/text.h"

using namespace zad::va;

namespace {

VA_HANDLE TxtOpen(const char* name, int32_t len, uint32_t opts, uint16_t recLen,
                  uint8_t prepare) {
  VaHandle* h;
  if (int32_t r = BeginOpen(VaKind::Txt, 0, opts, prepare != 0, name, len, nullptr, -1, &h))
    return r;
  FCB* f = &h->fcb;
  f->recordLen = recLen ? recLen : 256;
  f->blockLen = f->recordLen;
  uint16_t code = FhOpenD(f, gVaBuffer, LowerOptions(opts), prepare);
  // Whatever a failed open left in the FCB (a descriptor, buffers) goes with it.
  if (code != 0) TxtFree(f);
  return FinishOpen(VaKind::Txt, h, code);
}

FCB* TxtFcb(VA_HANDLE h) {
  VaHandle* b = Find(VaKind::Txt, h);
  return b ? &b->fcb : nullptr;
}

int32_t TxtRead(VA_HANDLE h, char* buf, int32_t size, int64_t pos) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  ReadList l;
  BuildReadList(l, buf, size);
  f->recordNumber = pos;
  f->charsMoved = 0;
  uint16_t code = FhTextRead(f, l.list(), 0);
  // The end of file before a character of a record is no record (OVER). A
  // last record without an end-of-record mark also meets the end of file and
  // is still a record, even when the buffer took none of its characters.
  return ReadResult(f, code, pGlobalU->over != 0);
}

int32_t TxtWrite(VA_HANDLE h, const char* buf, int32_t len, int64_t pos) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  IoWord list[3];
  if (!BuildWriteList(list, buf, len, kIoEnd)) return kVaNoBuffer;
  f->recordNumber = pos;
  uint16_t code = FhWriteD(f, list);
  return code ? MapErr(code) : len;
}

int32_t TxtDelete(VA_HANDLE h, int64_t pos) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  int32_t code = FhDeleteD(f, 0, pos);
  return code ? MapErr(static_cast<uint32_t>(code)) : 1;
}

int64_t GetFilePosit(VA_HANDLE h, uint32_t which) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  uint64_t p = 0;
  int32_t code = FhFpositD(f, 0, which, &p, nullptr);
  return code ? MapErr(static_cast<uint32_t>(code)) : static_cast<int64_t>(p);
}

int64_t PositEndOfFile(VA_HANDLE h) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  uint16_t code = FhPositEofD(f);
  return code ? MapErr(code) : static_cast<int64_t>(f->endOfFile);
}

int32_t Reposit(VA_HANDLE h, uint64_t pos, uint32_t mode) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  int32_t code = FhRepositD(f, pos, mode);
  if (code) return MapErr(static_cast<uint32_t>(code));
  return pGlobalU->beyondEof ? 0 : 1;
}

int32_t WriteEof(VA_HANDLE h, int64_t pos) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  int32_t code = FhWeofD(f, pos);
  return code ? MapErr(static_cast<uint32_t>(code)) : 1;
}

}  // namespace

extern "C" {

VA_HANDLE VA_TxtOpen(const char* name, int32_t len, uint32_t opts, uint16_t recLen) {
  return TxtOpen(name, len, opts, recLen, 0);
}

VA_HANDLE VA_TxtPrep(const char* name, int32_t len, uint32_t opts, uint16_t recLen) {
  return TxtOpen(name, len, opts, recLen, 1);
}

int32_t VA_TxtRead(VA_HANDLE h, char* buf, int32_t size, int64_t pos) {
  return TxtRead(h, buf, size, pos);
}

int32_t VA_TxtRead32(VA_HANDLE h, char* buf, int32_t size, uint32_t pos) {
  return TxtRead(h, buf, size, Pos32(pos));
}

int32_t VA_TxtWrite(VA_HANDLE h, const char* buf, int32_t len, int64_t pos) {
  return TxtWrite(h, buf, len, pos);
}

int32_t VA_TxtWrite32(VA_HANDLE h, const char* buf, int32_t len, uint32_t pos) {
  return TxtWrite(h, buf, len, Pos32(pos));
}

int32_t VA_TxtUpdate(VA_HANDLE h, const char* buf, int32_t len) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  IoWord list[3];
  if (!BuildWriteList(list, buf, len, kIoKeepOpen)) return kVaNoBuffer;
  uint16_t code = FhUpdateD(f, list, 1);
  return code ? MapErr(code) : len;
}

int32_t VA_TxtDelete(VA_HANDLE h, int64_t pos) { return TxtDelete(h, pos); }

int32_t VA_TxtDelete32(VA_HANDLE h, uint32_t pos) { return TxtDelete(h, Pos32(pos)); }

int32_t VA_TxtDeleteLast(VA_HANDLE h) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  // The record last read (or written) starts at the last record position;
  // the current position already lies behind it, so a local file has the
  // record deleted by its number. A file of variable-length records is
  // refused by the delete itself; a file of the host's SQL layer knows its
  // own last record.
  int32_t code;
  if (!(f->flagsB & kFbFixed) || (f->mode & kModeSql) || f->conn != nullptr)
    code = FhDeleteD(f, 1, 0);
  else if (f->lastRecPos == ~0ull || f->blockLen == 0)
    code = zad::kErrNoCurrentRecord;
  else
    code = FhDeleteD(f, 0, static_cast<int64_t>(f->lastRecPos / f->blockLen));
  return code ? MapErr(static_cast<uint32_t>(code)) : 1;
}

int32_t VA_Flush(VA_HANDLE h) {
  FCB* f = TxtFcb(h);
  if (f == nullptr) return kVaBadHandle;
  uint16_t code = FhFlushD(f);
  return code ? MapErr(code) : 1;
}

int64_t VA_GetFilePosit(VA_HANDLE h, uint32_t which) { return GetFilePosit(h, which); }

int32_t VA_GetFilePosit32(VA_HANDLE h, uint32_t which) {
  return static_cast<int32_t>(GetFilePosit(h, which));
}

int64_t VA_PositEndOfFile(VA_HANDLE h) { return PositEndOfFile(h); }

int32_t VA_PositEndOfFile32(VA_HANDLE h) { return static_cast<int32_t>(PositEndOfFile(h)); }

int32_t VA_RepositFile(VA_HANDLE h, int64_t pos, uint32_t mode) {
  return Reposit(h, static_cast<uint64_t>(pos), mode);
}

int32_t VA_RepositFile32(VA_HANDLE h, uint32_t pos, uint32_t mode) {
  return Reposit(h, pos, mode);
}

int32_t VA_WriteEndOfFile(VA_HANDLE h, int64_t pos) { return WriteEof(h, pos); }

int32_t VA_WriteEndOfFile32(VA_HANDLE h, uint32_t pos) { return WriteEof(h, Pos32(pos)); }

int32_t VA_TxtClose(VA_HANDLE h) {
  VaHandle* b = Find(VaKind::Txt, h);
  if (b == nullptr) return kVaBadHandle;
  ClearLastRec();
  uint16_t code = FhCloseD(&b->fcb, 0);
  return FinishClose(VaKind::Txt, b, code);
}

}  // extern "C"
