// The VA_ calls on AAM files: open and prepare (with the key and option text
// of a prepare), reads by key fragments, writes, updates, inserts, deletes and
// close, each over a handle of the AAM list.
#include <cstring>

#include "api/va_internal.h"
#include "core/prologue.h"
#include "core/text.h"
#include "index/aam/aam.h"

using namespace zad;
using namespace zad::va;
using zad::aam::kKeyNotHashed;

namespace zad::va {

// Each call resolves its handle through the AAM list, hands the FCB to one Fh routine and turns
// the 16-bit code into the public result. An open or prepare builds a handle block that joins the
// list only once the lower layer has succeeded, so a failure frees a block nobody else can find.
// Prepares first parse the option text into the descriptor's header. Reads share KeyRead and
// GroupRead, which reset the per-user over and locked marks and the FCB's character count before
// the lower call, because the result is computed from them afterwards.
constexpr uint16_t kAamOptsRefused = 0x53;
constexpr int32_t kVaMaxAamKey = 1000;

// Parses the key and option text of an AAM prepare into the header image of
// the descriptor (and the FCB's append bit). 0, or 0x53 for a refused text.
uint16_t ProcessAamOpts(FCB* f, AamDescriptor* d, const char* text, int32_t len) {
  // The record length must already be in the header, since every column is checked against it. A
  // refusal can leave earlier options stored, so the caller has to discard the descriptor.
  aam::AamHeader& h = d->header;
  const uint32_t recLen = h.recordLen;
  int32_t i = 0;
  int keys = 0;
  bool exclude = false;
  bool primary = false;
  auto number = [&](uint32_t* out) {
    if (i >= len || text[i] < '0' || text[i] > '9') return false;
    uint32_t n = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
      // Further digits are consumed but no longer added once the value reaches 100000, so a long
      // digit run cannot wrap round to a valid column. The stopped value still exceeds a 16-bit
      // record length and is refused by the range checks.
      if (n < 100000) n = n * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    *out = n;
    return true;
  };
  while (i < len) {
    char c = text[i];
    switch (c) {
      case ' ':
      case ',':
        ++i;
        continue;
      case 'D':
      case 'd':
        ++i;
        if (i >= len || text[i] != '=') return kAamOptsRefused;
        ++i;
        if (i >= len) return kAamOptsRefused;
        // The character is taken as it stands, so a comma or space here is the value and not a
        // separator.
        h.dontCare = static_cast<uint8_t>(text[i++]);
        continue;
      case 'P':
      case 'p': {
        // Only one primary selection is accepted, while a repeated D simply replaces the earlier
        // character.
        if (primary) return kAamOptsRefused;
        primary = true;
        ++i;
        uint32_t col;
        if (!number(&col) || col < 1 || col > recLen) return kAamOptsRefused;
        if (i >= len || (text[i] != '=' && text[i] != '#')) return kAamOptsRefused;
        uint8_t op = static_cast<uint8_t>(text[i++]);
        if (i >= len || (text[i] != '\'' && text[i] != '"')) return kAamOptsRefused;
        char quote = text[i++];
        uint8_t chars[8];
        uint32_t n = 0;
        while (i < len && text[i] != quote) {
          // The local array holds 8 characters; a ninth is refused before it is stored.
          if (n == 8) return kAamOptsRefused;
          chars[n++] = static_cast<uint8_t>(text[i++]);
        }
        if (i >= len) return kAamOptsRefused;
        ++i;
        // The selected characters must lie inside the record.
        if (col - 1 + n > recLen) return kAamOptsRefused;
        // Columns are 1-based in the text and 0-based in the header. With a record length of 11,
        // P10='AB' passes because 9 + 2 = 11, and stores column 9 and length 2; with a record
        // length of 10 it is refused.
        h.primaryCol = static_cast<uint16_t>(col - 1);
        h.primaryOp = op;
        h.primaryLen = static_cast<uint8_t>(n);
        memset(h.primaryChars, 0, sizeof h.primaryChars);
        memcpy(h.primaryChars, chars, n);
        continue;
      }
      case 'U':
      case 'u':
        d->aamFlags |= aam::kAfUpper;
        ++i;
        continue;
      case 'W':
      case 'w':
        d->aamFlags |= aam::kAfAppendish;
        f->flagsA |= kFaAppend;
        ++i;
        continue;
      case 'X':
      case 'x':
        // The mark waits for the next key field, across separators and other options, and is
        // cleared once that key is stored. With no key after it, it has no effect.
        exclude = true;
        ++i;
        continue;
      default:
        // This leaves only the switch: whatever is not an option letter must be the start of a key
        // field, and number() refuses it if it is not a digit.
        break;
    }
    if (keys == aam::kMaxKeys) return kAamOptsRefused;
    uint32_t s, e;
    if (!number(&s) || s < 1 || s > recLen) return kAamOptsRefused;
    e = s;
    // The hyphen must follow the first number directly. In "5 -12" column 5 becomes a key of its
    // own, and the later hyphen is refused.
    if (i < len && text[i] == '-') {
      ++i;
      if (!number(&e) || e < s || e > recLen) return kAamOptsRefused;
    }
    // "5-12" stores start 4 and length 8, and "7" stores start 6 and length 1. The not-hashed mark
    // shares the word with the start, so code that needs the column must mask it off.
    h.keyStart[keys] = static_cast<uint16_t>((s - 1) | (exclude ? kKeyNotHashed : 0));
    h.keyLen[keys] = static_cast<uint16_t>(e - s + 1);
    ++keys;
    exclude = false;
  }
  return 0;
}

}  // namespace zad::va

namespace {

FCB* AamFcb(VA_HANDLE h) {
  VaHandle* b = Find(VaKind::Aam, h);
  return b ? &b->fcb : nullptr;
}

// The mode word goes at the head of the read list; it is the only difference between VA_AamRead
// (2) and VA_AamReadLast (3).
int32_t KeyRead(VA_HANDLE h, char* buf, int32_t size, const char* key, int32_t keyLen,
                IoWord mode) {
  FCB* f = AamFcb(h);
  if (f == nullptr) return kVaBadHandle;
  ReadList l;
  BuildReadList(l, buf, size, mode);
  // The check comes after the list is built, so a key that is too long may already have emptied
  // the caller's buffer. A key of exactly 1000 characters fits, with its NUL in the extra byte.
  if (keyLen > kVaMaxAamKey) return kVaAamKeyTooLong;
  char copy[kVaMaxAamKey + 1];
  // A null key or a negative length becomes an empty key.
  if (keyLen < 0 || key == nullptr) keyLen = 0;
  if (keyLen) memcpy(copy, key, static_cast<size_t>(keyLen));
  copy[keyLen] = 0;
  pGlobalU->over = 0;
  pGlobalU->locked = 0;
  f->charsMoved = 0;
  int32_t code = FhReadA(f, l.list(), 0, 0, copy);
  // An error code takes precedence over the over and locked marks, which give 0. Otherwise 5
  // characters moved give 6, so an empty record differs from no record.
  return ReadResult(f, static_cast<uint32_t>(code), pGlobalU->over || pGlobalU->locked);
}

// No key is passed down; the direction only selects which lower routine runs.
int32_t GroupRead(VA_HANDLE h, char* buf, int32_t size, bool next) {
  FCB* f = AamFcb(h);
  if (f == nullptr) return kVaBadHandle;
  ReadList l;
  BuildReadList(l, buf, size);
  pGlobalU->over = 0;
  pGlobalU->locked = 0;
  f->charsMoved = 0;
  int32_t code = next ? FhReadKG(f, l.list(), 0) : FhReadKGP(f, l.list(), 0);
  return ReadResult(f, static_cast<uint32_t>(code), pGlobalU->over || pGlobalU->locked);
}

int32_t WriteCall(VA_HANDLE h, const char* buf, int32_t len, bool update) {
  FCB* f = AamFcb(h);
  if (f == nullptr) return kVaBadHandle;
  IoWord list[3];
  // The list's last word is what sets an update apart from a write here.
  if (!BuildWriteList(list, buf, len, update ? kIoKeepOpen : kIoEnd)) return kVaNoBuffer;
  uint16_t code = update ? FhUpdateA(f, list) : FhWriteA(f, list);
  // Success reports the FCB's record length plus one, not the caller's len: a record length of 80
  // gives 81.
  return code ? MapErr(code) : static_cast<int32_t>(f->recordLen) + 1;
}

}  // namespace

extern "C" {

VA_HANDLE VA_AamOpen(const char* name, int32_t len, uint8_t dontCare, uint32_t opts) {
  VaHandle* h;
  if (int32_t r = BeginOpen(VaKind::Aam, sizeof(AamDescriptor), opts, true, name, len, nullptr,
                            -1, &h))
    return r;
  FCB* f = &h->fcb;
  uint16_t code = FhOpenA(f, gVaBuffer, dontCare, LowerOptions(opts));
  if (code != 0) {
    // Whatever a failed open left goes with the handle.
    AamFree(AamDesc(f));
    TxtFree(f);
  }
  return FinishOpen(VaKind::Aam, h, code);
}

VA_HANDLE VA_AamPrep(const char* dataName, int32_t dataLen, const char* indexName,
                     int32_t indexLen, uint32_t recLen, const char* keyOpts, int32_t keyOptsLen,
                     uint32_t opts) {
  // Checked before the length is narrowed to 16 bits below, and before the library is started or a
  // handle allocated.
  if (recLen > kVaMaxRecordLen) return kVaNoMemory;
  VaHandle* h;
  if (int32_t r = BeginOpen(VaKind::Aam, sizeof(AamDescriptor), opts, true, dataName, dataLen,
                            indexName, indexLen, &h))
    return r;
  FCB* f = &h->fcb;
  AamDescriptor* d = AamDesc(f);
  FcbSetKind(f, kKindAam);
  f->flagsC |= kFcNoStatement;
  if (GetEorMode(f, opts) != 0) {
    // The handle is not linked yet and FhPrepA has not run, so freeing the block is enough here
    // and after a refused option text.
    FreeHandle(h);
    return kVaBadEor;
  }
  aam::InitAamHeader(&d->header);
  d->header.recordLen = static_cast<uint16_t>(recLen);
  f->recordLen = static_cast<uint16_t>(recLen);
  // Set before the text is parsed, so that a D option can replace it.
  d->header.dontCare = '?';
  if (ProcessAamOpts(f, d, keyOpts ? keyOpts : "", keyOpts ? keyOptsLen : 0) != 0) {
    FreeHandle(h);
    return kVaBadAamOpts;
  }
  // Both names were copied into the shared name buffer by BeginOpen, the second behind the first,
  // so nothing may reuse that buffer before this call.
  uint16_t code = FhPrepA(f, gVaBuffer, SecondName(), LowerOptions(opts));
  if (code != 0) {
    AamFree(d);
    TxtFree(f);
  }
  return FinishOpen(VaKind::Aam, h, code);
}

int32_t VA_AamRead(VA_HANDLE h, char* buf, int32_t size, const char* key, int32_t keyLen) {
  return KeyRead(h, buf, size, key, keyLen, 2);
}

int32_t VA_AamReadLast(VA_HANDLE h, char* buf, int32_t size, const char* key, int32_t keyLen) {
  return KeyRead(h, buf, size, key, keyLen, 3);
}

int32_t VA_AamReadKG(VA_HANDLE h, char* buf, int32_t size) { return GroupRead(h, buf, size, true); }

int32_t VA_AamReadKGP(VA_HANDLE h, char* buf, int32_t size) {
  return GroupRead(h, buf, size, false);
}

int32_t VA_AamWrite(VA_HANDLE h, const char* buf, int32_t len) {
  return WriteCall(h, buf, len, false);
}

int32_t VA_AamUpdate(VA_HANDLE h, const char* buf, int32_t len) {
  return WriteCall(h, buf, len, true);
}

int32_t VA_AamInsert(VA_HANDLE h) {
  FCB* f = AamFcb(h);
  if (f == nullptr) return kVaBadHandle;
  uint16_t code = FhInsertA(f);
  // MapErr gives 0 for a code that has no number in the error table, so only 1 means success.
  return code ? MapErr(code) : 1;
}

int32_t VA_AamDelete(VA_HANDLE h) {
  FCB* f = AamFcb(h);
  if (f == nullptr) return kVaBadHandle;
  // The second argument is the only difference from VA_AamDeleteKey, which passes 0.
  uint16_t code = FhDeleteA(f, 1);
  return code ? MapErr(code) : 1;
}

int32_t VA_AamDeleteKey(VA_HANDLE h) {
  FCB* f = AamFcb(h);
  if (f == nullptr) return kVaBadHandle;
  uint16_t code = FhDeleteA(f, 0);
  return code ? MapErr(code) : 1;
}

int32_t VA_AamClose(VA_HANDLE h) {
  VaHandle* b = Find(VaKind::Aam, h);
  if (b == nullptr) return kVaBadHandle;
  ClearLastRec();
  uint16_t code = FhCloseA(&b->fcb, 0);
  // A close refused by an open transaction that holds this FCB keeps the handle linked and valid
  // for another try. After any other result, even a failure, the block is freed and the handle
  // must not be used again.
  return FinishClose(VaKind::Aam, b, code);
}

}  // extern "C"
