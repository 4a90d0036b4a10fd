// Fuzzes the AAM header decoder with arbitrary index-file starts: a header it
// accepts must survive re-encoding unchanged and be safe to hash a record with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "index/aam/aam_format.h"

using namespace zad::aam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) size = 1024;
  std::vector<uint8_t> in(data, data + size);
  AamHeader h;
  DecodedHeader info;
  uint16_t detail = 0;
  if (DecodeAamHeader(in.data(), in.size(), &h, &info, &detail) != 0) return 0;

  // Re-encode in the layout and order it came in; it must decode the same.
  uint8_t out[kHeaderSize];
  if (info.old87)
    EncodeAamHeader87(h, out, info.otherOrder);
  else
    EncodeAamHeader(h, out, info.otherOrder);
  AamHeader again;
  DecodedHeader info2;
  if (DecodeAamHeader(out, info.old87 ? kHeader87Size : kHeaderSize, &again, &info2, &detail) != 0)
    abort();
  if (again.recordLen != h.recordLen || again.flags != h.flags ||
      memcmp(again.keyStart, h.keyStart, sizeof h.keyStart) != 0 ||
      memcmp(again.keyLen, h.keyLen, sizeof h.keyLen) != 0 || strcmp(again.dataName, h.dataName) != 0)
    abort();

  // Hash a record of exactly the block length, as the engine does.
  bool variable = (h.flags & (kHfVariable | kHfCompress)) != 0;
  size_t n = static_cast<size_t>(h.recordLen) + 1;
  std::vector<uint8_t> rec(n);
  for (size_t i = 0; i < n; ++i) rec[i] = in[i % in.size()];
  rec[n - 1] = '\n';
  uint8_t sig[256] = {};
  HashCtx ctx;
  ctx.old87 = info.old87;
  HashRecordKeys(h, ctx, variable, rec.data(), rec.size(), kSigNew, sig);
  if (sig[0] != 0) abort();
  return 0;
}
