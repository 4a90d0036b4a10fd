// Randomized comparison of AAM files with a brute-force model: writes,
// updates, deletes and fragment queries forwards and backwards, with search
// positions saved and restored, over both layouts, both byte orders and
// fixed- and variable-length records; then an invariant check of every bit
// of the index against the data file.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::aam;
using namespace zad::va;

namespace {

// A key field with a zero-based start column; the prepare string in the test counts from 1.
struct Key {
  int col, len;
  bool hashed;
};

// Record layout: name 1-10, city 11-18 (upper-case letters and digits),
// code 19-24 (not hashed), id 25-30 (unique digits).
const std::vector<Key> kKeys = {{0, 10, true}, {10, 8, true}, {18, 6, false}, {24, 6, true}};
constexpr int kRecLen = 30;

struct Config {
  const char* name;
  bool variable;
  bool old87;
  bool otherOrder;
  bool upper;
  int records;
};

// The two flags give three states. A record that is neither live nor gone has lost its keys only:
// queries miss it, but its text still fills the slot.
struct Rec {
  std::string text;   // without the mark
  uint64_t pos = 0;   // data position
  bool live = true;   // found by queries
  bool gone = false;  // deleted with its data
};

// The same query in two forms, kept together by RandomQuery: text is what the library receives,
// and entries is what the model evaluates.
struct Query {
  std::string text;
  struct Entry {
    int key;
    int kind;  // 0 F, 1 L, 2 R, 3 X
    std::string frag;
  };
  std::vector<Entry> entries;
};

class AamModel : public zadtest::VaTest, public ::testing::WithParamInterface<Config> {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
  }
  void TearDown() override {
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    // Cleared here as well as in the test, because the option is global and a failed prepare would
    // otherwise leave it set for the next configuration.
    pGlobalFhData->options &= ~kOptPrep87;
    VaTest::TearDown();
  }

  // The seed is fixed and each test gets a new fixture, so a failing sequence of operations
  // repeats exactly on the next run.
  std::mt19937 rng{12345};
  // Gives 0 to n - 1; n must be greater than 0.
  int Rand(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  std::string Word(int maxLen, const char* alphabet) {
    int n = 1 + Rand(maxLen);
    std::string s;
    size_t a = strlen(alphabet);
    for (int i = 0; i < n; ++i) s += alphabet[Rand(static_cast<int>(a))];
    return s;
  }
  // Fits a string to exactly n characters: short ones get blanks and long ones are cut.
  static std::string Pad(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
  }
  // Builds a 30-character record whose last six digits identify it. In a variable file one in four
  // ends after the name and one in four after the city, so those have no id and cannot be selected
  // by it later.
  std::string NewRecord(int id, bool variable) {
    // Few letters, so that fragments hit many records.
    std::string name = Word(10, "abcdeABCDE");
    std::string city = Word(8, "XYZ0123");
    std::string code = Word(6, "pqr");
    char idt[8];
    snprintf(idt, sizeof idt, "%06d", id);
    std::string r = Pad(name, 10) + Pad(city, 8) + Pad(code, 6) + idt;
    if (variable) {
      // Variable records end after a random key: the later fields are gone.
      int cut = Rand(4);
      if (name.size() < 2) name += 'b';
      if (cut == 0) r = name;
      else if (cut == 1) r = Pad(name, 10) + city;
    }
    return r;
  }

  // Field of key k as the comparison sees it: the record's columns with
  // blanks behind its end. -1 columns: the field starts beyond the record.
  static char At(const std::string& r, int c) { return c < static_cast<int>(r.size()) ? r[c] : ' '; }
  // The don't-care sign counts only on the query side; a '?' in a record is an ordinary character.
  // With upper, both sides are folded, so either may hold the lower-case letter.
  static bool Eq(char q, char r, bool upper) {
    if (q == '?') return true;
    if (upper) return XlatUpper[static_cast<uint8_t>(q)] == XlatUpper[static_cast<uint8_t>(r)];
    return q == r;
  }
  // Decides by plain comparison what the index search must find. In a variable file the first
  // compared column has to lie inside the record, but later columns may run past its end and then
  // compare as blanks.
  bool EntryMatches(const Rec& rec, const Query::Entry& e, bool variable, bool upper) const {
    const Key& k = kKeys[e.key];
    std::string frag = e.frag;
    int kind = e.kind;
    // A fragment that fills the field is compared as the exact value whatever its letter says. Key
    // 2 is 8 wide, so an F fragment of 8 characters has only one place where it can stand.
    if (static_cast<int>(frag.size()) >= k.len) {
      kind = 3;
      frag.resize(k.len);
    }
    const int n = static_cast<int>(frag.size());
    const int rl = static_cast<int>(rec.text.size());
    auto cmpAt = [&](int col) {
      for (int i = 0; i < n; ++i)
        if (!Eq(frag[i], At(rec.text, col + i), upper)) return false;
      return true;
    };
    switch (kind) {
      case 0:
        // The last start still leaves room for the whole fragment: 3 characters in the 10 columns
        // of key 1 can start at columns 0 to 7.
        for (int s = k.col; s <= k.col + k.len - n; ++s) {
          if (variable && s >= rl) return false;
          if (cmpAt(s)) return true;
        }
        return false;
      case 1:
        if (variable && k.col >= rl) return false;
        return cmpAt(k.col);
      case 2: {
        // The fragment ends with the field, not with the record: 3 characters on key 2 start at 10
        // + 8 - 3 = 15.
        int s = k.col + k.len - n;
        if (variable && s >= rl) return false;
        return cmpAt(s);
      }
      default:
        if (variable && k.col >= rl) return false;
        if (!cmpAt(k.col)) return false;
        // An exact value shorter than the field matches only if nothing but blanks follows it.
        for (int c = k.col + n; c < k.col + k.len; ++c)
          if (At(rec.text, c) != ' ') return false;
        return true;
    }
  }
  // Entries are combined with AND; a single one that fails rules the record out.
  bool Matches(const Rec& r, const Query& q, bool variable, bool upper) const {
    for (const auto& e : q.entries)
      if (!EntryMatches(r, e, variable, upper)) return false;
    return true;
  }
  // Whether the query produces a hash (else the read refuses it).
  bool Hashes(const Query& q, bool upper, bool old87) const {
    HashCtx ctx;
    ctx.old87 = old87;
    for (const auto& e : q.entries) {
      const Key& k = kKeys[e.key];
      // A key without hashes cannot narrow the search, so it makes a query acceptable only
      // together with an entry that does give a hash.
      if (!k.hashed) continue;
      std::string t = e.frag;
      int kind = e.kind;
      if (static_cast<int>(t.size()) >= k.len) {
        kind = 3;
        t.resize(k.len);
      }
      // F, L and R give the modes 0, 1 and 2. An X text has a right anchor only when it fills the
      // field. A shorter one is followed by blanks, so its last characters are not the last
      // columns of the field, and their hashes would be missing from a matching record.
      int mode = kind == 0 ? 0 : kind == 1 ? 1 : kind == 2 ? 2 : (static_cast<int>(t.size()) == k.len ? 3 : 1);
      uint8_t sig[256] = {};
      if (TripletEx(mode, reinterpret_cast<const uint8_t*>(t.data()), t.size(), t.size(), 0, '?',
                    upper, 0x80, sig, ctx, e.key + 1))
        return true;
    }
    return false;
  }

  // Draws one or two entries from the same live record, so that both can be true at once. Now and
  // then a field is replaced by random letters, which allows queries without a match.
  Query RandomQuery(const std::vector<Rec>& recs) {
    Query q;
    int entries = 1 + Rand(2);
    std::vector<const Rec*> live;
    for (const auto& r : recs)
      if (r.live && !r.gone) live.push_back(&r);
    const Rec* base = live.empty() ? nullptr : live[static_cast<size_t>(Rand(static_cast<int>(live.size())))];
    for (int i = 0; i < entries; ++i) {
      Query::Entry e;
      e.key = Rand(4);
      e.kind = Rand(4);
      const Key& k = kKeys[e.key];
      std::string field;
      for (int c = k.col; c < k.col + k.len; ++c) field += base ? At(base->text, c) : 'a';
      if (Rand(5) == 0) field = Pad(Word(k.len, "abcdeXYZ0123"), static_cast<size_t>(k.len));
      // The length runs up to one more than the field is wide; substr then stops at the end of the
      // field, so whole-field fragments come up as well.
      int n = 1 + Rand(k.len + 1);
      if (e.kind == 0) {
        int s = Rand(k.len);
        e.frag = field.substr(static_cast<size_t>(s), static_cast<size_t>(n));
      } else if (e.kind == 2) {
        n = std::min<int>(n, static_cast<int>(field.size()));
        e.frag = field.substr(field.size() - static_cast<size_t>(n));
      } else {
        e.frag = field.substr(0, static_cast<size_t>(n));
      }
      if (e.frag.empty()) e.frag = "a";
      if (Rand(6) == 0) e.frag[static_cast<size_t>(Rand(static_cast<int>(e.frag.size())))] = '?';
      // Files with the U option must find a record whatever the case of the query, so half of
      // these fragments are sent in lower case.
      if (GetParam().upper && Rand(2)) {
        for (char& c : e.frag) c = static_cast<char>(tolower(c));
      }
      char num[3] = {'0', static_cast<char>('1' + e.key), 0};
      // A CR separates the entries in the key text, as in 01Fab, CR, 02LXY.
      if (!q.text.empty()) q.text += '\r';
      q.text += std::string(num) + "FLRX"[e.kind] + e.frag;
      q.entries.push_back(e);
    }
    return q;
  }

  VA_HANDLE h = 0;
  FCB* f = nullptr;

  // Same convention as the results of the library: negative is an error code, 0 means no record,
  // and otherwise the length is one less than the number.
  std::string Read(int32_t r, const char* buf) {
    if (r < 0) return "#" + std::to_string(r);
    if (r == 0) return "";
    return std::string(buf, static_cast<size_t>(r - 1));
  }
  std::string First(const std::string& key, bool last) {
    char buf[100];
    int32_t r = last ? VA_AamReadLast(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()))
                     : VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size()));
    return Read(r, buf);
  }
  std::string Step(bool prior) {
    char buf[100];
    int32_t r = prior ? VA_AamReadKGP(h, buf, sizeof buf) : VA_AamReadKG(h, buf, sizeof buf);
    return Read(r, buf);
  }

  std::string Slurp(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Every bit of the index against the data: the record map holds exactly the
  // slots in use; in a fixed-length file each slot's hash bits are exactly
  // its record's, in a variable-length file they cover every record that
  // starts in the slot.
  void CheckIndex(const std::vector<Rec>& recs, bool variable, bool old87) {
    const std::string idx = Slurp("d.aam");
    const uint32_t H = old87 ? 2 : 3;
    const uint32_t bl = kRecLen + 1;
    const std::string data = Slurp("d.txt");
    // Rounds up, because the last variable record can end inside a slot. A variable file is
    // divided into the same 31-byte slots as a fixed one, and a record belongs to the slot where
    // it starts.
    const uint64_t slots = (data.size() + bl - 1) / bl;
    // Behind the header the file must consist of whole blocks, 256 sectors of 256 bytes each, and
    // there must be enough of them for all slots.
    ASSERT_EQ((idx.size() - H * 256) % 65536, 0u) << "blocks lie at their offsets";
    ASSERT_GE((idx.size() - H * 256) / 65536, (slots + 2047) / 2048);
    std::map<uint64_t, std::vector<const Rec*>> bySlot;
    for (const auto& r : recs) bySlot[r.pos / bl].push_back(&r);
    AamHeader hdr;
    DecodedHeader info;
    uint16_t detail;
    ASSERT_EQ(DecodeAamHeader(reinterpret_cast<const uint8_t*>(idx.data()), 1024, &hdr, &info, &detail), 0);
    HashCtx ctx;
    ctx.old87 = old87;
    auto bit = [&](uint64_t r, int s) {
      // The sector is picked by block and hash value, the bit by the record within the block. With
      // 3 header sectors, record 2050 and hash 5 give (3 + 256 + 5) * 256 = 67584, and there bit 2
      // of the first byte.
      uint64_t off = (H + 256 * (r / 2048) + s) * 256ull + (r % 2048) / 8;
      return (static_cast<uint8_t>(idx[off]) & BitMap[r % 8]) != 0;
    };
    for (uint64_t s = 0; s < slots; ++s) {
      uint8_t want[256] = {};
      bool inUse = false;
      for (const Rec* r : bySlot[s]) {
        // Deleting a fixed record frees its slot. In a variable file the slot stays in use and its
        // old hash bits may remain, so such a record marks the slot but adds nothing to the
        // required hashes.
        if (r->gone && !variable) continue;
        inUse = true;
        // Only the keys of this record were deleted: the slot is occupied, but no hash bit may be
        // left in it.
        if (!r->live && !variable) continue;
        if (r->gone) continue;
        std::string rec = r->text + "\n";
        uint8_t one[256] = {};
        HashRecordKeys(hdr, ctx, variable, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), 1, one);
        for (int i = 0; i < 256; ++i) want[i] |= one[i];
      }
      ASSERT_EQ(bit(s, 0), inUse) << "record map of slot " << s;
      for (int hv = 1; hv < 256; ++hv) {
        // A missing bit would hide a record from a search and is wrong in any file. An extra bit
        // only costs a comparison with the data and is accepted for variable files.
        if (want[hv]) {
          ASSERT_TRUE(bit(s, hv)) << "slot " << s << " hash " << hv;
        } else if (!variable) {
          ASSERT_FALSE(bit(s, hv)) << "slot " << s << " stale hash " << hv;
        }
      }
    }
  }
};

// The model in recs follows each operation done through the library. After a first load, random
// writes, updates, deletes and queries are compared step by step, and at the end the files
// themselves are checked.
TEST_P(AamModel, RandomOperationsMatchBruteForce) {
  const Config& c = GetParam();
  // The option acts on the prepare alone and selects the older layout. It is cleared right after,
  // so the open further down has to recognise the layout from the file.
  if (c.old87) pGlobalFhData->options |= kOptPrep87;
  std::string keys = "1-10,11-18,x19-24,25-30";
  if (c.upper) keys += " U";
  uint32_t opts = VA_OPEN_EXCL | VA_EOR_LF | (c.variable ? 0 : VA_FIXED);
  h = VA_AamPrep("d.txt", 5, "d.aam", 5, kRecLen, keys.c_str(), static_cast<int32_t>(keys.size()), opts);
  ASSERT_GT(h, 0);
  pGlobalFhData->options &= ~kOptPrep87;
  if (c.otherOrder) {
    // The same file as a machine of the other byte order writes it.
    ASSERT_EQ(VA_AamClose(h), 1);
    std::string idx = Slurp("d.aam");
    AamHeader hdr;
    DecodedHeader info;
    uint16_t detail;
    ASSERT_EQ(DecodeAamHeader(reinterpret_cast<const uint8_t*>(idx.data()), 1024, &hdr, &info, &detail), 0);
    uint8_t img[768];
    if (c.old87)
      EncodeAamHeader87(hdr, img, true);
    else
      EncodeAamHeader(hdr, img, true);
    // Only the header is exchanged. The sectors behind it are bit maps addressed byte by byte, so
    // they do not depend on byte order.
    idx.replace(0, c.old87 ? 512 : 768, reinterpret_cast<char*>(img), c.old87 ? 512 : 768);
    std::ofstream(dir / "d.aam", std::ios::binary) << idx;
    h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    ASSERT_EQ(AamDesc(&reinterpret_cast<VaHandle*>(h)->fcb)->header.version, kVersionSwapped);
  }
  f = &reinterpret_cast<VaHandle*>(h)->fcb;

  std::vector<Rec> recs;
  uint64_t eof = 0;
  int nextId = 1;
  // Writes one record and predicts where it goes. A failed assertion in here leaves only the
  // lambda, not the test.
  auto write = [&]() {
    Rec r;
    r.text = NewRecord(nextId++, c.variable);
    int32_t w = VA_AamWrite(h, r.text.data(), static_cast<int32_t>(r.text.size()));
    ASSERT_GT(w, 0) << r.text;
    // Variable records are always appended; the space of deleted ones is not used again, so eof
    // only grows.
    if (c.variable) {
      r.pos = eof;
      eof += r.text.size() + 1;
    } else {
      // The lowest free slot, else the end.
      std::set<uint64_t> used;
      for (const auto& o : recs)
        if (!o.gone) used.insert(o.pos / (kRecLen + 1));
      uint64_t s = 0;
      while (used.count(s)) ++s;
      r.pos = s * (kRecLen + 1);
      r.text = Pad(r.text, kRecLen);
      // Drops the deleted record whose slot was just taken, which keeps the model at one record
      // per slot.
      std::vector<Rec> keep;
      for (auto& o : recs)
        if (!(o.gone && o.pos == r.pos)) keep.push_back(o);
      recs.swap(keep);
    }
    ASSERT_EQ(f->targetPos, r.pos);
    recs.push_back(r);
  };
  // Reads the one record with this id (its id field is unique and hashed).
  auto select = [&](const Rec& r) {
    std::string key = "04X" + r.text.substr(24, 6);
    return First(key, false);
  };
  // Searches return records in file order, not in the order of writing, so the expected list is
  // built by position. The pointers hold only until recs changes.
  auto sorted = [&]() {
    std::vector<Rec*> v;
    for (auto& r : recs) v.push_back(&r);
    std::sort(v.begin(), v.end(), [](const Rec* a, const Rec* b) { return a->pos < b->pos; });
    return v;
  };

  for (int i = 0; i < c.records; ++i) write();

  const int ops = c.records;
  for (int op = 0; op < ops; ++op) {
    int what = Rand(10);
    std::vector<Rec*> live;
    // Shorter variable records have no id field, and without it select could not make them the
    // current record.
    for (auto& r : recs)
      if (r.live && !r.gone && r.text.size() >= 30) live.push_back(&r);
    if (what < 3) {
      write();
    } else if (what < 6 && !live.empty()) {
      Rec* r = live[static_cast<size_t>(Rand(static_cast<int>(live.size())))];
      ASSERT_EQ(select(*r), r->text);
      // The new text keeps the old id, so the record can still be selected by it after the update.
      std::string nt = NewRecord(std::stoi(r->text.substr(24, 6)), false);
      if (c.variable) nt.resize(r->text.size(), ' ');
      ASSERT_GT(VA_AamUpdate(h, nt.data(), static_cast<int32_t>(nt.size())), 0);
      r->text = nt;
      if (!c.variable) r->text = Pad(nt, kRecLen);
      ASSERT_EQ(select(*r), r->text);
    } else if (what < 8 && !live.empty()) {
      Rec* r = live[static_cast<size_t>(Rand(static_cast<int>(live.size())))];
      ASSERT_EQ(select(*r), r->text);
      bool withData = Rand(2) == 0;
      ASSERT_EQ(withData ? VA_AamDelete(h) : VA_AamDeleteKey(h), 1);
      if (withData) {
        r->gone = true;
        r->live = false;
      } else if (!c.variable) {
        r->live = false;  // its data stays, its keys are gone
      }
    } else {
      Query q = RandomQuery(recs);
      std::vector<std::string> expect;
      for (Rec* r : sorted())
        if (r->live && !r->gone && Matches(*r, q, c.variable, c.upper)) expect.push_back(r->text);
      // Such a query has nothing to look up in the index, and the library must refuse it with -46
      // instead of returning no record.
      if (!Hashes(q, c.upper, c.old87)) {
        ASSERT_EQ(First(q.text, false), "#-46") << q.text;
        continue;
      }
      bool back = Rand(2) == 0;
      std::vector<std::string> got;
      std::string s = First(q.text, back);
      std::vector<uint8_t> saved;
      size_t savedAt = 0;
      while (!s.empty()) {
        ASSERT_NE(s[0], '#') << q.text << " " << s;
        got.push_back(s);
        // One record more than expected is tolerated so that the comparison below can show it;
        // beyond that the search is stopped, which also ends one that never finishes.
        ASSERT_LE(got.size(), expect.size() + 1) << q.text;
        // The position is saved while the search stands on its second match, and the search then
        // runs on to its end, so the restore really has to go back.
        if (got.size() == 2 && saved.empty()) {
          uint8_t buf[2000];
          uint32_t size = sizeof buf;
          ASSERT_EQ(FhFpositA(f, buf, &size), 0);
          saved.assign(buf, buf + size);
          savedAt = got.size();
        }
        s = Step(back);
      }
      // Brings a backward search into file order, so that one expected list serves both
      // directions.
      if (back) std::reverse(got.begin(), got.end());
      ASSERT_EQ(got, expect) << q.text << (back ? " backwards" : "");
      if (!saved.empty()) {
        // Back to the second match: the search goes on behind it.
        char key[2000] = "";
        ASSERT_EQ(FhRepositA(f, key, saved.data(), static_cast<uint32_t>(saved.size())), 0);
        EXPECT_EQ(std::string(key), q.text);
        std::vector<std::string> rest;
        for (s = Step(back); !s.empty(); s = Step(back)) rest.push_back(s);
        std::vector<std::string> want;
        if (back) {
          // A backward search counts matches from the end. With five matches it was saved on the
          // fourth, so the third, second and first must follow.
          want.assign(expect.rbegin() + static_cast<long>(savedAt), expect.rend());
        } else {
          want.assign(expect.begin() + static_cast<long>(savedAt), expect.end());
        }
        ASSERT_EQ(rest, want) << q.text << " after reposit";
      }
    }
  }
  ASSERT_EQ(VA_AamClose(h), 1);
  h = 0;
  // Records whose keys alone were deleted still hold their data.
  const std::string data = Slurp("d.txt");
  // Deleting only the keys must not touch the data, so these records are compared too.
  for (const auto& r : recs) {
    if (r.gone) continue;
    ASSERT_EQ(data.substr(r.pos, r.text.size()), r.text);
  }
  CheckIndex(recs, c.variable, c.old87);
}

// The count is used for the first load and again for the number of random operations. With 2600
// fixed records the slots pass 2048, so the index needs a second block.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AamModel,
    ::testing::Values(Config{"fixed", false, false, false, false, 2600},
                      Config{"fixed_upper_other_order", false, false, true, true, 600},
                      Config{"fixed_87", false, true, false, false, 600},
                      Config{"fixed_87_other_order", false, true, true, true, 400},
                      Config{"variable", true, false, false, false, 2600},
                      Config{"variable_upper_other_order", true, false, true, true, 600},
                      Config{"variable_87", true, true, false, false, 400}),
    [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

}  // namespace
