// The command parser of SORT and INDEX: the file fields, the options and the
// key specifications of a command text, into the key table and the option
// fields of the command block; then the file set-up (cmd_setup.cpp).
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/names.h"
#include "util/cmd.h"
#include "util/cmd_internal.h"
#include "util/support.h"

using namespace zad;

namespace {

// With gCmdLine set, file fields go through FhParseFName; without it ReadField copies them
// character by character up to a blank, comma or semicolon.
bool TextForm() { return gCmdLine != nullptr; }

// Reads one file field at p into out (room bytes). 0, or -104/-107. An
// empty field is one that begins at a ',' or, unless first, at a '-' (or
// a ';' in the text form). p is left behind the field's separator.
int32_t ReadField(char*& p, char* out, uint32_t room, bool first) {
  out[0] = 0;
  if (!first && (*p == '-' || *p == ';')) return 0;
  if (TextForm()) {
    if (*p == ',') {
      // an empty field
    } else {
      int32_t r = FhParseFName(p, out, static_cast<uint32_t>(strlen(p)), room, 1);
      if (r == -1) return kRcIncomplete;
      if (r == -2) return kRcNameLong;
      p += r;
    }
    // Text that ends right behind a field is incomplete in both forms, because the options must
    // still follow.
    if (*p == 0) return kRcIncomplete;
  } else {
    uint32_t n = 0;
    while (*p && *p != ' ' && *p != ',' && *p != ';') {
      // The test leaves room for the NUL: with room 250 a name may have 249 characters.
      if (n + 1 >= room) return kRcNameLong;
      out[n++] = *p++;
    }
    out[n] = 0;
    if (*p == 0) return kRcIncomplete;
  }
  while (*p == ' ') ++p;
  // At most one comma is taken, with the blanks around it. In "a,,b" the second comma therefore
  // stays at p, and the next call returns an empty field.
  if (*p == ',') {
    ++p;
    while (*p == ' ') ++p;
  }
  return 0;
}

// The record-length field: "L" or "l" and decimal digits (1 to 65535).
int32_t RecordLengthField(const char* field, uint32_t* value) {
  *value = 0;
  if (field[0] == 0) return 0;
  // Only the small letter is tested, so parseMain lowers the field before the call.
  if (field[0] != 'l' || field[1] == 0) return kRcRecLenField;
  uint32_t n = 0;
  for (const char* q = field + 1; *q; ++q) {
    if (*q < '0' || *q > '9') return kRcRecLenField;
    n = n * 10 + static_cast<uint32_t>(*q - '0');
    // Testing after each digit keeps n from overflowing, however many digits follow: it is at most
    // 65535 when the next one is added.
    if (n > 65535) return kRcRecLenField;
  }
  if (n == 0) return kRcRecLenField;
  *value = n;
  return 0;
}

// A decimal number after "=" at p (p on the '='); p is left on its last digit.
bool NumberAfterEq(char*& p, uint32_t* value) {
  // On entry p stands on the option letter and '=' is p[1]. For "f=128" p moves from 'f' to '1'
  // and ends on '8', so that the ++p of the option loop goes on behind the number. Without a
  // number p stays where it was.
  if (p[1] != '=' || p[2] < '0' || p[2] > '9') return false;
  p += 2;
  uint32_t n = 0;
  while (*p >= '0' && *p <= '9') {
    // Further digits are passed over but no longer added once n has reached 1000000, which keeps
    // it from wrapping.
    if (n < 1000000) n = n * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  --p;
  *value = n;
  return true;
}

// The state of the option reader of one command text.
struct OptionState {
  // A column specification is being collected: n is its first column, m the one behind the '-'.
  // FinishKey takes it over at the first character that is neither a digit nor a '-'.
  bool keyPending = false;
  bool haveRange = false;
  bool anyDigit = false;
  uint32_t n = 0, m = 0;
  // The compact option stands alone: compactSeen refuses options and columns behind it, otherSeen
  // refuses the compact option behind them.
  bool compactSeen = false;
  bool otherSeen = false;
  bool keysOrSelections = false;
  int32_t segCount = 0;
  bool refTagSeen = false;  // "r", "t" or "k" given
};

// Turns the collected columns into key table entries. ReadOptions calls it before it acts on a
// letter, so a key takes the attributes set in front of it: in a sort, "d5-8a12" makes columns 5
// to 8 descending and 12 ascending. With nothing pending it does nothing.
int32_t FinishKey(OptionState& st) {
  CmdBlock* b = pCmdData;
  if (!st.keyPending) return 0;
  st.keyPending = false;
  // Column 0 and an open range such as "5-" are refused here, as m is still 0 then.
  if (!st.anyDigit || st.n == 0 || (st.haveRange && st.m == 0)) return kRcKeySyntax;
  const uint32_t first = st.n, last = st.haveRange ? st.m : st.n;
  const uint32_t limit = 65535u - b->eorLen;
  if (first > limit || last > limit) return kRcColumnLarge;
  // A sort may give a falling range such as 8-5, which puts column 8 first in the key; an index
  // segment has to rise.
  if (b->isIndex && first > last) return kRcKeySyntax;
  int32_t r = AddKeyColumns(first, last);
  if (r == 1) return kRcOverlap;
  if (r == 2) return kRcKeyBytes;
  if (b->isIndex) {
    if (st.segCount >= 31) return kRcSegments;
    // A segment is a start counted from 0 and a length: 5-8 is stored as 4 and 4.
    b->segments[st.segCount][0] = static_cast<uint16_t>(first - 1);
    b->segments[st.segCount][1] = static_cast<uint16_t>(last - first + 1);
    ++st.segCount;
  }
  st.keysOrSelections = true;
  return 0;
}

// Handles one selection, with p on its letter. Several single-character tests may follow each
// other if they all use the same letter; an expression is accepted only as the sole selection.
int32_t Selection(OptionState& st, char*& p, char letter) {
  CmdBlock* b = pCmdData;
  const bool expr = p[1] == '=' || p[1] == '#';
  const uint8_t kind = static_cast<uint8_t>(letter == 's' ? (expr ? kSelDropExpr : kSelDrop)
                                                          : (expr ? kSelKeepExpr : kSelKeep));
  if (b->selKind != kSelNone) {
    // One letter only, and an expression form stands alone.
    if (b->selKind != kind || expr) return kRcSelection;
  }
  // The kind must be set before AddMatchSpec runs, which reads it to tell an expression from a
  // column test.
  b->selKind = kind;
  ++p;
  if (AddMatchSpec(&p) == 0) return b->isIndex && b->indexSelCount >= 10 ? kRcTooManyP : kRcSelection;
  ++b->selCount;
  st.keysOrSelections = true;
  return 0;
}

// Takes the output format between its delimiters, with p on the option letter. The two buffers are
// allocated once and kept for later calls; ReformatRecord becomes the output function only when
// both exist.
int32_t Reformat(char*& p) {
  CmdBlock* b = pCmdData;
  const char delim = p[1];
  if (delim != '"' && delim != '#') return kRcReformat;
  p += 2;
  if (ParseReformat(&p, delim) == 0) return kRcReformat;
  if (b->reformatBuf == nullptr) b->reformatBuf = static_cast<uint8_t*>(CmdMalloc(65535));
  if (b->tabBuf == nullptr) b->tabBuf = static_cast<uint8_t*>(CmdMalloc(65535));
  if (b->reformatBuf == nullptr || b->tabBuf == nullptr) return kRcReformatMem;
  b->outputFn = ReformatRecord;
  return 0;
}

// Reads the options from p (behind the first '-' or ';') to the end.
int32_t ReadOptions(char* p) {
  CmdBlock* b = pCmdData;
  OptionState st;
  const bool sort = b->isSort;
  // parseMain must have settled inPlace before this point, because the tag and reformat options
  // are refused without an output file.
  const bool outputGiven = !b->inPlace;
  char prev = '-';
  for (;; ++p) {
    const char raw = *p;
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw + 32) : raw;
    if ((c >= '0' && c <= '9') || c == '-') {
      // A '-' counts as a range sign only behind a digit, so "-5" means column 5 and not a range
      // without a start.
      if (c == '-' && !st.keyPending) {
        prev = raw;
        continue;  // a '-' in front of options is no key specification
      }
      if (st.compactSeen) return kRcConflict;
      st.otherSeen = true;
      if (!st.keyPending) {
        st.keyPending = true;
        st.haveRange = st.anyDigit = false;
        st.n = st.m = 0;
      }
      if (c == '-') {
        if (st.haveRange) return kRcKeySyntax;
        st.haveRange = true;
      } else {
        st.anyDigit = true;
        uint32_t& v = st.haveRange ? st.m : st.n;
        if (v < 1000000) v = v * 10 + static_cast<uint32_t>(c - '0');
      }
      prev = raw;
      continue;
    }
    // The end of the text passes through here too, so a key that closes the command is still
    // entered.
    if (int32_t r = FinishKey(st)) return r;
    if (c == 0 || c == '>') break;
    if (c == ',' || c == ' ') {
      prev = raw;
      continue;
    }
    if (c == '?') return kRcHelp;
    if (st.compactSeen) return kRcConflict;
    bool known = true;
    switch (c) {
      case 'b': b->expandTabs = 0; break;
      case 'x': b->progressLines = 0; break;
      case 'u':
        // In an index 'u' has to come before the first key or selection, so it covers all key
        // columns; a sort can switch with 'u' and 'l' between keys.
        if (!sort && st.keysOrSelections) return kRcUpperLate;
        b->upper = 1;
        break;
      case 'f':
      case 'g': {
        uint32_t v = 0;
        const bool given = NumberAfterEq(p, &v);
        if (given) {
          // An index may already have its length from the record-length field or an earlier
          // option; a second number has to agree with it. In a sort the last number counts.
          if (!sort && b->recLenOption && b->recLenOption != v) return kRcTwoLengths;
          b->recLenOption = v;
        }
        b->fixedLen = 1;
        // With 'f' the records have no end-of-record bytes. With 'g' eorLen is kept for now, and
        // parseMain adds it to the record length after the files are open.
        if (c == 'f') b->eorLen = 0;
        else b->optG = 1;
        break;
      }
      case 'p': {
        if (int32_t r = Selection(st, p, 'p')) return r;
        break;
      }
      default: known = false; break;
    }
    if (!known && sort) {
      known = true;
      switch (c) {
        case 'a': b->descending = 0; break;
        case 'd': b->descending = 1; break;
        case 'l': b->upper = 0; break;
        case 'm':
          if (b->pathList) CmdFree(b->pathList);
          b->pathList = nullptr;
          break;
        case 'n':
          if (b->offsetPending) return kRcConflict;
          b->signedNum = 1;
          break;
        case 'o':
          // The next character belongs to the option whatever it is, so it is taken from the text
          // unfolded. Its code plus 1 is stored in a byte: 'A' (65) gives 66, and 255 wraps to 0.
          // AddKeyColumns uses it for the first column of the next key only.
          if (b->signedNum || b->offsetPending || p[1] == 0) return kRcConflict;
          ++p;
          b->offsetPending = 1;
          b->offsetValue = static_cast<uint8_t>(static_cast<uint8_t>(*p) + 1);
          break;
        case 'k':
        case 't':
          if (st.refTagSeen) return kRcKeySyntax;
          if (!outputGiven) return kRcTagNoOut;
          st.refTagSeen = true;
          b->tagLength = c == 'k' ? 4 : 1;
          b->outputFn = WriteTagRecord;
          break;
        case 'r':
          if (st.refTagSeen) return kRcConflict;
          if (!outputGiven) return kRcReformatNoOut;
          st.refTagSeen = true;
          if (int32_t r = Reformat(p)) return r;
          break;
        case 's':
          if (int32_t r = Selection(st, p, 's')) return r;
          break;
        default: known = false; break;
      }
    } else if (!known) {
      known = true;
      switch (c) {
        case 'c': {
          if (st.otherSeen) return kRcConflict;
          st.compactSeen = true;
          b->compactLock = 1;
          b->compactFlags = kCompact;
          if (p[1] == '=') {
            switch (p[2]) {
              case '0': b->compactFlags = kCompact | kCompact2; break;
              case '1': b->compactLock = 0; break;
              case '3': b->compactFlags = kCompact | kCompact2 | kCompact4 | kCompact16; break;
              default: return kRcCompactOpt;
            }
            // The digit has to be passed here, or the loop would read it as a key column and
            // report a conflict.
            p += 2;
          }
          prev = *p;
          continue;
        }
        case 'd': b->noDups = 0; break;
        case 'e': b->logDups = 1; break;
        case 'i': b->optI = 1; break;
        case 'm':
          // Exactly two digits are needed, so 5 percent is written "m05". The second is looked at
          // only if the first is a digit, which keeps the test inside the text.
          if (p[1] < '0' || p[1] > '9' || p[2] < '0' || p[2] > '9') return kRcFill;
          b->fillPercent = static_cast<uint32_t>((p[1] - '0') * 10 + (p[2] - '0'));
          p += 2;
          break;
        case 'n':
          b->logDups = 1;
          b->noDups = 1;
          // The '0' must be consumed with the letter; left in the text it would start a key with
          // column 0 and be refused.
          if (p[1] == '0') {
            b->skipDups = 1;
            ++p;
          } else if (p[1] == '$') {
            b->skipDups = 1;
            b->silentSkip = 1;
            b->logDups = 0;
            ++p;
          }
          break;
        case 'o':
          b->header2Flag = 16;
          if (p[1] == '=') {
            if (p[2] == '1') b->header2Flag = 8;
            else if (p[2] != '2') return kRcOptO;
            p += 2;
          }
          break;
        case 'q': b->optQ = 1; break;
        case 'r': b->optR = 1; break;
        case 's':
          b->optS = b->optV = b->optW = 1;
          b->sectorMode = 0;
          break;
        case 'v':
          b->optV = b->optW = 1;
          b->sectorMode = 0;
          break;
        case 'w': b->optW = 1; break;
        case 'y': b->optY = 1; break;
        case 'z': b->nameOnly = 1; break;
        default: known = false; break;
      }
    }
    if (!known) {
      // An unknown character directly behind an option is a syntax error. Behind a blank or comma
      // it ends the options, and the rest stays unread, except in an index command with 'i' or
      // 'r', where reading goes on.
      if (prev != ' ' && prev != ',') return kRcKeySyntax;
      if (!b->isIndex || !(b->optI || b->optR)) break;  // ends the options
      prev = raw;
      continue;
    }
    st.otherSeen = true;
    prev = *p;
  }
  return 0;
}

// Selection sort by column that stops as soon as the rest is in order.
void SortKeyTable() {
  // Scanning from the end, each entry that is not smaller than the smallest so far sets found. A
  // rest in rising order never sets it and ends the sort. Columns 3,1,2 become 1,3,2 and then
  // 1,2,3. Only the order changes: keyPos still tells each column's place in the key.
  CmdBlock* b = pCmdData;
  const int32_t n = b->keyCount;
  int32_t first = 0;
  bool found;
  do {
    found = false;
    if (first >= n - 1) break;
    int32_t small = n - 1;
    for (int32_t i = n - 2; i >= first; --i) {
      if (b->keys[i].column < b->keys[small].column) small = i;
      else found = true;
    }
    if (found && small != first) swap(&b->keys[small], &b->keys[first], sizeof(KeySpecEntry));
    ++first;
  } while (found);
}

void DebugKeyTable() {
  CmdBlock* b = pCmdData;
  CmdOutInfoString("  Col   Pos Char  Other\n");
  for (int32_t i = 0; i < b->keyCount; ++i) {
    const KeySpecEntry& e = b->keys[i];
    std::string line;
    char part[64];
    // Columns and key positions are shown counted from 1; position 0 marks a column that is only
    // tested and not part of the key.
    snprintf(part, sizeof part, "%5d %5d", e.column + 1, (e.flags & kKsKey) ? e.keyPos + 1 : 0);
    line += part;
    if (e.match) {
      snprintf(part, sizeof part, "  '%c'", e.match);
      line += part;
    } else {
      line += "     ";
    }
    if (e.flags & kKsKey) line += "  Key;";
    if (e.flags & kKsNotEq) line += "  != match;";
    if (e.flags & kKsEq) line += "  = match;";
    if (e.flags & kKsExpr) line += "  extended;";
    if (e.flags & kKsUpper) line += "  Upper Case;";
    if (e.flags & kKsDesc) line += "  Descending;";
    line += "\n";
    CmdOutInfoString(line.c_str());
  }
}

bool EqualsNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

extern "C" {

// Exchanges n bytes by way of the spare area of the command block, which must hold n bytes. The
// two areas must not overlap, so SortKeyTable skips the call for an entry that is already in
// place.
void swap(void* a, void* b, uint32_t n) {
  uint8_t* spare = pCmdData->spare;
  memcpy(spare, a, n);
  memcpy(a, b, n);
  memcpy(b, spare, n);
}

// Enters the columns first to last, counted from 1, into the key table and gives each the next key
// byte. After "10-12,5" columns 10 to 12 hold key positions 0 to 2 and column 5 holds 3. Returns
// 0, 1 if a column is already in the key, or 2 if the table is full; columns entered before a
// failure stay.
int32_t AddKeyColumns(uint32_t first, uint32_t last) {
  CmdBlock* b = pCmdData;
  const int32_t step = first <= last ? 1 : -1;
  KeySpecEntry* e = nullptr;
  for (int64_t col = static_cast<int64_t>(first) - 1;; col += step) {
    e = nullptr;
    // A column that a selection has already entered is reused, so its test and its key flags share
    // one entry.
    for (int32_t i = 0; i < b->keyCount; ++i)
      if (b->keys[i].column == col) e = &b->keys[i];
    if (e && (e->flags & kKsKey)) return 1;
    if (e == nullptr) {
      if (b->keyCount >= kKeyTableMax) return 2;
      e = &b->keys[b->keyCount++];
      *e = KeySpecEntry{static_cast<uint16_t>(col), 0, 0, 0, 0};
    }
    e->keyPos = static_cast<uint16_t>(b->keyBytes);
    e->flags |= kKsKey;
    if (b->descending) e->flags |= kKsDesc;
    if (b->isSort) {
      if (b->signedNum) e->flags |= kKsSigned;
      if (b->offsetPending) {
        e->flags |= kKsOffset;
        e->offset = b->offsetValue;
        b->offsetPending = 0;
      }
    }
    if (b->upper) e->flags |= kKsUpper;
    ++b->keyBytes;
    if (col == static_cast<int64_t>(last) - 1) break;
  }
  // e is still the entry of the last column handled, the one that ends the signed number.
  if (b->isSort && b->signedNum && e) e->flags |= kKsLastSigned;
  return 0;
}

// Reads one test at the cursor and returns 1, or 0 on an error with the cursor unmoved. After a
// column test the cursor is left on the last character used, because the option loop steps on by
// itself.
int32_t AddMatchSpec(char** cursor) {
  CmdBlock* b = pCmdData;
  // The image has ten places of four bytes; this test keeps the insertion below within them.
  if (b->isIndex && b->indexSelCount >= 10) return 0;
  char* p = *cursor;
  KeySpecEntry* e;
  char test;
  const bool expr = b->selKind == kSelDropExpr || b->selKind == kSelKeepExpr;
  if (expr) {
    test = *p;
    if (test != '=' && test != '#') return 0;
    ++p;
    e = GetPopt(&p);
    if (e == nullptr) return 0;
  } else {
    const uint32_t col = GetCol(&p);
    if (col == 0) return 0;
    e = KeyEntryFor(col - 1, kSelectionMax);
    if (e == nullptr) return 0;
    test = *p;
    if (test != '=' && test != '#') return 0;
    ++p;
    // The character, or a character between two double quotes.
    if (p[0] == '"' && p[1] && p[2] == '"') {
      e->match = static_cast<uint8_t>(p[1]);
      // For "=\",\"" p ends on the closing quote.
      p += 2;
    } else {
      if (*p == 0) return 0;
      e->match = static_cast<uint8_t>(*p);
    }
  }
  e->flags |= test == '=' ? kKsEq : kKsNotEq;
  if (b->isIndex && !expr) {
    // The selection image keeps the single-character tests in column order.
    const uint16_t col1 = static_cast<uint16_t>(e->column + 1);
    // The new test goes behind those with a smaller or equal column: with 5 and 9 present, 7 takes
    // place 1 and 9 moves to place 2. The column is stored counted from 1, low byte first.
    int32_t at = 0;
    while (at < b->indexSelCount &&
           (b->selImage[at * 4] | (b->selImage[at * 4 + 1] << 8)) <= col1)
      ++at;
    memmove(b->selImage + (at + 1) * 4, b->selImage + at * 4,
            static_cast<size_t>(b->indexSelCount - at) * 4);
    b->selImage[at * 4] = static_cast<uint8_t>(col1 & 0xFF);
    b->selImage[at * 4 + 1] = static_cast<uint8_t>(col1 >> 8);
    b->selImage[at * 4 + 2] = test == '=' ? kKsEq : kKsNotEq;
    b->selImage[at * 4 + 3] = e->match;
    ++b->indexSelCount;
  }
  *cursor = p;
  return 1;
}

// Splits the output format into items, each a column range or a quoted literal. "10-19,'-',1-3"
// gives three items, a length of 10 + 1 + 3 = 14 and a widest column of 19. Returns 0 on an error,
// with the cursor unmoved.
int32_t ParseReformat(char** cursor, char delimiter) {
  CmdBlock* b = pCmdData;
  char* p = *cursor;
  uint32_t items = 0, total = 0, pool = 1, widest = 0;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == delimiter || *p == 0) break;
    if (items >= 254) return 0;
    if (*p == '\'') {
      ++p;
      const uint32_t start = pool;
      uint32_t n = 0;
      for (;;) {
        if (*p == 0) return 0;
        // A doubled quote stands for one quote: 'it''s' stores four characters. The delimiter has
        // no special meaning inside a literal.
        if (*p == '\'') {
          if (p[1] != '\'') break;
          ++p;
        }
        if (pool >= 997) return 0;  // 996 characters of literals
        b->literals[pool++] = *p++;
        ++n;
      }
      ++p;
      if (n == 0) return 0;
      b->reformatStart[items] = start;
      // The high bit marks a literal, whose start is then a place in the literal pool and not a
      // column. The limit of 32766 on the total keeps real lengths clear of that bit.
      b->reformatLen[items] = n | 0x8000u;
      total += n;
    } else {
      const uint32_t from = GetCol(&p);
      if (from == 0) return 0;
      uint32_t to = from;
      while (*p == ' ') ++p;
      if (*p == '-') {
        ++p;
        to = GetCol(&p);
        if (to == 0 || to < from) return 0;
      }
      b->reformatStart[items] = from - 1;
      b->reformatLen[items] = to - from + 1;
      total += to - from + 1;
      if (to > widest) widest = to;
    }
    if (total > 32766) return 0;
    ++items;
    while (*p == ' ') ++p;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != delimiter && *p != 0) return 0;
  }
  if (items == 0) return 0;
  // An entry of length 0 closes the list; no real item has that length, since empty literals and
  // falling ranges are refused.
  b->reformatStart[items] = 65535;
  b->reformatLen[items] = 0;
  b->reformatWidest = widest;
  b->reformatLength = total;
  *cursor = *p ? p : p - 1;
  return 1;
}

// Works through the command in a fixed order: environment, file fields, options, checks, then the
// opening of the files. It returns 0 when the run can go on, otherwise a code for the caller.
int32_t parseMain(char* text) {
  CmdBlock* b = pCmdData;
  if (b->debug) CmdPrintf("Command line is:%s\n", text);

  if (b->pathList == nullptr) {
    // The first variable that is set wins, and the later ones are not looked at.
    for (const char* key : {"QOR_PATH", "DEZIZ_DBPATH", "DBPATH"}) {
      if (const char* v = CmdGetEnv(key)) {
        const size_t n = strlen(v);
        b->pathList = static_cast<char*>(CmdMalloc(static_cast<uint32_t>(n + 1)));
        if (b->pathList) memcpy(b->pathList, v, n + 1);
        break;
      }
    }
  }
  const char* fnc = CmdGetEnv("QOR_FNC");
  if (fnc == nullptr) fnc = CmdGetEnv("DEZIZ_FNC");
  if (fnc) b->lowerNames = !EqualsNoCase(fnc, "Mixed");
  ReadTerminalDefinition();

  char* p = text;
  while (*p == ' ') ++p;
  if (*p == 0) return kRcIncomplete;
  if (int32_t r = ReadField(p, b->inName, 250, true)) return r;
  if (b->inName[0] == 0) return kRcIncomplete;
  std::string stored;
  if (b->isIndex) stored = std::string(b->inName) + ",";

  if (int32_t r = ReadField(p, b->outName, 250, false)) return r;
  if (b->isSort && b->outName[0] == 0) {
    // Without an output name the sort writes under a working name; inPlace records this for the
    // option checks and the closing message.
    b->inPlace = 1;
    strcpy(b->outName, "dsort.000");
  }
  if (b->isIndex) {
    // This must be done while p still stands behind the output name, since the rest of the command
    // is stored as typed.
    stored += std::string(b->outName) + "," + p;
    if (stored.size() > kStoredCmdRoom) {
      snprintf(b->msg, sizeof b->msg,
               "The command is longer than the %u characters an index file keeps.",
               kStoredCmdRoom);
      return kRcCmdTooLong;
    }
    memcpy(b->storedCmd, stored.c_str(), stored.size() + 1);
    char field[256];
    if (int32_t r = ReadField(p, field, 250, false)) return r;
    for (char* q = field; *q; ++q)
      if (*q >= 'A' && *q <= 'Z') *q = static_cast<char>(*q + 32);
    if (int32_t r = RecordLengthField(field, &b->recLenOption)) return r;
  }
  char tmpField[256];
  if (int32_t r = ReadField(p, tmpField, 250, false)) return r;
  if (int32_t r = CreateWorkFiles(tmpField)) return r;
  if (b->isSort) {
    // The name of this field is kept in the bytes of seqTable, so the table must not be filled
    // before the name has been used.
    char* seqName = reinterpret_cast<char*>(b->seqTable);
    if (int32_t r = ReadField(p, seqName, 250, false)) return r;
  }

  while (*p && *p != '-' && *p != ';') ++p;
  if (*p == 0) return kRcIncomplete;
  ++p;

  // AddKeyColumns reads these attributes from the command block, so values of an earlier command
  // must not reach the first key.
  b->descending = 0;
  b->upper = 0;
  b->offsetPending = 0;
  b->signedNum = 0;
  if (b->isIndex) {
    memset(b->segments, 0, sizeof b->segments);
    memset(b->selImage, 0, sizeof b->selImage);
  }
  if (int32_t r = ReadOptions(p)) return r;

  if (b->isIndex) {
    const char* np = CmdGetEnv("QOR_NOPATH");
    if (np && EqualsNoCase(np, "ON")) {
      b->nameOnly = 1;
      if (b->debug) CmdPrintf("'QOR_NOPATH=%s'\n", np);
    }
    // Byte 39 is the last one of the tenth place. It is free for this mark because AddMatchSpec
    // stores no single-character test for an expression.
    if (b->selKind == kSelKeepExpr) b->selImage[39] = 0xFF;
  } else if (b->outputFn == nullptr) {
    b->outputFn = CopyRecord;
  }
  if (b->fixedLen) {
    if (b->optV) return kRcFgv;
    // This also keeps the divisor of the size checks below from being 0.
    if (b->recLenOption == 0) return kRcFgNoLen;
    b->recordLength = b->recLenOption;
  }
  if (b->keyCount == 0 && (b->isSort || !(b->optI || b->optR || b->compactFlags)))
    return kRcIncomplete;
  // The end mark lies behind the counted entries, so SortKeyTable leaves it in place.
  b->keys[b->keyCount] = KeySpecEntry{kKeyEnd, kKeyEnd, 0, 0, 0};
  SortKeyTable();
  if (b->debug) DebugKeyTable();

  if (b->isSort) {
    if (int32_t r = sortOpen()) return r;
    // The end-of-record bytes become part of the record: a length of 80 with two such bytes gives
    // 82, and eorLen 0 keeps them from being counted twice.
    if (b->optG) {
      b->recLenOption += b->eorLen;
      b->recordLength = b->recLenOption;
      b->eorLen = 0;
    }
    // The input must be open for this, so it follows sortOpen. A size of 0, which InputSize also
    // gives for an unreadable input, passes the test.
    if (b->fixedLen && InputSize() % b->recLenOption != 0) return kRcRecSize;
    CmdPrintf(b->outputFn == ReformatRecord ? "Reformating %s into %s\n" : "Sorting %s into %s\n",
              b->inName, b->inPlace ? b->inName : b->outName);
    if (b->log) fflush(b->log);
    return 0;
  }
  if (b->compactFlags) {
    if (int32_t r = sortOpen()) return r;
    CmdPrintf("Compacting %s into %s\n", b->inName, b->outName);
    return 0;
  }
  if (b->optI || b->optR) {
    // With 'i' the caller gets kRcShown after WriteCmdLine has succeeded; with 'r' alone it gets
    // 0. Neither goes on to sortOpen here.
    const bool show = b->optI;
    if (int32_t r = WriteCmdLine()) return r;
    return show ? kRcShown : 0;
  }
  if (int32_t r = sortOpen()) return r;
  if (b->recLenOption) {
    // An index adds the end-of-record bytes to any given length; after 'f' eorLen is 0 and the
    // length stays as it was.
    b->recLenOption += b->eorLen;
    if (b->optG) {
      b->recordLength = b->recLenOption;
      b->eorLen = 0;
    }
  }
  if (b->recordLength == 0) b->recordLength = b->recLenOption;
  if (b->fixedLen && InputSize() % b->recLenOption != 0) return kRcRecSize;
  CmdPrintf("Indexing %s into %s\n", b->inName, b->outName);
  return 0;
}

}  // extern "C"
