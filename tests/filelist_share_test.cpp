// File lists shared by two processes: writers that run at the same time
// leave every index in step with the data file, and a record that the other
// process changed since it was read is refused with nothing changed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "testing/steps.h"
#include "tests/filelist_env.h"

using namespace zad;
using namespace zadtest;

namespace {

class FileListShare : public ListTest {};

std::string Rec(int n) { return ListRecord(n, "nm" + std::to_string(n % 7), "ct" + std::to_string(n % 5), 100000 + n); }

TEST_F(FileListShare, TwoWritersKeepEveryIndexInStep) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char ch;
    (void)!read(go[0], &ch, 1);
    OpenAll();  // this process's own FCBs
    bool ok = true;
    for (int i = 0; i < 60 && ok; ++i) ok = Write(Rec(1000 + i)) == 0;
    // Every second one of its records goes again.
    for (int i = 0; i < 60 && ok; i += 2) ok = ReadA(1000 + i) == Rec(1000 + i) && Delete() == 0;
    _exit(ok ? 0 : 1);
  }
  (void)!write(go[1], "g", 1);
  bool ok = true;
  for (int i = 0; i < 60 && ok; ++i) ok = Write(Rec(2000 + i)) == 0;
  for (int i = 1; i < 60 && ok; i += 2) {
    ok = ReadB(100000 + 2000 + i) == Rec(2000 + i);
    const std::string changed = ListRecord(3000 + i, "upd", "moved", 200000 + i);
    ok = ok && Update(changed) == 0;
  }
  EXPECT_TRUE(ok);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The model is what the data file holds; every index agrees with it.
  Reopen();
  Model m;
  const std::string data = DataFile();
  for (size_t pos = 0; pos + kListBlock <= data.size(); pos += kListBlock)
    if (data[pos] != 0) m[pos] = data.substr(pos, kListRec);
  EXPECT_EQ(m.size(), 90u);
  std::set<std::string> want;
  for (int i = 1; i < 60; i += 2) want.insert(Rec(1000 + i));
  for (int i = 0; i < 60; ++i)
    want.insert(i % 2 ? ListRecord(3000 + i, "upd", "moved", 200000 + i) : Rec(2000 + i));
  std::set<std::string> got;
  for (auto& [pos, r] : m) got.insert(r);
  EXPECT_EQ(got, want);
  CheckAll(m);
}

TEST_F(FileListShare, ARecordTheOtherProcessChangedIsRefused) {
  ASSERT_EQ(Write(Rec(1)), 0);
  ASSERT_EQ(Write(Rec(2)), 0);
  Steps s;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OpenAll();
    s.WaitParent();  // the parent read record 1
    int fails = 0;
    if (ReadA(1) != Rec(1)) ++fails;
    if (Update(ListRecord(1, "other", "town", 100001)) != 0) ++fails;
    s.TellParent();
    _exit(fails);
  }
  EXPECT_EQ(ReadC("01Xnm1\r02Xct1"), Rec(1));
  s.TellChild();
  s.WaitChild();
  int status = 0;
  waitpid(pid, &status, 0);
  const int bad = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  ASSERT_EQ(bad, 0);
  const std::string a0 = Slurp(dir / "a.isi"), b0 = Slurp(dir / "b.isi"), c0 = Slurp(dir / "c.aam");
  const std::string d0 = DataFile();
  EXPECT_EQ(Update(ListRecord(1, "mine", "here", 100001)), kErrListRecord);
  EXPECT_EQ(Err(), kListDetChanged);
  EXPECT_EQ(pGlobalU->lastErrFcb, c);
  EXPECT_EQ(Delete(), kErrListRecord);
  EXPECT_EQ(DataFile(), d0);
  EXPECT_EQ(Slurp(dir / "a.isi"), a0);
  EXPECT_EQ(Slurp(dir / "b.isi"), b0);
  EXPECT_EQ(Slurp(dir / "c.aam"), c0);
  // Read again, the record is the other process's and can be deleted.
  ASSERT_EQ(ReadA(1), ListRecord(1, "other", "town", 100001));
  ASSERT_EQ(Delete(), 0);
  CheckAll({{kListBlock, Rec(2)}});
}

}  // namespace
