// Record filters of XML files: a small boolean language over the fields of
// the current record type (price > 10 AND name LIKE 'A%'), compiled into a
// tree of pool nodes and evaluated against the current record.
#include <cstring>

#include "core/global.h"
#include "xml/pool.h"
#include "xml/xfile.h"

extern "C" {
// Turns a filter text into a tree by recursive descent, stores it in the context, and later tests,
// copies or releases it there. Next cuts one token at a time into the shared Parser, and ParseOr,
// ParseAnd and ParseTerm consume these, so OR binds weakest and the prefix operators tightest. A
// failure frees the partial tree and leaves its code in the Parser, and the context's filter is
// set on success alone. FilterVerifyXfile needs both a parsed filter and a current record; it
// hands the tree to Eval, which walks it recursively and fetches field values as it meets
// comparisons.
struct FilterNode {
  uint8_t kind;
  FilterNode* a;        // operand; the column of a comparison
  FilterNode* b;        // right operand; the right side of a comparison
  uint32_t fieldId;     // column
  uint16_t occurrence;  // column: 0 stands for every occurrence
  double number;        // number literal
  uint16_t length;      // string literal
  char text[1];         // string literal, NUL-terminated
};
}

namespace zad::xml {

namespace {

// The order carries meaning: FilterFree and FilterCopy look for children only in kinds below
// kColumn, and IsComparison needs kEq to kLt in one run. No grammar rule accepts kBad, so such a
// token ends the parse with an error.
enum Kind : uint8_t {
  kEnd = 0, kAnd = 1, kOr = 2, kNot = 3, kEq = 4, kNe = 5, kGe = 6, kGt = 7, kLe = 8, kLt = 9,
  kOpen = 10, kClose = 11, kOver = 12, kNoCase = 13, kLike = 14, kColumn = 15, kString = 16, kNumber = 17,
  kBad = 255
};

constexpr uint32_t kMaxText = 4096;
constexpr size_t kMaxColumn = 32;
constexpr uint32_t kUnknownColumn = 99;

struct Keyword {
  const char* text;
  uint8_t kind;
  bool leavesParen;  // the '(' that ends it is the next token
};
// The first match wins, so a longer operator must stand before its own prefix: with "<" ahead of
// "<>", the text "a <> 5" would give kLt and then a stray ">". The words end in a space or a
// parenthesis so that a column named ORDER is not cut into OR and DER.
const Keyword kKeywords[] = {
    {"AND ", kAnd, false},    {"OR ", kOr, false},         {"NOT ", kNot, false},   {"=", kEq, false},
    {"<>", kNe, false},       {">=", kGe, false},          {">", kGt, false},       {"<=", kLe, false},
    {"<", kLt, false},        {"(", kOpen, false},         {")", kClose, false},    {"OVER ", kOver, false},
    {"NOCASE ", kNoCase, false}, {"LIKE ", kLike, false},  {"AND(", kAnd, true},    {"OR(", kOr, true},
    {"NOT(", kNot, true},     {"OVER(", kOver, true},      {"NOCASE(", kNoCase, true}, {"LIKE(", kLike, true},
};

bool IsComparison(uint8_t k) { return (k >= kEq && k <= kLt) || k == kLike; }

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// A plain decimal number: sign, digits, a point and digits; the rest is
// ignored, and text that does not start a number reads as 0.
double Decimal(const char* p, const char* end) {
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  double v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  if (p < end && *p == '.') {
    double scale = 0.1;
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p, scale /= 10) v += (*p - '0') * scale;
  }
  return neg ? -v : v;
}

// Holds a single token of lookahead. Next overwrites column, text and number, so a parse function
// has to move what it needs into a node before it asks for the next token.
struct Parser {
  XfileContext* ctx;
  const char* p;
  const char* end;
  uint8_t kind;
  char column[kMaxColumn + 1];
  char text[kMaxText + 1];
  uint32_t textLength;
  double number;
  uint32_t error;  // 1 syntax, 99 unknown column
};

void Next(Parser* s) {
  while (s->p < s->end && (static_cast<uint8_t>(*s->p) <= 32 || static_cast<uint8_t>(*s->p) >= 0x80)) ++s->p;
  if (s->p >= s->end) {
    s->kind = kEnd;
    return;
  }
  const char c = *s->p;
  if (c == '"' || c == '\'') {
    const char quote = c;
    uint32_t n = 0;
    ++s->p;
    while (s->p < s->end && *s->p != quote) {
      // A backslash takes the character behind it along, so an escaped quote does not close the
      // literal. Both are stored, because LIKE interprets escapes itself. The buffer suffices
      // because FilterParseXfile refuses input longer than kMaxText.
      if (*s->p == '\\' && s->p + 1 < s->end) s->text[n++] = *s->p++;
      s->text[n++] = *s->p++;
    }
    if (s->p >= s->end) {
      s->kind = kBad;
      return;
    }
    ++s->p;
    while (n && s->text[n - 1] == ' ') --n;
    s->text[n] = 0;
    s->textLength = n;
    s->kind = kString;
    return;
  }
  if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    const char* start = s->p++;
    // A number token has at most 40 characters. Several points may get in, but Decimal stops at
    // the second: 1.2.3 reads as 1.2.
    for (int i = 0; i < 39 && s->p < s->end && ((*s->p >= '0' && *s->p <= '9') || *s->p == '.'); ++i) ++s->p;
    s->number = Decimal(start, s->p);
    s->kind = kNumber;
    return;
  }
  for (const Keyword& k : kKeywords) {
    const size_t n = strlen(k.text);
    if (static_cast<size_t>(s->end - s->p) < n) continue;
    size_t i = 0;
    while (i < n && Upper(static_cast<uint8_t>(s->p[i])) == static_cast<uint8_t>(k.text[i])) ++i;
    if (i < n) continue;
    s->p += k.leavesParen ? n - 1 : n;
    s->kind = k.kind;
    return;
  }
  size_t n = 0;
  bool tooLong = false;
  while (s->p < s->end) {
    const auto b = static_cast<uint8_t>(*s->p);
    if (b <= 32 || b >= 0x80 || b == '=' || b == '(' || b == ')' || b == '<' || b == '>') break;
    if (n < kMaxColumn)
      s->column[n++] = *s->p;
    else
      tooLong = true;
    ++s->p;
  }
  s->column[n] = 0;
  // A name longer than a column name can be names no column.
  s->kind = tooLong ? kBad : kColumn;
}

// The pool hands out zeroed memory, so children stay null until they are set. The terminating NUL
// of a literal is covered by text[1], so textLength counts the characters alone.
FilterNode* NewNode(Parser* s, uint8_t kind, uint32_t textLength = 0) {
  auto* n = static_cast<FilterNode*>(XmlNodeMalloc(static_cast<uint32_t>(sizeof(FilterNode) + textLength)));
  if (!n) {
    if (s && !s->error) s->error = 1;
    return nullptr;
  }
  n->kind = kind;
  return n;
}

FilterNode* Fail(Parser* s, FilterNode* a = nullptr, FilterNode* b = nullptr) {
  // The first error is kept: an unknown column sets 99, and the callers that unwind through here
  // must not turn it into 1.
  if (!s->error) s->error = 1;
  FilterFree(a);
  FilterFree(b);
  return nullptr;
}

// Takes over both operands: they hang under the new node, or are freed if it can't be allocated,
// so a caller must not touch them after a null result.
FilterNode* Operator(Parser* s, uint8_t kind, FilterNode* a, FilterNode* b) {
  FilterNode* n = NewNode(s, kind);
  if (!n) return Fail(s, a, b);
  n->a = a;
  n->b = b;
  return n;
}

FilterNode* Column(Parser* s) {
  uint32_t id = XfileFindColId(s->ctx, s->column);
  if (!id) {
    s->error = kUnknownColumn;
    return nullptr;
  }
  FilterNode* n = NewNode(s, kColumn);
  if (n) n->fieldId = id;
  return n;
}

// Drops each backslash that stands before a backslash or a quote.
uint32_t Unescape(char* t, uint32_t n) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (t[i] == '\\' && i + 1 < n && (t[i + 1] == '\\' || t[i + 1] == '\'' || t[i + 1] == '"')) ++i;
    t[o++] = t[i];
  }
  t[o] = 0;
  return o;
}

FilterNode* ParseOr(Parser* s);

FilterNode* ParseTerm(Parser* s) {
  if (s->error) return nullptr;
  // A prefix operator covers one term only: NOT a = 1 AND b = 2 reads as (NOT a = 1) AND b = 2.
  if (s->kind == kNot || s->kind == kOver || s->kind == kNoCase) {
    uint8_t k = s->kind;
    Next(s);
    FilterNode* operand = ParseTerm(s);
    if (!operand) return nullptr;
    return Operator(s, k, operand, nullptr);
  }
  if (s->kind == kOpen) {
    Next(s);
    FilterNode* e = ParseOr(s);
    if (!e) return nullptr;
    if (s->kind != kClose) return Fail(s, e);
    Next(s);
    return e;
  }
  // A comparison has to start with a column, so 10 < price is a syntax error.
  if (s->kind != kColumn) return Fail(s);
  FilterNode* left = Column(s);
  if (!left) return nullptr;
  Next(s);
  if (!IsComparison(s->kind)) return Fail(s, left);
  const uint8_t op = s->kind;
  Next(s);
  FilterNode* right = nullptr;
  if (s->kind == kColumn) {
    if (!(right = Column(s))) return Fail(s, left);
  } else if (s->kind == kString) {
    // For LIKE the backslashes must survive, since \% in a pattern means a literal percent sign;
    // the other operators compare the plain text.
    if (op != kLike && memchr(s->text, '\\', s->textLength)) s->textLength = Unescape(s->text, s->textLength);
    if (!(right = NewNode(s, kString, s->textLength))) return Fail(s, left);
    right->length = static_cast<uint16_t>(s->textLength);
    memcpy(right->text, s->text, s->textLength + 1);
  } else if (s->kind == kNumber && op != kLike) {
    if (!(right = NewNode(s, kNumber))) return Fail(s, left);
    right->number = s->number;
  } else {
    return Fail(s, left);
  }
  Next(s);
  return Operator(s, op, left, right);
}

FilterNode* ParseAnd(Parser* s) {
  FilterNode* left = ParseTerm(s);
  while (left && s->kind == kAnd) {
    Next(s);
    FilterNode* right = ParseTerm(s);
    if (!right) return Fail(s, left);
    // Grouping is to the left. If Operator fails, left becomes null, which ends the loop with the
    // error already set.
    left = Operator(s, kAnd, left, right);
  }
  return left;
}

FilterNode* ParseOr(Parser* s) {
  FilterNode* left = ParseAnd(s);
  while (left && s->kind == kOr) {
    Next(s);
    FilterNode* right = ParseAnd(s);
    if (!right) return Fail(s, left);
    left = Operator(s, kOr, left, right);
  }
  return left;
}

// Evaluation.
uint8_t Fold(uint8_t c, bool nocase) {
  if (!nocase) return c;
  return pGlobalU ? pGlobalU->caseFold[c] : Upper(c);
}

// On a mismatch the last '%' swallows one more character and matching resumes behind it. For 'a%c'
// against "abcc", the c fails on b, matches the first c with one character left over, then
// restarts and matches the last c.
bool Like(const char* v, size_t vn, const char* p, size_t pn, bool nocase) {
  // Iterative matching with one point to come back to for the last '%'.
  size_t vi = 0, pi = 0, starP = SIZE_MAX, starV = 0;
  while (vi < vn || pi < pn) {
    if (pi < pn) {
      const char c = p[pi];
      if (c == '%') {
        starP = pi++;
        starV = vi;
        continue;
      }
      if (vi < vn) {
        if (c == '_') {
          ++pi;
          ++vi;
          continue;
        }
        if (c == '\\') {
          // The escaped character must match literally; a backslash at the end of the pattern
          // matches nothing.
          if (pi + 1 < pn && Fold(static_cast<uint8_t>(p[pi + 1]), nocase) == Fold(static_cast<uint8_t>(v[vi]), nocase)) {
            pi += 2;
            ++vi;
            continue;
          }
        } else if (Fold(static_cast<uint8_t>(c), nocase) == Fold(static_cast<uint8_t>(v[vi]), nocase)) {
          ++pi;
          ++vi;
          continue;
        }
      }
    }
    if (starP != SIZE_MAX && starV < vn) {
      pi = starP + 1;
      vi = ++starV;
      continue;
    }
    return false;
  }
  return true;
}

bool CompareText(uint8_t op, const char* v, size_t vn, const char* lit, size_t ln, bool nocase) {
  // A literal ending in a wildcard keeps the value's trailing blanks, so that 'A_' can match "A "
  // under LIKE.
  const bool wild = ln && (lit[ln - 1] == '%' || lit[ln - 1] == '_');
  if (!wild)
    while (vn && v[vn - 1] == ' ') --vn;
  if (op == kLike) return Like(v, vn, lit, ln, nocase);
  int c = 0;
  const size_t common = vn < ln ? vn : ln;
  for (size_t i = 0; i < common && c == 0; ++i) {
    uint8_t a = static_cast<uint8_t>(v[i]), b = static_cast<uint8_t>(lit[i]);
    if (nocase) {
      a = Upper(a);
      b = Upper(b);
    }
    c = a < b ? -1 : a > b ? 1 : 0;
  }
  // With an equal common part the shorter text sorts first: "AB" < "ABC".
  if (c == 0) c = vn < ln ? -1 : vn > ln ? 1 : 0;
  switch (op) {
    case kEq: return c == 0;
    case kNe: return c != 0;
    case kGe: return c >= 0;
    case kGt: return c > 0;
    case kLe: return c <= 0;
    case kLt: return c < 0;
    default: return false;
  }
}

bool CompareNumber(uint8_t op, const char* v, double lit) {
  while (*v == ' ') ++v;
  // Literals went through Decimal too, so equal digits give equal doubles. Text without a number
  // counts as 0, so an empty value satisfies price = 0.
  const double x = Decimal(v, v + strlen(v));
  switch (op) {
    case kEq: return x == lit;
    case kNe: return x != lit;
    case kGe: return x >= lit;
    case kGt: return x > lit;
    case kLe: return x <= lit;
    case kLt: return x < lit;
    default: return false;
  }
}

bool Eval(XfileContext* ctx, const FilterNode* n, bool nocase) {
  switch (n->kind) {
    case kAnd: return Eval(ctx, n->a, nocase) && Eval(ctx, n->b, nocase);
    case kOr: return Eval(ctx, n->a, nocase) || Eval(ctx, n->b, nocase);
    case kNot: return !Eval(ctx, n->a, nocase);
    case kOver: {
      bool r = Eval(ctx, n->a, nocase);
      // Short-circuiting matters here: an OVER term that AND or OR skips leaves the flag alone.
      if (!r && pGlobalU) pGlobalU->over = 1;
      return r;
    }
    case kNoCase: return Eval(ctx, n->a, true);
    default: break;
  }
  if (!IsComparison(n->kind)) return false;
  XfileRecord* r = ctx->currentRecord;
  const FilterNode* right = n->b;
  // One matching occurrence is enough, and a missing field makes the comparison false. With prices
  // 5 and 7, price <> 5 holds through the 7, while NOT price = 5 does not. The counter wraps to 0
  // after 65535, which ends the loop.
  for (uint16_t occ = 1; occ; ++occ) {
    XfileFieldValue* v = FindValue(r, n->a->fieldId, occ);
    if (!v) return false;
    const char* t = ValueText(v);
    // The literal's type picks the comparison: "9" fails price > 10 as a number but passes price >
    // '10' as text.
    if (right->kind == kNumber) {
      if (CompareNumber(n->kind, t, right->number)) return true;
    } else if (right->kind == kString) {
      if (CompareText(n->kind, t, strlen(t), right->text, right->length, nocase)) return true;
    } else {
      // Every value on the left is tried against every value on the right until a pair matches.
      for (uint16_t ro = 1; ro; ++ro) {
        XfileFieldValue* w = FindValue(r, right->fieldId, ro);
        if (!w) break;
        const char* u = ValueText(w);
        size_t un = strlen(u);
        while (un && u[un - 1] == ' ') --un;
        if (CompareText(n->kind, t, strlen(t), u, un, nocase)) return true;
      }
    }
  }
  return false;
}

}  // namespace

void FilterFree(FilterNode* n) {
  if (!n) return;
  if (n->kind < kColumn) {
    FilterFree(n->a);
    FilterFree(n->b);
  }
  XmlNodeFree(n);
}

FilterNode* FilterCopy(const FilterNode* n, bool* ok) {
  if (!n || !*ok) return nullptr;
  const uint32_t extra = n->kind == kString ? n->length : 0;
  const auto size = static_cast<uint32_t>(sizeof(FilterNode) + extra);
  auto* c = static_cast<FilterNode*>(XmlNodeMalloc(size));
  if (!c) {
    *ok = false;
    return nullptr;
  }
  memcpy(c, n, size);
  // The copied pointers still lead to the source's children; without this reset, freeing a
  // half-built copy would release nodes of the original.
  c->a = c->b = nullptr;
  if (n->kind < kColumn) {
    c->a = FilterCopy(n->a, ok);
    c->b = FilterCopy(n->b, ok);
    if (!*ok) {
      FilterFree(c);
      return nullptr;
    }
  }
  return c;
}

void EnsureCaseFold() {
  UserData* u = pGlobalU;
  if (!u) return;
  // A table with any nonzero entry counts as filled and is left as it is.
  for (uint8_t b : u->caseFold)
    if (b) return;
  // Letters fold to their capitals, Latin-1 ones included; every other
  // byte is its own entry.
  for (int i = 0; i < 256; ++i) {
    int f = i;
    if (i >= 'a' && i <= 'z') f = i - 32;
    // For example 0xE9 folds to 0xC9. The division sign 0xF7 lies inside the range but is no
    // letter, and 0xFF has no capital in Latin-1.
    if (i >= 0xE0 && i <= 0xFE && i != 0xF7) f = i - 32;
    u->caseFold[i] = static_cast<uint8_t>(f);
  }
}

}  // namespace zad::xml

using namespace zad::xml;

extern "C" {

uint32_t FilterParseXfile(XfileContext* ctx, const char* text, uint32_t length) {
  if (!ctx || !text || length > kMaxText) return 1;
  EnsureCaseFold();
  // The zeroed block also starts error at 0, which ParseTerm checks before it does anything.
  auto* s = static_cast<Parser*>(XmlNodeMalloc(sizeof(Parser)));
  if (!s) return 1;
  s->ctx = ctx;
  s->p = text;
  s->end = text + length;
  Next(s);
  FilterNode* tree = ParseOr(s);
  // Leftover tokens are an error, as in "a = 1)", where the tree is complete before the
  // parenthesis.
  if (tree && s->kind != kEnd) {
    FilterFree(tree);
    tree = nullptr;
    if (!s->error) s->error = 1;
  }
  // The code has to be read before the parser is freed.
  uint32_t r = tree ? 0 : (s->error ? s->error : 1);
  XmlNodeFree(s);
  if (tree) ctx->filter = tree;
  return r;
}

uint8_t FilterVerifyXfile(XfileContext* ctx) {
  // A 0 means either no match or nothing to test with.
  if (!ctx || !ctx->filter || !ctx->currentRecord) return 0;
  return Eval(ctx, ctx->filter, (ctx->flags & kXcFilterNoCase) != 0) ? 1 : 0;
}

uint8_t FilterDupXfile(XfileContext* ctx, XfileContext* copyCtx) {
  bool ok = true;
  FilterNode* c = FilterCopy(ctx->filter, &ok);
  // A null filter copies as null with ok still true, so only a failed allocation gets here, and
  // copyCtx keeps what it had.
  if (!ok) return 0;
  copyCtx->filter = c;
  return 1;
}

void FilterFreeFile(FilterFileContext* fileCtx) {
  if (!fileCtx) return;
  FilterFree(fileCtx->filter);
  fileCtx->filter = nullptr;
  fileCtx->count = 0;
}

void FilterFreeXfile(XfileContext* ctx) {
  if (!ctx) return;
  FilterFree(ctx->filter);
  // Clearing the pointer makes a repeated call do nothing instead of freeing the tree twice.
  ctx->filter = nullptr;
}

}  // extern "C"
