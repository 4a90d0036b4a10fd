// GETFILE, SETFILE and SETEOR: the information codes on text, ISI and AAM
// files, the ISI header summaries compared byte for byte with the index file,
// and the routing of SQL and data-manager FCBs.
#include "index/fileinfo.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "index/isi/isi_desc.h"
#include "testing/fixture.h"
#include "testing/test_host.h"
#include "remote/conn.h"
#include "tests/va_fixture.h"

using namespace zad;

namespace {

constexpr int kRec = 20;

std::string Rec(const std::string& key) {
  std::string r = key + " data";
  r.resize(kRec, ' ');
  return r;
}

std::vector<uint8_t> FileBytes(const std::string& p, size_t at, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> v(n);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
  return v;
}

std::string Cwd() {
  char b[4096];
  return getcwd(b, sizeof b) ? b : "";
}

class FileInfo : public zadtest::VaTest {
 protected:
  void TearDown() override {
    while (gVaFirstIsi) VA_IsiClose(reinterpret_cast<intptr_t>(gVaFirstIsi));
    while (gVaFirstAam) VA_AamClose(reinterpret_cast<intptr_t>(gVaFirstAam));
    while (gVaFirstTxt) VA_TxtClose(reinterpret_cast<intptr_t>(gVaFirstTxt));
    VaTest::TearDown();
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static int Write(VA_HANDLE h, const std::string& r) {
    return VA_IsiWrite(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0);
  }
  // An ISI file with records aaaaa, ccccc and ddddd left (bbbbb deleted),
  // closed and opened again with opts.
  VA_HANDLE IsiFile(uint32_t opts) {
    VA_HANDLE h = VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, VA_OPEN_EXCL | VA_FIXED);
    EXPECT_GT(h, 0);
    for (const char* k : {"aaaaa", "bbbbb", "ccccc", "ddddd"}) EXPECT_GT(Write(h, Rec(k)), 0);
    EXPECT_EQ(VA_IsiDelete(h, "bbbbb", 5), 1);
    EXPECT_GT(VA_IsiClose(h), 0);
    h = VA_IsiOpen("d.isi", 5, opts | VA_FIXED);
    EXPECT_GT(h, 0);
    return h;
  }
  uint32_t Num(FCB* f, uint32_t code) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(FhGetFileInfo(f, code, &out), 0) << code;
    return out;
  }
  std::string Str(FCB* f, uint32_t code) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(FhGetFileInfo(f, code, &out), 0) << code;
    return std::string(pGlobalFhData->nameBuf, out);
  }
};

// The summary of code 309 as the index file's own bytes give it: 288 bytes
// of fields, then the command text with its NUL.
std::vector<uint8_t> ExpectedSummary(const std::string& index) {
  std::vector<uint8_t> h = FileBytes(index, 0, 1024), root = FileBytes(index, 1024, 512);
  std::vector<uint8_t> s(288, 0);
  auto copy = [&](size_t to, size_t at, size_t n) { memcpy(s.data() + to, h.data() + at, n); };
  copy(0, 44, 4);   // record count
  copy(4, 48, 4);   // deleted count
  copy(8, 32, 4);   // change counter
  uint16_t level;
  memcpy(&level, root.data() + 506, 2);
  uint32_t height = level;
  memcpy(s.data() + 12, &height, 4);
  copy(16, 12, 4);  // next sequential record number
  copy(20, 4, 2);   // version
  copy(22, 8, 2);   // record length
  copy(24, 10, 2);  // key length
  copy(26, 6, 2);   // flag bytes
  copy(28, 0, 4);   // signature
  copy(32, 240, 255);
  std::string cmd(reinterpret_cast<const char*>(h.data() + 496));
  s.insert(s.end(), cmd.begin(), cmd.end());
  s.push_back(0);
  return s;
}

TEST_F(FileInfo, IsiHeaderSummariesMatchTheIndexFile) {
  VA_HANDLE h = IsiFile(VA_OPEN_SHARE);
  FCB* f = Fcb(h);
  std::vector<uint8_t> want = ExpectedSummary(dir / "d.isi");
  uint32_t out = 0;
  ASSERT_EQ(FhGetFileInfo(f, 309, &out), 0);
  EXPECT_EQ(out, want.size());  // 289 + the command's length
  EXPECT_EQ(std::vector<uint8_t>(pGlobalFhData->nameBuf, pGlobalFhData->nameBuf + want.size()),
            want);
  uint32_t count;
  memcpy(&count, want.data(), 4);
  EXPECT_EQ(count, 3u);
  memcpy(&count, want.data() + 4, 4);
  EXPECT_EQ(count, 1u);

  // The short form: counts, version, lengths, flags, signature, name, command.
  std::vector<uint8_t> w2(276, 0);
  memcpy(w2.data(), want.data(), 8);
  memcpy(w2.data() + 8, want.data() + 20, 12);
  memcpy(w2.data() + 20, want.data() + 32, 255);
  w2.insert(w2.end(), want.begin() + 288, want.end());
  ASSERT_EQ(FhGetFileInfo(f, 316, &out), 0);
  EXPECT_EQ(out, want.size());
  EXPECT_EQ(std::vector<uint8_t>(pGlobalFhData->nameBuf, pGlobalFhData->nameBuf + w2.size()), w2);
}

TEST_F(FileInfo, IsiCountersAreReadAgainForAShareFile) {
  VA_HANDLE h = IsiFile(VA_OPEN_SHARE);
  FCB* f = Fcb(h);
  EXPECT_EQ(Num(f, 288), 3u);
  EXPECT_EQ(Num(f, 289), 1u);
  const uint32_t counter = Num(f, 270);
  // Another open of the same file adds a record.
  VA_HANDLE other = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE | VA_FIXED);
  ASSERT_GT(other, 0);
  ASSERT_GT(Write(other, Rec("eeeee")), 0);
  ASSERT_GT(VA_IsiClose(other), 0);
  EXPECT_EQ(Num(f, 288), 4u);
  EXPECT_NE(Num(f, 270), counter);
  uint32_t out;
  ASSERT_EQ(FhGetFileInfo(f, 309, &out), 0);
  uint32_t count;
  memcpy(&count, pGlobalFhData->nameBuf, 4);
  EXPECT_EQ(count, 4u);
}

TEST_F(FileInfo, CodesOfAnIsiFile) {
  VA_HANDLE h = IsiFile(VA_OPEN_SHARE);
  FCB* f = Fcb(h);
  std::vector<uint8_t> hdr = FileBytes(dir / "d.isi", 0, 1024);
  const uint32_t sectorMode = (hdr[7] & 0x01) ? 64 : 0;
  uint16_t level;
  std::vector<uint8_t> root = FileBytes(dir / "d.isi", 1024, 512);
  memcpy(&level, root.data() + 506, 2);
  EXPECT_EQ(Str(f, 257), "d.isi");
  EXPECT_EQ(Str(f, 261), "d.isi");
  EXPECT_EQ(Str(f, 263), "d.dat");
  EXPECT_EQ(Num(f, 259), kEorLF);
  EXPECT_EQ(Num(f, 266), 2u);  // Share (the VA_ layer opens Share without ShareNF)
  EXPECT_EQ(Num(f, 267), 3u);
  EXPECT_EQ(Num(f, 268), level);
  EXPECT_EQ(Num(f, 308), 1u + 16u + sectorMode);
  EXPECT_EQ(Str(f, 351), Cwd() + "/d.isi");
  EXPECT_EQ(Str(f, 352), Cwd() + "/d.isi");
  EXPECT_EQ(Str(f, 353), Cwd() + "/d.dat");
  char buf[64];
  ASSERT_GT(VA_IsiRead(h, buf, sizeof buf, "ccccc", 5), 0);
  EXPECT_EQ(Str(f, 313), "ccccc");
  // Codes outside the range, and the connection codes of a local file.
  for (uint32_t code : {0u, 256u, 354u, 315u, 321u, 300u}) EXPECT_EQ(Num(f, code), 0u) << code;
  EXPECT_EQ(FhGetFileInfo(nullptr, 257, nullptr), kErrNotOpen);
}

TEST_F(FileInfo, OpenModes) {
  struct Case {
    uint32_t opts;
    uint32_t mode;
  };
  const Case cases[] = {{VA_OPEN_SHARE, 2}, {VA_OPEN_SHARENF, 4}, {VA_OPEN_EXCL, 1},
                        {VA_OPEN_READ, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    std::ofstream(dir / "t.txt") << "x\n";
    VA_HANDLE h = VA_TxtOpen("t.txt", 5, c.opts, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Num(Fcb(h), 266), c.mode);
    EXPECT_EQ(Num(Fcb(h), 308), 0u);
    EXPECT_EQ(Str(Fcb(h), 263), "t.txt");
    EXPECT_EQ(Str(Fcb(h), 257), "");
    // A file without an index: the cleared summary.
    uint32_t out = 0;
    memset(pGlobalFhData->nameBuf, 0x55, 300);
    ASSERT_EQ(FhGetFileInfo(Fcb(h), 309, &out), 0);
    EXPECT_EQ(out, 289u);
    EXPECT_EQ(std::vector<char>(pGlobalFhData->nameBuf, pGlobalFhData->nameBuf + 289),
              std::vector<char>(289, 0));
    EXPECT_GT(VA_TxtClose(h), 0);
  }
  // Share with ShareNF as the default of open mode 0.
  pGlobalFhData->optNoShareNFDefault = 0;
  VA_HANDLE h = VA_TxtOpen("t.txt", 5, VA_OPEN_SHARE, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Num(Fcb(h), 266), 4u);
}

TEST_F(FileInfo, CodesOfAnAamFile) {
  VA_HANDLE h = VA_AamPrep("d.txt", 5, "d.aam", 5, 20, "1-10", 4, VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  FCB* f = Fcb(h);
  ASSERT_GT(VA_AamWrite(h, "abcdefghij0123456789", 20), 0);
  EXPECT_EQ(Num(f, 308), 2u + 16u);
  char buf[64];
  ASSERT_GT(VA_AamRead(h, buf, sizeof buf, "01Fcdef", 7), 0);
  EXPECT_EQ(Num(f, 319), 24u + 7u);  // the position record's head and the key text
  std::string names = Str(f, 320);
  EXPECT_EQ(names, "d.txt,d.aam,L20 -1-10");
  EXPECT_EQ(Str(f, 257), "d.aam");
  EXPECT_EQ(Num(f, 266), 1u);
  ASSERT_GT(VA_AamClose(h), 0);
  // The command names every option and key field that the header holds.
  h = VA_AamPrep("e.txt", 5, "e.aam", 5, 30, "P3#'AB' 1-5 X7-9 12 U D=#", 25,
                 VA_OPEN_EXCL | VA_EOR_LF | VA_FIXED);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Str(Fcb(h), 320), "e.txt,e.aam,L30 -D=#,u,p3#'AB',1-5,x7-9,12");
}

class FileInfoRoutes : public zadtest::LibTest {};

TEST_F(FileInfoRoutes, SqlAndDataManagerFcbs) {
  FCB sql{};
  sql.descriptor = 7;
  sql.mode = kModeSql | kModeShare;
  uint32_t out = 0;
  testhost::SetSqlResult(0);
  EXPECT_EQ(FhGetFileInfo(&sql, 258, &out), 0);
  EXPECT_EQ(FhGetFileInfo(&sql, 315, &out), 0);  // answered locally, never routed
  EXPECT_EQ(FhSetFileInfo(&sql, 349, 12), 0);
  EXPECT_EQ(FhSetFileInfo(&sql, 348, 12), 0);
  EXPECT_EQ(FhSetEor(&sql, 1), 0);
  const std::vector<std::string> want = {"FhSqlGetFileInfo", "FhSqlioSetRecords", "FhSqlSetEor"};
  EXPECT_EQ(testhost::SqlCalls(), want);

  // A data-manager FCB goes to its connection, never to the local code: a
  // connection whose process has shut down answers I82 without traffic, and
  // a server without flag 0x800000 is not asked to set information at all.
  uint8_t msg[64] = {};
  FileManagerConn conn{};
  conn.sock = -1;
  conn.msgBuf = msg;
  conn.msgSize = sizeof msg;
  conn.childShutdown = 1;
  FCB remote{};
  remote.descriptor = 3;
  remote.conn = &conn;
  EXPECT_EQ(FhGetFileInfo(&remote, 258, &out), kErrDmProtocol);
  EXPECT_EQ(FhSetFileInfo(&remote, 349, 1), 0);
  EXPECT_EQ(FhSetEor(&remote, 1), kErrDmProtocol);
  EXPECT_EQ(remote.eorType, 0);

  EXPECT_EQ(FhSetFileInfo(nullptr, 349, 1), kErrNotOpen);
  EXPECT_EQ(FhSetEor(nullptr, 1), kErrNotOpen);
}

TEST_F(FileInfoRoutes, SetEorChangesTheMark) {
  struct Case {
    uint8_t type;
    uint16_t result;
    uint8_t len;
    uint8_t b0, b1;
  };
  const Case cases[] = {{0, 0, 1, 13, 0},  {1, 0, 2, 13, 10}, {2, 0, 1, 10, 0},
                        {3, 0, 2, 10, 13}, {4, kErrEorMismatch, 1, 10, 0},
                        {255, kErrEorMismatch, 1, 10, 0}};
  FCB f{};
  f.descriptor = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    f.eorType = 2;
    InitEor(&f);
    EXPECT_EQ(FhSetEor(&f, c.type), c.result);
    EXPECT_EQ(f.eorType, c.result ? 2 : c.type);
    EXPECT_EQ(f.eorLen, c.len);
    EXPECT_EQ(f.eorBytes[0], c.b0);
    if (c.len == 2) {
      EXPECT_EQ(f.eorBytes[1], c.b1);
    }
    uint32_t out = 9;
    EXPECT_EQ(FhGetFileInfo(&f, 259, &out), 0);
    EXPECT_EQ(out, f.eorType);
  }
}

}  // namespace
