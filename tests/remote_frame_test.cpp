// Frame compression (kept only when it makes the frame shorter), the
// decompression checks, and the address syntax with its alternate list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "remote/conn.h"
#include "testing/fixture.h"

using namespace zad::remote;

namespace {

// Checks frame compression, the limits on receiving a compressed frame, the count of wait slices
// and the address functions, all without a data manager. Frame builds a frame that either repeats
// or is random; it goes through FhSendCompress and comes back through FhDeCompress or
// FhRecvMsgDeCompress. The library keeps its compression and scratch buffers between calls, so
// TearDown frees them and switches compression off before the base class cleans up.
class FrameTest : public zadtest::LibTest {
 protected:
  void TearDown() override {
    FreeTransportBuffers();
    FhPtrCompressionSetup(0);
    LibTest::TearDown();
  }
};

std::vector<uint8_t> Frame(uint32_t len, bool compressible) {
  std::vector<uint8_t> f(len);
  // Seeding with the length makes the random frames the same on each run. The header is written
  // over the pattern afterwards, so len has to be at least 8.
  std::mt19937 rng(len);
  for (uint32_t i = 0; i < len; ++i) f[i] = compressible ? static_cast<uint8_t>(i % 3) : static_cast<uint8_t>(rng());
  Put32(f.data(), len);
  Put32(f.data() + 4, 0x5052);
  return f;
}

// A compressed frame has an 8-byte head against 4 bytes otherwise, so the data must shrink by more
// than 4. A frame of 12 has 8 bytes to compress and would need them in 3 or fewer; one of 8 cannot
// gain at all.
TEST_F(FrameTest, CompressionKeptOnlyWhenShorter) {
  struct Case {
    uint32_t len;
    bool compressible, compressed;
  } cases[] = {{2000, true, true}, {2000, false, false}, {12, true, false}, {8, true, false}, {64, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.len);
    auto f = Frame(k.len, k.compressible);
    const auto orig = f;
    std::vector<uint8_t> out(LzoWorstCase(k.len) + 8);
    FhSendCompressRec r{f.data(), out.data(), k.len, static_cast<uint32_t>(out.size()), 0};
    ASSERT_EQ(FhSendCompress(&r), 0);
    EXPECT_EQ(r.compressed, k.compressed);
    if (!k.compressed) {
      EXPECT_EQ(r.out, f.data());
      EXPECT_EQ(r.outLen, k.len);
      EXPECT_EQ(f, orig);
      continue;
    }
    EXPECT_EQ(r.out, out.data());
    EXPECT_LT(r.outLen, k.len);
    EXPECT_EQ(Get32(out.data()), r.outLen | kCompressedBit);
    EXPECT_EQ(Get32(out.data() + 4), k.len);
    std::vector<uint8_t> back(k.len - 4);
    // Compression starts at byte 4, so the request code is part of the data and k.len - 4 bytes
    // come back.
    FhCompressRec d{out.data() + 8, back.data(), r.outLen - 8, k.len - 4};
    ASSERT_EQ(FhDeCompress(&d), 0);
    EXPECT_EQ(d.targetLen, k.len - 4);
    EXPECT_EQ(0, memcmp(back.data(), orig.data() + 4, k.len - 4));
  }
}

TEST_F(FrameTest, SmallTargetGoesThroughTheScratchBuffer) {
  auto f = Frame(1000, true);
  std::vector<uint8_t> small(200);
  // The 200-byte target is below the worst case for 996 bytes, so the result is made in scratch
  // memory first. Random data does not shrink to 200 and gives -5.
  FhCompressRec r{f.data() + 4, small.data(), 996, 200};
  ASSERT_EQ(FhCompress(&r), 0);
  EXPECT_LT(r.targetLen, 200u);
  auto noisy = Frame(1000, false);
  FhCompressRec r2{noisy.data() + 4, small.data(), 996, 200};
  EXPECT_EQ(FhCompress(&r2), -5);
  testhost::FailMallocAt(1);
  // Frees the scratch buffer held from the calls above, so that the next call must allocate and
  // meets the failing malloc.
  FreeTransportBuffers();
  FhCompressRec r3{f.data() + 4, small.data(), 996, 200};
  EXPECT_EQ(FhCompress(&r3), -2);
}

TEST_F(FrameTest, CompressionBufferGrowsToTheWorstCase) {
  ASSERT_EQ(FhPtrCompressionSetup(4187), 1u);
  EXPECT_EQ(FhVerCompressBufferSize(2048, 1), 0);
  EXPECT_EQ(g()->compressBufSize, 4187u);  // big enough already
  EXPECT_EQ(FhVerCompressBufferSize(10000, 1), 0);
  EXPECT_GE(g()->compressBufSize, LzoWorstCase(10000) + 8);
  testhost::FailMallocAt(1);
  EXPECT_EQ(FhVerCompressBufferSize(100000, 0), -1);
}

TEST_F(FrameTest, DecompressionRefusesWhatDoesNotFit) {
  ASSERT_EQ(FhPtrCompressionSetup(4187), 1u);
  FileManagerConn c{};
  std::vector<uint8_t> msg(2048);
  c.msgBuf = msg.data();
  c.msgSize = c.recvLimit = 2048;
  auto f = Frame(1500, true);
  std::vector<uint8_t> out(LzoWorstCase(1500) + 8);
  FhSendCompressRec r{f.data(), out.data(), 1500, static_cast<uint32_t>(out.size()), 0};
  ASSERT_EQ(FhSendCompress(&r), 0);
  ASSERT_TRUE(r.compressed);
  // Puts the compressed frame back before each call, since a successful call overwrites msgBuf
  // with the decompressed one. claimed is the original length in the second word, which some cases
  // below make too small or too large.
  auto load = [&](uint32_t claimed) {
    memcpy(msg.data(), out.data(), r.outLen);
    Put32(msg.data(), r.outLen);
    Put32(msg.data() + 4, claimed);
  };
  load(1500);
  ASSERT_EQ(FhRecvMsgDeCompress(&c), 0);
  EXPECT_EQ(Get32(msg.data()), 1500u);
  EXPECT_EQ(0, memcmp(msg.data() + 4, f.data() + 4, 1496));
  load(1400);  // shorter than what the data gives
  EXPECT_NE(FhRecvMsgDeCompress(&c), 0);
  load(1600);  // longer than what the data gives
  EXPECT_EQ(FhRecvMsgDeCompress(&c), -11);
  const size_t before = static_cast<size_t>(testhost::MallocCount());
  load(3000);  // above the buffer: refused before any allocation
  EXPECT_EQ(FhRecvMsgDeCompress(&c), -12);
  EXPECT_EQ(testhost::MallocCount(), before);
  c.recvLimit = 1024;  // above the receive limit
  load(1500);
  EXPECT_EQ(FhRecvMsgDeCompress(&c), -12);
}

// One slice is 5 seconds and the first is not counted: 3600 / 5 = 720 extra slices, 300 / 5 = 60,
// and a resume wait of 180 gives 36.
TEST_F(FrameTest, ReceiveWaitSlices) {
  struct Case {
    uint8_t resume, oneSlice;
    uint32_t resumeWait, maxWait;
    uint32_t extra;
  } cases[] = {
      {0, 0, 0, 0, 720},     // unset: 3600 seconds, at most 721 slices
      {0, 0, 0, 100, 60},    // below 300 counts as 300
      {0, 0, 0, 5000, 720},  // above 3600 counts as 3600
      {0, 0, 0, 1800, 360},
      {0, 1, 0, 0, 0},       // one slice only
      {1, 1, 180, 0, 36},    // a resumable connection waits its resume wait
      {1, 0, 0, 1800, 0},    // without the long wait: one slice, then resume
  };
  for (const Case& k : cases) {
    FileManagerConn c{};
    c.resume = k.resume;
    c.oneSlice = k.oneSlice;
    c.resumeWait = k.resumeWait;
    g()->dmSettings[5] = k.maxWait;
    EXPECT_EQ(ExtraSlices(&c), k.extra) << int(k.resume) << int(k.oneSlice) << " " << k.maxWait;
  }
}

std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST_F(FrameTest, ParseAddresses) {
  struct Case {
    const char* text;
    uint32_t result;
    const char* addr;
    const char* rest;
  } cases[] = {
      {"127.0.0.1:4000", 0, "127.0.0.1:4000", ""},
      {"  \t10.1.2.3  |x", 0, "10.1.2.3:3934", "|x"},
      {"10.1.2.3:77;next", 0, "10.1.2.3:77", ";next"},
      {"", 1, nullptr, nullptr},
      {"  :4000", 1, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    // The parser moves p past what it used, including blanks behind the address, so the caller can
    // go on at the separator. A missing port becomes 3934.
    const char* p = k.text;
    sockaddr_in a{};
    EXPECT_EQ(VorSockParseAddr(&p, &a), k.result) << k.text;
    if (k.result == 0) {
      EXPECT_EQ(Text(a), k.addr) << k.text;
      EXPECT_STREQ(p, k.rest) << k.text;
    }
  }
}

TEST_F(FrameTest, AlternateAddressList) {
  // A semicolon starts a new group and a bar separates the addresses inside one; n counts the
  // alternates behind the primary from 0. With n = 2 the first group is used up, and the search
  // does not run on into the second.
  const char* list = "10.0.0.1:4000|10.0.0.2|10.0.0.3:5000;10.0.0.4|10.0.0.5";
  struct Case {
    const char* primary;
    uint32_t n;
    const char* alt;  // null: none
  } cases[] = {
      {"10.0.0.1:4000", 0, "10.0.0.2:3934"}, {"10.0.0.1:4000", 1, "10.0.0.3:5000"},
      {"10.0.0.1:4000", 2, nullptr},         {"10.0.0.4", 0, "10.0.0.5:3934"},
      {"10.0.0.4", 1, nullptr},              {"10.0.0.9", 0, nullptr},
      {"10.0.0.1", 0, nullptr},  // same address, other port
  };
  for (const Case& k : cases) {
    const char* p = k.primary;
    sockaddr_in prim{}, alt{};
    ASSERT_EQ(VorSockParseAddr(&p, &prim), 0u);
    const uint32_t r = VorSockGetAltIp(&prim, &alt, list, k.n);
    EXPECT_EQ(r, k.alt ? 0u : 1u) << k.primary << " " << k.n;
    if (k.alt && r == 0) {
      EXPECT_EQ(Text(alt), k.alt);
    }
  }
  sockaddr_in prim{}, alt{};
  EXPECT_EQ(VorSockGetAltIp(&prim, &alt, nullptr, 0), 1u);
}

TEST_F(FrameTest, ResolveAndCreate) {
  sockaddr_in a{};
  // An empty host gives the any-address, and the port text wins over the default of 3934, which
  // the next call falls back on as it passes no port.
  ASSERT_EQ(VorSockResolveAddr(&a, "", "81", 3934), 0u);
  EXPECT_EQ(Text(a), "0.0.0.0:81");
  ASSERT_EQ(VorSockResolveAddr(&a, "localhost", nullptr, 3934), 0u);
  EXPECT_EQ(Text(a), "127.0.0.1:3934");
  int32_t fd = -1;
  sockaddr_in local{};
  // The address and port stay zero, so the system picks a free port; the family still has to be
  // set.
  local.sin_family = AF_INET;
  ASSERT_EQ(VorSockCreate(&fd, &local, nullptr), 0u);
  close(fd);
  // Binding to an address this machine does not have fails with 2.
  ASSERT_EQ(VorSockResolveAddr(&local, "192.0.2.1", "0", 0), 0u);
  EXPECT_EQ(VorSockCreate(&fd, &local, nullptr), 2u);
}

}  // namespace
