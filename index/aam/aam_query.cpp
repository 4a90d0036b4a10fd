// AAM queries: the key text of a read (entries of key number, match kind and
// fragment) parsed into the query table and the query hashes, and the
// comparison of a candidate's data record with every entry.
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "index/aam/aam_engine.h"

namespace zad::aam {
namespace {

constexpr uint8_t kTab = '\t';

// Offset of the byte that covers column col of a variable-length record,
// walking TABs; -1 when the byte `end` (the record's end) comes first.
long WalkTo(const uint8_t* rec, size_t avail, unsigned col, uint8_t end) {
  unsigned c = 0;
  for (size_t i = 0; i < avail; ++i) {
    uint8_t ch = rec[i];
    if (ch == end) return -1;
    unsigned next = ch == kTab ? (c / 8 + 1) * 8 : c + 1;
    if (col < next) return static_cast<long>(i);
    c = next;
  }
  return -1;
}

const uint8_t* CompareTable() {
  return pGlobalFhData && pGlobalFhData->aamXlatTable ? pGlobalFhData->aamXlatTable : XlatUpper;
}

struct KeyCmp {
  uint8_t dc;
  uint8_t eor0;
  const uint8_t* xl;  // null: exact comparison
};

// n query characters against the record from offset i, column col; then
// `extra` columns that must be blank.
bool CheckTxtKey(const KeyCmp& k, const uint8_t* q, size_t n, const uint8_t* rec, size_t avail,
                 size_t i, unsigned col, unsigned extra) {
  for (size_t j = 0; j < n; ++j) {
    uint8_t rc;
    if (i >= avail || rec[i] == k.eor0) {
      rc = ' ';
    } else if (rec[i] == kTab) {
      rc = ' ';
      if (col % 8 == 7) ++i;
      ++col;
    } else {
      rc = rec[i++];
      ++col;
    }
    uint8_t qc = q[j];
    if (qc == k.dc) continue;
    if (k.xl ? k.xl[qc] != k.xl[rc] : qc != rc) return false;
  }
  int64_t left = extra;
  while (left > 0) {
    if (i >= avail || rec[i] == k.eor0) return true;
    if (rec[i] == kTab) {
      unsigned w = 8 - col % 8;
      left -= w;
      col += w;
    } else if (rec[i] == ' ') {
      --left;
      ++col;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

// Whether n bytes at p hold none of the bytes a comparison treats apart (TAB,
// the end-of-record bytes): over such a span a query character meets exactly
// the record byte at its place. Spans of 8 bytes and more are tested 16 at a
// time, the last load overlapping the one before it.
bool PlainSpan(const uint8_t* p, size_t n, uint8_t eor0, uint8_t last) {
#ifdef __SSE2__
  if (n >= 8) {
    const __m128i t = _mm_set1_epi8(static_cast<char>(kTab));
    const __m128i e = _mm_set1_epi8(static_cast<char>(eor0));
    const __m128i l = _mm_set1_epi8(static_cast<char>(last));
    auto special = [&](__m128i v) {
      return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, t), _mm_cmpeq_epi8(v, e)),
                                            _mm_cmpeq_epi8(v, l))) != 0;
    };
    if (n <= 16) {
      const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
      return !special(_mm_unpacklo_epi64(lo, hi));
    }
    for (size_t i = 0; i + 16 < n; i += 16)
      if (special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return false;
    return !special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
#endif
  for (size_t i = 0; i < n; ++i)
    if (p[i] == kTab || p[i] == eor0 || p[i] == last) return false;
  return true;
}

// n query characters against the plain record bytes at r.
bool SameText(const KeyCmp& k, const uint8_t* q, size_t n, const uint8_t* r) {
  if (k.xl != nullptr) {
    for (size_t j = 0; j < n; ++j)
      if (q[j] != k.dc && k.xl[q[j]] != k.xl[r[j]]) return false;
    return true;
  }
  for (size_t j = 0; j < n; ++j)
    if (q[j] != k.dc && q[j] != r[j]) return false;
  return true;
}

// An F entry over plain bytes: the n query characters at one of `starts`
// consecutive positions from r. The first character that is not a don't-care
// screens each position before the rest is compared.
bool FindPlain(const KeyCmp& k, const uint8_t* q, size_t n, const uint8_t* r, size_t starts) {
  size_t lead = 0;
  while (lead < n && q[lead] == k.dc) ++lead;
  if (lead == n) return starts > 0;
  const uint8_t* x = k.xl;
#ifdef __SSE2__
  if (x == nullptr && starts >= 8 && starts <= 16) {
    // The bytes under the first character at every start position, 8 from
    // the first position and 8 up to the last: a bit per position that holds it.
    const uint8_t* p = r + lead;
    const __m128i want = _mm_set1_epi8(static_cast<char>(q[lead]));
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + starts - 8));
    const uint32_t m =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_unpacklo_epi64(lo, hi), want)));
    for (uint32_t at = (m & 0xFF) | (m >> 8) << (starts - 8); at != 0; at &= at - 1)
      if (SameText(k, q, n, r + __builtin_ctz(at))) return true;
    return false;
  }
#endif
  const uint8_t want = x ? x[q[lead]] : q[lead];
  for (size_t s = 0; s < starts; ++s) {
    const uint8_t c = x ? x[r[s + lead]] : r[s + lead];
    if (c == want && SameText(k, q, n, r + s)) return true;
  }
  return false;
}

// The stored primary characters against the record at offset i: the record's
// end reads as a space that stays, a TAB as a space until its last column.
bool CheckTxtPrimary(const AamHeader& h, const uint8_t* rec, size_t avail, size_t i,
                     unsigned col, uint8_t end) {
  bool allEqual = true;
  for (unsigned j = 0; j < h.primaryLen; ++j) {
    uint8_t rc;
    if (i >= avail || rec[i] == end) {
      rc = ' ';
    } else if (rec[i] == kTab) {
      rc = ' ';
      if (col % 8 == 7) ++i;
      ++col;
    } else {
      rc = rec[i++];
      ++col;
    }
    if (rc != h.primaryChars[j]) allEqual = false;
  }
  return h.primaryOp == '=' ? allEqual : !allEqual;
}

}  // namespace

uint16_t StoreKeyText(AamDescriptor* d, const char* text) {
  size_t n = strlen(text) + 1;
  if (d->keyTextAlloc == nullptr || n > d->keyTextCap) {
    if (n > 0xFFFFFFF0u) return kErrNoMemory;
    uint8_t* p = static_cast<uint8_t*>(OsMalloc(static_cast<uint32_t>(n + 4)));
    if (p == nullptr) return kErrNoMemory;
    if (d->keyTextAlloc) OsFree(d->keyTextAlloc);
    d->keyTextAlloc = p;
    d->keyText = reinterpret_cast<char*>(p + 4);
    d->keyTextCap = static_cast<uint32_t>(n);
  }
  memmove(d->keyText, text, n);
  return 0;
}

uint16_t GetField(const char* p) {
  char a = p[0], b = p[1];
  if (!(a == ' ' || (a >= '0' && a <= '9')) || !(b >= '0' && b <= '9')) return 0xFFFF;
  int n = (a == ' ' ? 0 : a - '0') * 10 + (b - '0');
  return static_cast<uint16_t>(n - 1);
}

uint16_t ParseKeyText(FCB* f, AamDescriptor* d, bool letterFirst, bool* loneCr) {
  const AamHeader& h = d->header;
  d->queryState = 0;
  d->query[0].kind = kQueryEnd;
  const char* t = d->keyText ? d->keyText : "";
  *loneCr = t[0] == '\r' && t[1] == 0;
  const int keys = KeyCount(h);
  const bool upper = (h.flags & kHfUpper) != 0;
  int remaining = kMaxKeys;
  int n = 0;
  while (*t) {
    const char* e = strchr(t, '\r');
    size_t len = e ? static_cast<size_t>(e - t) : strlen(t);
    const char* next = e ? e + 1 : t + len;
    if (len < 4) {
      t = next;
      continue;
    }
    uint16_t k = GetField(t);
    if (k == 0xFFFF || k >= keys) return kErrAamKeyNumber;
    if (--remaining == 0) return kErrAamTooManyKeys;
    uint8_t letter = static_cast<uint8_t>(t[2]) & static_cast<uint8_t>(~0x20);
    uint16_t keyLen = h.keyLen[k];
    uint16_t textLen = static_cast<uint16_t>(len - 3 > 0xFFFF ? 0xFFFF : len - 3);
    uint16_t kind;
    bool whole = textLen >= keyLen;
    auto kindOf = [](uint8_t c, uint16_t* out) {
      switch (c) {
        case 'F': *out = kKindF; return true;
        case 'L': *out = kKindL; return true;
        case 'R': *out = kKindR; return true;
        case 'X': *out = kKindX; return true;
        default: return false;
      }
    };
    if (letterFirst || !whole) {
      if (!kindOf(letter, &kind)) return kErrAamKind;
    }
    if (whole) {
      kind = kKindX;
      textLen = keyLen;
    }
    AamQueryEntry& q = d->query[n++];
    uint16_t start = h.keyStart[k];
    uint16_t col = static_cast<uint16_t>(start & ~kKeyNotHashed);
    q.kind = kind;
    q.length = textLen;
    q.text = reinterpret_cast<const uint8_t*>(t + 3);
    q.start = start;
    q.extra = 0;
    if (kind == kKindR)
      q.start = static_cast<uint16_t>((col + keyLen - textLen) | (start & kKeyNotHashed));
    if (kind == kKindF) q.extra = static_cast<uint16_t>(keyLen - textLen + 1);
    if (kind == kKindX) q.extra = static_cast<uint16_t>(keyLen - textLen);
    d->query[n].kind = kQueryEnd;
    if (!(d->queryState & kQsEntry)) {
      memset(d->signature, 0, sizeof d->signature);
      d->queryState |= kQsEntry;
    }
    if (!(start & kKeyNotHashed)) {
      int mode = kind == kKindF ? 0 : kind == kKindL ? 1 : kind == kKindR ? 2
                 : (textLen == keyLen ? 3 : 1);
      d->queryState |= static_cast<uint8_t>(Triplet(mode, q.text, 0, h.dontCare, upper, kSigQuery,
                                                    d->signature, textLen, textLen + 1u, f,
                                                    k + 1));
    }
    t = next;
  }
  return 0;
}

bool CheckTxtRecord(FCB* f, AamDescriptor* d, const uint8_t* rec, size_t avail) {
  const AamHeader& h = d->header;
  const uint8_t last = f->eorBytes[f->eorLen ? f->eorLen - 1 : 0];
  const bool variable = !(f->flagsB & kFbFixed);
  if (variable && h.primaryLen != 0) {
    long o = WalkTo(rec, avail, h.primaryCol, last);
    if (o < 0) return false;
    if (!CheckTxtPrimary(h, rec, avail, static_cast<size_t>(o), h.primaryCol, last)) return false;
  }
  KeyCmp k{h.dontCare, f->eorBytes[0], (h.flags & kHfUpper) ? CompareTable() : nullptr};
  for (const AamQueryEntry* q = d->query; q->kind != kQueryEnd; ++q) {
    unsigned col = q->start & ~kKeyNotHashed;
    size_t o;
    if (variable) {
      long w = WalkTo(rec, avail, col, last);
      if (w < 0) return false;
      o = static_cast<size_t>(w);
    } else {
      o = col;
    }
    // The bytes the entry can look at, when none of them is a TAB or the
    // record's end, are compared directly.
    const size_t span = q->kind == kKindF   ? q->extra + q->length - 1u
                        : q->kind == kKindX ? static_cast<size_t>(q->length) + q->extra
                                            : q->length;
    if ((q->kind != kKindF || q->extra != 0) && o + span <= avail && PlainSpan(rec + o, span, k.eor0, last)) {
      if (q->kind == kKindF) {
        if (!FindPlain(k, q->text, q->length, rec + o, q->extra)) return false;
        continue;
      }
      if (!SameText(k, q->text, q->length, rec + o)) return false;
      for (size_t j = q->length; j < span; ++j)
        if (rec[o + j] != ' ') return false;
      continue;
    }
    if (q->kind != kKindF) {
      if (!CheckTxtKey(k, q->text, q->length, rec, avail, o, col,
                       q->kind == kKindX ? q->extra : 0))
        return false;
      continue;
    }
    bool found = false;
    int64_t count = q->extra;
    while (count > 0) {
      if (o >= avail || rec[o] == last) break;
      unsigned w = rec[o] == kTab ? 8 - col % 8 : 1;
      count -= w - 1;
      if (CheckTxtKey(k, q->text, q->length, rec, avail, o, col, 0)) {
        found = true;
        break;
      }
      col += w;
      ++o;
      --count;
    }
    if (!found) return false;
  }
  return true;
}

bool SelectByHeader(const AamHeader& h, bool variable, uint8_t end, const uint8_t* rec,
                    size_t avail) {
  if (h.primaryLen == 0) return true;
  size_t at = h.primaryCol;
  if (variable) {
    long o = WalkTo(rec, avail, h.primaryCol, end);
    if (o < 0) return false;
    at = static_cast<size_t>(o);
  }
  bool equal = at + h.primaryLen <= avail && memcmp(rec + at, h.primaryChars, h.primaryLen) == 0;
  return h.primaryOp == '=' ? equal : !equal;
}

bool SelectFixed(const AamDescriptor* d, const uint8_t* rec, size_t avail) {
  return SelectByHeader(d->header, false, 0, rec, avail);
}

bool FhSelectRecord(FCB* f, const AamDescriptor* d, const uint8_t* rec, size_t avail) {
  return SelectByHeader(d->header, !(f->flagsB & kFbFixed), f->eorBytes[0], rec, avail);
}

}  // namespace zad::aam
