// AAM files kept by a keep-open close: the first statement after such a close
// opens the data file and the index file again before it touches either,
// even when their old numbers now belong to other files; a file that cannot
// be opened again frees the descriptor and the FCB and leaves no descriptor
// behind.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "index/aam/aam.h"
#include "tests/keepopen_env.h"

using namespace zad;
using zad::va::MapErr;

namespace {

// Each record is 20 characters, a 10-column name and a 10-column city. Smith is also part of
// Smithers, and London part of Londonderr, so a fragment of the shorter text finds both records.
const std::string kSmith = "Smith     London    ", kJones = "Jones     Paris     ",
                  kBrown = "Brown     Rome      ", kSmithers = "Smithers  Londonderr";

class AamKeepOpen : public zadtest::KeepOpenTest {
 protected:
  // The mode is switched off first so that the closes below are real ones. The loop takes the head
  // of the global list until the list is empty, which also covers a test that stopped at a failed
  // assertion.
  void TearDown() override {
    pGlobalU->keepOpenMode = 0;
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    KeepOpenTest::TearDown();
  }
  static AamDescriptor* Desc(VA_HANDLE h) { return AamDesc(Fcb(h)); }
  // Creates the data file and its index with two keys, columns 1-10 and 11-20. These are the 01
  // and 02 at the start of the key texts in the tests.
  VA_HANDLE Prep(uint32_t opts) {
    return VA_AamPrep("d.txt", 5, "d.aam", 5, 20, "1-10,11-20", 10, opts);
  }
  void ExpectUntouched(VA_HANDLE h) {
    ExpectOthersUntouched(Fcb(h)->descriptor, Desc(h)->descriptor);
  }
  // A keep-open close; the old numbers of the index and the data file go
  // to other files.
  void KeepClose(VA_HANDLE h) {
    FCB* f = Fcb(h);
    // The index number is read before the close, while the file is surely open, because Occupy
    // needs it afterwards.
    const int index = Desc(h)->descriptor;
    pGlobalU->keepOpenMode = 1;
    // The close must succeed yet leave the FCB marked as reopenable with its old number still in
    // it. The mode stays at 1 after this function, so the caller resets it before a real close.
    ASSERT_EQ(FhCloseA(f, 0), 0);
    ASSERT_TRUE(f->mode & kModeReopenable);
    ASSERT_NE(f->descriptor, 0);
    // Occupying comes after the close, when the numbers are free again. A statement that used a
    // stale number would then reach another open file instead of failing with an error.
    Occupy(f->descriptor);
    Occupy(index);
  }
  // Turns a result into one comparable string: "#" and the code for an error, "" for no record,
  // else the record. A positive result is the length plus one, so a 20-character record comes back
  // as 21.
  static std::string Result(int32_t r, const char* buf) {
    if (r < 0) return "#" + std::to_string(r);
    if (r == 0) return "";
    return std::string(buf, static_cast<size_t>(r - 1));
  }
  static std::string Read(VA_HANDLE h, const std::string& key) {
    char buf[64];
    return Result(VA_AamRead(h, buf, sizeof buf, key.c_str(), static_cast<int32_t>(key.size())),
                  buf);
  }
  static std::string Next(VA_HANDLE h, bool prior = false) {
    char buf[64];
    return Result(prior ? VA_AamReadKGP(h, buf, sizeof buf) : VA_AamReadKG(h, buf, sizeof buf),
                  buf);
  }
  static int32_t Write(VA_HANDLE h, const std::string& rec) {
    return VA_AamWrite(h, rec.data(), static_cast<int32_t>(rec.size()));
  }
};

// Key texts and the record each must find afterwards ("" for none).
using Finds = std::vector<std::pair<std::string, std::string>>;

// One table row. before sets up state that must survive the close, such as a current record or a
// running search, and run is then the statement that has to open both files again.
struct FirstStatement {
  const char* name;
  uint32_t opts;  // of the open after the prepare
  std::function<void(VA_HANDLE)> before;  // on the open file, before the close
  std::function<void(VA_HANDLE)> run;     // the first statement after the close
  Finds after;
};

TEST_F(AamKeepOpen, FirstStatementReopensBothFiles) {
  auto none = [](VA_HANDLE) {};
  // For statements that add or change no other record: both original records are still found, each
  // by a different key, and a text that was not written gives none.
  const Finds both = {{"01FSmith", kSmith}, {"02FParis", kJones}, {"01FBrown", ""}};
  const FirstStatement cases[] = {
      {"read", VA_OPEN_EXCL, none, [](VA_HANDLE h) { EXPECT_EQ(Read(h, "02Fris"), kJones); },
       both},
      {"read, shared", VA_OPEN_SHARE, none,
       [](VA_HANDLE h) { EXPECT_EQ(Read(h, "01FSmith"), kSmith); }, both},
      {"read, read-only", VA_OPEN_READ, none,
       [](VA_HANDLE h) {
         EXPECT_EQ(Read(h, "02Fdon"), kSmith);
         // The read above has already opened the index again, so its access mode can be checked:
         // the reopening must keep the read-only mode of the original open.
         EXPECT_EQ(fcntl(Desc(h)->descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
       },
       both},
      {"next", VA_OPEN_EXCL,
       [](VA_HANDLE h) {
         // The second match is written before the close, so that the search started by the read
         // still has a record to go to. Next must go on from the saved position without being
         // given a key again.
         ASSERT_EQ(Write(h, kSmithers), 21);
         ASSERT_EQ(Read(h, "01FSmith"), kSmith);
       },
       [](VA_HANDLE h) { EXPECT_EQ(Next(h), kSmithers); }, both},
      {"prior", VA_OPEN_EXCL,
       [](VA_HANDLE h) {
         ASSERT_EQ(Write(h, kSmithers), 21);
         char buf[64];
         // Starts the search at the last match, so the step back after the close has Smith in
         // front of it.
         ASSERT_EQ(Result(VA_AamReadLast(h, buf, sizeof buf, "01FSmith", 8), buf), kSmithers);
       },
       [](VA_HANDLE h) { EXPECT_EQ(Next(h, true), kSmith); }, both},
      {"write", VA_OPEN_EXCL, none, [](VA_HANDLE h) { EXPECT_EQ(Write(h, kBrown), 21); },
       {{"01FSmith", kSmith}, {"02FParis", kJones}, {"02FRome", kBrown}}},
      {"write, shared", VA_OPEN_SHARE, none,
       [](VA_HANDLE h) { EXPECT_EQ(Write(h, kBrown), 21); },
       {{"01FSmith", kSmith}, {"02FParis", kJones}, {"02FRome", kBrown}}},
      {"update", VA_OPEN_EXCL, [](VA_HANDLE h) { Read(h, "01FJones"); },
       [](VA_HANDLE h) {
         // The record to replace was chosen by the read before the close, so the current record
         // must outlast the reopening.
         EXPECT_EQ(VA_AamUpdate(h, kBrown.data(), static_cast<int32_t>(kBrown.size())), 21);
       },
       {{"01FSmith", kSmith}, {"01FJones", ""}, {"02FRome", kBrown}}},
      {"delete", VA_OPEN_EXCL, [](VA_HANDLE h) { Read(h, "01FSmith"); },
       [](VA_HANDLE h) { EXPECT_EQ(VA_AamDelete(h), 1); },
       {{"01FSmith", ""}, {"02FParis", kJones}}},
  };
  for (const FirstStatement& t : cases) {
    SCOPED_TRACE(t.name);
    unlink((dir / "d.txt").c_str());
    unlink((dir / "d.aam").c_str());
    VA_HANDLE h = Prep(VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED);
    ASSERT_GT(h, 0);
    ASSERT_EQ(Write(h, kSmith), 21);
    ASSERT_EQ(Write(h, kJones), 21);
    // The mode is 0 here, so this close is real. The file is then opened with the options of the
    // case, because the prepare itself uses exclusive access.
    ASSERT_EQ(VA_AamClose(h), 1);
    h = VA_AamOpen("d.aam", 5, 0, t.opts);
    ASSERT_GT(h, 0);
    t.before(h);
    KeepClose(h);
    t.run(h);
    EXPECT_FALSE(Fcb(h)->mode & kModeReopenable);
    for (const auto& [key, want] : t.after) EXPECT_EQ(Read(h, key), want) << key;
    ExpectUntouched(h);

    // What the statements did is in the files.
    pGlobalU->keepOpenMode = 0;
    // A real close and a read-only open make the second round of reads depend on the files, not on
    // state kept in memory.
    ASSERT_EQ(VA_AamClose(h), 1);
    h = VA_AamOpen("d.aam", 5, 0, VA_OPEN_READ);
    ASSERT_GT(h, 0);
    for (const auto& [key, want] : t.after) EXPECT_EQ(Read(h, key), want) << key;
    ASSERT_EQ(VA_AamClose(h), 1);
    // The occupied numbers are given back before the next case starts with new files.
    CloseOthers();
  }
}

// Repeats the cycle on one handle: the state left by one reopening must be good enough for the
// next close. The first round keeps an empty file, before any record exists.
TEST_F(AamKeepOpen, KeptTwiceInARow) {
  VA_HANDLE h = Prep(VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  const std::string recs[] = {kSmith, kJones, kBrown};
  for (const std::string& r : recs) {
    KeepClose(h);
    ASSERT_EQ(Write(h, r), 21);
    // X compares the whole field, so all 10 columns of the city go into the key, blanks included.
    EXPECT_EQ(Read(h, "02X" + r.substr(10)), r);
  }
  // Looks up every record once more through the name key, so that a write lost in a later cycle is
  // noticed.
  for (const std::string& r : recs) EXPECT_EQ(Read(h, "01X" + r.substr(0, 10)), r);
  ExpectUntouched(h);
}

// Removes the data file in one round and the index in the other, since either failure has to
// release what was opened for its partner.
TEST_F(AamKeepOpen, FileGoneFreesTheFcb) {
  for (const char* gone : {"d.txt", "d.aam"}) {
    SCOPED_TRACE(gone);
    unlink((dir / "d.txt").c_str());
    unlink((dir / "d.aam").c_str());
    // Taken before the prepare, so that everything the AAM file itself opens must be gone again
    // when the count is compared.
    const int baseline = OpenDescriptors();
    VA_HANDLE h = Prep(VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED);
    ASSERT_GT(h, 0);
    ASSERT_EQ(Write(h, kSmith), 21);
    KeepClose(h);
    ASSERT_EQ(unlink((dir / gone).c_str()), 0);
    // The files are opened again by name, so a removed name gives the not-found error although the
    // first close had succeeded.
    EXPECT_EQ(Read(h, "01FSmith"), "#" + std::to_string(MapErr(kErrNotFound)));
    EXPECT_EQ(Fcb(h)->descriptor, 0);
    EXPECT_EQ(Fcb(h)->name, nullptr);
    EXPECT_EQ(Desc(h)->descriptor, 0);
    EXPECT_EQ(Desc(h)->name, nullptr);
    // Only the two other files are still open.
    EXPECT_EQ(OpenDescriptors(), baseline + 2);
    // The failed reopening has already freed the FCB, so the next statement reports a file that is
    // not open and does not try again.
    EXPECT_EQ(Write(h, kJones), MapErr(kErrNotOpen));
    ExpectOthersUntouched(0, 0);
    // The handle itself outlives the freed FCB and must still be closed by its owner.
    ASSERT_EQ(VA_AamClose(h), 1);
    CloseOthers();
  }
}

}  // namespace
