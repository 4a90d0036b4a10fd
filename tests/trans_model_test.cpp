// The transaction I/O layer against a model: a byte array per file and a
// stack of levels. Random reads, writes and seeks through several
// descriptors, savepoints, restores, commits and rollbacks, compared byte for
// byte, with the extent invariants checked after every step.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/trans.h"
#include "testing/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadWhole(const std::string& path) {
  Bytes b;
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + r);
  close(fd);
  return b;
}

// The invariants of a master's extents at the current level.
void CheckExtents(const TransFileRec* m, uint8_t level) {
  const TransExtent* prev = nullptr;
  for (const TransExtent* e = m->extents; e; prev = e, e = e->next) {
    ASSERT_EQ(e->prev, prev);
    if (prev) {
      ASSERT_LE(prev->offset + prev->length, e->offset) << "extents overlap";
    }
    ASSERT_LE(e->length, e->capacity);
    ASSERT_EQ(e->capacity % 256, 0u);
    ASSERT_LE(e->offset + e->length, m->virtualEnd);
    int last = -1;
    for (const TransLevelImage* i = e->images; i; i = i->next) {
      ASSERT_GT(static_cast<int>(i->level), last) << "image levels must increase";
      ASSERT_LE(i->level, level);
      ASSERT_LE(i->length, e->capacity);
      last = i->level;
    }
  }
}

struct FileModel {
  std::string path;
  Bytes disk;
  // Content per level from the join level on (empty: not in the transaction).
  std::vector<Bytes> levels;
  int joinLevel = 0;
  const Bytes& View() const { return levels.empty() ? disk : levels.back(); }
  Bytes& Top() { return levels.back(); }
};

struct Handle {
  int file;
  int fd;
  FCB* fcb;        // data records; null for the index descriptor
  uint8_t kind;
  uint64_t realPos = 0;  // the descriptor's own position
  uint64_t virtPos = 0;  // the transaction's position
};

// Runs with a seed, and with the files of the start joining unwatched (as
// at TRANSACTION START) or watched (as files that join later): a watched
// file compares the disk with every extent's base image it writes over, so
// in one process any wrongly assembled base image fails as 105.
struct ModelCase {
  uint64_t seed;
  uint8_t watched;
};

class TransModel : public zadtest::LibTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    rng.seed(GetParam().seed);
    for (int i = 0; i < 3; ++i) {
      FileModel m;
      m.path = dir / ("f" + std::to_string(i));
      m.disk.resize(rng() % 2000);
      for (auto& b : m.disk) b = static_cast<uint8_t>(rng());
      int fd = open(m.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
      ASSERT_EQ(write(fd, m.disk.data(), m.disk.size()), static_cast<ssize_t>(m.disk.size()));
      close(fd);
      files.push_back(m);
    }
    // File 0: two FCBs (the second shares the first's master); file 1: the
    // index file of FCB 0 (kind 1); file 2: an FCB that joins later, watched.
    const int fileOf[] = {0, 0, 1, 2};
    for (int i = 0; i < 4; ++i) {
      Handle h{fileOf[i], open(files[fileOf[i]].path.c_str(), O_RDWR), nullptr, 0};
      if (i != 2) {
        h.fcb = &fcbs[i];
        memset(h.fcb, 0, sizeof(FCB));
        h.fcb->descriptor = h.fd;
        h.fcb->bufferCap = 16;
        h.fcb->bufferAlloc = buffers[i];
      } else {
        h.kind = kTransKindIsi;
      }
      handles.push_back(h);
    }
    indexDesc = handles[2].fd;
    fcbs[0].context = &indexDesc;
  }
  void TearDown() override {
    zad::TransFreeAllRecords(false);
    g()->transLevel = 0;
    for (Handle& h : handles) close(h.fd);
    LibTest::TearDown();
  }

  static constexpr uint8_t kTransKindIsi = zad::kTransKindIsi;

  bool Joined(const Handle& h) { return zad::TransFindRecord(h.fd) != nullptr; }

  void Join(int hi, uint8_t watched) {
    Handle& h = handles[hi];
    FileModel& m = files[h.file];
    FCB* f = h.kind ? &fcbs[0] : h.fcb;
    uint8_t w = watched;
    ASSERT_EQ(zad::TransAddFileRecord(f, h.kind, &w), 0);
    h.virtPos = h.realPos;
    if (m.levels.empty()) {
      m.levels.push_back(m.disk);
      m.joinLevel = g()->transLevel;
    }
  }

  void Start() {
    g()->transLevel = 1;
    fcbs[0].curPos = curPosOf.emplace_back(rng());
    Join(0, GetParam().watched);
    Join(1, GetParam().watched);
    Join(2, GetParam().watched);
    if (rng() % 2) Join(3, 1);
  }

  // What the transaction's descriptor position is, as the model has it.
  uint64_t& Pos(Handle& h) { return Joined(h) ? h.virtPos : h.realPos; }

  void Write(int hi, uint64_t at, uint32_t n) {
    Handle& h = handles[hi];
    FileModel& m = files[h.file];
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(TransLseek(h.fd, static_cast<int64_t>(at), 0), static_cast<int64_t>(at));
    Pos(h) = at;
    ASSERT_EQ(TransWrite(h.fd, data.data(), n), static_cast<int32_t>(n));
    Bytes& content = Joined(h) ? m.Top() : m.disk;
    if (content.size() < at + n) content.resize(at + n, 0);
    std::copy(data.begin(), data.end(), content.begin() + static_cast<long>(at));
    Pos(h) += n;
  }

  void Read(int hi, uint32_t n) {
    Handle& h = handles[hi];
    const Bytes& content = files[h.file].View();
    Bytes got(n + 8, 0xEE);
    const uint64_t at = Pos(h);
    int32_t r = TransRead(h.fd, got.data(), n);
    const uint64_t want = at >= content.size() ? 0 : std::min<uint64_t>(n, content.size() - at);
    ASSERT_EQ(r, static_cast<int32_t>(want)) << "read of " << n << " at " << at;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + r, content.begin() + static_cast<long>(at)))
        << "bytes of the read of " << n << " at " << at;
    ASSERT_EQ(got[n], 0xEE) << "read past its end";
    Pos(h) += want;
  }

  void Savepoint() {
    g()->transLevel++;
    for (TransFileRec* r = g()->transFiles; r; r = r->next)
      if (r->kind == 0) {
        ASSERT_TRUE(zad::TransSnapshotFcb(r));
      }
    for (FileModel& m : files)
      if (!m.levels.empty()) m.levels.push_back(m.Top());
    fcbs[0].curPos = curPosOf.emplace_back(rng());
  }

  void Restore(uint8_t level) {
    zad::TransRestoreRecords(level);
    for (FileModel& m : files) {
      if (m.levels.empty()) continue;
      if (m.joinLevel > level)
        m.levels.clear();
      else
        m.levels.resize(level - m.joinLevel + 1);
    }
    curPosOf.resize(level);
    // The FCB is back where it stood when the level above began.
    ASSERT_EQ(fcbs[0].curPos, curPosOf.back()) << "snapshot of level " << int(level);
    ASSERT_EQ(g()->transLevel, level);
  }

  // Commit as the commit applies it: the content of every extent written.
  void Commit() {
    for (TransFileRec* r = g()->transFiles; r; r = r->next) {
      if (r->master != r) continue;
      for (const TransExtent* e = r->extents; e; e = e->next) {
        Bytes c(e->length);
        zad::ExtentContent(e, 0, e->length, c.data());
        ASSERT_EQ(pwrite(r->descriptor, c.data(), c.size(), static_cast<off_t>(e->offset)),
                  static_cast<ssize_t>(c.size()));
      }
    }
    zad::TransFreeAllRecords(false);
    g()->transLevel = 0;
    for (FileModel& m : files) {
      if (!m.levels.empty()) m.disk = m.Top();
      m.levels.clear();
    }
    curPosOf.clear();
  }

  void Rollback() {
    const uint64_t first = curPosOf.front();
    zad::TransFreeAllRecords(true);
    g()->transLevel = 0;
    for (FileModel& m : files) m.levels.clear();
    ASSERT_EQ(fcbs[0].curPos, first);
    curPosOf.clear();
  }

  void CheckAll() {
    for (TransFileRec* r = g()->transFiles; r; r = r->next) {
      if (r->master != r) continue;
      ASSERT_NO_FATAL_FAILURE(CheckExtents(r, g()->transLevel));
      for (const Handle& h : handles) {
        if (h.fd == r->descriptor) {
          ASSERT_EQ(r->virtualEnd, files[h.file].View().size()) << "virtual end of file " << h.file;
        }
      }
    }
    if (g()->transLevel == 0) {
      for (const FileModel& m : files) ASSERT_EQ(ReadWhole(m.path), m.disk);
    }
  }

  std::mt19937_64 rng;
  std::vector<FileModel> files;
  std::vector<Handle> handles;
  FCB fcbs[4];
  uint8_t buffers[4][16] = {};
  int32_t indexDesc = 0;
  std::vector<uint64_t> curPosOf;  // FCB 0's curPos at the start of each level
};

TEST_P(TransModel, RandomOperationsMatchTheModel) {
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " level " + std::to_string(g()->transLevel));
    const uint8_t level = g()->transLevel;
    const int hi = static_cast<int>(rng() % handles.size());
    const uint64_t size = files[handles[hi].file].View().size();
    const uint32_t kind = rng() % 100;
    if (level == 0) {
      if (kind < 20) {
        Start();
      } else if (kind < 60) {
        ASSERT_NO_FATAL_FAILURE(Write(hi, rng() % (size + 300), 1 + rng() % 300));
      } else {
        const uint64_t at = rng() % (size + 50);
        ASSERT_EQ(TransLseek(handles[hi].fd, static_cast<int64_t>(at), 0), static_cast<int64_t>(at));
        handles[hi].realPos = at;
        ASSERT_NO_FATAL_FAILURE(Read(hi, 1 + rng() % 700));
      }
    } else if (kind < 30) {
      // Writes anywhere, some past the end, some long enough to bridge.
      uint64_t at = rng() % (size + 400);
      uint32_t n = rng() % 4 ? 1 + rng() % 120 : 1 + rng() % 900;
      ASSERT_NO_FATAL_FAILURE(Write(hi, at, n));
    } else if (kind < 38) {
      // A write that goes on from where the last one ended.
      Handle& h = handles[hi];
      Bytes data(1 + rng() % 64);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      FileModel& m = files[h.file];
      const uint64_t at = Pos(h);
      ASSERT_EQ(TransWrite(h.fd, data.data(), static_cast<uint32_t>(data.size())),
                static_cast<int32_t>(data.size()));
      Bytes& content = Joined(h) ? m.Top() : m.disk;
      if (content.size() < at + data.size()) content.resize(at + data.size(), 0);
      std::copy(data.begin(), data.end(), content.begin() + static_cast<long>(at));
      Pos(h) += data.size();
    } else if (kind < 62) {
      uint64_t at = rng() % (size + 100);
      ASSERT_EQ(TransLseek(handles[hi].fd, static_cast<int64_t>(at), 0), static_cast<int64_t>(at));
      Pos(handles[hi]) = at;
      ASSERT_NO_FATAL_FAILURE(Read(hi, 1 + rng() % 1200));
    } else if (kind < 70) {
      ASSERT_NO_FATAL_FAILURE(Read(hi, 1 + rng() % 300));  // sequential
    } else if (kind < 76) {
      Handle& h = handles[hi];
      if (rng() % 2) {
        ASSERT_EQ(TransLseek(h.fd, 0, 2), static_cast<int64_t>(size));
        Pos(h) = size;
      } else {
        int64_t d = static_cast<int64_t>(rng() % 200) - 100;
        if (static_cast<int64_t>(Pos(h)) + d < 0) d = 0;
        ASSERT_EQ(TransLseek(h.fd, d, 1), static_cast<int64_t>(Pos(h)) + d);
        Pos(h) += d;
      }
    } else if (kind < 82) {
      if (level < 12) {
        ASSERT_NO_FATAL_FAILURE(Savepoint());
      }
    } else if (kind < 88) {
      if (level > 1) {
        ASSERT_NO_FATAL_FAILURE(Restore(static_cast<uint8_t>(1 + rng() % (level - 1))));
      }
    } else if (kind < 92) {
      if (!Joined(handles[3])) {
        ASSERT_NO_FATAL_FAILURE(Join(3, 1));
      }
    } else if (kind < 96) {
      ASSERT_NO_FATAL_FAILURE(Commit());
    } else {
      ASSERT_NO_FATAL_FAILURE(Rollback());
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TransModel,
                         ::testing::Values(ModelCase{20261221, 0}, ModelCase{7, 0},
                                           ModelCase{99, 0}, ModelCase{20261221, 1},
                                           ModelCase{12345, 1}, ModelCase{4242, 1}));

}  // namespace
