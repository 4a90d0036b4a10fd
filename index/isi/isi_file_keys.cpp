// Keys of ISI files: the key built from a record by the header's key segments
// (TAB stops every 8 columns in variable-length records), the key
// specification text parsed into segments and selection criteria, the
// specification read back from the stored command text, and the selection of
// records by their criteria.
#include <cstring>

#include "core/fcb.h"
#include "core/prologue.h"
#include "core/text.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_file.h"

using namespace zad;

namespace {

// Turns key specification text into key segments and selection criteria, and applies both to the
// record in the FCB's buffer. The descriptor's header copy joins the two halves: the parser stores
// segments and criteria there, and key building and record selection read them back, so a
// specification must be in the header first. Specification text counts columns from 1; segments
// are stored from 0, while criteria keep the 1-based column. Variable-length records are walked
// byte by byte because a TAB shifts later columns; fixed ones are indexed directly.
IsiDescriptor* Desc(FCB* f) { return static_cast<IsiDescriptor*>(f->context); }

// The record in the FCB's buffer, as a reader of columns sees it.
struct RecordView {
  // Points into the FCB's buffer without copying, so a view holds only while that record stays
  // there.
  const uint8_t* rec;
  uint32_t avail;
  uint8_t eor0, eor1, eorLen;
  bool fixed;

  explicit RecordView(const FCB* f)
      : rec(f->recordData),
        avail(BufferRoom(f)),
        eor0(f->eorBytes[0]),
        eor1(f->eorBytes[1]),
        eorLen(f->eorLen),
        fixed((f->flagsB & kFbFixed) != 0) {}

  // The first test also keeps the later reads inside the buffer. With a two-byte end mark, the
  // first byte alone counts as data.
  bool AtEor(uint32_t i) const {
    if (i >= avail) return true;
    if (eorLen == 0 || rec[i] != eor0) return false;
    return eorLen < 2 || (i + 1 < avail && rec[i + 1] == eor1);
  }
};

uint8_t Fold(uint8_t c, bool fold) { return fold ? static_cast<uint8_t>(ToUpperC(c)) : c; }

// Columns start..start+len of a variable-length record into out. False when
// the record ends before the start column.
bool Columns(const RecordView& v, uint32_t start, uint32_t len, uint8_t* out, bool fold) {
  uint32_t col = 0, i = 0, o = 0;
  while (col < start) {
    if (v.AtEor(i)) return false;
    if (v.rec[i] == '\t') {
      // Next multiple of 8: a TAB at column 3 leads to 8. For a segment starting at 5, the TAB
      // supplies 3 blanks, or fewer if the segment is shorter.
      uint32_t next = (col / 8 + 1) * 8;
      ++i;
      if (next > start) {
        // The segment begins inside the TAB: with the rest of it.
        uint32_t n = next - start < len ? next - start : len;
        memset(out, ' ', n);
        o = n;
        col = next;
        break;
      }
      col = next;
    } else {
      ++col;
      ++i;
    }
  }
  // A record that ends exactly at the start column still succeeds, with a segment of blanks: "abc"
  // with start 3 gives blanks, with start 4 it fails above.
  while (o < len) {
    if (v.AtEor(i)) {
      memset(out + o, ' ', len - o);
      break;
    }
    if (v.rec[i] == '\t') {
      uint32_t next = (col / 8 + 1) * 8;
      uint32_t n = next - col < len - o ? next - col : len - o;
      memset(out + o, ' ', n);
      o += n;
      col = next;
    } else {
      out[o++] = Fold(v.rec[i], fold);
      ++col;
    }
    ++i;
  }
  return true;
}

// The character at a 1-based column, walking on from a previous column.
struct ColumnWalk {
  const RecordView& v;
  // Kept between calls, so ascending columns cost one pass over the record. The walk stops on the
  // matching character without stepping past it, so the same column can be asked for again.
  uint32_t col = 0, i = 0;
  // -1 when the record ends first.
  int At(uint32_t column1) {
    // Columns begin at 1; a 0 would wrap around, and the caller ends its list at 0 before getting
    // here.
    const uint32_t want = column1 - 1;
    if (v.fixed) return want < v.avail ? v.rec[want] : -1;
    if (want < col) col = i = 0;
    for (;;) {
      if (v.AtEor(i)) return -1;
      uint32_t next = v.rec[i] == '\t' ? (col / 8 + 1) * 8 : col + 1;
      if (want < next) return v.rec[i] == '\t' ? ' ' : v.rec[i];
      col = next;
      ++i;
    }
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t Number(const char* t, uint32_t n, uint32_t* i) {
  uint32_t v = 0;
  while (*i < n && IsDigit(t[*i])) {
    // Once the value has six digits, further ones are consumed but not added, so a long number
    // cannot overflow and wrap into a valid column.
    if (v < 100000) v = v * 10 + static_cast<uint32_t>(t[*i] - '0');
    ++*i;
  }
  return v;
}

}  // namespace

extern "C" {

uint16_t FetchIsiKeyFromBuf(FCB* f, IsiDescriptor* d) {
  IsiHeader h{d->header};
  const RecordView v(f);
  const bool fold = (d->flags1 & kId1Fold) != 0;
  // Built aside and copied only when complete, so a return of 0 leaves Prev.key and cbKey as they
  // were.
  uint8_t key[kIsiMaxKey];
  uint32_t total = 0;
  for (uint32_t s = 0; s < hdr::kSegmentCount; ++s) {
    const uint32_t start = h.SegStart(s), len = h.SegLength(s);
    // The parser zeroes unused segments, so the first zero length ends the list.
    if (len == 0) break;
    if (total + len > kIsiMaxKey) return 0;
    if (v.fixed) {
      // The segment's bytes that the record holds, in one run; blanks for
      // the rest.
      const uint32_t have = start < v.avail ? (len < v.avail - start ? len : v.avail - start) : 0;
      if (fold)
        for (uint32_t k = 0; k < have; ++k) key[total + k] = Fold(v.rec[start + k], true);
      else
        memcpy(key + total, v.rec + start, have);
      memset(key + total + have, ' ', len - have);
    } else if (!Columns(v, start, len, key + total, fold)) {
      return 0;
    }
    total += len;
  }
  memcpy(d->Prev.key, key, total);
  d->cbKey = static_cast<uint16_t>(total);
  return d->cbKey;
}

uint16_t FhBuildIsiKeySpecsFromBuffer(FCB* f, const char* t, uint32_t n) {
  IsiDescriptor* d = Desc(f);
  IsiBindBuffers(d);
  IsiHeader h{d->header};
  const uint32_t recLen = f->recordLen;
  uint32_t segs = 0, crits = 0, total = 0;
  uint16_t starts[hdr::kSegmentCount], lens[hdr::kSegmentCount];
  uint16_t cpos[hdr::kCriteriaCount];
  uint8_t ckind[hdr::kCriteriaCount], cchar[hdr::kCriteriaCount];
  auto fail = [](int32_t detail) -> uint16_t {
    SetErrCell(detail);
    return 0;
  };
  uint32_t i = 0;
  while (i < n && t[i] != 0) {
    const char c = (t[i] >= 'A' && t[i] <= 'Z') ? static_cast<char>(t[i] + 32) : t[i];
    // Letters without a meaning for segments or criteria are skipped; u and w are picked up by
    // FhBuildIsiOptionsFromBuffer.
    if (strchr("bdeimqrsuvwxyz -,", c) != nullptr) {
      ++i;
    } else if (c == 'n') {
      ++i;
      if (i < n && (t[i] == '0' || t[i] == '$')) ++i;
    } else if (c == 'f' || c == 'g') {
      ++i;
      if (i < n && t[i] == '=') {
        ++i;
        // The number is read only to step over it.
        Number(t, n, &i);
      }
    } else if (c == 'l') {
      ++i;
      d->flags2 |= kId2SectorMode;
    } else if (c == 'p') {
      ++i;
      if (i >= n || !IsDigit(t[i])) return fail(26);
      uint32_t pos = Number(t, n, &i);
      if (i + 1 >= n || (t[i] != '=' && t[i] != '#') || t[i + 1] == 0) return fail(26);
      const uint8_t kind = t[i] == '=' ? kIsiCritEqual : kIsiCritDiffer;
      // Taken as it stands, so the character can be a blank, a comma or a digit, and its case
      // counts.
      const uint8_t ch = static_cast<uint8_t>(t[i + 1]);
      i += 2;
      if (pos < 1 || pos > recLen) return fail(27);
      if (crits == hdr::kCriteriaCount) return fail(28);
      // Insertion keeps the criteria in ascending column order, which lets ColumnWalk move forward
      // only; equal columns stay in text order.
      uint32_t at = crits;
      while (at > 0 && cpos[at - 1] > pos) --at;
      for (uint32_t k = crits; k > at; --k) {
        cpos[k] = cpos[k - 1];
        ckind[k] = ckind[k - 1];
        cchar[k] = cchar[k - 1];
      }
      cpos[at] = static_cast<uint16_t>(pos);
      ckind[at] = kind;
      cchar[at] = ch;
      ++crits;
    } else if (IsDigit(c)) {
      uint32_t a = Number(t, n, &i), b = a;
      // A '-' belongs to the range only when a digit follows; otherwise it stays in the text as a
      // separator, as in "5-u".
      if (i < n && t[i] == '-' && i + 1 < n && IsDigit(t[i + 1])) {
        ++i;
        b = Number(t, n, &i);
      }
      if (i < n && t[i] != 0) {
        if (t[i] != '-' && t[i] != ',') return fail(22);
        if (i + 1 >= n || t[i + 1] == 0) return fail(22);
      }
      if (a == 0 || b == 0 || b < a || a > recLen || b > recLen) return fail(23);
      const uint32_t st = a - 1, len = b - a + 1;
      // Half-open ranges: 1-5 and 5-8 share column 5 and are refused, 1-5 and 6-8 pass. Segments
      // keep the order of the text, which is their order in the key.
      for (uint32_t k = 0; k < segs; ++k)
        if (st < starts[k] + lens[k] && starts[k] < st + len) return fail(24);
      if (segs == hdr::kSegmentCount) return fail(25);
      // The key must fit the descriptor's key buffer: 156 bytes, which still
      // leaves two entries per sector.
      if (total + len > kIsiMaxKey) return fail(29);
      starts[segs] = static_cast<uint16_t>(st);
      lens[segs] = static_cast<uint16_t>(len);
      ++segs;
      total += len;
    } else {
      return fail(22);
    }
  }
  // Reached only after the whole text has parsed, so a refused specification leaves the stored
  // segments and criteria untouched. Unused places are zeroed to end both lists.
  for (uint32_t k = 0; k < hdr::kSegmentCount; ++k)
    h.SetSeg(k, k < segs ? starts[k] : 0, k < segs ? lens[k] : 0);
  for (uint32_t k = 0; k < hdr::kCriteriaCount; ++k)
    h.SetCrit(k, k < crits ? cpos[k] : 0, k < crits ? ckind[k] : 0, k < crits ? cchar[k] : 0);
  return static_cast<uint16_t>(total);
}

void FhBuildIsiOptionsFromBuffer(FCB* f, const char* t, uint32_t n) {
  for (uint32_t i = 0; i < n && t[i]; ++i) {
    switch (t[i]) {
      case 'u': case 'U': f->flagsE |= kFeUpperKeys; break;
      case 'n': case 'N': f->flagsE |= kFeNoDup; break;
      case 'w': case 'W': f->flagsA |= kFaAppend; break;
      default: break;
    }
  }
}

int32_t FhFetchKeySpecsFromCmdLineI(FCB* f) {
  IsiDescriptor* d = Desc(f);
  const char* t = IsiHeader{d->header}.Command();
  const size_t n = strnlen(t, hdr::kCommandMax);
  if (n == 0) return -1;
  size_t i = 0;
  // Skips up to four leading words to reach one that starts with '-'. In "a b -1-5" the third word
  // qualifies and "1-5" goes to the parser. A ';' or the end of the text before that gives -1.
  for (int field = 0; field <= 4; ++field) {
    while (i < n && (t[i] == ',' || t[i] == ' ')) ++i;
    if (i >= n) return -1;
    if (t[i] == '-') break;
    if (field == 4) return -1;
    while (i < n && t[i] != ',' && t[i] != ' ' && t[i] != ';') ++i;
    if (i < n && t[i] == ';') return -1;
  }
  ++i;
  if (n - i < 3) return -1;
  if (FhBuildIsiKeySpecsFromBuffer(f, t + i, static_cast<uint32_t>(n - i)) == 0) return -1;
  // The parser changed only the header copy in memory; the flag marks it as still to be written.
  d->flags1 |= kId1HeaderDirty;
  return 0;
}

uint32_t FhSelectRecordI(FCB* f) {
  IsiDescriptor* d = Desc(f);
  IsiHeader h{d->header};
  const RecordView v(f);
  ColumnWalk walk{v};
  for (uint32_t k = 0; k < hdr::kCriteriaCount; ++k) {
    const uint16_t pos = h.CritPos(k);
    if (pos == 0) break;
    int c = walk.At(pos);
    // A record too short for the column is not selected, even when the criterion asks for a
    // different character.
    if (c < 0) return 0;
    const bool equal = static_cast<uint8_t>(c) == h.CritChar(k);
    if (h.CritKind(k) == kIsiCritEqual ? !equal : equal) return 0;
  }
  // Every criterion held, or there were none.
  return 1;
}

}  // extern "C"
