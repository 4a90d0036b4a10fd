// The Square cipher, buffer encryption with its tail rule, the key-set
// set-up of the encryption callback and the key schedules of the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "remote/crypt.h"

#ifdef ZAD_HAVE_CRYPTOPP
#include <cryptopp/square.h>
#endif

namespace {

std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> b;
  for (; s[0] && s[1]; s += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return b;
}

// The published vectors load words big-endian; ours little-endian: the same
// vector applies after reversing the bytes of each 4-byte group.
std::vector<uint8_t> Regroup(std::vector<uint8_t> b) {
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
  return b;
}

TEST(Square, KnownAnswers) {
  struct Case {
    const char *key, *plain, *cipher;  // big-endian word convention
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f",
       "7c3491d94994e70f0ec2e7a5ccb5a14f"},
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "3c00428f8abbc0b84f057cc19c26f8cf"},
      {"80000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
       "bb6460101f45fb0a534be5641875977c"},
  };
  for (const Case& c : cases) {
    auto key = Regroup(Hex(c.key)), plain = Regroup(Hex(c.plain)), cipher = Regroup(Hex(c.cipher));
    SquareKeySchedule e, d;
    squareGenerateRoundkeys(key.data(), e, d);
    uint8_t block[16];
    memcpy(block, plain.data(), 16);
    squareEncrypt(block, e);
    EXPECT_EQ(0, memcmp(block, cipher.data(), 16)) << c.key;
    squareDecrypt(block, d);
    EXPECT_EQ(0, memcmp(block, plain.data(), 16)) << c.key;
  }
}

TEST(Square, RandomRoundTripsAndKeySensitivity) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    uint8_t key[16], plain[16], block[16];
    for (int k = 0; k < 16; ++k) key[k] = static_cast<uint8_t>(rng()), plain[k] = static_cast<uint8_t>(rng());
    SquareKeySchedule e, d;
    squareGenerateRoundkeys(key, e, d);
    memcpy(block, plain, 16);
    squareEncrypt(block, e);
    EXPECT_NE(0, memcmp(block, plain, 16));
    uint8_t other[16];
    memcpy(other, block, 16);
    squareDecrypt(block, d);
    ASSERT_EQ(0, memcmp(block, plain, 16));
    // One key bit changed gives another ciphertext.
    key[i % 16] ^= static_cast<uint8_t>(1u << (i % 8));
    squareGenerateRoundkeys(key, e, d);
    memcpy(block, plain, 16);
    squareEncrypt(block, e);
    EXPECT_NE(0, memcmp(block, other, 16));
  }
}

TEST(Square, ScheduleShape) {
  // Round key 8 is the evolved key itself; theta of a zero key is zero, so a
  // zero key gives round key 0 = 0 and the decryption schedule's last key too.
  uint8_t key[16] = {};
  SquareKeySchedule e, d;
  squareGenerateRoundkeys(key, e, d);
  for (int w = 0; w < 4; ++w) {
    EXPECT_EQ(e[0][w], 0u);
    EXPECT_EQ(d[8][w], 0u);
    EXPECT_EQ(d[0][w], e[8][w]);
  }
  // The first evolution step adds the constant 0x01000000 to word 0.
  EXPECT_EQ(d[7][0], 0x01000000u);
  uint32_t in[4] = {0x01000000, 0, 0, 0}, out[4];
  squareTransform(in, out);
  // Row (1, 0, 0, 0) times 2 + x + x^2 + 3x^3 is (2, 1, 1, 3).
  EXPECT_EQ(out[0], 0x02010103u);
}

#ifdef ZAD_HAVE_CRYPTOPP
TEST(Square, AgreesWithCryptopp) {
  std::mt19937 rng(11);
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> key(16), plain(16), theirs(16);
    for (int k = 0; k < 16; ++k) key[k] = static_cast<uint8_t>(rng()), plain[k] = static_cast<uint8_t>(rng());
    auto bk = Regroup(key), bp = Regroup(plain);
    CryptoPP::Square::Encryption enc(bk.data(), 16);
    enc.ProcessBlock(bp.data(), theirs.data());
    SquareKeySchedule e, d;
    squareGenerateRoundkeys(key.data(), e, d);
    squareEncrypt(plain.data(), e);
    EXPECT_EQ(plain, Regroup(theirs));
  }
}
#else
TEST(Square, AgreesWithCryptopp) { GTEST_SKIP() << "Crypto++ is not installed"; }
#endif

CryptKeySet PublicSet(uint8_t seed) {
  CryptKeySet k{};
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(seed + 13 * i);
  squareGenerateRoundkeys(key, k.publicEnc, k.publicDec);
  k.mode = zad::remote::kKeyModePublic;
  return k;
}

TEST(BufferCrypt, TailRuleByteForByte) {
  CryptKeySet k = PublicSet(3);
  const uint16_t K = static_cast<uint16_t>(k.publicEnc[0][3]);
  // 35 bytes: two blocks by the cipher, one 16-bit word rotated right by 1 and
  // XORed with K, then one byte XORed with the low byte of K.
  std::vector<uint8_t> b(35);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> orig = b;
  EncryptDecryptUserBuff(b.data(), 35, 1, &k, 0);
  uint8_t blk[16];
  memcpy(blk, orig.data(), 16);
  squareEncrypt(blk, k.publicEnc);
  EXPECT_EQ(0, memcmp(b.data(), blk, 16));
  const uint16_t w = static_cast<uint16_t>(orig[32] | orig[33] << 8);
  const uint16_t want = static_cast<uint16_t>(((w >> 1) | (w << 15)) ^ K);
  EXPECT_EQ(b[32], static_cast<uint8_t>(want));
  EXPECT_EQ(b[33], static_cast<uint8_t>(want >> 8));
  EXPECT_EQ(b[34], static_cast<uint8_t>(orig[34] ^ static_cast<uint8_t>(K)));

  // A 7-byte tail: words rotated right by 3, 2 and 1 in order.
  std::vector<uint8_t> t(7);
  for (int i = 0; i < 7; ++i) t[i] = static_cast<uint8_t>(0x30 + i);
  std::vector<uint8_t> to = t;
  EncryptDecryptUserBuff(t.data(), 7, 1, &k, 0);
  for (int i = 0; i < 3; ++i) {
    const uint16_t v = static_cast<uint16_t>(to[2 * i] | to[2 * i + 1] << 8);
    const int r = 3 - i;
    const uint16_t e = static_cast<uint16_t>(((v >> r) | (v << (16 - r))) ^ K);
    EXPECT_EQ(t[2 * i] | t[2 * i + 1] << 8, e) << i;
  }
}

TEST(BufferCrypt, LengthsWithoutTailAndOneByte) {
  CryptKeySet k = PublicSet(9);
  for (uint32_t n : {16u, 32u}) {
    std::vector<uint8_t> b(n, 0x41), orig = b;
    EncryptDecryptUserBuff(b.data(), n, 1, &k, 0);
    for (uint32_t blkStart = 0; blkStart < n; blkStart += 16) {
      uint8_t blk[16];
      memcpy(blk, orig.data() + blkStart, 16);
      squareEncrypt(blk, k.publicEnc);
      EXPECT_EQ(0, memcmp(b.data() + blkStart, blk, 16));
    }
  }
  uint8_t one[2] = {0x5A, 0x77};
  EncryptDecryptUserBuff(one, 1, 1, &k, 0);
  EXPECT_EQ(one[0], static_cast<uint8_t>(0x5A ^ static_cast<uint8_t>(k.publicEnc[0][3])));
  EXPECT_EQ(one[1], 0x77);
}

TEST(BufferCrypt, EveryLengthRoundTripsInBothModesAndWithSwap) {
  CryptKeySet k = PublicSet(21);
  uint8_t lk[16];
  for (int i = 0; i < 16; ++i) lk[i] = static_cast<uint8_t>(200 - i);
  squareGenerateRoundkeys(lk, k.logonEnc, k.logonDec);
  for (uint32_t mode : {1u, 2u})
    for (uint8_t swap : {0, 1})
      for (uint32_t n = 0; n <= 70; ++n) {
        k.mode = mode;
        std::vector<uint8_t> b(n);
        for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + n);
        std::vector<uint8_t> orig = b;
        EncryptDecryptUserBuff(b.data(), n, 1, &k, swap);
        if (n) {
          EXPECT_NE(b, orig) << n;
        }
        EncryptDecryptUserBuff(b.data(), n, 2, &k, swap);
        EXPECT_EQ(b, orig) << "mode " << mode << " swap " << int(swap) << " n " << n;
      }
  // Mode 0 leaves every byte alone.
  k.mode = 0;
  std::vector<uint8_t> b(40, 9), orig = b;
  EncryptDecryptUserBuff(b.data(), 40, 1, &k, 0);
  EXPECT_EQ(b, orig);
}

TEST(BufferCrypt, SwapFlagWorksOnSwappedWords) {
  CryptKeySet k = PublicSet(5);
  std::vector<uint8_t> a(19), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i + 100);
  b = a;
  // With the flag, the result is the byte-swapped encryption of the swapped input.
  std::vector<uint8_t> s = a;
  for (int i = 0; i < 16; i += 4) std::swap(s[i], s[i + 3]), std::swap(s[i + 1], s[i + 2]);
  std::swap(s[16], s[17]);
  EncryptDecryptUserBuff(s.data(), 19, 1, &k, 0);
  for (int i = 0; i < 16; i += 4) std::swap(s[i], s[i + 3]), std::swap(s[i + 1], s[i + 2]);
  std::swap(s[16], s[17]);
  EncryptDecryptUserBuff(b.data(), 19, 1, &k, 1);
  EXPECT_EQ(b, s);
}

// Sets bytes 0-7 of a key slot (0 clears them).
void SetSlot(uint8_t* slot, uint64_t v) { zad::remote::PutKeyValue(slot, v); }

TEST(KeySet, SetUpAgainstServerFlags) {
  uint8_t savedPub[16], savedLog[16];
  memcpy(savedPub, gKeyPublic, 16);
  memcpy(savedLog, gKeyLogon, 16);
  struct Case {
    uint32_t mode;
    uint64_t pub, logon;
    uint32_t flags;
    int32_t result;
    uint32_t modeAfter;
  } cases[] = {
      {0, 0x1234, 0, 0x0, 0, 0},
      {0, 0x1234, 0, 0x2, -1, 0},   // the server encrypts, the client would not
      {1, 0x1234, 0, 0x0, -2, 1},   // the server does not encrypt
      {1, 0x1234, 0, 0x2, 0, 1},
      {1, 0x1234, 0, 0x6, -3, 2},   // logon key demanded, none held
      {1, 0x1234, 0x99, 0x6, 0, 2},
      {1, 0, 0, 0x2, -1, 1},        // no public key: refused, never all-zero keys
  };
  for (const Case& c : cases) {
    SetSlot(gKeyPublic, c.pub);
    SetSlot(gKeyLogon, c.logon);
    Encrypt_Init_Key(1);
    Encrypt_Init_Key(2);
    CryptKeySet k{};
    k.mode = c.mode;
    uint32_t r = BasicEncryption(reinterpret_cast<void*>(uintptr_t{0}), nullptr,
                                 reinterpret_cast<void*>(uintptr_t{c.flags}), &k);
    EXPECT_EQ(static_cast<int32_t>(r), c.result) << c.mode << " " << c.flags;
    EXPECT_EQ(k.mode, c.modeAfter) << c.mode << " " << c.flags;
  }
  memcpy(gKeyPublic, savedPub, 16);
  memcpy(gKeyLogon, savedLog, 16);
}

TEST(KeySet, EncryptDecryptThroughTheCallbackUsesTheMode) {
  CryptKeySet k = PublicSet(77);
  std::vector<uint8_t> b(45, 3), orig = b;
  BasicEncryption(reinterpret_cast<void*>(uintptr_t{1}), b.data(), reinterpret_cast<void*>(uintptr_t{45}), &k);
  std::vector<uint8_t> direct = orig;
  EncryptDecryptUserBuff(direct.data(), 45, 1, &k, 0);
  EXPECT_EQ(b, direct);
  BasicEncryption(reinterpret_cast<void*>(uintptr_t{12}), b.data(), reinterpret_cast<void*>(uintptr_t{45}), &k);
  EXPECT_EQ(b, orig);
  // Unknown operations do nothing.
  EXPECT_EQ(BasicEncryption(reinterpret_cast<void*>(uintptr_t{5}), b.data(), reinterpret_cast<void*>(uintptr_t{45}), &k), 0u);
  EXPECT_EQ(b, orig);
}

TEST(KeySet, CopyKeysAndAdministratorStartup) {
  memset(gKeyCopyEncrypt, 0, 16);
  gCopyEncryptBeingUsed = 1;
  Encrypt_Init_Key(10);
  EXPECT_EQ(gCopyEncryptBeingUsed, 0);
  gKeyCopyEncrypt[15] = 1;  // any non-zero byte counts, also in the tail
  Encrypt_Init_Key(10);
  EXPECT_EQ(gCopyEncryptBeingUsed, 1);
  SquareKeySchedule e, d;
  squareGenerateRoundkeys(gKeyCopyEncrypt, e, d);
  EXPECT_EQ(0, memcmp(e, gCopyEncrypt_roundkeys_e, sizeof e));
  memset(gKeyCopyEncrypt, 0, 16);
  gCopyEncryptBeingUsed = 0;

  uint8_t savedLog[16];
  memcpy(savedLog, gKeyAdminLog, 16);
  const uint32_t adminMode = gAdmKeys.mode;
  EXPECT_EQ(AdminCryptStartup("12x4", 2), 0u);
  EXPECT_EQ(0, memcmp(gKeyAdminLog, savedLog, 16));
  // A longer text keeps its last 16 digits.
  EXPECT_EQ(AdminCryptStartup("FF0011223344556677", 2), 1u);
  uint8_t want[8];
  zad::remote::PutKeyValue(want, 0x0011223344556677ull);
  EXPECT_EQ(0, memcmp(gKeyAdminLog, want, 8));
  EXPECT_EQ(0, memcmp(gKeyAdminLog + 8, savedLog + 8, 8));  // the tail stays
  EXPECT_EQ(gAdmKeys.mode, 1u);
  squareGenerateRoundkeys(gKeyAdminLog, e, d);
  EXPECT_EQ(0, memcmp(e, gAdmKeys.logonEnc, sizeof e));
  CryptKeySet adm{};
  BasicEncryption(reinterpret_cast<void*>(uintptr_t{10}), nullptr, nullptr, &adm);
  EXPECT_EQ(0, memcmp(&adm, &gAdmKeys, sizeof adm));
  memcpy(gKeyAdminLog, savedLog, 16);
  gAdmKeys.mode = adminMode;
}

TEST(KeySet, KeyValuePlacement) {
  // Bytes 0-3: the high 32 bits little-endian; bytes 4-7: the low 32 bits.
  uint8_t k[8];
  zad::remote::PutKeyValue(k, 0x0102030405060708ull);
  const uint8_t want[8] = {4, 3, 2, 1, 8, 7, 6, 5};
  EXPECT_EQ(0, memcmp(k, want, 8));
}

}  // namespace
