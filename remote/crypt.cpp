// The key slots and their schedules, the per-connection key sets, buffer
// encryption with the rule for a tail shorter than a block, the encryption
// callback and the loading of the keys and the compression switch.
//
// No key value is written into this source: the default public key, the
// administrator default, the program key and the fixed tails (bytes 8-15) of
// the slots come from the installation's build settings (key_settings.h).
// Key values are never logged nor put into an error text.
#include <cstring>
#include <utility>

#include "core/global.h"
#include "core/ini.h"
#include "core/prologue.h"
#include "remote/crypt.h"
#include "remote/man_svc.h"
#include "remote/key_settings.h"

namespace {

// Turns hexadecimal key texts into key slots, expands the slots into Square round keys and applies
// these to message buffers. In the public, logon and administrator slots, bytes 0-7 carry the
// value and zeros there mean that no key is set. LoadCryptKeys or AdminCryptStartup fills the
// slots and has Encrypt_Init_Key expand them into the shared gFmKeys and gAdmKeys. BasicEncryption
// then copies one of these into a connection's own set and later runs each buffer through
// EncryptDecryptUserBuff with that copy. A slot changed afterwards therefore does not reach the
// sets already copied.
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

constexpr bool IsHexOfLength(const char* s, int n) {
  int i = 0;
  for (; s[i]; ++i)
    if (HexDigit(s[i]) < 0) return false;
  return i == n;
}

// TextByte and ValueByte index these texts without checking length or digits, so a build setting
// of the wrong form has to stop the build here.
static_assert(IsHexOfLength(ZAD_DM_KEY_PUBLIC_DEFAULT, 16), "ZAD_DM_KEY_PUBLIC_DEFAULT: 16 hex digits");
static_assert(IsHexOfLength(ZAD_DM_KEY_ADMIN_DEFAULT, 16), "ZAD_DM_KEY_ADMIN_DEFAULT: 16 hex digits");
static_assert(IsHexOfLength(ZAD_DM_KEY_PUBLIC_TAIL, 16), "ZAD_DM_KEY_PUBLIC_TAIL: 16 hex digits");
static_assert(IsHexOfLength(ZAD_DM_KEY_LOGON_TAIL, 16), "ZAD_DM_KEY_LOGON_TAIL: 16 hex digits");
static_assert(IsHexOfLength(ZAD_DM_KEY_ADMIN_PUB_TAIL, 16), "ZAD_DM_KEY_ADMIN_PUB_TAIL: 16 hex digits");
static_assert(IsHexOfLength(ZAD_DM_KEY_ADMIN_LOGON_TAIL, 16), "ZAD_DM_KEY_ADMIN_LOGON_TAIL: 16 hex digits");
static_assert(IsHexOfLength(ZAD_DM_KEY_PROGRAM, 32), "ZAD_DM_KEY_PROGRAM: 32 hex digits");

// Byte i of a text of hexadecimal digits taken as bytes in order.
constexpr uint8_t TextByte(const char* s, int i) {
  return static_cast<uint8_t>(HexDigit(s[2 * i]) * 16 + HexDigit(s[2 * i + 1]));
}

// Byte i (0-7) of a 16-digit value placed as a key value: the high 32 bits
// little-endian at bytes 0-3, the low 32 bits at bytes 4-7.
constexpr uint8_t ValueByte(const char* s, int i) {
  // Must give the same layout as PutKeyValue, which does this at run time. For "0011223344556677",
  // byte 0 is text byte 3 (0x33), byte 3 is 0x00, byte 4 is text byte 7 (0x77) and byte 7 is 0x44.
  return i < 4 ? TextByte(s, 3 - i) : TextByte(s, 11 - i);
}

}  // namespace

#define ZAD_VALUE8(v) \
  ValueByte(v, 0), ValueByte(v, 1), ValueByte(v, 2), ValueByte(v, 3), ValueByte(v, 4), \
      ValueByte(v, 5), ValueByte(v, 6), ValueByte(v, 7)
// The offset o counts bytes, not digits: offset 8 starts at digit 16, which is how the 32-digit
// program key is split into two halves.
#define ZAD_TEXT8(t, o) \
  TextByte(t, o), TextByte(t, o + 1), TextByte(t, o + 2), TextByte(t, o + 3), TextByte(t, o + 4), \
      TextByte(t, o + 5), TextByte(t, o + 6), TextByte(t, o + 7)
#define ZAD_ZERO8 0, 0, 0, 0, 0, 0, 0, 0

extern "C" {
// Bytes 0-7 start as zero, so HasValue(slot, 8) is false until a value is put in; the tail in
// bytes 8-15 is never rewritten here.
uint8_t gKeyPublic[16] = {ZAD_ZERO8, ZAD_TEXT8(ZAD_DM_KEY_PUBLIC_TAIL, 0)};
uint8_t gKeyLogon[16] = {ZAD_ZERO8, ZAD_TEXT8(ZAD_DM_KEY_LOGON_TAIL, 0)};
// Source of bytes 0-7 of gKeyPublic when the ini file gives no VA_PUBLIC.
uint8_t gKeyDefFmPublic[16] = {ZAD_VALUE8(ZAD_DM_KEY_PUBLIC_DEFAULT),
                               ZAD_TEXT8(ZAD_DM_KEY_PUBLIC_TAIL, 0)};
uint8_t gKeyAdminPub[16] = {ZAD_VALUE8(ZAD_DM_KEY_ADMIN_DEFAULT),
                            ZAD_TEXT8(ZAD_DM_KEY_ADMIN_PUB_TAIL, 0)};
// Starts with the same 16 bytes as gKeyAdminPub, but AdminCryptStartup overwrites only the other
// one, so the default stays available.
uint8_t gKeyAdminPubDef[16] = {ZAD_VALUE8(ZAD_DM_KEY_ADMIN_DEFAULT),
                               ZAD_TEXT8(ZAD_DM_KEY_ADMIN_PUB_TAIL, 0)};
uint8_t gKeyAdminLog[16] = {ZAD_ZERO8, ZAD_TEXT8(ZAD_DM_KEY_ADMIN_LOGON_TAIL, 0)};
uint8_t gKeyProgram[16] = {ZAD_TEXT8(ZAD_DM_KEY_PROGRAM, 0), ZAD_TEXT8(ZAD_DM_KEY_PROGRAM, 8)};
uint8_t gKeyCopyEncrypt[16];
uint8_t gKeyCopyDecrypt[16];
SquareKeySchedule gProgram_roundkeys_e, gProgram_roundkeys_d;
SquareKeySchedule gCopyEncrypt_roundkeys_e, gCopyEncrypt_roundkeys_d;
SquareKeySchedule gCopyDecrypt_roundkeys_e, gCopyDecrypt_roundkeys_d;
SquareKeySchedule gIpKey_roundkeys_e, gIpKey_roundkeys_d;
SquareKeySchedule gIpData_roundkeys_e, gIpData_roundkeys_d;
uint8_t gCopyEncryptBeingUsed;
uint8_t gCopyDecryptBeingUsed;
CryptKeySet gFmKeys;
CryptKeySet gAdmKeys;
}

namespace zad::remote {

// Leading zeros count towards the 16 digits, so TakeKeySetting strips them before the call. *value
// is written only on success, and an empty text succeeds with 0.
int32_t ParseHexKey(const char* text, uint64_t* value) {
  uint64_t v = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    int d = HexDigit(*p);
    // The character is tested before the count: a bad 17th character gives -1, a valid 17th digit
    // gives -2.
    if (d < 0) return -1;
    if (++digits > 16) return -2;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return 0;
}

// For 0x0011223344556677 the bytes become 33 22 11 00 77 66 55 44. Shifting instead of copying
// memory keeps this layout the same on any host byte order.
void PutKeyValue(uint8_t* key, uint64_t value) {
  const uint32_t hi = static_cast<uint32_t>(value >> 32), lo = static_cast<uint32_t>(value);
  for (int k = 0; k < 4; ++k) {
    key[k] = static_cast<uint8_t>(hi >> (8 * k));
    key[4 + k] = static_cast<uint8_t>(lo >> (8 * k));
  }
}

}  // namespace zad::remote

namespace {

using namespace zad::remote;

// Callers pass 8 for slots with a fixed tail, since the tail would otherwise count as a value, and
// 16 for the copy keys, which have none.
bool HasValue(const uint8_t* key, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (key[i]) return true;
  return false;
}

inline uint16_t Rotr16(uint16_t w, unsigned k) {
  k &= 15;
  return k ? static_cast<uint16_t>((w >> k) | (w << (16 - k))) : w;
}
inline uint16_t Rotl16(uint16_t w, unsigned k) {
  k &= 15;
  return k ? static_cast<uint16_t>((w << k) | (w >> (16 - k))) : w;
}

// Handles the 0-15 bytes after the last whole block without changing their number. Each
// little-endian 16-bit word is rotated by its distance from the end of the words and combined with
// the key. With 5 bytes, h is 2: word 0 turns by 2, word 1 by 1, and byte 4 is only XORed with the
// low key byte.
void Tail(uint8_t* p, uint32_t tailLen, uint16_t key, bool encrypt) {
  const uint32_t h = tailLen / 2;
  for (uint32_t i = 0; i < h; ++i) {
    const unsigned k = h - i;
    uint16_t w = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    // Decryption undoes the two steps in reverse order: encryption rotates right and then XORs, so
    // the XOR has to come off before the left rotation.
    w = encrypt ? static_cast<uint16_t>(Rotr16(w, k) ^ key) : Rotl16(static_cast<uint16_t>(w ^ key), k);
    p[2 * i] = static_cast<uint8_t>(w);
    p[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
  if (tailLen & 1) p[tailLen - 1] ^= static_cast<uint8_t>(key);
}

// Reverses the bytes of each 32-bit word of the whole blocks and of each
// 16-bit word of the tail.
void SwapWords(uint8_t* buf, uint32_t n) {
  // With n = 20, bytes 0-15 are reversed in groups of four, then the pairs 16/17 and 18/19 are
  // swapped. An odd last byte stays in place. Running it twice restores the buffer.
  const uint32_t whole = n / 16 * 16;
  for (uint32_t i = 0; i < whole; i += 4) {
    std::swap(buf[i], buf[i + 3]);
    std::swap(buf[i + 1], buf[i + 2]);
  }
  for (uint32_t i = whole; i + 1 < n; i += 2) std::swap(buf[i], buf[i + 1]);
}

}  // namespace

extern "C" {

void EncryptBuffer(uint8_t* buf, SquareKeySchedule enc, uint32_t blocks, uint32_t tailLen,
                   uint16_t tailKey) {
  for (uint32_t b = 0; b < blocks; ++b) squareEncrypt(buf + 16 * b, enc);
  Tail(buf + 16 * blocks, tailLen, tailKey, true);
}

void DecryptBuffer(uint8_t* buf, SquareKeySchedule dec, uint32_t blocks, uint32_t tailLen,
                   uint16_t tailKey) {
  for (uint32_t b = 0; b < blocks; ++b) squareDecrypt(buf + 16 * b, dec);
  Tail(buf + 16 * blocks, tailLen, tailKey, false);
}

// Works in place and keeps the length. Null keys, a zero length or a mode other than public and
// logon leave the buffer as it is. Direction 1 encrypts and 2 decrypts; 20 bytes make one block
// and a tail of 4.
void EncryptDecryptUserBuff(uint8_t* buf, uint32_t n, uint32_t direction, CryptKeySet* keys,
                            uint8_t swap) {
  if (keys == nullptr || n == 0) return;
  uint32_t(*enc)[4];
  uint32_t(*dec)[4];
  if (keys->mode == kKeyModePublic) {
    enc = keys->publicEnc;
    dec = keys->publicDec;
  } else if (keys->mode == kKeyModeLogon) {
    enc = keys->logonEnc;
    dec = keys->logonDec;
  } else {
    return;
  }
  // Both directions take the tail key from the encryption schedule; taking it from dec when
  // decrypting would not undo the tail.
  const uint16_t tailKey = static_cast<uint16_t>(enc[0][3]);
  // The swap before gives the cipher the other byte order, and the same swap after returns the
  // result to the caller's order.
  if (swap) SwapWords(buf, n);
  if (direction == 1) EncryptBuffer(buf, enc, n / 16, n % 16, tailKey);
  else if (direction == 2) DecryptBuffer(buf, dec, n / 16, n % 16, tailKey);
  if (swap) SwapWords(buf, n);
}

// Must run again after a slot changes, because encryption reads only the schedules. For 1 to 4, a
// slot without value leaves the earlier schedule untouched; an unknown number does nothing.
void Encrypt_Init_Key(uint8_t which) {
  switch (which) {
    case 1:
      if (HasValue(gKeyPublic, 8)) squareGenerateRoundkeys(gKeyPublic, gFmKeys.publicEnc, gFmKeys.publicDec);
      break;
    case 2:
      if (HasValue(gKeyLogon, 8)) squareGenerateRoundkeys(gKeyLogon, gFmKeys.logonEnc, gFmKeys.logonDec);
      break;
    case 3:
      if (HasValue(gKeyAdminPub, 8))
        squareGenerateRoundkeys(gKeyAdminPub, gAdmKeys.publicEnc, gAdmKeys.publicDec);
      break;
    case 4:
      if (HasValue(gKeyAdminLog, 8))
        squareGenerateRoundkeys(gKeyAdminLog, gAdmKeys.logonEnc, gAdmKeys.logonDec);
      break;
    case 5:
      squareGenerateRoundkeys(gKeyProgram, gProgram_roundkeys_e, gProgram_roundkeys_d);
      break;
    case 9:
      // The flag is set on every call, so clearing the key and calling again switches it off,
      // although the old round keys remain in the schedule.
      gCopyDecryptBeingUsed = HasValue(gKeyCopyDecrypt, 16);
      if (gCopyDecryptBeingUsed)
        squareGenerateRoundkeys(gKeyCopyDecrypt, gCopyDecrypt_roundkeys_e, gCopyDecrypt_roundkeys_d);
      break;
    case 10:
      gCopyEncryptBeingUsed = HasValue(gKeyCopyEncrypt, 16);
      if (gCopyEncryptBeingUsed)
        squareGenerateRoundkeys(gKeyCopyEncrypt, gCopyEncrypt_roundkeys_e, gCopyEncrypt_roundkeys_d);
      break;
    default:
      break;
  }
}

// Returns 0 on a character that is not a digit, before any slot or schedule has changed. A null
// text, or one whose value is 0, keeps the present slots and just builds the schedules and sets
// public mode.
uint32_t AdminCryptStartup(const char* text, uint8_t which) {
  if (text) {
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
      int d = HexDigit(*p);
      if (d < 0) return 0;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (v) PutKeyValue(which == 1 ? gKeyAdminPub : gKeyAdminLog, v);
  }
  Encrypt_Init_Key(3);
  Encrypt_Init_Key(4);
  gAdmKeys.mode = 1;
  return 1;
}

// The third argument is a number carried in a pointer: the server flags for the set-up, the buffer
// length for encryption and decryption. Only its low 32 bits are used.
uint32_t BasicEncryption(void* operation, void* buffer, void* value, void* keys) {
  const uintptr_t op = reinterpret_cast<uintptr_t>(operation);
  CryptKeySet* ks = static_cast<CryptKeySet*>(keys);
  const uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  switch (op) {
    case kCryptSetupFm: {
      if (ks == nullptr) return 0;
      // The caller puts the wanted mode into its set beforehand. Copying the template would
      // overwrite it, so it is first stored in the template and comes back with the copy.
      gFmKeys.mode = ks->mode;
      *ks = gFmKeys;
      if (ks->mode != kKeyModeNone) {
        // A public key without value would give all-zero round keys, which
        // is no encryption at all: the set-up is refused.
        if (!HasValue(gKeyPublic, 8)) return static_cast<uint32_t>(kCryptNeedPublic);
        // A client that wants encryption also needs a server that announces the public key; the
        // logon key is looked at only after that.
        if (!(v & kSrvPublicKey)) return static_cast<uint32_t>(kCryptNeedDiridPublic);
        if (v & kSrvLogonKey) {
          ks->mode = kKeyModeLogon;
          if (!HasValue(gKeyLogon, 8)) return static_cast<uint32_t>(kCryptNeedLogon);
        }
      } else if (v & kSrvPublicKey) {
        // The reverse case: the server requires a key while the client asked for no encryption.
        return static_cast<uint32_t>(kCryptNeedPublic);
      }
      return 0;
    }
    case kCryptSetupAdm:
      // The template is filled by AdminCryptStartup, which therefore has to run before this copy.
      if (ks) *ks = gAdmKeys;
      return 0;
    case kCryptEncrypt:
    case kCryptAdmEncrypt:
      EncryptDecryptUserBuff(static_cast<uint8_t*>(buffer), v, 1, ks, 0);
      return 0;
    case kCryptDecrypt:
    case kCryptAdmDecrypt:
      EncryptDecryptUserBuff(static_cast<uint8_t*>(buffer), v, 2, ks, 0);
      return 0;
    default:
      return 0;
  }
}

}  // extern "C"

namespace {

// Takes a key setting: leading zeros skipped, then up to 16 digits into bytes
// 0-7 of the key. 0, or which of the three errors (character, length, zero).
int32_t TakeKeySetting(const char* text, uint8_t* key, uint64_t* value, int32_t errChar,
                       int32_t errLen, int32_t errZero) {
  while (*text == '0') ++text;
  if (*text == 0) return errZero;
  // Cleared before parsing, so a rejected text leaves the slot without value instead of with the
  // previous key. "00AB" is parsed as AB and ends up as 0xAB in byte 4 with the other seven bytes
  // zero.
  memset(key, 0, 8);
  uint64_t v = 0;
  int32_t r = ParseHexKey(text, &v);
  if (r == -1) return errChar;
  if (r == -2) return errLen;
  if (v == 0) return errZero;
  PutKeyValue(key, v);
  *value = v;
  return 0;
}

}  // namespace

// Returns 0, or a negative code that tells which setting failed: -1 to -3 for the public key, -4
// to -8 for the logon key and -9 for the compression set-up. A null iniName counts as a file
// without settings, giving the default public key, no logon key and compression on.
extern "C" int32_t LoadCryptKeys(const char* iniName) {
  GlobalFhData* g = pGlobalFhData;
  // The client's services take over the remote paths of the local code.
  zad::remote::InstallServices();
  char text[50];
  // One reading of the file per setting: a reading runs forward only.
  auto setting = [&](const char* key) {
    IniReader r;
    if (iniName == nullptr || !IniOpen(&r, iniName)) return false;
    const bool found = IniGetValue(&r, "Environment", key, text, sizeof text) >= 0;
    IniClose(&r);
    return found;
  };
  int32_t result = 0;
  uint64_t v = 0;
  if (setting("VA_PUBLIC")) {
    result = TakeKeySetting(text, gKeyPublic, &v, -1, -2, -3);
  } else {
    memcpy(gKeyPublic, gKeyDefFmPublic, 8);
  }
  if (result == 0 && setting("VA_LOGON")) {
    // A logon key is accepted only on top of a public key, whether that came from the file or from
    // the default.
    if (!HasValue(gKeyPublic, 8)) result = -4;
    else if (text[0] == 0) result = -5;
    else if ((result = TakeKeySetting(text, gKeyLogon, &v, -6, -7, -8)) == 0 && g) {
      g->logonKey[0] = static_cast<uint32_t>(v >> 32);
      g->logonKey[1] = static_cast<uint32_t>(v);
    }
  }
  const bool compressionOff = result == 0 && setting("VA_COMPRESSION") && strcmpi(text, "OFF") == 0;
  // Leaves before any schedule is built, so a bad setting never puts a half-loaded pair of keys
  // into gFmKeys.
  if (result) return result;
  if (HasValue(gKeyPublic, 8)) {
    Encrypt_Init_Key(1);
    Encrypt_Init_Key(2);
  }
  // Without the global block the keys are still usable; only the compression state has nowhere to
  // go.
  if (g == nullptr) return 0;
  g->msgCompression = 1;
  if (compressionOff) {
    g->msgCompression = 0;
    return 0;
  }
  g->options |= kOptCompression;
  // The size works out as 4096 + 64 + 27 = 4187 bytes. The key schedules are already built when
  // this step fails.
  return FhPtrCompressionSetup(4096 + 4096 / 64 + 27) ? 0 : -9;
}
