// The VA_ calls on ISI files: open and prepare, reads by key and in key
// order, the current key, write, update, insert, the four deletes, the
// information words and close, each over a handle of the ISI list.
#include <cstring>

#include "api/va_internal.h"
#include "core/host.h"
#include "core/prologue.h"
#include "core/text.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_file.h"

using namespace zad::va;

namespace {

// Serves keyed access to a data file and its index by handle: a call looks its handle up, works on
// the FCB inside it and turns the 16-bit code of the layer below into the caller's result. Open
// and prepare get their handle from BeginOpen and end in FinishOpen; close looks the handle up and
// ends in FinishClose. Read and Delete clear pGlobalU->over before the call below and judge the
// outcome by it afterwards, so nothing may come between those steps that changes it.
FCB* IsiFcb(VA_HANDLE h) {
  VaHandle* b = Find(VaKind::Isi, h);
  return b ? &b->fcb : nullptr;
}

// The cast holds only for an FCB from the ISI list, for which BeginOpen is given the size of an
// IsiDescriptor. VA_IsiInfo allows for a null context.
IsiDescriptor* Desc(FCB* f) { return static_cast<IsiDescriptor*>(f->context); }

// Whatever a failed open or prepare left in the FCB and the descriptor goes
// with the handle.
void Release(FCB* f) {
  IsiFree(Desc(f));
  TxtFree(f);
}

// The sign of which picks the call: 0 goes to FhReadI with the key, a positive value to FhReadKS,
// a negative one to FhReadKP. The key arguments count only for 0.
int32_t Read(VA_HANDLE h, char* buf, int32_t size, int which, const char* key, int32_t keyLen) {
  FCB* f = IsiFcb(h);
  if (f == nullptr) return kVaBadHandle;
  ReadList l;
  BuildReadList(l, buf, size);
  // The flag is global and outlives a call. Left from an earlier read, it would reach ReadResult
  // below as if this read had set it.
  pGlobalU->over = 0;
  f->charsMoved = 0;
  uint16_t code;
  if (which == 0) {
    code = FhReadI(f, l.list(), 0, 0, reinterpret_cast<const uint8_t*>(key),
                   static_cast<uint16_t>(keyLen < 0 ? 0 : keyLen));
  } else {
    code = which > 0 ? FhReadKS(f, l.list(), 0) : FhReadKP(f, l.list(), 0);
  }
  return ReadResult(f, code, pGlobalU->over != 0);
}

// Gives 1 on success, 0 when the call below set over without an error code, and the mapped error
// otherwise.
int32_t Delete(VA_HANDLE h, const char* key, int32_t keyLen, uint32_t mode) {
  FCB* f = IsiFcb(h);
  if (f == nullptr) return kVaBadHandle;
  pGlobalU->over = 0;
  // A null key counts as length 0, whatever length came with it.
  if (key == nullptr) keyLen = 0;
  uint16_t code = FhDeleteI(f, reinterpret_cast<const uint8_t*>(key),
                            static_cast<uint16_t>(keyLen < 0 ? 0 : keyLen), mode);
  if (code) return MapErr(code);
  return pGlobalU->over ? 0 : 1;
}

// On success both ways return recordLen + 1, not the length passed in: with a recordLen of 80 the
// result is 81. An update ignores key and keyLen.
int32_t WriteOrUpdate(VA_HANDLE h, const char* buf, int32_t len, const char* key, int32_t keyLen,
                      bool update) {
  FCB* f = IsiFcb(h);
  if (f == nullptr) return kVaBadHandle;
  IoWord list[3];
  // The closing word differs: kIoKeepOpen for an update, kIoEnd for a write. A buffer that gives
  // no list is refused before the file is touched.
  if (!BuildWriteList(list, buf, len, update ? kIoKeepOpen : kIoEnd)) return kVaNoBuffer;
  uint16_t code = update ? FhUpdateI(f, list)
                         : FhWriteI(f, reinterpret_cast<const uint8_t*>(key),
                                    static_cast<uint16_t>(key && keyLen > 0 ? keyLen : 0), list);
  return code ? MapErr(code) : static_cast<int32_t>(f->recordLen) + 1;
}

}  // namespace

extern "C" {

VA_HANDLE VA_IsiOpen(const char* name, int32_t len, uint32_t opts) {
  VaHandle* h;
  if (int32_t r = BeginOpen(VaKind::Isi, sizeof(IsiDescriptor), opts, true, name, len, nullptr,
                            -1, &h))
    return r;
  FCB* f = &h->fcb;
  uint16_t code = FhOpenI(f, gVaBuffer, LowerOptions(opts));
  // The FCB lies inside the handle, so its contents are released before FinishOpen takes the
  // handle and the error code.
  if (code != 0) Release(f);
  return FinishOpen(VaKind::Isi, h, code);
}

// The unnamed parameter is ignored; keySpec is read up to its null byte.
VA_HANDLE VA_IsiPrep(const char* dataName, int32_t dataLen, const char* indexName,
                     int32_t indexLen, uint32_t recLen, const char* keySpec, int32_t,
                     uint32_t opts) {
  // Checked before a handle exists, so there is nothing to free, and before the length is narrowed
  // to 16 bits below.
  if (recLen > kVaMaxRecordLen) return kVaNoMemory;
  VaHandle* h;
  if (int32_t r = BeginOpen(VaKind::Isi, sizeof(IsiDescriptor), opts, true, dataName, dataLen,
                            indexName, indexLen, &h))
    return r;
  FCB* f = &h->fcb;
  FcbSetKind(f, kKindIsi);
  f->flagsC |= kFcNoStatement;
  // From here until FhPrepIEx each refusal has to free the handle itself, because FinishOpen is
  // not reached.
  if (GetEorMode(f, opts) != 0) {
    FreeHandle(h);
    return kVaBadEor;
  }
  // Must be set before the key specification is parsed, since segments outside the record are
  // refused there.
  f->recordLen = static_cast<uint16_t>(recLen);
  if (keySpec == nullptr || keySpec[0] == 0) {
    FreeHandle(h);
    return kVaEmptyIsiKey;
  }
  const size_t n = strlen(keySpec);
  // Two bytes over the text: one for a leading dash, one for the null. "1-8" has n = 3 and takes 5
  // bytes as "-1-8", with specLen 4.
  char* spec = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n + 2)));
  if (spec == nullptr) {
    FreeHandle(h);
    return kVaNoHandleMemory;
  }
  size_t at = 0;
  if (keySpec[0] != '-') spec[at++] = '-';
  memcpy(spec + at, keySpec, n + 1);
  const uint32_t specLen = static_cast<uint32_t>(at + n);
  uint16_t keyLength = FhBuildIsiKeySpecsFromBuffer(f, spec, specLen);
  FhBuildIsiOptionsFromBuffer(f, spec, specLen);
  // A specification that gives no key (a syntax fault, segments outside the
  // record, or a key longer than the index can hold) is refused here; the
  // detail stays in the error number.
  if (keyLength == 0) {
    OsFree(spec);
    FreeHandle(h);
    return kVaEmptyIsiKey;
  }
  uint16_t code = FhPrepIEx(f, gVaBuffer, SecondName(), spec, LowerOptions(opts), keyLength);
  // FhPrepIEx still gets the text, so it is freed only now.
  OsFree(spec);
  if (code != 0) Release(f);
  return FinishOpen(VaKind::Isi, h, code);
}

int32_t VA_IsiRead(VA_HANDLE h, char* buf, int32_t size, const char* key, int32_t keyLen) {
  return Read(h, buf, size, 0, key, keyLen);
}

int32_t VA_IsiReadKS(VA_HANDLE h, char* buf, int32_t size) {
  return Read(h, buf, size, 1, nullptr, 0);
}

int32_t VA_IsiReadKP(VA_HANDLE h, char* buf, int32_t size) {
  return Read(h, buf, size, -1, nullptr, 0);
}

int32_t VA_IsiReadKey(VA_HANDLE h, char* buf, uint16_t size) {
  FCB* f = IsiFcb(h);
  if (f == nullptr) return kVaBadHandle;
  char* text = nullptr;
  // Goes in as the room in buf and comes back as the length that is returned.
  uint16_t length = size;
  uint16_t code = FhReadKeyI(f, &text, &length);
  if (code) return MapErr(code);
  // The copy is cut to size but the result is not: with size 4 and a length of 10, four bytes are
  // copied and 10 is returned. No null is added.
  if (buf && text) memcpy(buf, text, length < size ? length : size);
  return length;
}

int32_t VA_IsiWrite(VA_HANDLE h, const char* buf, int32_t len, const char* key, int32_t keyLen) {
  return WriteOrUpdate(h, buf, len, key, keyLen, false);
}

int32_t VA_IsiUpdate(VA_HANDLE h, const char* buf, int32_t len) {
  return WriteOrUpdate(h, buf, len, nullptr, 0, true);
}

// Passes a key and no record data. A null key or a length below 1 goes on as length 0.
int32_t VA_IsiInsert(VA_HANDLE h, const char* key, int32_t keyLen) {
  FCB* f = IsiFcb(h);
  if (f == nullptr) return kVaBadHandle;
  uint16_t code = FhInsertI(f, reinterpret_cast<const uint8_t*>(key),
                            static_cast<uint16_t>(key && keyLen > 0 ? keyLen : 0));
  return code ? MapErr(code) : 1;
}

// The four deletes differ only in mode: 0 here, then 1, 2 and 3, so the last one combines the bits
// of the two before it.
int32_t VA_IsiDelete(VA_HANDLE h, const char* key, int32_t keyLen) {
  return Delete(h, key, keyLen, 0);
}

int32_t VA_IsiDeleteD(VA_HANDLE h, const char* key, int32_t keyLen) {
  return Delete(h, key, keyLen, 1);
}

int32_t VA_IsiDeleteK(VA_HANDLE h, const char* key, int32_t keyLen) {
  return Delete(h, key, keyLen, 2);
}

int32_t VA_IsiDeleteDK(VA_HANDLE h, const char* key, int32_t keyLen) {
  return Delete(h, key, keyLen, 3);
}

int32_t VA_IsiInfo(VA_HANDLE h, uint32_t* out, int32_t size) {
  // Answered before the handle and out are looked at.
  if (size == 1) return 816;
  FCB* f = IsiFcb(h);
  if (f == nullptr) return kVaBadHandle;
  if (out == nullptr || size <= 3) return kVaNoBuffer;
  // Cleared first, so that the early return below leaves zeros and not the caller's old bytes.
  memset(out, 0, static_cast<size_t>(size));
  IsiDescriptor* d = Desc(f);
  if (f->conn != nullptr || (f->mode & kModeSql) || d == nullptr || d->handle < 2) return 1;
  // The counters as the file holds them.
  if (!(f->mode & kModeExclusive) && !(f->flagsA & kFaFilepi))
    zad::IcheckOpen(d, zad::kIsiControlSize);
  zad::IsiHeader hd{d->header};
  // Sizes 4 to 9 get counters only: the record count, and from 8 bytes on the deleted count as
  // well.
  if (size < 10) {
    out[0] = hd.RecordCount();
    if (size >= 8) out[1] = hd.DeletedCount();
    return 1;
  }
  // The header summary: five counters, the header's lengths and flags, its
  // signature, the data file name and the command text.
  uint8_t sum[zad::hdr::kCommand + zad::hdr::kCommandMax + 1] = {};
  zad::St32(sum + 0, hd.RecordCount());
  zad::St32(sum + 4, hd.DeletedCount());
  zad::St32(sum + 8, hd.SpinCntr());
  zad::St32(sum + 12, zad::IsiTree{d->root}.Level());
  zad::St32(sum + 16, hd.NextSeqDRN());
  uint16_t version = hd.Version();
  if (zad::Isi87(d)) version = version == zad::kIsiVersion ? zad::kIsi87Tag : zad::kIsi87TagOther;
  zad::St16(sum + 20, version);
  zad::St16(sum + 22, hd.TxtRecLen());
  zad::St16(sum + 24, hd.KeyLength());
  sum[26] = hd.Flag1();
  sum[27] = hd.Flag2();
  memcpy(sum + 28, d->header, 4);
  memcpy(sum + 32, hd.DataName(), zad::hdr::kDataNameMax);
  // The scan is bounded, so a command text that fills its field without a null is not overrun.
  const size_t cmd = strnlen(hd.Command(), zad::hdr::kCommandMax);
  memcpy(sum + 288, hd.Command(), cmd);
  // The command starts at 288 and one byte is its null, already there because sum is zeroed. A
  // command of 10 characters gives 299 bytes, of which a caller with size 100 gets the first 100.
  const size_t length = 289 + cmd;
  if (length > 289) memcpy(out, sum, length < static_cast<size_t>(size) ? length : size);
  return 1;
}

int32_t VA_IsiClose(VA_HANDLE h) {
  // Looks up the handle itself rather than its FCB, because FinishClose needs it.
  VaHandle* b = Find(VaKind::Isi, h);
  if (b == nullptr) return kVaBadHandle;
  ClearLastRec();
  uint16_t code = FhCloseI(&b->fcb, 0);
  return FinishClose(VaKind::Isi, b, code);
}

}  // extern "C"
