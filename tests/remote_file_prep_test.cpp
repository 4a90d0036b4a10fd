// ISI and AAM prepares on the test data manager through the VA_ calls: a
// file prepared and written on the data manager is, byte for byte, the file
// the same statements make locally; the prepare requests arrive as laid
// out; redirect files route opens and prepares of index files to the data
// manager; the current key of a served ISI file reads as a local one's; an
// open or prepare reply that does not add up is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dmname.h"
#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "index/isi/isi_desc.h"
#include "remote/conn.h"
#include "remote/man_file.h"
#include "testing/fixture.h"
#include "tests/remote_file_env.h"

using namespace zad;

namespace {

class RemotePrep : public zadtest::RemoteFileTest {
 protected:
  void SetUp() override {
    RemoteFileTest::SetUp();
    ASSERT_EQ(ZadAdezadInit(), 0);
    ASSERT_EQ(mkdir((dir / "served").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "local").c_str(), 0700), 0);
  }
  bool Start(uint32_t flags) {
    return server.Start({"--dir", dir / "served", "--flags", std::to_string(flags | 0x2)}, dir / "dataman.log");
  }
  std::string Remote(const std::string& file) { return file + "|" + server.address(); }
  // Runs an open or prepare in the local directory, so that it stores the
  // bare names the data manager is given.
  VA_HANDLE InLocal(const std::function<VA_HANDLE()>& open) {
    EXPECT_EQ(chdir((dir / "local").c_str()), 0);
    const VA_HANDLE h = open();
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    return h;
  }
  // A redirect file in the local directory naming a file of the server.
  void Redirect(const std::string& local, const std::string& served) {
    FmanagerInfo rec;
    FmiInit(&rec);
    strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffHost), "127.0.0.1");
    strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffFile), served.c_str());
    FmiSetPort(&rec, static_cast<uint16_t>(server.port()));
    std::ofstream(dir / ("local/" + local), std::ios::binary)
        .write(reinterpret_cast<const char*>(rec.raw), sizeof rec.raw);
  }
  static std::string Text(const std::vector<uint8_t>& q, size_t off) {
    return reinterpret_cast<const char*>(q.data() + off);
  }
  static bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }
};

// Where two files' bytes first differ: -1 when they are the same.
long FirstDiff(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

std::string Rec(const char* text, uint16_t len) {
  std::string r(text);
  r.resize(len, ' ');
  return r;
}

// Writes, reads in key order both ways, the current key after each read, an
// update, a delete and a read by the key the first read found. Writes and
// updates show whether they succeeded (their record length is the file's on
// a data manager, the record's for a local variable-length file).
std::vector<std::string> IsiScript(VA_HANDLE h, uint16_t recLen, bool fixed) {
  std::vector<std::string> t;
  char buf[64], key[64];
  auto rd = [&](const char* tag, int32_t r) {
    t.push_back(tag + std::to_string(r) + ":" + (r > 0 ? std::string(buf, static_cast<size_t>(r - 1)) : ""));
    const int32_t k = VA_IsiReadKey(h, key, sizeof key);
    t.push_back("k" + std::to_string(k) + ":" + (k > 0 ? std::string(key, static_cast<size_t>(k)) : ""));
  };
  for (const char* r : {"aaaaa-1--Q-a", "ccccc-3--X-a", "bbbbb-2--Q-a", "bbbbb-2--R-a", "ddddd-4--Q-b",
                        "Eeeee-5--Q-a"}) {
    const std::string rec = fixed ? Rec(r, recLen) : std::string(r);
    t.push_back(VA_IsiWrite(h, rec.data(), static_cast<int32_t>(rec.size()), nullptr, 0) > 0 ? "w" : "w failed");
  }
  rd("r", VA_IsiRead(h, buf, sizeof buf, "", 0));
  for (int i = 0; i < 7; ++i) rd("n", VA_IsiReadKS(h, buf, sizeof buf));
  for (int i = 0; i < 2; ++i) rd("p", VA_IsiReadKP(h, buf, sizeof buf));
  rd("r", VA_IsiRead(h, buf, sizeof buf, "", 0));
  rd("n", VA_IsiReadKS(h, buf, sizeof buf));
  const int32_t k = VA_IsiReadKey(h, key, sizeof key);
  const std::string first(key, static_cast<size_t>(k > 0 ? k : 0));
  const std::string upd = fixed ? Rec("aaaaa-1--U-a", recLen) : std::string("aaaaa-1--U-a");
  t.push_back(VA_IsiUpdate(h, upd.data(), static_cast<int32_t>(upd.size())) > 0 ? "u" : "u failed");
  rd("r", VA_IsiRead(h, buf, sizeof buf, first.data(), static_cast<int32_t>(first.size())));
  t.push_back("d" + std::to_string(VA_IsiDelete(h, first.data(), static_cast<int32_t>(first.size()))));
  rd("r", VA_IsiRead(h, buf, sizeof buf, first.data(), static_cast<int32_t>(first.size())));
  rd("n", VA_IsiReadKS(h, buf, sizeof buf));
  return t;
}

struct IsiCase {
  const char* name;
  const char* spec;
  uint32_t opts;
  uint16_t recLen;
  uint32_t serverFlags;
  uint32_t hostOptions;  // the host's 87-layout options
  bool keyText;          // the extended prepare carries the key text
};

// A key text longer than the message buffer: the commas between its parts
// are skipped, and a command text that long is not kept in the header.
const std::string kLongSpec = "1-5" + std::string(2500, ',') + "u";

const IsiCase kIsiCases[] = {
    {"one segment, plain prepare", "1-5", VA_FIXED | VA_OPEN_EXCL | VA_EOR_LF, 12, 0, 0, false},
    {"segments and criteria, upper-case keys, extended prepare", "7-8,1-3,p10#X,p12=a,u", VA_FIXED | VA_EOR_CRLF,
     12, 0x10, 0, true},
    {"variable records without duplicate keys, extended prepare", "1-4,n", VA_EOR_LF, 20, 0x10 | 0x1000, 0, true},
    {"the 87 layout asked by the host", "1-5", VA_FIXED | VA_EOR_LF, 12, 0x10, kOptPrep87, true},
    {"the 87B variant asked by the host", "1-5", VA_FIXED | VA_EOR_LF, 12, 0, kOptPrep87 | kOptPrep87B, false},
    {"a key text longer than the message buffer", kLongSpec.c_str(), VA_FIXED | VA_EOR_LF, 12, 0x10, 0, true},
};

TEST_F(RemotePrep, IsiPrepareOnADataManagerMakesTheFilesALocalPrepareMakes) {
  int n = 0;
  for (const IsiCase& c : kIsiCases) {
    SCOPED_TRACE(c.name);
    server.Stop();
    ASSERT_TRUE(Start(c.serverFlags));
    const std::string base = "i" + std::to_string(n++);
    const std::string data = base + ".dat", index = base + ".isi";
    const auto dl = static_cast<int32_t>(data.size());
    const uint32_t keep = pGlobalFhData->options;
    pGlobalFhData->options |= c.hostOptions;
    const bool fixed = (c.opts & VA_FIXED) != 0;
    VA_HANDLE l = InLocal([&] {
      return VA_IsiPrep(data.c_str(), dl, index.c_str(), static_cast<int32_t>(index.size()), c.recLen, c.spec, 0, c.opts);
    });
    ASSERT_GT(l, 0);
    const std::vector<std::string> local = IsiScript(l, c.recLen, fixed);
    EXPECT_EQ(VA_IsiClose(l), 1);
    const std::string remote = Remote(index);
    VA_HANDLE r =
        VA_IsiPrep(data.c_str(), dl, remote.c_str(), static_cast<int32_t>(remote.size()), c.recLen, c.spec, 0, c.opts);
    pGlobalFhData->options = keep;
    ASSERT_GT(r, 0) << r;
    EXPECT_EQ(IsiScript(r, c.recLen, fixed), local);
    EXPECT_EQ(VA_IsiClose(r), 1);
    EXPECT_EQ(pGlobalFhData->connections, nullptr);

    EXPECT_EQ(FirstDiff(Read(dir / ("served/" + data)), Read(dir / ("local/" + data))), -1);
    const std::string want = Read(dir / ("local/" + index)), got = Read(dir / ("served/" + index));
    ASSERT_EQ(got.size(), want.size());
    if (c.keyText) {
      EXPECT_EQ(FirstDiff(got, want), -1);
    } else {
      // Without the key text the new index has no command text; everything
      // else is the same.
      const size_t command = c.hostOptions ? 128 : 496, end = c.hostOptions ? 384 : 1024;
      EXPECT_EQ(FirstDiff(got.substr(0, command), want.substr(0, command)), -1);
      EXPECT_EQ(got[command], 0);
      EXPECT_NE(want[command], 0);
      EXPECT_EQ(FirstDiff(got.substr(end), want.substr(end)), -1);
    }

    // The request, field by field.
    const auto plain = Requests(0x5049), extended = Requests(0x504A);
    ASSERT_EQ(plain.size() + extended.size(), 1u);
    const std::vector<uint8_t>& q = c.keyText ? extended.at(0) : plain.at(0);
    const uint32_t optionBits = c.hostOptions == 0 ? 0 : (c.hostOptions & kOptPrep87B) ? 0x6000 : 0x2000;
    EXPECT_EQ(W(q, 32) & 0x6000, optionBits);
    EXPECT_EQ(W(q, 28), c.recLen);
    EXPECT_EQ(W(q, 12), 0u);  // the record-lock wait
    // The key segments and criteria of the new header, widened to words.
    const bool crit = strchr(c.spec, 'p') != nullptr;
    const uint32_t keyLen = crit ? 5 : strlen(c.spec) > 2 && c.spec[2] == '4' ? 4 : 5;
    EXPECT_EQ(W(q, 36), keyLen);
    const size_t flags = c.keyText ? 340 : 928, kinds = c.keyText ? 352 : 940;
    EXPECT_EQ(q[flags + 2], strchr(c.spec, 'u') ? 1 : 0);  // upper-case keys
    EXPECT_EQ(q[flags + 3], strchr(c.spec, 'n') ? 1 : 0);  // no duplicate keys
    EXPECT_EQ(q[flags + 6], fixed ? 1 : 0);
    EXPECT_EQ(q[flags + 4], (c.opts & 0xF) == VA_EOR_CRLF ? kEorCRLF : kEorLF);
    if (crit) {
      EXPECT_EQ(W(q, 80), 6u);  // columns 7-8
      EXPECT_EQ(W(q, 204), 2u);
      EXPECT_EQ(W(q, 84), 0u);  // columns 1-3
      EXPECT_EQ(W(q, 208), 3u);
      EXPECT_EQ(W(q, 40), 10u);
      EXPECT_EQ(W(q, 44), 12u);
      EXPECT_EQ(q[kinds], 0x10);
      EXPECT_EQ(q[kinds + 1], 0x20);
      EXPECT_EQ(q[kinds + 10], 'X');
      EXPECT_EQ(q[kinds + 11], 'a');
      EXPECT_EQ(W(q, 48), 0u);
    } else {
      EXPECT_EQ(W(q, 80), 0u);
      EXPECT_EQ(W(q, 204), keyLen);
      EXPECT_EQ(W(q, 208), 0u);
      EXPECT_EQ(W(q, 40), 0u);
    }
    if (c.keyText) {
      const uint32_t isiEnd = W(q, 328), dataEnd = W(q, 332);
      const std::string isi = Text(q, 374), dat = Text(q, 374 + isiEnd), key = Text(q, 374 + dataEnd);
      EXPECT_EQ(isiEnd, isi.size() + 1);
      EXPECT_EQ(dataEnd, isiEnd + dat.size() + 1);
      EXPECT_TRUE(EndsWith(isi, index));
      EXPECT_TRUE(EndsWith(dat, data));
      EXPECT_EQ(key, std::string("-") + c.spec);
      EXPECT_EQ(W(q, 0) & 0xFFFFFF, 376 + dataEnd + key.size() + 1);
      // A request that does not fit the message buffer grows it, and the
      // server is told first.
      EXPECT_EQ(server.Log("client-size").size(), W(q, 0) > 2048 ? 1u : 0u);
    } else {
      EXPECT_EQ(W(q, 0) & 0xFFFFFF, 964u);
      EXPECT_TRUE(EndsWith(Text(q, 328), index));
      EXPECT_TRUE(EndsWith(Text(q, 628), data));
      EXPECT_EQ(q[960], 0);  // the abort fields: the host polls no aborts
    }
  }
}

// Writes, reads by key fragments forward and back, an update and a delete.
std::vector<std::string> AamScript(VA_HANDLE h, uint16_t recLen, bool fixed) {
  std::vector<std::string> t;
  char buf[64];
  auto res = [&](const char* tag, int32_t r) {
    t.push_back(tag + std::to_string(r) + ":" + (r > 0 ? std::string(buf, static_cast<size_t>(r - 1)) : ""));
  };
  auto rec = [&](const char* r) { return fixed ? Rec(r, recLen) : std::string(r); };
  for (const char* r : {"Smith     London    L", "Jones     Paris     L", "Smithers  Londonderr ", "smithy    leeds     L"}) {
    const std::string w = rec(r);
    t.push_back(VA_AamWrite(h, w.data(), static_cast<int32_t>(w.size())) > 0 ? "w" : "w failed");
  }
  res("r", VA_AamRead(h, buf, sizeof buf, "01Fmit", 6));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  res("p", VA_AamReadKGP(h, buf, sizeof buf));
  res("r", VA_AamRead(h, buf, sizeof buf, "02XLondon", 9));
  const std::string u = rec("Smith     Leeds     L");
  t.push_back(VA_AamUpdate(h, u.data(), static_cast<int32_t>(u.size())) > 0 ? "u" : "u failed");
  res("r", VA_AamRead(h, buf, sizeof buf, "02FLeeds", 8));
  res("n", VA_AamReadKG(h, buf, sizeof buf));
  res("r", VA_AamRead(h, buf, sizeof buf, "01FJones", 8));
  t.push_back("d" + std::to_string(VA_AamDelete(h)));
  res("r", VA_AamRead(h, buf, sizeof buf, "01FJones", 8));
  return t;
}

struct AamCase {
  const char* name;
  const char* keys;
  uint32_t opts;
  uint16_t recLen;
  uint32_t hostOptions;
};

const AamCase kAamCases[] = {
    {"two keys, fixed records", "1-10,11-20", VA_FIXED | VA_OPEN_EXCL | VA_EOR_LF, 21, 0},
    {"primary selection, upper-case keys, an unhashed key, don't-care", "1-10,X11-20,P21='L',U,D=*",
     VA_FIXED | VA_EOR_CRLF, 21, 0},
    {"variable records", "1-10,11-20,W", VA_EOR_LF, 30, 0},
    {"the 87 layout asked by the host", "1-10,11-20", VA_FIXED | VA_EOR_LF, 21, kOptPrep87},
};

TEST_F(RemotePrep, AamPrepareOnADataManagerMakesTheFilesALocalPrepareMakes) {
  ASSERT_TRUE(Start(0));
  int n = 0;
  for (const AamCase& c : kAamCases) {
    SCOPED_TRACE(c.name);
    const std::string base = "a" + std::to_string(n++);
    const std::string data = base + ".txt", index = base + ".aam";
    const auto dl = static_cast<int32_t>(data.size());
    const auto kl = static_cast<int32_t>(strlen(c.keys));
    const bool fixed = (c.opts & VA_FIXED) != 0;
    const uint32_t keep = pGlobalFhData->options;
    pGlobalFhData->options |= c.hostOptions;
    VA_HANDLE l = InLocal([&] {
      return VA_AamPrep(data.c_str(), dl, index.c_str(), static_cast<int32_t>(index.size()), c.recLen, c.keys, kl,
                        c.opts);
    });
    ASSERT_GT(l, 0);
    const std::vector<std::string> local = AamScript(l, c.recLen, fixed);
    EXPECT_EQ(VA_AamClose(l), 1);
    const std::string remote = Remote(index);
    VA_HANDLE r = VA_AamPrep(data.c_str(), dl, remote.c_str(), static_cast<int32_t>(remote.size()), c.recLen, c.keys,
                             kl, c.opts);
    pGlobalFhData->options = keep;
    ASSERT_GT(r, 0) << r;
    EXPECT_EQ(AamScript(r, c.recLen, fixed), local);
    EXPECT_EQ(VA_AamClose(r), 1);
    EXPECT_EQ(FirstDiff(Read(dir / ("served/" + data)), Read(dir / ("local/" + data))), -1);
    const std::string want = Read(dir / ("local/" + index));
    EXPECT_GT(want.size(), 65536u);
    EXPECT_EQ(FirstDiff(Read(dir / ("served/" + index)), want), -1);
  }
  EXPECT_EQ(pGlobalFhData->connections, nullptr);

  // The requests, field by field.
  const auto reqs = Requests(0x5039);
  ASSERT_EQ(reqs.size(), std::size(kAamCases));
  for (const auto& q : reqs) {
    EXPECT_EQ(W(q, 0) & 0xFFFFFF, 1448u);
    EXPECT_EQ(q[1432], 0);  // the abort marker
  }
  const auto& plain = reqs[0];
  EXPECT_TRUE(EndsWith(Text(plain, 816), "a0.aam"));
  EXPECT_TRUE(EndsWith(Text(plain, 1116), "a0.txt"));
  EXPECT_EQ(W(plain, 24), 21u);
  EXPECT_EQ(W(plain, 40), 21u);
  EXPECT_EQ(W(plain, 36), 0u);
  EXPECT_EQ(plain[1427], 1);  // Exclusive
  EXPECT_EQ(plain[1422], 1);  // fixed-length records
  EXPECT_EQ(plain[1433], '?');
  EXPECT_EQ(plain[1434], 0);
  const std::pair<uint32_t, uint32_t> keys[] = {{0, 10}, {10, 10}, {0, 0}};
  for (size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(W(plain, 48 + 4 * i), keys[i].first) << i;
    EXPECT_EQ(W(plain, 432 + 4 * i), keys[i].second) << i;
  }
  const auto& sel = reqs[1];
  EXPECT_EQ(W(sel, 36), 1u);  // upper-case keys
  EXPECT_EQ(W(sel, 48 + 4), 0x8000u | 10);  // the second key is compared, not hashed
  EXPECT_EQ(W(sel, 44), 20u);
  EXPECT_EQ(sel[1433], '*');
  EXPECT_EQ(sel[1434], 1);
  EXPECT_EQ(sel[1435], '=');
  EXPECT_EQ(sel[1436], 'L');
  EXPECT_EQ(sel[1420], kEorCRLF);
  EXPECT_EQ(reqs[2][1417], 1);  // records appended
  EXPECT_EQ(reqs[2][1422], 0);
  EXPECT_EQ(W(reqs[3], 32) & 0x6000, 0x2000u);
}

TEST_F(RemotePrep, RedirectFilesOpenAndPrepareServedIndexes) {
  ASSERT_TRUE(Start(0x10));
  // Files made on the server, reached through redirect files.
  const std::string isi = Remote("s.isi"), aam = Remote("s.aam");
  VA_HANDLE h = VA_IsiPrep("s.dat", 5, isi.c_str(), static_cast<int32_t>(isi.size()), 12, "1-5", 0, VA_FIXED);
  ASSERT_GT(h, 0);
  const std::string rec = Rec("keyaa-isi", 12);
  ASSERT_EQ(VA_IsiWrite(h, rec.data(), 12, nullptr, 0), 13);
  ASSERT_EQ(VA_IsiClose(h), 1);
  h = VA_AamPrep("t.txt", 5, aam.c_str(), static_cast<int32_t>(aam.size()), 12, "1-5", 3, VA_FIXED);
  ASSERT_GT(h, 0);
  const std::string arec = Rec("Smith-aam", 12);
  ASSERT_EQ(VA_AamWrite(h, arec.data(), 12), 13);
  ASSERT_EQ(VA_AamClose(h), 1);
  Redirect("r.isi", "s.isi");
  Redirect("r.aam", "s.aam");
  char buf[32];
  h = VA_IsiOpen("local/r.isi", 11, 0);
  ASSERT_GT(h, 0) << h;
  ASSERT_EQ(VA_IsiRead(h, buf, sizeof buf, "keyaa", 5), 13);
  EXPECT_EQ(std::string(buf, 12), rec);
  EXPECT_EQ(VA_IsiReadKey(h, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "keyaa");
  EXPECT_EQ(VA_IsiClose(h), 1);
  h = VA_AamOpen("local/r.aam", 11, 0, 0);
  ASSERT_GT(h, 0) << h;
  ASSERT_EQ(VA_AamRead(h, buf, sizeof buf, "01Fmit", 6), 13);
  EXPECT_EQ(std::string(buf, 12), arec);
  EXPECT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Requests(0x5040).size(), 1u);
  EXPECT_EQ(Requests(0x5030).size(), 1u);

  // A prepare through a redirect file makes the file it names on the server
  // and leaves the redirect file as it was.
  Redirect("p.isi", "n.isi");
  Redirect("p.aam", "n.aam");
  const std::string redirect = Read(dir / "local/p.isi");
  h = VA_IsiPrep("n.dat", 5, "local/p.isi", 11, 12, "1-5", 0, VA_FIXED);
  ASSERT_GT(h, 0) << h;
  ASSERT_EQ(VA_IsiWrite(h, rec.data(), 12, nullptr, 0), 13);
  EXPECT_EQ(VA_IsiClose(h), 1);
  h = VA_AamPrep("n.txt", 5, "local/p.aam", 11, 12, "1-5", 3, VA_FIXED);
  ASSERT_GT(h, 0) << h;
  ASSERT_EQ(VA_AamWrite(h, arec.data(), 12), 13);
  EXPECT_EQ(VA_AamClose(h), 1);
  EXPECT_EQ(Read(dir / "served/n.dat"), rec + "\n");
  EXPECT_EQ(Read(dir / "served/n.txt"), arec + "\n");
  EXPECT_EQ(Read(dir / "served/n.isi").substr(0, 4), "VISI");
  EXPECT_EQ(Read(dir / "served/n.aam").substr(0, 4), "VAAM");
  EXPECT_EQ(Read(dir / "local/p.isi"), redirect);
  EXPECT_EQ(Read(dir / "local/p.aam").size(), kFmiSize);
  EXPECT_TRUE(EndsWith(Text(Requests(0x504A).at(1), 374), "n.isi"));
  EXPECT_TRUE(EndsWith(Text(Requests(0x5039).at(1), 816), "n.aam"));
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

TEST_F(RemotePrep, AnExtendedPrepareWithoutAKeyTextGoesOutPlain) {
  ASSERT_TRUE(Start(0x10));
  FmanagerInfo rec;
  FmiInit(&rec);
  strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffHost), "127.0.0.1");
  FmiSetPort(&rec, static_cast<uint16_t>(server.port()));
  int n = 0;
  for (const char* keyText : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(keyText ? "empty" : "none");
    const std::string index = "e" + std::to_string(n) + ".isi", data = "e" + std::to_string(n++) + ".dat";
    strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffFile), index.c_str());
    // An FCB as an ISI prepare leaves it: one key segment of columns 1-5.
    auto desc = std::make_unique<IsiDescriptor>();
    IsiBindBuffers(desc.get());
    IsiHeader{desc->header}.SetSeg(0, 0, 5);
    FCB f{};
    f.context = desc.get();
    FcbSetKind(&f, kKindIsi);
    f.recordLen = 12;
    f.eorType = kEorLF;
    f.flagsB |= kFbFixed;
    f.mode = kModeExclusive;
    ASSERT_EQ(FhManPrepIEx(&f, &rec, data.c_str(), keyText, 0x10, 5), 0);
    EXPECT_EQ(FhManCloseI(&f, 0), 0);
    OsFree(f.bufferAlloc);
    EXPECT_EQ(Read(dir / ("served/" + index)).substr(0, 4), "VISI");
  }
  EXPECT_EQ(Requests(0x5049).size(), 2u);
  EXPECT_TRUE(Requests(0x504A).empty());
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

TEST_F(RemotePrep, APrepareThatTheServerRefusesFailsAndLeavesNoConnection) {
  ASSERT_TRUE(Start(0x10));
  // The data file the server is to make is a directory there.
  ASSERT_EQ(mkdir((dir / "served/x.dat").c_str(), 0700), 0);
  const std::string isi = Remote("x.isi"), aam = Remote("x.aam");
  EXPECT_LT(VA_IsiPrep("x.dat", 5, isi.c_str(), static_cast<int32_t>(isi.size()), 12, "1-5", 0, VA_FIXED), 0);
  EXPECT_LT(VA_AamPrep("x.dat", 5, aam.c_str(), static_cast<int32_t>(aam.size()), 12, "1-5", 3, VA_FIXED), 0);
  EXPECT_EQ(Requests(0x504A).size(), 1u);
  EXPECT_EQ(Requests(0x5039).size(), 1u);
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
  EXPECT_EQ(server.Log("logoff").size(), 2u);
}

}  // namespace

namespace {

// An open or prepare reply is taken only when it adds up: the expected
// opcode, the whole head, an end-of-record type the record engine knows and
// a record that fits a block with its end of record. A reply that the
// server sent for a file it opened but that cannot be taken closes that
// file again.
class OpenReplyTest : public zadtest::LibTest {};

TEST_F(OpenReplyTest, AReplyThatDoesNotAddUpIsRefused) {
  g()->dmNameXlat = [](FCB*, const char* name, char* out, uint32_t, uint32_t, uint32_t) -> uint32_t {
    strcpy(out, name);
    return 0;
  };
  struct Case {
    const char* name;
    uint32_t op, length;
    uint16_t recLen;
    uint8_t eor;
    uint16_t want;
    bool closed;  // a CLOSE of the server's handle followed
  };
  const Case cases[] = {
      {"taken", 0x5142, 24, 20, kEorLF, 0, false},
      {"the longest record that fits a block", 0x5142, 24, 65533, kEorCRLF, 0, false},
      {"a record too long for a block", 0x5142, 24, 65534, kEorCRLF, kErrDmProtocol, true},
      {"an unknown end-of-record type", 0x5142, 24, 20, 4, kErrDmProtocol, true},
      {"a reply without the end-of-record type", 0x5142, 20, 20, kEorLF, kErrOs, false},
      {"the reply of an open", 0x5140, 24, 20, kEorLF, kErrOs, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FileManagerConn c{};
    ASSERT_TRUE(zad::remote::AllocConnBuffers(&c));
    c.sock = sv[0];
    c.oneSlice = 1;
    c.refCount = 2;  // the logoff of a refused reply leaves it to the test
    c.msgSize = c.recvLimit = 2048;
    uint8_t reply[24] = {};
    zad::remote::Put32(reply, k.length);
    zad::remote::Put32(reply + 4, k.op);
    zad::remote::Put32(reply + 12, 77);
    reply[16] = static_cast<uint8_t>(k.recLen);
    reply[17] = static_cast<uint8_t>(k.recLen >> 8);
    reply[20] = k.eor;
    ASSERT_EQ(write(sv[1], reply, k.length), static_cast<ssize_t>(k.length));
    shutdown(sv[1], SHUT_WR);
    FCB f{};
    FmanagerInfo rec;
    FmiInit(&rec);
    strcpy(reinterpret_cast<char*>(rec.raw + kFmiOffFile), "f.isi");
    EXPECT_EQ(FhManPrepI(&c, &f, &rec, "f.dat", 0, 5), k.want);
    if (k.want == 0) {
      EXPECT_EQ(f.conn, &c);
      EXPECT_EQ(f.descriptor, 77);
      EXPECT_EQ(f.recordLen, k.recLen);
      EXPECT_EQ(f.bufferCap, k.recLen + f.eorLen + 2u);
    } else {
      EXPECT_EQ(f.conn, nullptr);
      EXPECT_EQ(c.refCount, 1u);
    }
    // What the client sent: the prepare, and the CLOSE when one followed.
    std::vector<uint8_t> sent(4096);
    const ssize_t got = read(sv[1], sent.data(), sent.size());
    ASSERT_GE(got, 964);
    EXPECT_EQ(zad::remote::Get32(sent.data() + 4), 0x5049u);
    EXPECT_EQ(got > 964, k.closed);
    if (k.closed && got >= 964 + 24) {
      EXPECT_EQ(zad::remote::Get32(sent.data() + 964 + 4), 0x5041u);
      EXPECT_EQ(zad::remote::Get32(sent.data() + 964 + 12), 77u);
    }
    OsFree(f.bufferAlloc);
    close(sv[0]);
    close(sv[1]);
    zad::remote::FreeConnBuffers(&c);
  }
}

}  // namespace
