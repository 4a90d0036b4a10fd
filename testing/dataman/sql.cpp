// The test data manager's SQL service. A connect names its database as the
// data source, after a "name;;" prefix when there is one; handles of
// connections and statements are numbers of the server's own. Test hooks:
// a database named "BADREPLY" answers the connect with an acknowledgement,
// an open with word 0xBAD answers with an acknowledgement, and a statement
// "BADROW n" makes every fetch give a malformed row of kind n.
#include "testing/dataman/sql.h"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace dataman {
namespace {

// One entry serves both kinds of handle. A connection owns db and file. A statement leaves db null
// and keeps in conn the number of its connection, which is looked up again on use. lastText lets a
// request with empty text repeat the previous one, and a badRow other than 0 makes Fetch answer a
// malformed row.
struct SqlHandle {
  bool stmt = false;
  sqlite3* db = nullptr;
  uint32_t conn = 0;
  sqlite3_stmt* st = nullptr;
  std::string file;
  std::string lastText;
  bool error = false;
  std::string errText;
  int badRow = 0;
};

std::map<uint32_t, SqlHandle> gHandles;
// Connections and statements draw from the same counter, so a number names one kind or the other.
uint32_t gNext = 0x7100;

Bytes Ack() { return NewFrame(0x5100, 12); }

// The text starts at byte 20 and is cut to 32 characters and a NUL, which keeps it inside the 54
// bytes. The uncut text of a statement's failure stays in errText for request 0x5305.
Bytes Error(const std::string& text) {
  Bytes b = NewFrame(0x5101, 54);
  Wr32(b, 12, 0x4930);
  Wr32(b, 16, 1);
  snprintf(reinterpret_cast<char*>(b.data() + 20), 33, "%s", text.c_str());
  return b;
}

// The NUL-terminated text at off, bounded by the frame.
std::string Text(const Bytes& req, size_t off) {
  // An offset taken from the request may point beyond the frame; that reads as empty text.
  if (off >= req.size()) return "";
  size_t e = off;
  while (e < req.size() && req[e]) ++e;
  return std::string(reinterpret_cast<const char*>(req.data() + off), e - off);
}

sqlite3* Db(SqlHandle& h) { return h.stmt ? gHandles[h.conn].db : h.db; }

// Takes SQLite's message for the handle's connection, so it must run before another call on that
// connection replaces the message.
Bytes Failed(SqlHandle& h) {
  h.error = true;
  h.errText = sqlite3_errmsg(Db(h));
  return Error(h.errText);
}

// Prepares (and with run, runs when it has no result columns) a statement.
Bytes Run(SqlHandle& h, const std::string& text, bool run,
          const std::vector<std::pair<uint32_t, std::string>>& params = {}) {
  h.error = false;
  h.errText.clear();
  h.badRow = 0;
  // The statement prepared earlier is left as it is, since Fetch looks at badRow first. The next
  // text that runs clears badRow again.
  if (text.compare(0, 7, "BADROW ") == 0) {
    h.badRow = atoi(text.c_str() + 7);
    return Ack();
  }
  // On a connection handle the text runs at once and its rows are dropped; run and params have no
  // effect here.
  if (!h.stmt) {
    if (sqlite3_exec(h.db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Failed(h);
    return Ack();
  }
  if (h.st) sqlite3_finalize(h.st);
  h.st = nullptr;
  if (sqlite3_prepare_v2(Db(h), text.c_str(), -1, &h.st, nullptr) != SQLITE_OK) return Failed(h);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the text, which is needed
    // because params is gone by the time a later fetch steps the statement.
    if (params[i].first == 1) sqlite3_bind_null(h.st, static_cast<int>(i + 1));
    else sqlite3_bind_text(h.st, static_cast<int>(i + 1), params[i].second.c_str(), -1, SQLITE_TRANSIENT);
  }
  // A statement with result columns is left unstepped so that the first Fetch gets its first row.
  // st can be null even after a successful prepare, when the text is empty or only a comment.
  if (run && h.st && sqlite3_column_count(h.st) == 0) {
    const int rc = sqlite3_step(h.st);
    // Finalizing before Failed is fine: sqlite3_finalize reports the failed step's error again, so
    // the message is still there.
    sqlite3_finalize(h.st);
    h.st = nullptr;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Failed(h);
  }
  return Ack();
}

// Status is at 12, the field count at 16, then all lengths, all offsets and the data. Offsets
// count from byte 20. For "abc" and "defg" the frame has 20 + 16 + 7 = 43 bytes: lengths 3 and 4
// at 20 and 24, offsets 16 and 19 at 28 and 32, data at 36 and 39.
Bytes Row(uint32_t status, const std::vector<std::string>& fields) {
  const uint32_t n = static_cast<uint32_t>(fields.size());
  size_t data = 0;
  for (const std::string& f : fields) data += f.size();
  Bytes b = NewFrame(0x5313, static_cast<uint32_t>(20 + 8 * n + data));
  Wr32(b, 12, status);
  Wr32(b, 16, n);
  uint32_t off = 8 * n;
  for (uint32_t i = 0; i < n; ++i) {
    Wr32(b, 20 + 4 * i, static_cast<uint32_t>(fields[i].size()));
    Wr32(b, 20 + 4 * (n + i), off);
    memcpy(b.data() + 20 + off, fields[i].data(), fields[i].size());
    off += static_cast<uint32_t>(fields[i].size());
  }
  return b;
}

// Malformed rows: 1 a field count beyond the row, 2 an offset beyond it,
// 3 a length that runs past its end, 4 a reply shorter than a row head.
Bytes BadRow(int kind) {
  // Starts from a good row of two fields, so each kind spoils one thing: kind 2 the second offset
  // at byte 32, kind 3 the second length at byte 24.
  Bytes b = Row(0, {"abc", "defg"});
  if (kind == 1) Wr32(b, 16, 1000000);
  if (kind == 2) Wr32(b, 20 + 4 * 3, 0x7FFFFFF0);
  if (kind == 3) Wr32(b, 20 + 4 * 1, 5000);
  if (kind == 4) b = NewFrame(0x5313, 16);
  return b;
}

Bytes Fetch(SqlHandle& h) {
  if (h.badRow) return BadRow(h.badRow);
  // Status 1 with no fields means there is no row, either at the end of the result or when nothing
  // is prepared.
  if (h.st == nullptr) return Row(1, {});
  const int rc = sqlite3_step(h.st);
  if (rc == SQLITE_DONE) return Row(1, {});
  if (rc != SQLITE_ROW) return Failed(h);
  std::vector<std::string> f;
  for (int i = 0; i < sqlite3_column_count(h.st); ++i) {
    const unsigned char* t = sqlite3_column_text(h.st, i);
    // A NULL column is sent as an empty field. The byte count is asked for after the text, as
    // SQLite requires for the length to match the converted text.
    f.emplace_back(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(h.st, i)));
  }
  return Row(0, f);
}

Bytes Value(uint32_t op, uint32_t v) {
  Bytes b = NewFrame(op, 16);
  Wr32(b, 12, v);
  return b;
}

}  // namespace

bool ServeSql(const std::string& dir, const Bytes& req, FILE* log, Bytes* reply) {
  const uint32_t op = Rd32(req, 4);
  if (op < 0x5300 || op > 0x530F) return false;
  const uint32_t hid = Rd32(req, 12);
  auto Log = [&](const std::string& s) {
    if (log) {
      fprintf(log, "sql %04x %s\n", op, s.c_str());
      fflush(log);
    }
  };
  // Connect comes before the handle lookup because it has no handle yet: word 12 is here the first
  // of the logged offsets. The source name is read from byte 32 whatever they say.
  if (op == 0x5304) {
    std::string src = Text(req, 32);
    Log("source " + src + " word " + std::to_string(Rd32(req, 28)) + " offsets " +
        std::to_string(Rd32(req, 12)) + "," + std::to_string(Rd32(req, 16)) + "," +
        std::to_string(Rd32(req, 20)) + "," + std::to_string(Rd32(req, 24)));
    const size_t semi = src.find(";;");
    // "x;;test.db" becomes "test.db".
    if (semi != std::string::npos) src = src.substr(semi + 2);
    if (src == "BADREPLY") {
      *reply = Ack();
      return true;
    }
    SqlHandle h;
    h.file = dir + "/" + src;
    // A name with a slash is refused before anything is opened. Without the create flag, a missing
    // database file is an error.
    if (src.find('/') != std::string::npos ||
        sqlite3_open_v2(h.file.c_str(), &h.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a connection even when the open fails, and it must be closed too.
      if (h.db) sqlite3_close(h.db);
      *reply = Error("No database " + src);
      return true;
    }
    const uint32_t id = gNext++;
    gHandles[id] = h;
    *reply = Value(0x5310, id);
    return true;
  }
  auto it = gHandles.find(hid);
  if (it == gHandles.end()) {
    *reply = Error("Unknown SQL handle");
    return true;
  }
  SqlHandle& h = it->second;
  switch (op) {
    case 0x5300:
      *reply = Ack();
      break;
    case 0x5301:
    case 0x5308:
      Log("close");
      // The statement is finalized first and only a connection closes db. erase ends the life of
      // h, so nothing below may use it.
      if (h.st) sqlite3_finalize(h.st);
      if (!h.stmt) sqlite3_close(h.db);
      gHandles.erase(it);
      *reply = Ack();
      break;
    case 0x5302:
    case 0x530A: {
      std::string t = Text(req, 16);
      Log("text '" + t + "'");
      // Preparing "SELECT 1" with 0x530A and then sending 0x5302 with empty text runs "SELECT 1"
      // again.
      if (t.empty()) t = h.lastText;
      h.lastText = t;
      *reply = Run(h, t, op == 0x5302);
      break;
    }
    case 0x5309: {
      const uint32_t n = Rd32(req, 16);
      const size_t base = 24;
      std::vector<std::pair<uint32_t, std::string>> params;
      // The claimed count n is bounded by the frame: entries of 12 bytes start at 24, so a frame
      // of 60 bytes yields at most 3. The 64-bit product keeps a huge n from wrapping past the
      // test.
      for (uint32_t i = 0; i < n && base + 12ull * (i + 1) <= req.size(); ++i) {
        const uint32_t type = Rd32(req, base + 12 * i);
        // An entry has its type in the first word and, in the third, the offset of its text
        // counted from base. Type 1 is NULL and its offset is not read.
        params.emplace_back(type, type == 1 ? "" : Text(req, base + Rd32(req, base + 12 * i + 8)));
      }
      std::string t = Text(req, base + Rd32(req, 20));
      Log("params " + std::to_string(n) + " text '" + t + "'");
      if (t.empty()) t = h.lastText;
      h.lastText = t;
      *reply = Run(h, t, true, params);
      break;
    }
    case 0x5303:
      *reply = Value(0x5311, 1);
      break;
    case 0x5305: {
      // Word 12 holds the error flag, so no length is sent; the frame has one byte more than the
      // text.
      Bytes b = NewFrame(0x5312, static_cast<uint32_t>(17 + h.errText.size()));
      Wr32(b, 12, h.error ? 1 : 0);
      memcpy(b.data() + 16, h.errText.data(), h.errText.size());
      *reply = b;
      break;
    }
    case 0x5306:
    case 0x530D:
      *reply = Fetch(h);
      break;
    case 0x5307: {
      if (Rd32(req, 16) == 0xBAD) {
        *reply = Ack();
        break;
      }
      SqlHandle s;
      s.stmt = true;
      s.conn = hid;
      const uint32_t id = gNext++;
      // Inserting into a std::map leaves h and it valid.
      gHandles[id] = s;
      *reply = Value(0x5314, id);
      break;
    }
    case 0x530B: {
      static const char* const kOps[] = {"BEGIN", "COMMIT", "ROLLBACK"};
      // 1, 2 and 3 select BEGIN, COMMIT and ROLLBACK; the range is tested before kOps is indexed.
      const uint32_t o = Rd32(req, 16);
      *reply = o >= 1 && o <= 3 && sqlite3_exec(Db(h), kOps[o - 1], nullptr, nullptr, nullptr) == SQLITE_OK
                   ? Ack() : Failed(h);
      break;
    }
    case 0x530C:
      *reply = Value(0x5311, static_cast<uint32_t>(sqlite3_changes(Db(h))));
      break;
    case 0x530E: {
      const std::string f = h.stmt ? gHandles[h.conn].file : h.file;
      // Here the length goes in word 12 and the frame ends with the last byte of the path.
      Bytes b = NewFrame(0x5315, static_cast<uint32_t>(16 + f.size()));
      Wr32(b, 12, static_cast<uint32_t>(f.size()));
      memcpy(b.data() + 16, f.data(), f.size());
      *reply = b;
      break;
    }
    case 0x530F: {
      const std::string t = "query " + std::to_string(Rd32(req, 16)) + " size " + std::to_string(Rd32(req, 20));
      Bytes b = NewFrame(0x5316, static_cast<uint32_t>(17 + t.size()));
      Wr32(b, 12, static_cast<uint32_t>(t.size()));
      memcpy(b.data() + 16, t.data(), t.size());
      *reply = b;
      break;
    }
    default:
      *reply = Error("Unknown SQL request");
  }
  return true;
}

}  // namespace dataman
