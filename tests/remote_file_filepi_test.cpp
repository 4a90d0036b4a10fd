// FILEPI over a file on the test data manager together with a local file:
// the data manager holds its file against every other process, the local
// file is held here, and another process that opens both files on this
// machine waits for the group's release before its writes go in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/filepi.h"
#include "core/lock.h"
#include "remote/man_svc.h"
#include "remote/session.h"
#include "testing/dataman/launch.h"
#include "tests/group_env.h"

using namespace zadtest;

namespace {

class RemoteFilepi : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    ASSERT_EQ(mkdir((dir / "served").c_str(), 0700), 0);
    ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", "2"}, dir / "dataman.log"));
  }
  void TearDown() override {
    FhUnFilepi();
    CloseAll();
    if (pGlobalFhData != nullptr) {
      while (FileManagerConn* c = pGlobalFhData->connections) {
        c->refCount = 1;
        LogoffFromFileManager(c);
      }
    }
    server.Stop();
    VaTest::TearDown();
  }
  // Prepares a file of the kind on the data manager: the text file's name,
  // or the index file's, carries its address.
  VA_HANDLE MakeRemote(FileKind k, const std::string& base) {
    const std::string at = "|" + server.address();
    const std::string data = base + ".dat", index = base + ".idx" + at, text = data + at;
    const uint32_t opts = VA_OPEN_SHARE | VA_FIXED | VA_EOR_LF;
    const auto dl = static_cast<int32_t>(data.size()), il = static_cast<int32_t>(index.size());
    switch (k) {
      case FileKind::Text:
        return VA_TxtPrep(text.c_str(), static_cast<int32_t>(text.size()), opts, kGroupRec);
      case FileKind::Isi:
        return VA_IsiPrep(data.c_str(), dl, index.c_str(), il, kGroupRec, "1-4", 3, opts);
      case FileKind::Aam:
        return VA_AamPrep(data.c_str(), dl, index.c_str(), il, kGroupRec, "1-4", 3, opts);
    }
    return -1;
  }
  // The requests of one opcode that the server received, as hex texts.
  std::vector<std::string> Requests(uint32_t op) {
    char tag[16];
    snprintf(tag, sizeof tag, "req %04x ", op);
    std::vector<std::string> out;
    for (const std::string& l : server.Log(tag)) out.push_back(l.substr(strlen(tag)));
    return out;
  }
  dataman::Server server;
};

TEST_F(RemoteFilepi, AServedAndALocalFileAreHeldTogetherAgainstAnotherProcess) {
  int n = 0;
  for (FileKind k : {FileKind::Text, FileKind::Isi, FileKind::Aam}) {
    SCOPED_TRACE(KindName(k));
    const std::string base = "g" + std::to_string(n++);
    VA_HANDLE r = MakeRemote(k, base);
    VA_HANDLE l = Make(FileKind::Text, base + "l", VA_OPEN_SHARE);
    ASSERT_GT(r, 0) << r;
    ASSERT_GT(l, 0);
    ASSERT_GT(Put(k, r, GroupRec("k001", "before")), 0);
    ASSERT_GT(Put(FileKind::Text, l, GroupRec("k001", "before")), 0);
    const std::string served = "served/" + base + ".dat", local = base + "l.dat";
    EXPECT_EQ(OtherCanLock(served), 0);

    const VA_HANDLE group[] = {r, l, 0};
    ASSERT_EQ(VA_FilePI(group), 1);
    // One request holds the served file, by the handle its prepare gave.
    const auto held = Requests(0x5067);
    ASSERT_EQ(held.size(), 1u);
    const auto handle = static_cast<uint32_t>(Fcb(r)->descriptor);
    char word[9];
    snprintf(word, sizeof word, "%02x%02x%02x%02x", handle & 0xFF, (handle >> 8) & 0xFF, (handle >> 16) & 0xFF,
             handle >> 24);
    EXPECT_EQ(held[0].substr(24, 8), "01000000");  // one file, no flags
    EXPECT_EQ(held[0].substr(32, 8), word);
    EXPECT_EQ(OtherCanLock(served), 1);
    EXPECT_EQ(OtherCanLock(local), 1);

    // Another process opens both files where they lie; its writes wait for
    // the release and land behind the group's.
    Child c([&](Steps& s) {
      VA_HANDLE o = Make(k, Path("served/" + base), VA_OPEN_SHARE, false);
      VA_HANDLE ol = Make(FileKind::Text, base + "l", VA_OPEN_SHARE, false);
      if (o <= 0 || ol <= 0) return 1;
      s.TellParent();
      if (Put(k, o, GroupRec("k003", "child")) <= 0) return 2;
      return Put(FileKind::Text, ol, GroupRec("k003", "child")) > 0 ? 0 : 3;
    });
    c.steps().WaitChild();
    ASSERT_GT(Put(k, r, GroupRec("k002", "held")), 0);
    ASSERT_GT(Put(FileKind::Text, l, GroupRec("k002", "held")), 0);
    EXPECT_EQ(VA_FilePIEnd(), 1);
    EXPECT_EQ(Requests(0x5068).size(), 1u);
    ASSERT_EQ(c.Join(), 0);
    EXPECT_EQ(OtherCanLock(served), 0);
    EXPECT_EQ(OtherCanLock(local), 0);

    const std::string want =
        GroupRec("k001", "before") + "\n" + GroupRec("k002", "held") + "\n" + GroupRec("k003", "child") + "\n";
    EXPECT_EQ(Slurp(Path(served)), want);
    EXPECT_EQ(Slurp(Path(local)), want);
    CloseAll();
    server.Stop();
    ASSERT_TRUE(server.Start({"--dir", dir / "served", "--flags", "2"}, dir / "dataman.log"));
  }
}

}  // namespace
