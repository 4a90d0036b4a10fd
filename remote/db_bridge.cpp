// The SQL bridge: connects through a driver library or a data manager, and
// sends every later call on a handle to the one its flag byte names; keeps
// the statement list of a connection and its recorded connect strings.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/global.h"
#include "core/host.h"
#include "core/names.h"
#include "remote/db.h"
#include "remote/session.h"

using zad::EnvLookup;
using zad::remote::DbDrivers;

namespace {

// Connects to a database through a loaded driver library or a data manager and routes later calls
// by the flags in the handle. FhDbconn resolves the data source, picks the path and, for a driver,
// stores its table index in the low four bits; FhDbOpen passes that index on to statements. After
// that each call first tests the data-manager bit and otherwise looks up the driver's entry point.
// Statements hang in a list on their connection, which FhDbOpen extends, FhDbClose shortens and
// FhDbdisc empties before the connection goes.
bool IsMan(const DbHandleHead* h) { return (h->flags & kDbFlagDataManager) != 0; }
// The four index bits give 0-15, exactly the size of the driver table. Meaningful only after
// FhDbconn or FhDbOpen has stored the index, and for handles without the data-manager bit.
DbDriverEntry& Drv(const DbHandleHead* h) { return DbDrivers()->entry[h->flags & kDbFlagIndexMask]; }

std::string_view Part(const DbConnArgs& a, int i) {
  // The upper 16 bits of the length word are ignored: 0x10005 means 5 characters. The view points
  // into the host's text and need not be zero-terminated.
  const uint32_t n = a.part[i].len & 0xFFFF;
  if (n == 0 || a.part[i].text == nullptr) return {};
  return {a.part[i].text, n};
}

// Reads leading digits only: "5000x" gives 5000 and an empty text 0. A number above 65535 gives 0,
// and testing inside the loop keeps v from overflowing.
uint16_t PortNumber(std::string_view t) {
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xFFFF) return 0;
  }
  return static_cast<uint16_t>(v);
}

// Stores a pointer, not a copy, so the text behind the view must outlive the argument record.
void SetPart(DbConnArgs* a, int i, std::string_view t) {
  a->part[i].len = static_cast<uint32_t>(t.size());
  a->part[i].text = t.data();
}

// Copies of the recorded strings are the bridge's: freed before the driver
// lets go of its record.
void FreeRecorded(DbHandleHead* h) {
  if (h->info == nullptr) return;
  for (int i = 1; i <= 5; ++i)
    if (h->info->text[i]) {
      OsFree(h->info->text[i]);
      // Cleared so that a second pass, or a later Record, does not free the same string again.
      h->info->text[i] = nullptr;
    }
}

// Part i goes to slot i + 1, so the data source lands in slot 1 and the port in slot 5. An empty
// part or a failed allocation skips that slot and keeps what it held; the connect itself does not
// fail over it.
void Record(DbHandleHead* h, const DbConnArgs& copy) {
  if (h->info == nullptr) return;
  for (int i = 0; i < 5; ++i) {
    std::string_view t = Part(copy, i);
    if (t.empty()) continue;
    char* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(t.size() + 1)));
    if (p == nullptr) continue;
    memcpy(p, t.data(), t.size());
    p[t.size()] = 0;
    if (h->info->text[i + 1]) OsFree(h->info->text[i + 1]);
    h->info->text[i + 1] = p;
  }
}

void Unlink(DbHandleHead* stmt) {
  DbHandleHead* conn = stmt->owner;
  if (conn == nullptr) return;
  // Walks the links rather than the statements, so the first one, held in conn->next, is removed
  // in the same way as any other.
  for (DbHandleHead** p = &conn->next; *p; p = &(*p)->next)
    if (*p == stmt) {
      *p = stmt->next;
      break;
    }
  stmt->next = nullptr;
}

uint32_t EmptyInfo(char* out) {
  if (out) *out = 0;
  return 0;
}

}  // namespace

extern "C" {

uint32_t FhDbconn(DbHandleHead** out, const DbConnArgs* args, char* errText, const char* dir) {
  *out = nullptr;
  // Only the copy is redirected by the lookup below; the host's record stays unchanged and goes to
  // the data-manager path beside it.
  DbConnArgs copy = *args;
  std::string key, driver, value;
  std::string_view src = Part(*args, kDbPartSource);
  const size_t semi = src.find(';');
  // A data source of the form "main;;sales" names an entry: the key is "main" and the source
  // "sales". With a single semicolon the whole text stays the source and the key stays empty.
  const bool named = semi != std::string_view::npos && semi + 1 < src.size() && src[semi + 1] == ';';
  if (named) {
    if (semi > static_cast<size_t>(kDbKeyMax)) return kErrDbConnect;
    key.assign(src.substr(0, semi));
    SetPart(&copy, kDbPartSource, src.substr(semi + 2));
    const char* v = EnvLookup(key.c_str());
    if (v == nullptr || strlen(v) > kDbEntryValueMax) return kErrDbConnect;
    // The parts set from here on point into this string, so it must stay unchanged until the
    // connect and Record are done.
    value = v;
    std::string_view vv = value;
    // "drv,sales,5000" gives driver "drv", source "sales" and port "5000". Without a comma the
    // source given after the two semicolons is kept; without a second comma the host's port is.
    const size_t c1 = vv.find(',');
    driver.assign(vv.substr(0, c1));
    if (c1 != std::string_view::npos) {
      std::string_view rest = vv.substr(c1 + 1);
      const size_t c2 = rest.find(',');
      SetPart(&copy, kDbPartSource, rest.substr(0, c2));
      if (c2 != std::string_view::npos) SetPart(&copy, kDbPartPort, rest.substr(c2 + 1));
    }
  }
  if (strcasecmp(driver.c_str(), "FILEMAN") == 0) return ManDbConn(out, args, &copy, errText, dir);

  FhSuspendKeepAlive();
  uint32_t index = 0;
  const uint32_t r = DbFindOrLoadDriver(key.c_str(), driver.empty() ? nullptr : driver.c_str(),
                                        errText, dir, &index);
  // Comes before the error test so that a failed load also ends the suspension.
  FhCheckKeepAlive();
  if (r) return r;
  DbDriverEntry& d = DbDrivers()->entry[index];
  DbHandleHead* h = nullptr;
  if (d.fn.init(&h) == nullptr || h == nullptr) return kErrDbNoHandle;
  *out = h;
  const uint16_t port = PortNumber(Part(copy, kDbPartPort));
  // Set before the connect because the driver clears it there to ask for its strings to be
  // recorded; the test below reads the answer.
  h->flags |= kDbFlagRecord;
  // The driver's connect returns nonzero for success, the reverse of the bridge's own results.
  if (d.fn.conn(h, &copy, port, errText) == 0) {
    *out = nullptr;
    return kErrDbConnect;
  }
  if (!(h->flags & kDbFlagRecord)) Record(h, copy);
  // Later calls find the driver through this index, so it is written last, over whatever the
  // driver left in the low bits. Index 3 with the record flag still set gives 0x83.
  h->flags = (h->flags & ~kDbFlagIndexMask) | index;
  return 0;
}

uint32_t FhDbdisc(DbHandleHead* h) {
  if (h->flags & kDbFlagStmtList)
    while (h->next) FhDbClose(h->next);
  if (IsMan(h)) return ManDbdisc(h);
  FreeRecorded(h);
  Drv(h).fn.disc(h);
  return 0;
}

uint32_t FhDbbreak(DbHandleHead* h) {
  if (IsMan(h)) return ManDbbreak(h);
  return Drv(h).fn.brk(h) ? kErrDbBreak : 0;
}

// Called without a null test, as are fetch and the field calls, so a driver table entry must have
// these filled in. Optional entry points are tested and give kErrDbMissing.
uint32_t FhDbexec(DbHandleHead* h, char* errText) {
  if (IsMan(h)) return ManDbexec(h, errText);
  return Drv(h).fn.exec(h, errText);
}

uint32_t FhDbstate(DbHandleHead* h, uint32_t* state) {
  if (IsMan(h)) return ManDbstate(h, state);
  DbDriverEntry& d = Drv(h);
  // A driver without this entry point reports the fixed state 2 and success.
  if (d.fn.state == nullptr) {
    *state = 2;
    return 0;
  }
  return d.fn.state(h, state) ? kErrDbState : 0;
}

uint32_t FhDbHasError(DbHandleHead* h) {
  if (IsMan(h)) return ManDbHasError(h);
  return Drv(h).fn.hasError(h);
}

const char* FhDbErrorMsg(DbHandleHead* h) {
  if (IsMan(h)) return ManDbErrorMsg(h);
  return Drv(h).fn.errorMsg(h);
}

uint32_t FhDbOpen(DbHandleHead** out, DbOpenArgs* args) {
  DbHandleHead* conn = args->conn;
  uint32_t r;
  if (IsMan(conn)) {
    r = ManDbOpen(out, args);
  } else {
    DbDriverEntry& d = Drv(conn);
    if (d.fn.open == nullptr) return kErrDbMissing;
    r = d.fn.open(out, args);
  }
  // A success without a handle is passed on as it is, since there is nothing to link.
  if (r || *out == nullptr) return r;
  DbHandleHead* s = *out;
  s->owner = conn;
  s->next = conn->next;
  conn->next = s;
  // Only the index is inherited. The data-manager bit is not copied, so it has to be in the
  // statement's flags already for later calls to take that path.
  s->flags = (s->flags & ~kDbFlagIndexMask) | (conn->flags & kDbFlagIndexMask);
  s->stmtFlags |= 1;
  return 0;
}

uint32_t FhDbClose(DbHandleHead* s) {
  // Unlinking and the clearing below need the statement's fields, so both come before the close
  // that hands the statement over for release.
  Unlink(s);
  if (s->clearRec) s->clearRec[1] = 0;
  if (IsMan(s)) return ManDbClose(s);
  DbDriverEntry& d = Drv(s);
  if (d.fn.close) d.fn.close(s);
  return 0;
}

uint32_t FhDbexecEx(DbHandleHead* h, uint32_t n, DbParam* params, char* errText) {
  if (IsMan(h)) return ManDbexecEx(h, n, params, errText);
  DbDriverEntry& d = Drv(h);
  return d.fn.execEx ? d.fn.execEx(h, n, params, errText) : kErrDbMissing;
}

uint32_t FhDbPrepare(DbHandleHead* h) {
  if (IsMan(h)) return ManDbPrepare(h);
  DbDriverEntry& d = Drv(h);
  return d.fn.prep ? d.fn.prep(h) : kErrDbMissing;
}

uint32_t FhDbTransaction(DbHandleHead* h, uint32_t op) {
  if (IsMan(h)) return ManDbTransaction(h, op);
  DbDriverEntry& d = Drv(h);
  return d.fn.trans ? d.fn.trans(h, op) : kErrDbMissing;
}

uint32_t FhDbResult(DbHandleHead* h, uint32_t* value) {
  *value = 0;
  if (IsMan(h)) return ManDbResult(h, value);
  DbDriverEntry& d = Drv(h);
  return d.fn.result ? d.fn.result(h, value) : kErrDbMissing;
}

uint32_t FhFetchRow(DbFetchRec* rec, DbHandleHead* s) {
  if (IsMan(s)) return ManFetchRow(rec, s, 1);
  return Drv(s).fn.fetch(rec, s);
}

uint32_t FhFetchRowPrev(DbFetchRec* rec, DbHandleHead* s) {
  if (IsMan(s)) return ManFetchRow(rec, s, 0);
  DbDriverEntry& d = Drv(s);
  return d.fn.fetchPrev ? d.fn.fetchPrev(rec, s) : kErrDbMissing;
}

void* FhDbGetField(void* row, uint32_t i, DbHandleHead* h) {
  if (IsMan(h)) return ManDbGetField(row, i);
  return Drv(h).fn.field(row, i, h);
}

uint32_t FhDbGetFieldLen(void* row, uint32_t i, DbHandleHead* h) {
  if (IsMan(h)) return ManDbGetFieldLen(row, i);
  return Drv(h).fn.fieldLen(row, i, h);
}

uint32_t FhDbGetFieldCount(void* row, DbHandleHead* h) {
  if (IsMan(h)) return ManDbGetFieldCount(row);
  return Drv(h).fn.fieldCount(row, h);
}

uint32_t FhDbGetDataSources(void* arg) {
  char err[64] = {};
  uint32_t index = 0;
  // The empty key and null driver name are the same request that FhDbconn makes for a source
  // without an entry.
  const uint32_t r = DbFindOrLoadDriver("", nullptr, err, nullptr, &index);
  if (pGlobalFhData) {
    // The extended error text holds one character less than a loader text.
    char* ext = pGlobalFhData->extErrorText;
    const size_t n = strnlen(err, sizeof pGlobalFhData->extErrorText - 1);
    memcpy(ext, err, n);
    ext[n] = 0;
  }
  // A failed load returns 0 rather than the error code; the reason is in the extended error text
  // copied above.
  if (r) return 0;
  DbDriverEntry& d = DbDrivers()->entry[index];
  return d.fn.dataSrcs ? d.fn.dataSrcs(arg) : 0;
}

uint32_t FhDbGetConnectInfo(DbHandleHead* h, char* out) {
  // Here and in the four calls below, a data manager or a driver lacking the entry point yields an
  // empty text and success instead of kErrDbMissing.
  if (IsMan(h) || Drv(h).fn.connInfo == nullptr) return EmptyInfo(out);
  return Drv(h).fn.connInfo(h, out);
}

uint32_t FhDbGetStatementInfo(DbHandleHead* h, char* out) {
  if (IsMan(h) || Drv(h).fn.stmtInfo == nullptr) return EmptyInfo(out);
  return Drv(h).fn.stmtInfo(h, out);
}

uint32_t FhDbGetGeneralInfo(DbHandleHead* h, char* out) {
  if (IsMan(h) || Drv(h).fn.genInfo == nullptr) return EmptyInfo(out);
  return Drv(h).fn.genInfo(h, out);
}

uint32_t FhDbGetTableInfo(DbHandleHead* h, char* out, uint32_t word) {
  if (IsMan(h) || Drv(h).fn.tableInfo == nullptr) return EmptyInfo(out);
  return Drv(h).fn.tableInfo(h, out, word);
}

uint32_t FhDbGetColumnInfo(DbHandleHead* h, char* out, uint32_t word) {
  if (IsMan(h) || Drv(h).fn.colInfo == nullptr) return EmptyInfo(out);
  return Drv(h).fn.colInfo(h, out, word);
}

// *size is the capacity on entry and the text length on return; 0 means that nothing is available.
uint32_t FhDbGetFileInfo(DbHandleHead* h, char* out, uint32_t* size, uint32_t selector) {
  if (*size == 0 || h == nullptr || h->conn == nullptr) {
    *size = 0;
    return 0;
  }
  if (IsMan(h)) {
    ManDbGetFileInfo(h, out, size, selector);
    return 0;
  }
  const uint32_t cap = *size;
  *size = 0;
  if ((h->flags & kDbFlagRecord) || selector < 302 || selector > 307 || h->info == nullptr) return 0;
  // Maps selectors 302-307 to slots: 302 reads slot 4, 303 the data source in slot 1, 306 the port
  // in slot 5 and 307 the driver's own slot 0.
  static constexpr int kSlot[] = {4, 1, 2, 3, 5, 0};
  const char* t = h->info->text[kSlot[selector - 302]];
  if (t == nullptr) return 0;
  const size_t n = strlen(t);
  // No terminator is added, and *size gets the full length even when the copy is cut. With room
  // for 4, "sales" copies "sale" and returns 5, which lets the caller notice.
  memcpy(out, t, n < cap ? n : cap);
  *size = static_cast<uint32_t>(n);
  return 0;
}

uint32_t FhDbGetQueryInfo(DbHandleHead* h, uint32_t selector, char* text, uint32_t* len) {
  // Only a connected data manager can answer; for other handles, a null one included, the length
  // is set to 0 and the call still succeeds.
  if (h && IsMan(h) && h->conn) {
    ManDbGetQueryInfo(h, selector, text, len);
    return 0;
  }
  *len = 0;
  return 0;
}

}  // extern "C"
