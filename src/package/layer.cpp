#include "package/format.h"
#include "package/package.h"

bool UnwrapLayer(ByteString& layer) {
  u32 n = layer.length;
  if (n < format::kLayerTailBytes) return false;
  uint8_t* bytes = layer.data;

  // The sums run over the bytes as stored, step and base included.
  uint8_t counters[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (u32 i = 0; i + format::kLayerSums < n; ++i) counters[i & 7] = (uint8_t)(counters[i & 7] + bytes[i]);

  uint8_t step = bytes[n - format::kLayerTailBytes];
  uint8_t base = bytes[n - format::kLayerTailBytes + 1];
  uint8_t mask = (uint8_t)(step + base);  // byte i is masked by base + (i + 1) * step
  for (u32 i = 0; i + format::kLayerTailBytes < n; ++i) {
    bytes[i] = (uint8_t)(bytes[i] - mask);
    mask = (uint8_t)(mask + step);
  }

  uint8_t stored[8];
  for (int j = 0; j < 8; ++j) stored[j] = bytes[n - format::kLayerSums + j];
  layer.erase(n - format::kLayerTailBytes, format::kLayerTailBytes);

  for (int j = 0; j < 8; ++j)
    if (counters[j] != stored[j]) return false;
  return true;
}
