// The operating-system layer: copy, same-file test, file size, itoa, login name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/os.h"
#include "testing/fixture.h"

namespace {
// A missing file and an empty one both come back as an empty string, so a comparison with "" does
// not prove that the file exists.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void Spit(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
}  // namespace

class OsLayer : public zadtest::LibTest {};

TEST_F(OsLayer, CopyFileSizes) {
  for (size_t size : {0ul, 1ul, 4095ul, 4096ul, 8192ul, 10000ul}) {
    std::string data(size, 0);
    // 7 is odd, so the byte values repeat only after 256 bytes, and a lost or shifted byte shows
    // up in the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    Spit(dir / "src", data);
    // Has 39 characters, so for sizes 0 and 1 the copy must cut the destination down to match.
    Spit(dir / "dst", "old content that is longer than nothing");
    ASSERT_EQ(OsCopyFile((dir / "src").c_str(), (dir / "dst").c_str()), 0) << size;
    EXPECT_EQ(Slurp(dir / "dst"), data) << size;
  }
}

TEST_F(OsLayer, CopyFileFailures) {
  Spit(dir / "dst", "keep me");
  EXPECT_EQ(OsCopyFile((dir / "missing").c_str(), (dir / "dst").c_str()), -1);
  // The destination must not be truncated before the source has been opened.
  EXPECT_EQ(Slurp(dir / "dst"), "keep me");
  // An empty or null source name counts as success, not as a missing file.
  EXPECT_EQ(OsCopyFile("", (dir / "dst").c_str()), 0);
  EXPECT_EQ(OsCopyFile(nullptr, (dir / "dst").c_str()), 0);
  Spit(dir / "src", "x");
  EXPECT_EQ(OsCopyFile((dir / "src").c_str(), (dir / "no/such/dir/dst").c_str()), -1);
  // Reading a directory fails the copy.
  EXPECT_EQ(OsCopyFile(dir.path().c_str(), (dir / "dst2").c_str()), -1);
}

TEST_F(OsLayer, SameFileByDeviceAndInode) {
  Spit(dir / "a", "a");
  Spit(dir / "b", "b");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  int a1 = open((dir / "a").c_str(), O_RDONLY);
  int a2 = open((dir / "hard").c_str(), O_RDONLY);
  int b = open((dir / "b").c_str(), O_RDONLY);
  // 0 means the same file, 1 different files and -1 a descriptor that cannot be examined.
  EXPECT_EQ(UnixCheckFileByInode(a1, a2), 0);
  EXPECT_EQ(UnixCheckFileByInode(a1, a1), 0);
  EXPECT_EQ(UnixCheckFileByInode(a1, b), 1);
  // /dev/null lives on another device; its inode number may repeat ours.
  int n = open("/dev/null", O_RDONLY);
  EXPECT_EQ(UnixCheckFileByInode(a1, n), 1);
  EXPECT_EQ(UnixCheckFileByInode(a1, -1), -1);
  EXPECT_EQ(UnixCheckFileByInode(9999, a1), -1);
  close(a1);
  close(a2);
  close(b);
  close(n);
}

// The size follows what the descriptor's own writes, a write far behind the
// end and a truncation made of the file; each asking is one counted call.
TEST_F(OsLayer, FileSizeOfAnOpenFile) {
  int fd = open((dir / "s").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  struct Step {
    int64_t writeAt;   // -1: truncate to `size` instead
    uint64_t size;     // after the step
  };
  const Step steps[] = {{-1, 0}, {0, 100}, {100, 200}, {1 << 20, (1 << 20) + 100}, {-1, 7}};
  for (const Step& s : steps) {
    if (s.writeAt < 0) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(s.size)), 0);
    } else {
      const std::string bytes(100, 'x');
      // pwrite leaves the file offset at 0, so the size cannot be taken from the current position.
      // The write at 1 << 20 leaves a hole that counts: 1048576 + 100 = 1048676.
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), s.writeAt), 100);
    }
    const uint64_t calls = zad::gFileSysCalls;
    uint64_t size = 12345;
    ASSERT_TRUE(zad::OsFileSize(fd, &size));
    EXPECT_EQ(size, s.size);
    EXPECT_EQ(zad::gFileSysCalls, calls + 1);
  }
  close(fd);
  // A failed call must leave the output alone, which this start value shows.
  uint64_t size = 12345;
  EXPECT_FALSE(zad::OsFileSize(fd, &size));
  EXPECT_FALSE(zad::OsFileSize(-1, &size));
  EXPECT_EQ(size, 12345u);
}

TEST(OsItoa, Table) {
  // Negative values get a minus sign in the other bases too, so -10 in base 2 is -1010; the bases
  // 1 and 17 give 0.
  struct Case { int32_t v; int32_t base; const char* text; } cases[] = {
      {255, 16, "FF"},     {-10, 2, "-1010"}, {0, 10, "0"},
      {INT32_MIN, 10, "-2147483648"}, {5, 1, "0"}, {5, 17, "0"},
      {INT32_MAX, 16, "7FFFFFFF"}, {INT32_MIN, 16, "-80000000"}, {7, 8, "7"},
      {123456, 10, "123456"}};
  for (auto c : cases) {
    // Enough for the longest possible result: INT32_MIN in base 2 takes a sign, 32 digits and the
    // NUL, 34 bytes.
    char buf[40];
    EXPECT_EQ(itoa(c.v, buf, c.base), buf);
    EXPECT_STREQ(buf, c.text) << c.v << " base " << c.base;
  }
}

TEST(OsNames, UserNameIsCutToSize) {
  // The old text shows that the call writes even when there is no login name: buf must then be
  // empty.
  char buf[4] = "zzz";
  EXPECT_EQ(FhGetUserName(buf, sizeof buf), 0);
  EXPECT_LE(strlen(buf), 3u);
  const char* login = getlogin();
  if (login) EXPECT_EQ(std::string(login).substr(0, 3), buf);
  else EXPECT_STREQ(buf, "");
  EXPECT_EQ(OsCheckForEvent(0), 1u);
  EXPECT_EQ(FhInitForMutiThread(1), 1u);
}
