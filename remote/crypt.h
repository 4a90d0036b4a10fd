// Message encryption of the data-manager and administrator links: the Square
// block cipher, the key slots a host can set, the per-connection key set and
// the encryption callback that the transport calls.
#pragma once
#include <cstdint>

// Nine round keys of four 32-bit words.
typedef uint32_t SquareKeySchedule[9][4];

// One per connection; gFmKeys and gAdmKeys are the templates it is copied from.
struct CryptKeySet {
  uint32_t mode;                // 0 no encryption, 1 public key, 2 logon key
  SquareKeySchedule logonEnc;
  SquareKeySchedule logonDec;
  SquareKeySchedule publicEnc;
  SquareKeySchedule publicDec;
};

namespace zad::remote {
constexpr uint32_t kKeyModeNone = 0;
constexpr uint32_t kKeyModePublic = 1;
constexpr uint32_t kKeyModeLogon = 2;

// BasicEncryption operations.
constexpr uintptr_t kCryptSetupFm = 0;
constexpr uintptr_t kCryptEncrypt = 1;
constexpr uintptr_t kCryptDecrypt = 2;
constexpr uintptr_t kCryptSetupAdm = 10;
constexpr uintptr_t kCryptAdmEncrypt = 11;
constexpr uintptr_t kCryptAdmDecrypt = 12;

// Results of the key-set set-up (operation 0).
constexpr int32_t kCryptNeedPublic = -1;       // "PUBLIC KEY Required!"
constexpr int32_t kCryptNeedDiridPublic = -2;  // "DIRID PUBLIC KEY Required!"
constexpr int32_t kCryptNeedLogon = -3;        // "LOGON KEY Required!"

// Server flags that the key set looks at.
constexpr uint32_t kSrvPublicKey = 0x2;
constexpr uint32_t kSrvLogonKey = 0x4;

// The 16 bytes of a block or key as the cipher's four words. The cipher works
// on little-endian words; this pair is the one place that decides it.
void SquareLoadWords(const uint8_t* bytes, uint32_t words[4]);
void SquareStoreWords(const uint32_t words[4], uint8_t* bytes);

// A hexadecimal text of at most 16 significant digits as a 64-bit value:
// 0, or -1 for a character that is not a digit, -2 for too many digits.
int32_t ParseHexKey(const char* text, uint64_t* value);
// A 64-bit value into bytes 0-7 of a key slot: the high 32 bits as the
// little-endian word at bytes 0-3, the low 32 bits at bytes 4-7.
void PutKeyValue(uint8_t* key, uint64_t value);
}  // namespace zad::remote

extern "C" {
extern uint8_t gKeyPublic[16];
extern uint8_t gKeyLogon[16];
extern uint8_t gKeyDefFmPublic[16];
extern uint8_t gKeyAdminPub[16];
extern uint8_t gKeyAdminPubDef[16];
extern uint8_t gKeyAdminLog[16];
extern uint8_t gKeyProgram[16];
extern uint8_t gKeyCopyEncrypt[16];
extern uint8_t gKeyCopyDecrypt[16];
extern SquareKeySchedule gProgram_roundkeys_e, gProgram_roundkeys_d;
extern SquareKeySchedule gCopyEncrypt_roundkeys_e, gCopyEncrypt_roundkeys_d;
extern SquareKeySchedule gCopyDecrypt_roundkeys_e, gCopyDecrypt_roundkeys_d;
extern SquareKeySchedule gIpKey_roundkeys_e, gIpKey_roundkeys_d;
extern SquareKeySchedule gIpData_roundkeys_e, gIpData_roundkeys_d;
extern uint8_t gCopyEncryptBeingUsed;
extern uint8_t gCopyDecryptBeingUsed;
extern CryptKeySet gFmKeys;
extern CryptKeySet gAdmKeys;

void squareGenerateRoundkeys(const uint8_t key[16], SquareKeySchedule enc, SquareKeySchedule dec);
void squareTransform(const uint32_t in[4], uint32_t out[4]);
void squareEncrypt(uint8_t block[16], SquareKeySchedule enc);
void squareDecrypt(uint8_t block[16], SquareKeySchedule dec);

void EncryptBuffer(uint8_t* buf, SquareKeySchedule enc, uint32_t blocks, uint32_t tailLen,
                   uint16_t tailKey);
void DecryptBuffer(uint8_t* buf, SquareKeySchedule dec, uint32_t blocks, uint32_t tailLen,
                   uint16_t tailKey);
void EncryptDecryptUserBuff(uint8_t* buf, uint32_t n, uint32_t direction, CryptKeySet* keys,
                            uint8_t swap);
void Encrypt_Init_Key(uint8_t which);
uint32_t AdminCryptStartup(const char* text, uint8_t which);
// The encryption slot of the global block: (operation, buffer, length or
// server flags, key set), all passed as pointer-sized values.
uint32_t BasicEncryption(void* operation, void* buffer, void* value, void* keys);
int32_t LoadCryptKeys(const char* iniName);
}
