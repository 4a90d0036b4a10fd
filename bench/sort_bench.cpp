// SORT against the coreutils sort over the same file of 1,000,000 records of
// 100 bytes (99 characters and an LF) on a 10-byte key, random and nearly
// sorted, with the default sort memory (1 MB) and with 64 MB. The peer runs
// as `LC_ALL=C sort -s --parallel=1` with the same memory (-S) and the same
// temporary directory (-T), in the same run; both outputs must be equal.
// After the runs the times and the ratio SORT / peer are printed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/prologue.h"
#include "util/cmd.h"

namespace {

// The heading that main prints says "1M records, 10-byte key" as fixed text, so a change to this
// count or to kKey needs one there too.
constexpr int kRecords = 1000000;
constexpr int kChars = 99;
constexpr int kKey = 10;

std::unique_ptr<GlobalFhData> gG;
std::unique_ptr<UserData> gU;
int32_t gErr;
std::string gDir;
// Seconds by label and side, such as "random, 1 MB SORT" and "random, 1 MB peer"; RunPair fills it
// and main looks up the same strings.
std::map<std::string, double> gSeconds;
FILE* gLog = nullptr;  // SORT messages: only failures are shown

uint32_t NoEvent(uint32_t) { return 0; }

std::string Path(const std::string& name) { return gDir + "/" + name; }

// The fixed seed gives the same two files on every run, so times of different runs compare.
void MakeInputs() {
  std::mt19937_64 rng(42);
  std::vector<std::string> recs(kRecords);
  for (std::string& r : recs) {
    r.resize(kChars + 1);
    for (int i = 0; i < kChars; ++i) r[i] = static_cast<char>('A' + rng() % 26);
    r[kChars] = '\n';
  }
  auto write = [&](const char* name) {
    std::ofstream out(Path(name), std::ios::binary);
    for (const std::string& r : recs) out << r;
  };
  write("random.txt");
  std::sort(recs.begin(), recs.end(),
            [](const std::string& a, const std::string& b) { return a.compare(0, kKey, b, 0, kKey) < 0; });
  // Nearly sorted: one record in a hundred moved somewhere else.
  for (int i = 0; i < kRecords / 100; ++i) std::swap(recs[rng() % kRecords], recs[rng() % kRecords]);
  write("nearly.txt");
}

void Start() {
  gG.reset(new GlobalFhData());
  gU.reset(new UserData());
  gG->errCell = &gErr;
  gG->eventCheck = NoEvent;
  gG->fileLockLen = 0x7FFFFFFFFFFFFFFFull;
  gG->indexLockOffset = 0x7FFFFFFFFFFFFFFDull;
  FhStartup(53, gG.get(), gU.get());
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/zadsort-XXXXXX";
  gDir = mkdtemp(tmpl.data());
  mkdir(Path("work").c_str(), 0700);
  gLog = fopen(Path("log").c_str(), "w");
  // Must follow the getenv above, which decides where gDir itself goes; from here on TMPDIR names
  // the work directory that the peer gets by -T.
  setenv("TMPDIR", Path("work").c_str(), 1);
  MakeInputs();
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The input name needs a dot, since the label takes what stands before it: "random.txt" with
// 1048576 bytes gives "random, 1 MB" (1048576 >> 20 = 1).
void RunPair(benchmark::State& st, const char* input, uint32_t memory) {
  const std::string base(input, strchr(input, '.'));
  const std::string label = base + ", " + std::to_string(memory >> 20) + " MB";
  for (auto _ : st) {
    // Old output goes before the clock starts, so the comparison below can't pick up a file from
    // an earlier pass.
    unlink(Path("ours.txt").c_str());
    std::string cmd = "-m" + std::to_string(memory) + " -x " + Path(input) + "," + Path("ours.txt") +
                      " -1-" + std::to_string(kKey);
    std::vector<char> text(cmd.begin(), cmd.end());
    text.push_back(0);
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = FhSortIndex(0, nullptr, text.data(), nullptr, gLog, 1);
    const double ours = Since(t0);
    if (rc != 0) {
      fprintf(stderr, "SORT result %d\n", rc);
      st.SkipWithError("SORT failed");
      return;
    }
    unlink(Path("peer.txt").c_str());
    // The b suffix makes -S count bytes; a bare number would mean units of 1024. The records hold
    // letters only, so field 1 is the whole line and -k1.1,1.10 is its first 10 characters. With
    // -s equal keys keep their input order instead of being ordered by the rest of the line.
    const std::string peer = "LC_ALL=C sort -s --parallel=1 -S " + std::to_string(memory) + "b -T " +
                             Path("work") + " -k1.1,1." + std::to_string(kKey) + " -o " +
                             Path("peer.txt") + " " + Path(input);
    // This time includes starting the shell and the sort process, while SORT runs inside this
    // process.
    t0 = std::chrono::steady_clock::now();
    if (system(peer.c_str()) != 0) {
      st.SkipWithError("peer sort failed");
      return;
    }
    const double theirs = Since(t0);
    if (Slurp(Path("ours.txt")) != Slurp(Path("peer.txt"))) {
      st.SkipWithError("outputs differ");
      return;
    }
    // Reached only when both sorts succeeded and their outputs match; a failed pair leaves no
    // entry.
    gSeconds[label + " SORT"] = ours;
    gSeconds[label + " peer"] = theirs;
  }
}

void RandomDefault(benchmark::State& st) { RunPair(st, "random.txt", 1048576); }
void Random64(benchmark::State& st) { RunPair(st, "random.txt", 64u << 20); }
void NearlyDefault(benchmark::State& st) { RunPair(st, "nearly.txt", 1048576); }
void Nearly64(benchmark::State& st) { RunPair(st, "nearly.txt", 64u << 20); }

}  // namespace

// One iteration runs each sort once. The library's own time covers the whole loop body, both sorts
// and the comparison included, so the separate times are in the table main prints.
BENCHMARK(RandomDefault)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Random64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(NearlyDefault)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Nearly64)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  Start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\n%-22s %10s %10s %7s\n", "1M records, 10-byte key", "SORT s", "peer s", "ratio");
  for (const char* what : {"random, 1 MB", "random, 64 MB", "nearly, 1 MB", "nearly, 64 MB"}) {
    auto o = gSeconds.find(std::string(what) + " SORT");
    auto p = gSeconds.find(std::string(what) + " peer");
    // A pair that failed or was filtered out on the command line gets no row.
    if (o == gSeconds.end() || p == gSeconds.end()) continue;
    printf("%-22s %10.3f %10.3f %7.2f\n", what, o->second, p->second, o->second / p->second);
  }
  FhCmdCleanup();
  if (gLog) fclose(gLog);
  for (const char* f : {"random.txt", "nearly.txt", "ours.txt", "peer.txt", "log"}) unlink(Path(f).c_str());
  // rmdir removes only empty directories, so the files go first, then work, then its parent.
  rmdir(Path("work").c_str());
  rmdir(gDir.c_str());
  return 0;
}
