// Randomized comparison of a file list with a brute-force model: writes,
// updates and deletes through a list of one data file, two ISI indexes (the
// second unique) and one AAM index, with the current record read through a
// different FCB of the list each time; after every step the data file, both
// ISI indexes (their invariants and one entry per record) and every bit of
// the AAM index are checked against the model.
#include <gtest/gtest.h>

#include <random>

#include "tests/filelist_env.h"

using namespace zad;
using namespace zadtest;

namespace {

constexpr uint16_t kDuplicate = 0x4955;  // the unique index refuses the key

class FileListModel : public ListTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    if (GetParam()) {
      aamPrimary = true;
      Chain({c, a, b});
    }
  }
  std::mt19937 rng{20261226};
  int Rand(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  std::string Word(int maxLen) {
    static const char kLetters[] = "abcdeABCDE";
    std::string s;
    for (int i = 0, n = 1 + Rand(maxLen); i < n; ++i) s += kLetters[Rand(10)];
    return s;
  }
  struct Rec {
    int id, code;
    std::string name, city;
    std::string Text() const { return ListRecord(id, name, city, code); }
  };
  std::map<uint64_t, Rec> live;
  int nextId = 1;

  Model AsModel() const {
    Model m;
    for (auto& [pos, r] : live) m[pos] = r.Text();
    return m;
  }
  bool CodeTaken(int code, uint64_t except) const {
    for (auto& [pos, r] : live)
      if (r.code == code && pos != except) return true;
    return false;
  }
  int FreshCode() {
    int code;
    do code = 100000 + Rand(900000);
    while (CodeTaken(code, ~0ull));
    return code;
  }
  // The code of another record now and then, so that the unique index refuses.
  int SomeCode(uint64_t except) {
    if (live.size() > 1 && Rand(8) == 0) {
      auto it = live.begin();
      std::advance(it, Rand(static_cast<int>(live.size())));
      if (it->first != except) return it->second.code;
    }
    return FreshCode();
  }
  uint64_t Pick() {
    auto it = live.begin();
    std::advance(it, Rand(static_cast<int>(live.size())));
    return it->first;
  }
  // Makes the record at pos the list's current record through one of its
  // FCBs, the way a host reads before an UPDATE or DELETE.
  void ReadThroughSomeFcb(uint64_t pos) {
    const Rec& r = live[pos];
    const std::string text = r.Text();
    switch (Rand(4)) {
      case 0: ASSERT_EQ(ReadA(r.id), text); break;
      case 1: ASSERT_EQ(ReadB(r.code), text); break;
      case 2: {
        // By name and city through the AAM index, then on to this record.
        std::string q = "01X" + r.name + "\r02X" + r.city;
        std::string got = ReadC(q);
        while (got != text && !got.empty()) {
          char buf[64] = {};
          int32_t n = VA_AamReadKG(hc, buf, sizeof buf);
          got = n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
        }
        ASSERT_EQ(got, text);
        break;
      }
      default: {
        // The data file in file order through the unique member, from the
        // first record on.
        ASSERT_EQ(ReadB(live.begin()->second.code), live.begin()->second.Text());
        std::string got;
        for (size_t i = 0; i <= live.size() && got != text; ++i) {
          char buf[64] = {};
          IoWord list[] = {reinterpret_cast<IoWord>(buf), sizeof buf - 1, kIoEnd};
          b->recordNumber = kRecNext;
          ASSERT_EQ(FhReadI(b, list, 1, 0, nullptr, 0), 0);
          ASSERT_EQ(pGlobalU->over, 0);
          got = std::string(buf, b->charsMoved);
        }
        ASSERT_EQ(got, text);
      }
    }
  }
};

TEST_P(FileListModel, WritesUpdatesAndDeletesKeepEveryIndexInStep) {
  int refusals = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int op = live.size() < 5 ? 0 : Rand(live.size() > 40 ? 3 : 5);
    if (op == 0 || op >= 3) {
      Rec r{nextId++, SomeCode(~0ull), Word(10), Word(8)};
      const bool clash = CodeTaken(r.code, ~0ull);
      uint16_t rc = Write(r.Text());
      if (clash) {
        ASSERT_EQ(rc, kDuplicate);
        EXPECT_EQ(pGlobalU->lastErrFcb, b);
        ++refusals;
      } else {
        ASSERT_EQ(rc, 0);
        live[pGlobalU->lastRecPos] = r;
      }
    } else if (op == 1) {
      const uint64_t pos = Pick();
      ReadThroughSomeFcb(pos);
      if (HasFatalFailure()) return;
      Rec r = live[pos];
      switch (Rand(4)) {
        case 0: r.id = nextId++; break;
        case 1: r.name = Word(10); break;
        case 2: r.city = Word(8); break;
        default: r.code = SomeCode(pos);
      }
      const bool clash = CodeTaken(r.code, pos);
      uint16_t rc = Update(r.Text());
      if (clash) {
        ASSERT_EQ(rc, kDuplicate);
        EXPECT_EQ(pGlobalU->lastErrFcb, b);
        ++refusals;
      } else {
        ASSERT_EQ(rc, 0);
        live[pos] = r;
      }
    } else {
      const uint64_t pos = Pick();
      ReadThroughSomeFcb(pos);
      if (HasFatalFailure()) return;
      ASSERT_EQ(Delete(), 0);
      live.erase(pos);
    }
    CheckAll(AsModel());
    if (HasFailure()) return;
  }
  EXPECT_GT(refusals, 0);
  // What is on disk reads the same after a fresh open.
  Reopen();
  CheckAll(AsModel());
  for (auto& [pos, r] : live) ASSERT_EQ(ReadA(r.id), r.Text());
}

INSTANTIATE_TEST_SUITE_P(Primaries, FileListModel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("aam_primary") : std::string("isi_primary");
                         });

}  // namespace
