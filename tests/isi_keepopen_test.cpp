// ISI files kept by a keep-open close: the first statement after such a close
// opens the data file again before it touches it, even when the number the
// data file had now belongs to another file; a data file that cannot be
// opened again frees the FCB and leaves no descriptor behind.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/text.h"
#include "index/isi/isi_file.h"
#include "tests/keepopen_env.h"

using namespace zad;
using zad::va::MapErr;

namespace {

constexpr int kRec = 20;  // record length; the key is columns 1-5

std::string Rec(const std::string& key, const std::string& rest) {
  std::string r = key + " " + rest;
  r.resize(kRec, ' ');
  return r;
}

class IsiKeepOpen : public zadtest::KeepOpenTest {
 protected:
  void TearDown() override {
    pGlobalU->keepOpenMode = 0;
    while (gVaFirstIsi) VA_IsiClose(reinterpret_cast<intptr_t>(gVaFirstIsi));
    KeepOpenTest::TearDown();
  }
  // A keep-open close; the data file's old number goes to another file.
  void KeepClose(VA_HANDLE h) {
    FCB* f = Fcb(h);
    pGlobalU->keepOpenMode = 1;
    ASSERT_EQ(FhCloseI(f, 0), 0);
    ASSERT_TRUE(f->mode & kModeReopenable);
    ASSERT_NE(f->descriptor, 0);
    Occupy(f->descriptor);
  }
  // The index handle stays open across a keep-open close.
  void ExpectUntouched(VA_HANDLE h) {
    ExpectOthersUntouched(Fcb(h)->descriptor, static_cast<IsiDescriptor*>(Fcb(h)->context)->handle);
  }
  static std::string Got(const char* buf, int n) { return n > 0 ? std::string(buf, n - 1) : ""; }
  static std::string ReadKey(VA_HANDLE h, const std::string& k) {
    char buf[64];
    return Got(buf, VA_IsiRead(h, buf, sizeof buf, k.data(), static_cast<int32_t>(k.size())));
  }
  static std::vector<std::string> ScanAll(VA_HANDLE h) {
    std::vector<std::string> v;
    char buf[64];
    int n = VA_IsiRead(h, buf, sizeof buf, "", 0);  // before every key
    if (n > 0) v.push_back(Got(buf, n));
    while ((n = VA_IsiReadKS(h, buf, sizeof buf)) > 0) v.push_back(Got(buf, n));
    return v;
  }
  static int Write(VA_HANDLE h, const std::string& r) {
    return VA_IsiWrite(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0);
  }
};

struct FirstStatement {
  const char* name;
  uint32_t opts;
  std::function<void(VA_HANDLE)> before;  // on the open file, before the close
  std::function<void(VA_HANDLE)> run;     // the first statement after the close
  std::vector<std::string> after;         // every record in key order afterwards
};

TEST_F(IsiKeepOpen, FirstStatementReopensTheDataFile) {
  const std::string a = Rec("aaaaa", "one"), b = Rec("bbbbb", "two"), c = Rec("ccccc", "three");
  auto none = [](VA_HANDLE) {};
  const FirstStatement cases[] = {
      {"read by key", VA_OPEN_EXCL | VA_FIXED, none,
       [&](VA_HANDLE h) { EXPECT_EQ(ReadKey(h, "ccccc"), c); }, {a, c}},
      {"read by key, shared", VA_OPEN_SHARE | VA_FIXED, none,
       [&](VA_HANDLE h) { EXPECT_EQ(ReadKey(h, "aaaaa"), a); }, {a, c}},
      {"read by key, variable records", VA_OPEN_EXCL, none,
       [&](VA_HANDLE h) { EXPECT_EQ(ReadKey(h, "ccccc"), c); }, {a, c}},
      {"next key", VA_OPEN_EXCL | VA_FIXED, [&](VA_HANDLE h) { ReadKey(h, "aaaaa"); },
       [&](VA_HANDLE h) {
         char buf[64];
         EXPECT_EQ(Got(buf, VA_IsiReadKS(h, buf, sizeof buf)), c);
       },
       {a, c}},
      {"prior key", VA_OPEN_EXCL | VA_FIXED, [&](VA_HANDLE h) { ReadKey(h, "ccccc"); },
       [&](VA_HANDLE h) {
         char buf[64];
         EXPECT_EQ(Got(buf, VA_IsiReadKP(h, buf, sizeof buf)), a);
       },
       {a, c}},
      {"current key", VA_OPEN_EXCL | VA_FIXED, [&](VA_HANDLE h) { ReadKey(h, "ccccc"); },
       [&](VA_HANDLE h) {
         char key[16] = {};
         EXPECT_EQ(VA_IsiReadKey(h, key, sizeof key), 5);
         EXPECT_STREQ(key, "ccccc");
       },
       {a, c}},
      {"write", VA_OPEN_EXCL | VA_FIXED, none,
       [&](VA_HANDLE h) { EXPECT_EQ(Write(h, b), kRec + 1); }, {a, b, c}},
      {"write, shared", VA_OPEN_SHARE | VA_FIXED, none,
       [&](VA_HANDLE h) { EXPECT_EQ(Write(h, b), kRec + 1); }, {a, b, c}},
      {"update", VA_OPEN_EXCL | VA_FIXED, [&](VA_HANDLE h) { ReadKey(h, "aaaaa"); },
       [&](VA_HANDLE h) {
         const std::string r = Rec("aaaaa", "uno");
         EXPECT_EQ(VA_IsiUpdate(h, r.data(), kRec), kRec + 1);
       },
       {Rec("aaaaa", "uno"), c}},
      {"delete", VA_OPEN_EXCL | VA_FIXED, none,
       [&](VA_HANDLE h) { EXPECT_EQ(VA_IsiDelete(h, "aaaaa", 5), 1); }, {c}},
  };
  for (const FirstStatement& t : cases) {
    SCOPED_TRACE(t.name);
    unlink((dir / "d.dat").c_str());
    unlink((dir / "d.isi").c_str());
    VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, t.opts);
    ASSERT_GT(h, 0);
    ASSERT_EQ(Write(h, c), kRec + 1);
    ASSERT_EQ(Write(h, a), kRec + 1);
    t.before(h);
    KeepClose(h);
    t.run(h);
    EXPECT_FALSE(Fcb(h)->mode & kModeReopenable);
    EXPECT_EQ(ScanAll(h), t.after);
    ExpectUntouched(h);

    // What the statements did is in the files.
    pGlobalU->keepOpenMode = 0;
    ASSERT_EQ(VA_IsiClose(h), 1);
    h = VA_IsiOpen("d.isi", 5, VA_OPEN_EXCL);
    ASSERT_GT(h, 0);
    EXPECT_EQ(ScanAll(h), t.after);
    ASSERT_EQ(VA_IsiClose(h), 1);
    CloseOthers();
  }
}

TEST_F(IsiKeepOpen, KeptTwiceInARow) {
  VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(h, 0);
  std::vector<std::string> want;
  for (const char* k : {"kkkkk", "mmmmm", "ppppp"}) {
    KeepClose(h);
    ASSERT_EQ(Write(h, Rec(k, "kept")), kRec + 1);
    want.push_back(Rec(k, "kept"));
    EXPECT_EQ(ReadKey(h, k), Rec(k, "kept"));
  }
  EXPECT_EQ(ScanAll(h), want);
  ExpectUntouched(h);
}

TEST_F(IsiKeepOpen, DataFileGoneFreesTheFcb) {
  const int baseline = OpenDescriptors();
  VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_EXCL | VA_FIXED);
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("aaaaa", "one")), kRec + 1);
  KeepClose(h);
  ASSERT_EQ(unlink((dir / "d.dat").c_str()), 0);
  char buf[64];
  EXPECT_EQ(VA_IsiRead(h, buf, sizeof buf, "aaaaa", 5), MapErr(kErrNotFound));
  EXPECT_EQ(Fcb(h)->descriptor, 0);
  EXPECT_EQ(Fcb(h)->name, nullptr);
  // The index handle went with it: only the other file is still open.
  EXPECT_EQ(OpenDescriptors(), baseline + 1);
  EXPECT_EQ(Write(h, Rec("bbbbb", "two")), MapErr(kErrNotOpen));
  ExpectOthersUntouched(0, 0);
}

}  // namespace
