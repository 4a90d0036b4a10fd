// The path search of opens and the same-file comparisons, on a temporary tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/host.h"
#include "core/names.h"
#include "testing/fixture.h"
#include "tests/names_env.h"

namespace {

void Touch(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string Content(int fd) {
  char buf[64];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class PathOpen : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    zadtest::UseEnvTable(g());
    for (const char* d : {"a", "b", "cwd", "prep", "dz"}) mkdir((dir / d).c_str(), 0777);
    Touch(dir / "a/f1.txt", "a1");
    Touch(dir / "b/f1.txt", "b1");
    Touch(dir / "b/f2.txt", "b2");
    Touch(dir / "cwd/f3.txt", "c3");
    Touch(dir / "plainfile", "p");
  }
  void TearDown() override {
    for (FCB* f : {&fcb, &fcb2}) {
      if (f->descriptor > 0) close(f->descriptor);
      if (f->name && f->name != u()->nameSlot) OsFree(f->name);
      if (f->openDir) OsFree(f->openDir);
    }
    if (g()->internalCwd) FhSetQorCurDir(nullptr, 0);
    LibTest::TearDown();
  }
  void SetPath(const std::string& p) {
    path = p;
    u()->searchPath = path.data();
  }
  // Opens name with the search and returns the content read, "<-1>" when
  // the open failed; the resolved name lands in fcb.name (store 1).
  std::string Open(const std::string& name, int flags = O_RDONLY) {
    strcpy(buf, name.c_str());
    if (fcb.descriptor > 0) close(fcb.descriptor);
    fcb.descriptor = 0;
    int fd = FhPathOpen(&fcb, buf, flags, kStoreAlloc);
    if (fd < 0) return "<-1>";
    fcb.descriptor = fd;
    return Content(fd);
  }
  std::string path;
  char buf[600];
  FCB fcb{}, fcb2{};
};

}  // namespace

TEST_F(PathOpen, SearchPathOrder) {
  SetPath(":" + dir.path() + "/a:" + dir.path() + "/b");
  struct Case {
    const char* name;
    const char* content;
    std::string resolved;
  } cases[] = {
      {"f1.txt", "a1", dir / "a/f1.txt"},
      {"f2.txt", "b2", dir / "b/f2.txt"},
      {"f3.txt", "<-1>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.name), c.content) << c.name;
    if (!c.resolved.empty()) {
      EXPECT_STREQ(fcb.name, c.resolved.c_str());
      EXPECT_EQ(fcb.nameLen, c.resolved.size() + 1);
    }
  }
  EXPECT_STREQ(g()->notFoundName, "f3.txt");
}

TEST_F(PathOpen, EmptyElementEndsSearch) {
  SetPath(dir / "a" + "::" + dir / "b");
  EXPECT_EQ(Open("f1.txt"), "a1");
  EXPECT_EQ(Open("f2.txt"), "<-1>");
}

TEST_F(PathOpen, PathsAreNotSearched) {
  SetPath(dir / "a");
  EXPECT_EQ(Open("./f1.txt"), "<-1>");
  EXPECT_EQ(Open(dir / "b/f1.txt"), "b1");
}

TEST_F(PathOpen, FailureOtherThanNotFoundEndsSearch) {
  // plainfile/f2.txt fails with ENOTDIR: the search stops before b.
  SetPath(dir / "plainfile" + ":" + dir / "b");
  EXPECT_EQ(Open("f2.txt"), "<-1>");
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(PathOpen, InternalCurrentDirectory) {
  std::string cwd = dir / "cwd";
  FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
  SetPath(dir / "b");
  EXPECT_EQ(Open("f3.txt"), "c3");
  EXPECT_STREQ(fcb.name, (cwd + "/f3.txt").c_str());
  EXPECT_EQ(Open("./f3.txt"), "c3");
  EXPECT_STREQ(fcb.name, (cwd + "/./f3.txt").c_str());
  // Not in the directory: the search path still runs.
  EXPECT_EQ(Open("f2.txt"), "b2");
  // ../ names are paths taken from the internal directory, not searched.
  EXPECT_EQ(Open("../a/f1.txt"), "a1");
  EXPECT_EQ(Open("../cwd/f2.txt"), "<-1>");
}

TEST_F(PathOpen, LowerCaseOption) {
  // Relative directories, so that the case of the temporary directory's own
  // name plays no part: each directory exists in two spellings with a file in
  // each, and the content tells which one was opened.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const char* d : {"Upper", "upper", "Cur", "cur", "Prep", "prep"})
    mkdir((dir / d).c_str(), 0777);
  Touch(dir / "a/f1.txt", "a1");
  Touch(dir / "Upper/f9.txt", "U9");
  Touch(dir / "upper/f9.txt", "u9");
  Touch(dir / "Cur/f8.txt", "C8");
  Touch(dir / "cur/f8.txt", "c8");

  SetPath("a");
  u()->lowerCaseNames = 1;
  EXPECT_EQ(Open("F1.TXT"), "a1");
  EXPECT_STREQ(buf, "f1.txt");
  u()->lowerCaseNames = 2;
  EXPECT_EQ(Open("F1.TXT"), "<-1>");
  EXPECT_STREQ(buf, "F1.TXT");

  // With the option every name opened is in lower case, the directories of
  // the search path, of the internal current directory and of the
  // preparation directory included; without it they keep their case.
  struct Case {
    uint8_t lower;
    const char* name;
    int flags;
    const char* content;
    const char* resolved;
  } cases[] = {
      {1, "F9.TXT", O_RDONLY, "u9", "upper/f9.txt"},
      {0, "f9.txt", O_RDONLY, "U9", "Upper/f9.txt"},
      {1, "F8.TXT", O_RDONLY, "c8", "cur/f8.txt"},
      {0, "f8.txt", O_RDONLY, "C8", "Cur/f8.txt"},
      {1, "./F8.TXT", O_RDONLY, "c8", "cur/./f8.txt"},
      {1, "NEW.TXT", O_RDWR | O_CREAT, "", "prep/new.txt"},
      {0, "new.txt", O_RDWR | O_CREAT, "", "Prep/new.txt"},
  };
  SetPath("Upper");
  FhSetQorCurDir("Cur", 3);
  zadtest::EnvTable()["QOR_PREP"] = "Prep";
  for (const auto& c : cases) {
    u()->lowerCaseNames = c.lower;
    EXPECT_EQ(Open(c.name, c.flags), c.content) << c.name;
    EXPECT_STREQ(fcb.name, c.resolved) << c.name;
    struct stat st;
    EXPECT_EQ(stat((dir / c.resolved).c_str(), &st), 0) << c.name;
  }
  u()->lowerCaseNames = 0;
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(PathOpen, PrepareDirectory) {
  SetPath(dir / "a");
  struct Case {
    std::map<std::string, std::string> env;
    bool cwd;
    const char* name;
    std::string created;
  } cases[] = {
      {{{"QOR_PREP", dir / "prep"}, {"DEZIZ_PREP", dir / "dz"}}, false, "n1.txt",
       dir / "prep/n1.txt"},
      {{{"DEZIZ_PREP", dir / "dz"}}, false, "n2.txt", dir / "dz/n2.txt"},
      {{{"QOR_PREP", dir / "prep/"}}, false, "n3.txt", dir / "prep/n3.txt"},
      {{}, true, "n4.txt", dir / "cwd/n4.txt"},
      // An existing file on the search path is opened, not created anew.
      {{{"QOR_PREP", dir / "prep"}}, false, "f1.txt", dir / "a/f1.txt"},
  };
  for (const auto& c : cases) {
    zadtest::EnvTable() = c.env;
    if (c.cwd) {
      std::string cwd = dir / "cwd";
      FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
    }
    std::string got = Open(c.name, O_RDWR | O_CREAT);
    EXPECT_NE(got, "<-1>") << c.name;
    EXPECT_STREQ(fcb.name, c.created.c_str()) << c.name;
    struct stat st;
    EXPECT_EQ(stat(c.created.c_str(), &st), 0) << c.name;
    FhSetQorCurDir(nullptr, 0);
  }
  // Without the create flag nothing is created.
  zadtest::EnvTable()["QOR_PREP"] = dir / "prep";
  EXPECT_EQ(Open("n5.txt", O_RDWR), "<-1>");
  struct stat st;
  EXPECT_NE(stat((dir / "prep/n5.txt").c_str(), &st), 0);
}

TEST_F(PathOpen, StoreModes) {
  SetPath(dir / "a");
  strcpy(buf, "f1.txt");
  int fd = FhPathOpen(&fcb2, buf, O_RDONLY, kStoreUserSlot);
  ASSERT_GE(fd, 0);
  fcb2.descriptor = fd;
  EXPECT_EQ(fcb2.name, u()->nameSlot);
  EXPECT_STREQ(u()->nameSlot, (dir / "a/f1.txt").c_str());

  FCB none{};
  strcpy(buf, "f1.txt");
  fd = FhPathOpen(&none, buf, O_RDONLY, kStoreNone);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(none.name, nullptr);

  // A relative resolved name records the working directory of the open.
  u()->searchPath = nullptr;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((dir / "b").c_str()), 0);
  EXPECT_EQ(Open("f2.txt"), "b2");
  EXPECT_STREQ(fcb.name, "f2.txt");
  ASSERT_NE(fcb.openDir, nullptr);
  EXPECT_STREQ(fcb.openDir, (dir / "b").c_str());
  EXPECT_EQ(fcb.dirLen, strlen(fcb.openDir) + 1);
  ASSERT_EQ(chdir(cwd), 0);

  // The name allocation fails: no descriptor is handed back.
  SetPath(dir / "a");
  testhost::FailMallocAt(1);
  EXPECT_EQ(Open("f1.txt"), "<-1>");
}

TEST_F(PathOpen, OverlongNames) {
  SetPath(dir / "a");
  EXPECT_EQ(Open(std::string(500, 'x')), "<-1>");
  // A search element that makes the whole too long is skipped.
  SetPath("/" + std::string(495, 'd') + ":" + dir / "a");
  EXPECT_EQ(Open("f1.txt"), "a1");
}

TEST_F(PathOpen, SameFileByDeviceAndInode) {
  ASSERT_EQ(link((dir / "a/f1.txt").c_str(), (dir / "b/other.txt").c_str()), 0);
  EXPECT_EQ(Open(dir / "a/f1.txt"), "a1");
  fcb.flagsF |= kFfHostSameFile;
  struct Case {
    std::string name;
    uint32_t force;
    bool same;
  } cases[] = {
      {dir / "a/f1.txt", 0, true},
      {dir / "b/other.txt", 0, true},   // a second name of the same file
      {dir / "b/f1.txt", 0, false},     // same last component, another file
      {dir / "a/./f1.txt", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FhChkForSameFile(&fcb, c.name.c_str(), 0, c.force) == &fcb, c.same) << c.name;
  // Relative names are looked at in the internal current directory.
  struct RelCase {
    const char* cwd;
    const char* name;
    bool same;
  } rel[] = {
      {"a", "f1.txt", true},
      {"b", "other.txt", true},
      {"b", "f1.txt", false},  // same last component, another file
  };
  for (const auto& c : rel) {
    std::string cwd = dir / c.cwd;
    FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
    EXPECT_EQ(FhChkForSameFile(&fcb, c.name, 0, 0) == &fcb, c.same) << c.cwd << " " << c.name;
  }
  FhSetQorCurDir(nullptr, 0);
  EXPECT_EQ(FhChkForSameFile(&fcb, nullptr, fcb.descriptor, 0), &fcb);
  EXPECT_EQ(FhChkForSameFile(&fcb, nullptr, fcb.descriptor + 1, 0), nullptr);
  fcb.flagsF &= static_cast<uint8_t>(~kFfHostSameFile);
  EXPECT_EQ(FhChkForSameFile(&fcb, (dir / "a/f1.txt").c_str(), 0, 0), nullptr);
  EXPECT_EQ(FhChkForSameFile(&fcb, (dir / "a/f1.txt").c_str(), 0, 1), &fcb);
  fcb.mode |= kModeReopenable;
  EXPECT_EQ(FhChkForSameFile(&fcb, (dir / "a/f1.txt").c_str(), 0, 1), nullptr);
  fcb.mode = 0;
  EXPECT_EQ(FhChkForSameFile(nullptr, "x", 0, 1), nullptr);

  // Two FCBs: the same file under two names, and two files of one last name.
  strcpy(buf, (dir / "b/other.txt").c_str());
  fcb2.descriptor = FhPathOpen(&fcb2, buf, O_RDONLY, kStoreAlloc);
  ASSERT_GT(fcb2.descriptor, 0);
  EXPECT_EQ(ChkTxtDirect(&fcb, &fcb2), 0);
  close(fcb2.descriptor);
  OsFree(fcb2.name);
  fcb2.name = nullptr;
  strcpy(buf, (dir / "b/f1.txt").c_str());
  fcb2.descriptor = FhPathOpen(&fcb2, buf, O_RDONLY, kStoreAlloc);
  ASSERT_GT(fcb2.descriptor, 0);
  EXPECT_NE(ChkTxtDirect(&fcb, &fcb2), 0);
  EXPECT_EQ(ChkTxtDirect(&fcb, nullptr), -1);
  u()->lastApiFcb = &fcb2;
  EXPECT_NE(ChkTxt(&fcb), 0);
  u()->lastApiFcb = nullptr;
}

TEST_F(PathOpen, NameComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    uint8_t naming;
    bool equal;
  } cases[] = {
      {"/a/x.txt", "/b/x.txt", 0, true},
      {"/a/x.txt", "/b/x.txt", 3, false},
      {"/a/x.txt", "/a/x.txt", 3, true},
      {"c:x.txt", "x.txt", 0, true},
      {"/a/X.txt", "/a/x.txt", 0, false},
  };
  for (const auto& c : cases) {
    g()->optNaming = c.naming;
    EXPECT_EQ(ChkTxtName(c.a, c.b) == 0, c.equal) << c.a << " " << c.b;
  }
  EXPECT_EQ(ChkTxtName(nullptr, "x"), -1);
  EXPECT_EQ(ChkTxtName("x", nullptr), -1);
}

TEST_F(PathOpen, IndexFilesOfTwoFcbs) {
  // The index descriptors begin with the index file's descriptor and name.
  struct Head {
    int32_t descriptor;
    char* name;
  };
  ASSERT_EQ(link((dir / "a/f1.txt").c_str(), (dir / "b/same.txt").c_str()), 0);
  std::string n1 = dir / "a/f1.txt", n2 = dir / "b/same.txt", n3 = dir / "b/f1.txt";
  Head h1{open(n1.c_str(), O_RDONLY), n1.data()};
  Head h2{open(n2.c_str(), O_RDONLY), n2.data()};
  Head h3{open(n3.c_str(), O_RDONLY), n3.data()};
  FCB a{}, b{};
  FcbSetKind(&a, kKindIsi);
  FcbSetKind(&b, kKindAam);
  a.context = &h1;
  struct Case {
    Head* other;
    bool same;
  } cases[] = {{&h1, true}, {&h2, true}, {&h3, false}};
  for (const auto& c : cases) {
    b.context = c.other;
    EXPECT_EQ(ChkIsiOrAamDirect(&a, &b) == 0, c.same) << c.other->name;
  }
  // An index that is not open, or an FCB of another kind.
  Head closed{0, n1.data()};
  b.context = &closed;
  EXPECT_EQ(ChkIsiOrAamDirect(&a, &b), -1);
  b.context = &h1;
  FcbSetKind(&b, kKindText);
  EXPECT_EQ(ChkIsiOrAamDirect(&a, &b), -1);
  for (Head* h : {&h1, &h2, &h3}) close(h->descriptor);
}
