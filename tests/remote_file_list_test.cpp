// File lists on the test data manager: a list of two ISI indexes and an AAM
// index over one served data file, written, updated and deleted through the
// list statements; the requests carry the handles of the whole list; a list
// longer than a request carries is refused before anything is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "index/filelist.h"
#include "remote/man_file.h"
#include "remote/session.h"
#include "testing/dataman/launch.h"
#include "tests/remote_file_env.h"

using namespace zad;

namespace {

// Links three separately opened handles into one list by hand and then issues each statement on
// the first FCB only, so a change seen through the other handles proves that the list was
// followed. The fixture prepares the empty files locally before the server starts. Chain builds
// the list, and ReadIsi checks the results index by index. The first test then compares the logged
// requests with the handles. The second needs no server, since it builds its FCBs in memory.
class RemoteList : public zadtest::RemoteFileTest {
 protected:
  void SetUp() override {
    RemoteFileTest::SetUp();
    // The prepares run inside the served directory so that the indexes are made with the bare name
    // d.dat, which the data manager resolves under its own directory.
    ASSERT_EQ(mkdir((dir / "served").c_str(), 0700), 0);
    ASSERT_EQ(chdir((dir / "served").c_str()), 0);
    VA_HANDLE h = VA_IsiPrep("d.dat", 5, "a.isi", 5, 30, "1-6", 0, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_IsiPrep("d.dat", 5, "b.isi", 5, 30, "n,25-30", 0, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    VA_IsiClose(h);
    h = VA_AamPrep("d.dat", 5, "c.aam", 5, 30, "7-16,17-24", 10, VA_OPEN_SHARE | VA_FIXED);
    ASSERT_GT(h, 0);
    VA_AamClose(h);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // The handle is the address of its VaHandle, so the FCB may be used only while the handle is
  // open.
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  // The first FCB becomes the primary and has no primary pointer; the others point back to it, and
  // the last one ends the list with a null next. Both role bits are cleared before one is set, and
  // the other bits of flagsD stay as they were.
  static void Chain(const std::vector<FCB*>& fcbs) {
    for (size_t i = 0; i < fcbs.size(); ++i) {
      FCB* f = fcbs[i];
      f->flagsD = static_cast<uint8_t>((f->flagsD & ~(kFdPrimary | kFdMember)) | (i == 0 ? kFdPrimary : kFdMember));
      f->primary = i == 0 ? nullptr : fcbs[0];
      f->next = i + 1 < fcbs.size() ? fcbs[i + 1] : nullptr;
      f->lastReadMember = nullptr;
    }
  }
  std::string Remote(const char* file) { return std::string(file) + "|" + server.address(); }
  // Returns the record without its end-of-record byte, which the read's result counts: 31 gives 30
  // characters. A key that is not found gives an empty string.
  static std::string ReadIsi(VA_HANDLE h, const char* key) {
    char buf[64] = {};
    int32_t n = VA_IsiRead(h, buf, sizeof buf, key, static_cast<int32_t>(strlen(key)));
    return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
  }
};

TEST_F(RemoteList, AListOnTheDataManagerKeepsEveryIndexOfTheServedFile) {
  ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", "2"}, dir / "dataman.log"));
  const std::string na = Remote("a.isi"), nb = Remote("b.isi"), nc = Remote("c.aam");
  VA_HANDLE ha = VA_IsiOpen(na.c_str(), static_cast<int32_t>(na.size()), VA_OPEN_SHARE);
  VA_HANDLE hb = VA_IsiOpen(nb.c_str(), static_cast<int32_t>(nb.size()), VA_OPEN_SHARE);
  VA_HANDLE hc = VA_AamOpen(nc.c_str(), static_cast<int32_t>(nc.size()), 0, VA_OPEN_SHARE);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  ASSERT_GT(hc, 0);
  FCB* a = Fcb(ha);
  Chain({a, Fcb(hb), Fcb(hc)});
  // One connection serves the three files.
  EXPECT_EQ(a->conn, Fcb(hb)->conn);
  // Columns 1-6 hold the key of a.isi, 7-16 and 17-24 those of c.aam, and 25-30 that of b.isi.
  const std::string rec = "000001Smith     London  000042";
  IoWord list[] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoEnd};
  EXPECT_EQ(FhWriteF(a, list), 0);
  EXPECT_EQ(ReadIsi(ha, "000001"), rec);
  EXPECT_EQ(ReadIsi(hb, "000042"), rec);
  char buf[64] = {};
  EXPECT_EQ(VA_AamRead(hc, buf, sizeof buf, "02FLondon", 9), 31);
  // The update moves the second index's key along.
  const std::string upd = "000001Smith     London  000043";
  // The update names no record, so this read first makes the one to be changed current on the
  // primary.
  EXPECT_EQ(ReadIsi(ha, "000001"), rec);
  IoWord ulist[] = {reinterpret_cast<IoWord>(upd.data()), upd.size(), kIoEnd};
  EXPECT_EQ(FhUpdateF(a, ulist), 0);
  EXPECT_EQ(ReadIsi(hb, "000043"), upd);
  EXPECT_EQ(ReadIsi(hb, "000042"), "");
  // This read also makes the record current again for the delete, which is given no key.
  EXPECT_EQ(ReadIsi(ha, "000001"), upd);
  EXPECT_EQ(FhDeleteF(a), 0);
  EXPECT_EQ(ReadIsi(ha, "000001"), "");
  EXPECT_EQ(ReadIsi(hb, "000043"), "");

  const uint32_t handles[3] = {static_cast<uint32_t>(a->descriptor), static_cast<uint32_t>(Fcb(hb)->descriptor),
                               static_cast<uint32_t>(Fcb(hc)->descriptor)};
  for (uint32_t op : {0x5070u, 0x5071u}) {
    SCOPED_TRACE(op);
    const auto q = Requests(op).at(0);
    const uint32_t k = W(q, 12), n = W(q, 16);
    ASSERT_EQ(k, 3u);
    // The low 24 bits hold the length: five head words, k handles, then n words of data. With
    // three handles the record text starts at byte 20 + 12 + 8 = 40.
    EXPECT_EQ(W(q, 0) & 0xFFFFFF, 4 * (k + n + 5));
    for (uint32_t i = 0; i < k; ++i) EXPECT_EQ(W(q, 20 + 4 * i), handles[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.data() + 20 + 4 * k + 8), 30), op == 0x5070 ? rec : upd);
  }
  const auto del = Requests(0x5072).at(0);
  // A delete carries no data and no count of it, so its handles start at byte 16 and the length is
  // 28.
  EXPECT_EQ(W(del, 0) & 0xFFFFFF, 4u * (3 + 4));
  EXPECT_EQ(W(del, 12), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(W(del, 16 + 4 * i), handles[i]);
  EXPECT_EQ(VA_IsiClose(ha), 1);
  EXPECT_EQ(VA_IsiClose(hb), 1);
  EXPECT_EQ(VA_AamClose(hc), 1);
  // The files share one connection, which must be gone after the last close.
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

TEST_F(RemoteList, AListOf31FilesIsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(ZadAdezadInit(), 0);
  FileManagerConn conn{};  // no socket: any traffic would fail otherwise
  conn.sock = -1;
  // Sized once, because the chain keeps pointers to the elements.
  std::vector<FCB> fcbs(31);
  std::vector<FCB*> chain;
  for (size_t i = 0; i < fcbs.size(); ++i) {
    fcbs[i].conn = &conn;
    fcbs[i].descriptor = static_cast<int32_t>(i + 1);
    chain.push_back(&fcbs[i]);
  }
  Chain(chain);
  const std::string rec = "x";
  IoWord list[] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoEnd};
  // Cleared so that ELOOP can only come from the refused write.
  errno = 0;
  EXPECT_EQ(FhManWriteF(&fcbs[0], list, 1), kErrFileList);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(FhManDelF(&fcbs[0]), kErrFileList);
  EXPECT_EQ(conn.msgBuf, nullptr);  // no request was even started
}

}  // namespace
