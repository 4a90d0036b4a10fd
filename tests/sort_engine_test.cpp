// The SORT engine end to end: generated files in every end-of-record form
// and key kind compared with a model sort that is stable by position, runs
// and merge passes forced by tiny memory, block boundaries, a sparse file
// above 4 GB, records without a final mark, Ctrl-Z ends, reformatting, tag
// files, selections and sorting in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/test_host.h"
#include "tests/util_env.h"

namespace {

using zadtest::Exists;
using zadtest::ReadFile;
using zadtest::WriteFile;

// One key range of the model: 1-based columns first..last (reversed when
// first > last) and the qualifying options in force for it.
struct Range {
  int first, last;
  bool desc = false, upper = false, signedNum = false;
  int offset = 0;  // the offset option's character code + 1, or 0
};

struct Model {
  std::vector<Range> ranges;
  const uint8_t* seq = nullptr;  // sequence table
  bool tabs = true;              // TAB expansion

  // The key bytes of one record (its bytes without the end-of-record mark).
  std::string Key(const std::string& rec) const {
    std::string cols;
    for (char c : rec) {
      if (c == '\t' && tabs) cols.append(8 - cols.size() % 8, ' ');
      else cols += c;
    }
    std::string key;
    for (const Range& r : ranges) {
      const int step = r.first <= r.last ? 1 : -1;
      bool minus = false;
      bool firstByte = true;
      for (int col = r.first;; col += step) {
        uint8_t c;
        if (static_cast<size_t>(col) <= cols.size()) {
          c = static_cast<uint8_t>(cols[col - 1]);
          if (r.upper && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
          if (seq) c = seq[c];
          if (r.offset && firstByte) c = static_cast<uint8_t>(c - r.offset);
          if (r.signedNum) {
            if (minus) c = static_cast<uint8_t>('O' - c);
            else if (c == '-') minus = true, c = ' ';
          }
          if (r.desc) c = static_cast<uint8_t>(255 - c);
        } else {
          c = r.desc ? 0xE0 : ' ';
        }
        key += static_cast<char>(c);
        firstByte = false;
        if (col == r.last) break;
      }
    }
    return key;
  }
};

// Sorts records (each with its mark) by the model key, stable by position.
std::string ModelSort(const Model& m, const std::vector<std::string>& recs, size_t markLen) {
  std::vector<std::pair<std::string, size_t>> keyed;
  for (size_t i = 0; i < recs.size(); ++i)
    keyed.push_back({m.Key(recs[i].substr(0, recs[i].size() - markLen)), i});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& k : keyed) out += recs[k.second];
  return out;
}

std::string Join(const std::vector<std::string>& recs) {
  std::string s;
  for (const std::string& r : recs) s += r;
  return s;
}

class Sort : public zadtest::UtilTest {
 protected:
  std::mt19937 rng{12345};
  std::string RandomText(size_t n, const char* alphabet) {
    const size_t a = strlen(alphabet);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % a];
    return s;
  }
  // Sorts in.txt into out.txt with the options and returns the output.
  std::string SortFile(const std::string& options, int32_t* rc = nullptr) {
    unlink((dir / "out.txt").c_str());
    const int32_t r = Run("in.txt,out.txt -" + options);
    if (rc) *rc = r;
    else EXPECT_EQ(r, 0) << options << "\n" << AllMessages();
    return ReadFile(dir / "out.txt");
  }
};

TEST_F(Sort, RandomFilesMatchTheModelInEveryFormAndKeyKind) {
  const char* marks[] = {"\n", "\r\n", "\r", "\n\r"};
  struct KeyCase {
    const char* options;
    std::vector<Range> ranges;
  };
  std::vector<KeyCase> keys = {
      {"1-4", {{1, 4}}},
      {"d 2-3 a 5", {{2, 3, true}, {5, 5}}},
      {"u 1-3", {{1, 3, false, true}}},
      {"4-1", {{4, 1}}},
      {"oa 3-4 1", {{3, 4, false, false, false, 'a' + 1}, {1, 1}}},
      {"d u 6-9 l a 1", {{6, 9, true, true}, {1, 1}}},
      {"12-14 2", {{12, 14}, {2, 2}}},
      {"n 2-5 a 1", {{2, 5, false, false, true}, {1, 1, false, false, true}}},  // "n" holds on
  };
  // A sequence table that folds case and puts digits first.
  std::string seq(512, 0);
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 32);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0' + 1);
  memcpy(&seq[256], table, 256);
  WriteFile(dir / "fold.seq", seq);
  for (const char* mark : marks) {
    // Records of varied lengths, some past the key columns, some shorter,
    // with TABs; enough bytes to cross several 64 KB blocks.
    std::vector<std::string> recs;
    for (int i = 0; i < 12000; ++i) {
      std::string r = RandomText(rng() % 20, "abcAB \t-xyz09");
      recs.push_back(r + mark);
    }
    WriteFile(dir / "in.txt", Join(recs));
    for (const KeyCase& k : keys) {
      for (const char* mem : {"", "-m8192 ", "-1 -m8192 "}) {
        Model m;
        m.ranges = k.ranges;
        unlink((dir / "out.txt").c_str());
        ASSERT_EQ(Run(std::string(mem) + "in.txt,out.txt -" + k.options), 0)
            << k.options << AllMessages();
        const std::string got = ReadFile(dir / "out.txt");
        ASSERT_EQ(got, ModelSort(m, recs, strlen(mark)))
            << "mark " << int(mark[0]) << " options " << mem << k.options;
      }
    }
    Model m;
    m.ranges = {{1, 3}, {5, 6, true}};
    m.seq = table;
    unlink((dir / "out.txt").c_str());
    ASSERT_EQ(Run("-m8192 in.txt,out.txt,,fold.seq -1-3 d 5-6"), 0) << AllMessages();
    ASSERT_EQ(ReadFile(dir / "out.txt"), ModelSort(m, recs, strlen(mark))) << int(mark[0]);
  }
}

TEST_F(Sort, FixedLengthRecords) {
  // 7-byte records: a few, and enough for several 64 KB blocks, so that
  // records straddle the block ends; a bad mark (its CR or its LF) is found
  // at its record.
  const struct {
    int count;
    const char* options;
    std::vector<Range> ranges;
    int bad, badByte;
  } cases[] = {
      {3000, "f=7 2-4", {{2, 4}}, 1500, 6},
      {40000, "f=7 2-4 7", {{2, 4}, {7, 7}}, 30000, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> recs;
    for (int i = 0; i < c.count; ++i) recs.push_back(RandomText(7, "abc\n\t"));
    WriteFile(dir / "in.txt", Join(recs));
    Model m;
    m.ranges = c.ranges;
    m.tabs = false;
    EXPECT_EQ(SortFile(c.options), ModelSort(m, recs, 0)) << c.count;
    // "g": every record ends with the data file's mark, which is checked.
    std::vector<std::string> g;
    for (int i = 0; i < c.count; ++i) g.push_back(RandomText(5, "abc") + "\r\n");
    WriteFile(dir / "in.txt", Join(g));
    m.ranges = {{1, 3}};
    EXPECT_EQ(SortFile("g=5 1-3"), ModelSort(m, g, 2)) << c.count;
    g[c.bad][c.badByte] = 'x';
    WriteFile(dir / "in.txt", Join(g));
    int32_t rc;
    SortFile("g=5 1-3", &rc);
    EXPECT_EQ(rc, -5);
    EXPECT_TRUE(Said("Invalid EOR found for record starting at byte offset: " + std::to_string(c.bad * 7) + ".\n"))
        << c.count;
    EXPECT_FALSE(Exists(dir / "out.txt"));
  }
}

TEST_F(Sort, SignedNumbersAndSequenceTable) {
  WriteFile(dir / "in.txt", "  -5\n   7\n -10\n 123\n  -0\n   3\n");
  EXPECT_EQ(SortFile("n 1-4"), " -10\n  -5\n  -0\n   3\n   7\n 123\n");
  // The minus of a range the record does not finish does not reach the next record.
  WriteFile(dir / "in.txt", "  -\n  5\n  4\n");
  EXPECT_EQ(SortFile("n 1-4"), "  -\n  4\n  5\n");
  std::string seq(512, 0);
  for (int i = 0; i < 256; ++i) seq[256 + i] = static_cast<char>(255 - i);
  WriteFile(dir / "rev.seq", seq);
  WriteFile(dir / "in.txt", "b\na\nc\n");
  unlink((dir / "out.txt").c_str());
  ASSERT_EQ(Run("in.txt,out.txt,,rev.seq -1"), 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "c\nb\na\n");
}

TEST_F(Sort, ShortRecordSortsApartFromABlankPaddedOne) {
  // A missing column is a plain blank (0xE0 when descending); a blank inside
  // the record goes through the key's transformation like any byte.
  WriteFile(dir / "in.txt", "ab\nab \nab\n");
  EXPECT_EQ(SortFile("d 1-3"), "ab \nab\nab\n");
  std::string seq(512, 0);
  for (int i = 0; i < 256; ++i) seq[256 + i] = static_cast<char>(i == ' ' ? 'z' : i);
  WriteFile(dir / "blank.seq", seq);
  WriteFile(dir / "in.txt", "ab \nab\naby\n");
  unlink((dir / "out.txt").c_str());
  ASSERT_EQ(Run("in.txt,out.txt,,blank.seq -1-3"), 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "ab\naby\nab \n");
}

TEST_F(Sort, EqualKeysKeepTheirOrderAndSortedInputIsOneRun) {
  std::vector<std::string> recs;
  for (int i = 0; i < 20000; ++i) recs.push_back(std::string(1, 'a' + i * 26 / 20000) + std::to_string(i) + "\n");
  WriteFile(dir / "in.txt", Join(recs));
  EXPECT_EQ(SortFile("1"), Join(recs));
  Run("-m8192 in.txt,out.txt -1");
  EXPECT_EQ(pCmdData->trainCount, 1);
  EXPECT_TRUE(Said("Sort train "));
  EXPECT_FALSE(Said("Merge pass"));
  EXPECT_EQ(ReadFile(dir / "out.txt"), Join(recs));
  // A file that fits one train writes no train line.
  WriteFile(dir / "in.txt", "b\na\n");
  EXPECT_EQ(SortFile("1"), "a\nb\n");
  EXPECT_FALSE(Said("Sort train"));
  EXPECT_TRUE(Said("2 records\n"));
}

TEST_F(Sort, KeysEqualInTheirFirstEightBytesOrderByTheRest) {
  // 12-byte keys from a few 8-byte beginnings (bytes above 0x7F among them,
  // and keys of twelve 0xFF bytes, the same bytes as the end-of-run item's),
  // many duplicates; one train, several runs, and more runs than one merge
  // pass takes.
  const std::string heads[] = {"AAAAAAAA", "AAAAAAAB", std::string(8, '\xFF'), "\x80" "AAAAAAA"};
  std::vector<std::string> recs;
  for (int i = 0; i < 12000; ++i) {
    std::string tail = RandomText(rng() % 5, "ab\xFE");
    if (i % 97 == 0) tail = std::string(4, '\xFF');
    recs.push_back(heads[rng() % 4] + tail + " " + std::to_string(i) + "\n");
  }
  WriteFile(dir / "in.txt", Join(recs));
  Model m;
  m.ranges = {{1, 12}};
  const std::string expect = ModelSort(m, recs, 1);
  for (const char* mem : {"", "-m8192 "}) {
    unlink((dir / "out.txt").c_str());
    ASSERT_EQ(Run(std::string(mem) + "in.txt,out.txt -1-12"), 0) << AllMessages();
    EXPECT_EQ(ReadFile(dir / "out.txt"), expect) << mem;
  }
  EXPECT_TRUE(Said("Merge pass"));  // the -m8192 run: more than 30 runs
}

TEST_F(Sort, KeysSharingTheirStartInSomeTrainsOnly) {
  // Runs whose keys all begin alike beside runs whose keys do not, and a file
  // whose keys are one and the same: the merge still orders by whole keys.
  std::vector<std::string> same, mixed, equal;
  for (int i = 0; i < 6000; ++i) same.push_back("SAMESTART" + RandomText(3, "abc") + " " + std::to_string(i) + "\n");
  for (int i = 0; i < 6000; ++i) mixed.push_back(RandomText(12, "SAMESTARTabc") + " " + std::to_string(i) + "\n");
  mixed.insert(mixed.end(), same.begin(), same.end());
  for (int i = 0; i < 6000; ++i) equal.push_back("SAMESTARTxyz " + std::to_string(i) + "\n");
  Model m;
  m.ranges = {{1, 12}};
  for (const auto* recs : {&same, &mixed, &equal}) {
    WriteFile(dir / "in.txt", Join(*recs));
    for (const char* mem : {"", "-m8192 "}) {
      unlink((dir / "out.txt").c_str());
      ASSERT_EQ(Run(std::string(mem) + "in.txt,out.txt -1-12"), 0) << AllMessages();
      EXPECT_EQ(ReadFile(dir / "out.txt"), ModelSort(m, *recs, 1)) << mem << recs->size();
    }
  }
}

TEST_F(Sort, EveryAllocationFailingInTurn) {
  // A failed allocation either ends the run with an error and no output, or
  // (the work room for ordering a train) leaves the run slower but right.
  std::vector<std::string> recs;
  for (int i = 0; i < 3000; ++i) recs.push_back(RandomText(10, "abcdef") + "\n");
  WriteFile(dir / "in.txt", Join(recs));
  Model m;
  m.ranges = {{2, 9}};
  const std::string expect = ModelSort(m, recs, 1);
  const uint64_t before = testhost::MallocCount();
  ASSERT_EQ(Run("-m8192 in.txt,out.txt -2-9"), 0) << AllMessages();
  const uint64_t allocations = testhost::MallocCount() - before;
  int survived = 0;
  for (uint64_t n = 1; n <= allocations; ++n) {
    unlink((dir / "out.txt").c_str());
    testhost::FailMallocAt(n);
    const int32_t rc = Run("-m8192 in.txt,out.txt -2-9");
    testhost::FailMallocAt(0);
    FhCmdCleanup();
    if (rc == 0) {
      ++survived;
      EXPECT_EQ(ReadFile(dir / "out.txt"), expect) << n;
    } else {
      EXPECT_FALSE(Exists(dir / "out.txt")) << n;
    }
    EXPECT_TRUE(zadtest::DirEntries(tmp).empty()) << n;
  }
  EXPECT_GT(survived, 0) << allocations;
}

// Descending input makes every train a run of its own: with 10-byte keys and
// 8192 bytes of memory a train holds 339 items.
std::vector<std::string> DescendingRecords(int n, int width) {
  std::vector<std::string> recs;
  for (int i = n; i-- > 0;) {
    std::string num = std::to_string(i);
    recs.push_back(std::string(width - num.size(), '0') + num + "\n");
  }
  return recs;
}

TEST_F(Sort, RunCountsChooseTheMergeFanIn) {
  for (int n : {30 * 339, 30 * 339 + 1}) {
    std::vector<std::string> recs = DescendingRecords(n, 10);
    WriteFile(dir / "in.txt", Join(recs));
    Run("-m8192 in.txt,out.txt -1-10");
    std::vector<std::string> sorted(recs.rbegin(), recs.rend());
    EXPECT_EQ(ReadFile(dir / "out.txt"), Join(sorted)) << n;
    if (n == 30 * 339) {
      EXPECT_FALSE(Said("Merge pass")) << n;
    } else {
      EXPECT_TRUE(Said("Merge pass 6\r")) << n;
      EXPECT_FALSE(Said("Merge pass 7\r")) << n;
    }
  }
}

TEST_F(Sort, NineHundredAndOneRunsTakeThreePasses) {
  // 150-byte keys: a train of 8192 bytes holds 47 items.
  std::vector<std::string> recs;
  for (int i = 901 * 47; i-- > 0;) {
    std::string num = std::to_string(i);
    recs.push_back(std::string(6 - num.size(), '0') + num + std::string(144, 'k') + "\n");
  }
  WriteFile(dir / "in.txt", Join(recs));
  ASSERT_EQ(Run("-m8192 in.txt,out.txt -1-150"), 0) << AllMessages();
  std::vector<std::string> sorted(recs.rbegin(), recs.rend());
  EXPECT_EQ(ReadFile(dir / "out.txt"), Join(sorted));
  EXPECT_TRUE(Said("Merge pass 91\r"));
  EXPECT_FALSE(Said("Merge pass 92\r"));
  EXPECT_TRUE(Said("Merge pass 10\r"));
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
}

TEST_F(Sort, LastRecordWithoutMarkAndCtrlZ) {
  const std::pair<std::string, std::string> cases[] = {
      {"b\na", "a\nb\n"},
      {"b\r\na", "a\r\nb\r\n"},
      {"b\na\n\x1A", "a\nb\n"},
      {"b\n\x1Az\n", "b\n"},
      {std::string("c\n\0\0\0a\n\0", 9), "a\nc\n"},
  };
  for (const auto& [in, out] : cases) {
    WriteFile(dir / "in.txt", in);
    EXPECT_EQ(SortFile("1"), out) << in;
  }
}

TEST_F(Sort, MarksAndRecordsAcrossTheBlockBoundary) {
  // A CR LF split by the end of the first 64 KB block, then a lone CR that
  // is data at the end of the second block, and a long record across it.
  const std::string z = std::string(30000, 'z') + "\r\n";
  const std::string v = std::string(35533, 'v') + "\r\n";  // CR at 65535, LF at 65536
  const std::string y = std::string(40000, 'y') + "\r\n";
  const std::string w = std::string(25532, 'w') + "\rw\r\n";  // the CR at 131071 is data
  const std::string x = std::string(60000, 'x') + "\r\n";
  const std::string data = z + v + y + w + x + "a\r\n";
  ASSERT_EQ(data.substr(65535, 2), "\r\n");
  ASSERT_EQ(data.substr(131071, 2), "\rw");
  WriteFile(dir / "in.txt", data);
  EXPECT_EQ(SortFile("1"), "a\r\n" + v + w + x + y + z);
  EXPECT_TRUE(Said("6 records\n"));
}

TEST_F(Sort, SparseFileAbove4GB) {
  const std::string path = dir / "in.txt";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "d\nb\n", 4, 0), 4);
  const off_t far = (off_t{1} << 32) + 12345;
  ASSERT_EQ(pwrite(fd, "c\na\n", 4, far), 4);
  close(fd);
  EXPECT_EQ(SortFile("1"), "a\nb\nc\nd\n");
  EXPECT_TRUE(Said("4 records\n"));
}

TEST_F(Sort, ReformatTagsAndSelections) {
  WriteFile(dir / "in.txt", "abcde\nxy\n");
  EXPECT_EQ(SortFile("r\"1-3,'--',10\" 1"), "abc-- \nxy -- \n");
  WriteFile(dir / "in.txt", "b\tq\na\n");
  EXPECT_EQ(SortFile("r\"1-4\" 1"), "a   \nb   \n");

  WriteFile(dir / "in.txt", "bb\naa\n");
  const std::string k = SortFile("k 1");
  ASSERT_EQ(k.size(), 8u);
  EXPECT_EQ(k[0], 3);  // "aa" starts at byte 3
  EXPECT_EQ(k[4], 0);
  const std::string t = SortFile("t 1-2");
  ASSERT_EQ(t.size(), 3u * 12);
  EXPECT_EQ(t.substr(0, 12), "0000000011xx");
  EXPECT_EQ(t[12], 3);
  EXPECT_EQ(t.substr(22, 2), "aa");
  EXPECT_EQ(t[12 + 8], 3);  // the length with its mark

  WriteFile(dir / "in.txt", "Ab\nBa\nAc\nXz\nAa\n");
  EXPECT_EQ(SortFile("s1=A 2"), "Aa\nAb\nAc\n");
  EXPECT_EQ(SortFile("s1#A 2"), "Ba\nXz\n");
  EXPECT_EQ(SortFile("s=1='A'|1='X' 2"), "Aa\nAb\nAc\nXz\n");
  // "p": a record that fails takes the key of the last one that passed.
  WriteFile(dir / "in.txt", "Ac\nBa\nAb\nBz\n");
  EXPECT_EQ(SortFile("p1=A 2"), "Ab\nBz\nAc\nBa\n");
}

TEST_F(Sort, InPlace) {
  std::vector<std::string> recs;
  for (int i = 0; i < 5000; ++i) recs.push_back(RandomText(8, "abcdef") + "\n");
  WriteFile(dir / "in.txt", Join(recs));
  ASSERT_EQ(Run("in.txt -1-8"), 0) << AllMessages();
  Model m;
  m.ranges = {{1, 8}};
  EXPECT_EQ(ReadFile(dir / "in.txt"), ModelSort(m, recs, 1));
  for (const std::string& e : zadtest::DirEntries(dir.path())) EXPECT_NE(e.substr(0, 5), "dsort");
  // A failing sort leaves the input as it was.
  WriteFile(dir / "in.txt", "abcdexyabcde\r\n");
  EXPECT_EQ(Run("in.txt -g=5 1"), -5);
  EXPECT_EQ(ReadFile(dir / "in.txt"), "abcdexyabcde\r\n");
  EXPECT_TRUE(Exists(dir / "dsort.000"));  // the temporary output stays
}

TEST_F(Sort, RecordCountProgressLines) {
  std::vector<std::string> recs = DescendingRecords(2500, 10);
  WriteFile(dir / "in.txt", Join(recs));
  FhCmdRecTimeOut(-1);  // a line at every thousand records
  Run("in.txt,out.txt -1-10");
  EXPECT_TRUE(Said("1000 records\r"));
  EXPECT_TRUE(Said("2000 records\r"));
  EXPECT_FALSE(Said("3000 records"));
  EXPECT_TRUE(Said("2500 records\n"));
  Run("in.txt,out.txt -x 1-10");
  EXPECT_FALSE(Said("1000 records\r"));
  EXPECT_TRUE(Said("2500 records\n"));
  FhCmdRecTimeOut(0);
}

TEST_F(Sort, CancelStopsTheRun) {
  static int calls;
  calls = 0;
  g()->infoCallback = [](void* text) -> uint32_t {
    zadtest::RecordMessage(text);
    return strncmp(static_cast<const char*>(text), "Sort train", 10) == 0 && ++calls == 2;
  };
  std::vector<std::string> recs = DescendingRecords(3000, 10);
  WriteFile(dir / "in.txt", Join(recs));
  EXPECT_EQ(Run("-m8192 in.txt,out.txt -1-10"), -21);
  EXPECT_TRUE(Said("The operation was canceled by the user!\n"));
  EXPECT_FALSE(Exists(dir / "out.txt"));
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
}

}  // namespace
