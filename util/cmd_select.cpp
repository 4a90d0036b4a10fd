// Record selection expressions of SORT and INDEX: the parser that turns
// s=/s#/p=/p# expressions into terms of the command block, the comparison of
// one term with the record text at its column, and the left-to-right
// evaluation in which & binds more strongly than |.
#include <cstring>

#include "util/cmd.h"

using namespace zad;

namespace zad {

KeySpecEntry* KeyEntryFor(uint32_t column, int32_t limit) {
  CmdBlock* b = pCmdData;
  for (int32_t i = 0; i < b->keyCount; ++i)
    if (b->keys[i].column == column) return &b->keys[i];
  if (b->keyCount >= limit) return nullptr;
  KeySpecEntry* e = &b->keys[b->keyCount++];
  *e = KeySpecEntry{static_cast<uint16_t>(column), 0, 0, 0, 0};
  return e;
}

}  // namespace zad

extern "C" {

uint32_t GetCol(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  uint32_t n = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    any = true;
    if (n < 100000) n = n * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  *cursor = p;
  return any && n < 32768 ? n : 0;
}

uint32_t GetPoptOp(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  uint32_t op = 0;
  const char c = low(*p);
  const char next = low(p[1]);
  switch (c) {
    case '!':
      if (next == '=') op = 4, p += 2;
      break;
    case '<':
      if (next == '=') op = 5, p += 2;
      else if (next == '>') op = 4, p += 2;
      else op = 1, ++p;
      break;
    case '>':
      if (next == '=') op = 6, p += 2;
      else op = 2, ++p;
      break;
    case 'l':
      if (next == 'e') op = 5, p += 2;
      else op = 1, ++p;
      break;
    case 'g':
      if (next == 'e') op = 6, p += 2;
      else op = 2, ++p;
      break;
    case '=':
    case 'e':
      op = 3, ++p;
      break;
    case '#':
    case 'n':
      op = 4, ++p;
      break;
    default:
      break;
  }
  *cursor = p;
  return op;
}

// A doubled quote is made one in place: the rest of the command text moves
// one place left, so the term's text can point into the command text.
uint32_t GetPoptText(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p != '\'') return 0;
  ++p;
  *cursor = p;
  uint32_t n = 0;
  for (;;) {
    if (p[n] == 0) return 0;
    if (p[n] == '\'') {
      if (p[n + 1] != '\'') break;
      memmove(p + n, p + n + 1, strlen(p + n + 1) + 1);
    }
    if (++n >= 300) return 0;
  }
  return n;
}

uint32_t GetPoptLink(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '&' || *p == '|') {
    const uint32_t link = *p == '&' ? 2 : 3;
    *cursor = p + 1;
    return link;
  }
  return 4;
}

KeySpecEntry* GetPopt(char** cursor) {
  CmdBlock* b = pCmdData;
  char* p = *cursor;
  const bool quoted = *p == '"';
  if (quoted) ++p;
  KeySpecEntry* owner = nullptr;
  int n = 0;
  uint8_t kind = 1;
  for (;;) {
    if (n >= kPoptMax) return nullptr;
    const uint32_t col = GetCol(&p);
    if (col == 0) return nullptr;
    KeySpecEntry* e = KeyEntryFor(col - 1, kSelectionMax);
    if (e == nullptr) return nullptr;
    e->flags |= kKsExpr;
    if (owner == nullptr || e->column > owner->column) owner = e;
    const uint32_t op = GetPoptOp(&p);
    if (op == 0) return nullptr;
    const uint32_t len = GetPoptText(&p);
    if (len == 0) return nullptr;
    b->popt[n++] = PoptTerm{kind, col - 1, len, p, op, 0};
    p += len + 1;  // past the closing quote
    const uint32_t link = GetPoptLink(&p);
    if (link == 4) break;
    kind = static_cast<uint8_t>(link);
  }
  if (quoted) {
    while (*p == ' ') ++p;
    if (*p != '"') return nullptr;
    ++p;
  } else if (*p == '"') {
    return nullptr;
  }
  b->popt[n] = PoptTerm{4, 0, 0, nullptr, 0, 0};
  *cursor = p - 1;
  return owner;
}

// record points at the byte of the input buffer at this column. A text that
// runs past the block is compared with the bytes that follow in the data
// file, read into the spill area behind the block; bytes past the end of the
// file end the record.
uint32_t ChkPoptTerm(PoptTerm* term, const uint8_t* record, uint32_t column) {
  CmdBlock* b = pCmdData;
  const uint8_t* blockEnd = b->inBuf + b->bytesInBuffer;
  int64_t avail = blockEnd > record ? blockEnd - record : 0;
  if (term->length > avail && b->inFd >= 0) {
    int64_t got = ReadAt(b->inFd, const_cast<uint8_t*>(blockEnd),
                         static_cast<size_t>(term->length - avail), b->nextRead);
    if (got > 0) avail += got;
  }
  const uint8_t* text = reinterpret_cast<const uint8_t*>(term->text);
  int result = 0;  // -1 the record is less, 1 greater
  uint32_t col = column;
  int64_t k = 0;
  for (uint32_t i = 0; i < term->length; ++i) {
    if (k >= avail) {
      result = -1;
      break;
    }
    uint8_t r = record[k];
    if (r == '\n') {
      result = -1;
      break;
    }
    if (r == '\t') {
      r = ' ';
      if (++col % 8 == 0) ++k;
    } else {
      ++col;
      ++k;
    }
    if (text[i] != r) {
      result = text[i] > r ? -1 : 1;
      break;
    }
  }
  bool holds;
  switch (term->op) {
    case 1: holds = result < 0; break;
    case 2: holds = result > 0; break;
    case 3: holds = result == 0; break;
    case 4: holds = result != 0; break;
    case 5: holds = result <= 0; break;
    case 6: holds = result >= 0; break;
    default: holds = false; break;
  }
  term->state = holds ? 2 : 1;
  return term->state;
}

void ChkPopt(const uint8_t* record, uint32_t column) {
  CmdBlock* b = pCmdData;
  for (PoptTerm* t = b->popt; t->kind >= 1 && t->kind <= 3; ++t)
    if (t->column == column) ChkPoptTerm(t, record, column);
}

void ClearPoptState(void) {
  CmdBlock* b = pCmdData;
  for (PoptTerm* t = b->popt; t->kind >= 1 && t->kind <= 3; ++t) t->state = 0;
}

uint32_t GetState(void) {
  CmdBlock* b = pCmdData;
  const PoptTerm* t = b->popt;
  uint32_t result = 0;
  while (t->kind != 4) {
    if (t->state == 2) {
      if (t[1].kind == 2) {
        ++t;
        continue;
      }
      result = 1;
      break;
    }
    ++t;
    while (t->kind == 2) ++t;
    if (t->kind != 3) break;
  }
  ClearPoptState();
  return result;
}

}  // extern "C"
