// Case-insensitive comparison, swaps and Base64.
#include <cstring>
#include <string>

#include "testing/fixture.h"

TEST(StrUtil, CaseInsensitiveCompare) {
  EXPECT_EQ(strcmpi("Hello", "hELLO"), 0);
  EXPECT_LT(strcmpi("abc", "ABD"), 0);
  EXPECT_GT(strcmpi("abd", "ABC"), 0);
  EXPECT_LT(strcmpi("ab", "abc"), 0);
  EXPECT_EQ(strcmpi("a", "b"), 'A' - 'B');
  // Only ASCII letters fold.
  EXPECT_NE(strcmpi("\xe4", "\xc4"), 0);
  // memicmp compares by count and goes on past a NUL: with 4 bytes the x and y after it decide,
  // with 3 they are not reached.
  EXPECT_EQ(memicmp("aB\0x", "Ab\0x", 4), 0);
  EXPECT_NE(memicmp("aB\0x", "Ab\0y", 4), 0);
  EXPECT_EQ(memicmp("aB\0x", "Ab\0y", 3), 0);
}

TEST(StrUtil, CaseMapping) {
  char t[] = "MiXeD 123 [Z]";
  ToLower(t);
  EXPECT_STREQ(t, "mixed 123 [z]");
  EXPECT_EQ(ToUpperC('a'), 'A');
  EXPECT_EQ(ToUpperC('z'), 'Z');
  // '{' directly follows 'z' in ASCII, so it catches a range test that is one too wide, as the
  // brackets around Z do for ToLower.
  EXPECT_EQ(ToUpperC('{'), '{');
  EXPECT_EQ(ToUpperC(0xe4), 0xe4u);
}

// Each swap reverses the bytes in place and returns the resulting number. On a little-endian
// machine 01 02 becomes 02 01 in memory, which reads as 0x0102.
TEST(StrUtil, Swaps) {
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SwapU16x(b), 0x0102);
  EXPECT_EQ(b[0], 2);
  uint8_t c[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(SwapU32x(c), 0x11223344u);
  uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SwapU64x(d), 0x0102030405060708ull);
  EXPECT_EQ(d[0], 8);
}

TEST(StrUtil, Base64Table) {
  // The lengths cover every remainder modulo 3, hence no, one and two padding characters. The last
  // entry needs an explicit length because it contains a NUL.
  struct Case { std::string plain, coded; } cases[] = {
      {"", ""},           {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (auto& c : cases) {
    char out[64];
    // The final 1 asks for a terminator, which the string comparison needs and the returned length
    // leaves out.
    uint32_t n = FhEncode64(reinterpret_cast<const uint8_t*>(c.plain.data()), out,
                            static_cast<uint32_t>(c.plain.size()), 1);
    EXPECT_EQ(n, c.coded.size());
    EXPECT_STREQ(out, c.coded.c_str());
    uint8_t back[64];
    uint32_t m = FhDecode64(c.coded.data(), back, static_cast<uint32_t>(c.coded.size()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), c.plain);
  }
}

TEST(StrUtil, Base64DecodeSkipsForeignCharacters) {
  uint8_t out[16];
  const char in[] = "Zm9v\nYm\r\nFy";
  uint32_t n = FhDecode64(in, out, sizeof in - 1, 1);
  EXPECT_EQ(n, 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "foobar");
  // A partial final group gives only its complete bytes.
  EXPECT_EQ(FhDecode64("Zm9vY", out, 5, 0), 3u);
  // Six characters carry 36 bits, which is four whole bytes; the remaining 4 bits are dropped.
  EXPECT_EQ(FhDecode64("Zm9vYm", out, 6, 0), 4u);
  // Without terminate nothing follows the bytes.
  out[1] = 0x77;
  EXPECT_EQ(FhDecode64("Zg", out, 2, 0), 1u);
  EXPECT_EQ(out[1], 0x77);
}
