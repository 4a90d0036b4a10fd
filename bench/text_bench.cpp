// Text record engine against a plain read/write loop over the same file with
// the same block size: one million records of 100 bytes (99 characters and an
// LF), written and read in sequence and by record number. After the runs the
// ratio engine / plain loop is printed for each pair, with the system calls
// per record of both. Sequential reads run twice: through the library's own
// record reader and through a minimal reader of one-item lists; both take
// runs of characters in one go.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/os.h"
#include "core/prologue.h"
#include "core/text.h"

extern "C" {
// Each benchmark times whole passes, from opening the file to closing it, and hands the result to
// Note, which keeps the fastest pass by name in gSeconds and gCalls. Start has to run first: it
// fills the global blocks, installs the record reader and writer, and creates the directory that
// Path builds on. The write benchmarks must come before the others, because those open the files
// "engine" and "plain" that the writers leave behind. At the end main pairs each engine name with
// the same name prefixed by "plain " and prints the ratio.
uint32_t ReadLst(FCB* fcb, void* list);
uint32_t WriteLst(FCB* fcb, void* list);
}

namespace {

constexpr int kRecords = 1000000;
constexpr uint16_t kRecLen = 100;  // bytes per record on disk, the block length too
// The engine is given 99 characters and adds the LF itself; the plain loops carry the LF in their
// own buffer. Both therefore put 100 bytes per record on disk.
constexpr int kChars = kRecLen - 1;

std::unique_ptr<GlobalFhData> gG;
std::unique_ptr<UserData> gU;
int32_t gErr;
std::string gDir;
std::map<std::string, double> gSeconds;  // best pass of each benchmark
std::map<std::string, double> gCalls;    // system calls per record of that pass

uint32_t NoEvent(uint32_t) { return 0; }

void Start() {
  gG.reset(new GlobalFhData());
  gU.reset(new UserData());
  gG->errCell = &gErr;
  gG->eventCheck = NoEvent;
  gG->fileLockLen = 0x7FFFFFFFFFFFFFFFull;
  gG->indexLockOffset = 0x7FFFFFFFFFFFFFFDull;
  gG->recordReader = ReadLst;
  gG->recordWriter = WriteLst;
  gG->defaultEor = kEorLF;
  FhStartup(53, gG.get(), gU.get());
  // mkdtemp replaces the X characters in place, so the template has to be a writable array, not a
  // string literal.
  char tmpl[] = "/tmp/zadbench-XXXXXX";
  gDir = mkdtemp(tmpl);
}

std::string Path(const char* name) { return gDir + "/" + name; }

std::string Record(int i) {
  // Record 27 becomes "0000000027", a space and 88 times 'b', since 27 % 26 is 1.
  std::string r(kChars, 'a' + i % 26);
  snprintf(r.data(), 12, "%010d", i);
  // snprintf ends its ten digits with a NUL at index 10; the space overwrites it, so the record
  // holds no NUL.
  r[10] = ' ';
  return r;
}

// Timing starts when the object is constructed, so it has to be declared after untimed preparation
// and before the open.
struct Timer {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  uint64_t calls0 = zad::gFileSysCalls;
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // The library's system calls per record since the start.
  double Calls() const { return static_cast<double>(zad::gFileSysCalls - calls0) / kRecords; }
};

// The plain loops count their own calls per record.
void Note(const std::string& name, const Timer& t, double plainCalls = -1) {
  // The clock is read before the map lookups, which keeps their cost out of the result.
  const double secs = t.Seconds();
  auto it = gSeconds.find(name);
  // Time and calls are replaced together, so both figures come from the same pass.
  if (it == gSeconds.end() || secs < it->second) {
    gSeconds[name] = secs;
    // A negative plainCalls, the default, selects the library's counter. The plain loops do not go
    // through that counter and pass their fixed 1 or 2.
    gCalls[name] = plainCalls >= 0 ? plainCalls : t.Calls();
  }
}

std::vector<int> Shuffled() {
  std::vector<int> order(kRecords);
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed gives the engine and the plain loop the same visiting order, with each record
  // number occurring once.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

FCB OpenEngine(const char* name, bool prepare) {
  FCB f{};
  f.recordLen = kRecLen;
  std::string p = Path(name);
  // The record length is set before the open, and an open error ends the process, so a caller
  // continues only with an open file.
  if (FhOpenD(&f, p.c_str(), 4 | kOpenExclusive, prepare ? 1 : 0) != 0) abort();
  return f;
}

void EngineWriteSeq(benchmark::State& st) {
  std::vector<std::string> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(Record(i));
  for (auto _ : st) {
    // Removing the old file before the timer starts leaves the deletion out of the measured time.
    unlink(Path("engine").c_str());
    Timer t;
    FCB f = OpenEngine("engine", true);
    for (int i = 0; i < kRecords; ++i) {
      IoWord list[] = {reinterpret_cast<IoWord>(recs[i].data()), kChars, kIoEnd};
      f.recordNumber = kRecNext;
      if (FhWriteD(&f, list) != 0) abort();
    }
    FhCloseD(&f, 0);
    Note("write sequential", t);
  }
}

void PlainWriteSeq(benchmark::State& st) {
  std::vector<std::string> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(Record(i) + "\n");
  for (auto _ : st) {
    Timer t;
    // O_TRUNC empties the file of the previous pass, so each pass writes from length 0.
    int fd = open(Path("plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    for (int i = 0; i < kRecords; ++i)
      if (write(fd, recs[i].data(), kRecLen) != kRecLen) abort();
    close(fd);
    Note("plain write sequential", t, 1);
  }
}

void EngineReadSeq(benchmark::State& st) {
  char buf[kRecLen + 1];
  for (auto _ : st) {
    Timer t;
    FCB f = OpenEngine("engine", false);
    IoWord list[] = {reinterpret_cast<IoWord>(buf), kRecLen, kIoEnd};
    int n = 0;
    for (;;) {
      f.recordNumber = kRecNext;
      if (FhTextRead(&f, list, 0) != 0) abort();
      // The end flag is tested before counting, so the read that finds the end is not taken for a
      // record.
      if (gU->over) break;
      ++n;
    }
    FhCloseD(&f, 0);
    // An incomplete pass must not be noted, or it would count as the fastest.
    if (n != kRecords) abort();
    Note("read sequential", t);
  }
}

// A host's record reader for lists of one item that moves runs of plain
// characters through FhGetCharsF and the rest through FhGetCharF.
uint32_t RunReader(FCB* f, void* lst) {
  auto* w = static_cast<IoWord*>(lst);
  gU->nulTabMode = 255;
  // The flag was left by the previous record's end; the current position is then the start of this
  // record.
  if (f->flagsE & kFeRefPos) {
    f->recordStart = f->curPos;
    f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  }
  gU->listMode = 0;
  auto* out = reinterpret_cast<uint8_t*>(w[0]);
  uint32_t room = static_cast<uint32_t>(w[1]), n = 0;
  // If the run call moves 99 characters of a 100-byte record, room for one is left; FhGetCharF
  // then meets the record end and the loop stops with n at 99.
  while (n < room) {
    n += FhGetCharsF(f, out + n, room - n);
    if (n == room) break;
    uint32_t c = FhGetCharF(f);
    // A value above 255 is no character; it is returned as the result, before the NUL and
    // charsMoved are stored.
    if (c > 255) return c;
    if (f->flagsB & kFbEndOfRecord) break;
    out[n++] = static_cast<uint8_t>(c);
  }
  out[n] = 0;
  f->charsMoved = static_cast<uint16_t>(n);
  // When the record is longer than the room, the rest is read and dropped, so that the next call
  // begins at the next record.
  while (!(f->flagsB & kFbEndOfRecord)) {
    uint32_t c = FhGetCharF(f);
    if (c > 255) return c;
  }
  f->flagsE |= kFeRefPos;
  f->flagsB &= static_cast<uint8_t>(~kFbEndOfRecord);
  f->column = 0;
  return 0;
}

void EngineReadSeqRuns(benchmark::State& st) {
  // One byte more than the list allows: RunReader stores its NUL at out[n], and n can reach 100.
  char buf[kRecLen + 1];
  gG->recordReader = RunReader;
  for (auto _ : st) {
    Timer t;
    FCB f = OpenEngine("engine", false);
    IoWord list[] = {reinterpret_cast<IoWord>(buf), kRecLen, kIoEnd};
    int n = 0;
    for (;;) {
      f.recordNumber = kRecNext;
      if (FhTextRead(&f, list, 0) != 0) abort();
      if (gU->over) break;
      ++n;
    }
    FhCloseD(&f, 0);
    if (n != kRecords) abort();
    Note("read sequential, runs", t);
  }
  // Puts the standard reader back for the benchmarks that run afterwards.
  gG->recordReader = ReadLst;
}

void PlainReadSeq(benchmark::State& st) {
  char buf[kRecLen];
  for (auto _ : st) {
    Timer t;
    int fd = open(Path("plain").c_str(), O_RDONLY);
    int n = 0;
    while (read(fd, buf, kRecLen) == kRecLen) ++n;
    close(fd);
    if (n != kRecords) abort();
    Note("plain read sequential", t, 1);
    // One plain pass serves as the partner of both engine readers, so it is noted under both
    // names.
    Note("plain read sequential, runs", t, 1);
  }
}

void EngineReadByNumber(benchmark::State& st) {
  std::vector<int> order = Shuffled();
  char buf[kRecLen + 1];
  for (auto _ : st) {
    Timer t;
    FCB f = OpenEngine("engine", false);
    IoWord list[] = {reinterpret_cast<IoWord>(buf), kRecLen, kIoEnd};
    for (int i : order) {
      f.recordNumber = i;
      // Every number in the order exists in the file, so reaching the end is a failure here.
      if (FhTextRead(&f, list, 0) != 0 || gU->over) abort();
    }
    FhCloseD(&f, 0);
    Note("read by number", t);
  }
}

void PlainReadByNumber(benchmark::State& st) {
  std::vector<int> order = Shuffled();
  char buf[kRecLen];
  for (auto _ : st) {
    Timer t;
    int fd = open(Path("plain").c_str(), O_RDONLY);
    for (int i : order) {
      // Record i starts at byte i * 100: record 999,999 starts at 99,999,900.
      lseek(fd, static_cast<off_t>(i) * kRecLen, SEEK_SET);
      if (read(fd, buf, kRecLen) != kRecLen) abort();
    }
    close(fd);
    // Two calls per record, the lseek and the read.
    Note("plain read by number", t, 2);
  }
}

void EngineWriteByNumber(benchmark::State& st) {
  std::vector<int> order = Shuffled();
  std::string rec = Record(7);
  for (auto _ : st) {
    Timer t;
    FCB f = OpenEngine("engine", false);
    for (int i : order) {
      IoWord list[] = {reinterpret_cast<IoWord>(rec.data()), kChars, kIoEnd};
      f.recordNumber = i;
      if (FhWriteD(&f, list) != 0) abort();
    }
    FhCloseD(&f, 0);
    Note("write by number", t);
  }
}

void PlainWriteByNumber(benchmark::State& st) {
  std::vector<int> order = Shuffled();
  std::string rec = Record(7) + "\n";
  for (auto _ : st) {
    Timer t;
    int fd = open(Path("plain").c_str(), O_RDWR);
    for (int i : order) {
      lseek(fd, static_cast<off_t>(i) * kRecLen, SEEK_SET);
      if (write(fd, rec.data(), kRecLen) != kRecLen) abort();
    }
    close(fd);
    Note("plain write by number", t, 2);
  }
}

}  // namespace

// Benchmarks run in the order of registration, which puts the writers ahead of the readers. The
// fixed iteration count makes each benchmark a set number of full passes.
BENCHMARK(EngineWriteSeq)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWriteSeq)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineReadSeq)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineReadSeqRuns)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainReadSeq)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineReadByNumber)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainReadByNumber)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineWriteByNumber)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWriteByNumber)->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  Start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\n%-24s %10s %10s %7s %12s %12s\n", "1M records of 100 bytes", "engine s", "plain s",
         "ratio", "engine calls", "plain calls");
  // These names must match the strings given to Note exactly, or the row is left out.
  for (const char* what : {"write sequential", "read sequential", "read sequential, runs",
                           "read by number", "write by number"}) {
    auto e = gSeconds.find(what);
    auto p = gSeconds.find(std::string("plain ") + what);
    // A benchmark filter on the command line can leave one side of a pair without a result.
    if (e == gSeconds.end() || p == gSeconds.end()) continue;
    printf("%-24s %10.3f %10.3f %7.2f %12.2f %12.2f\n", what, e->second, p->second,
           e->second / p->second, gCalls[what], gCalls[std::string("plain ") + what]);
  }
  unlink(Path("engine").c_str());
  unlink(Path("plain").c_str());
  // rmdir removes only an empty directory, so both files are unlinked first.
  rmdir(gDir.c_str());
  return 0;
}
