#include "package/package.h"

bool UnwrapLayer(ByteString& layer) {
  u32 n = layer.length;
  if (n < 10) return false;
  uint8_t* bytes = layer.data;

  // The sums run over the bytes as stored, step and base included.
  uint8_t counters[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (u32 i = 0; i + 8 < n; ++i) counters[i & 7] = (uint8_t)(counters[i & 7] + bytes[i]);

  uint8_t step = bytes[n - 10];
  uint8_t base = bytes[n - 9];
  uint8_t mask = (uint8_t)(step + base);  // byte i is masked by base + (i + 1) * step
  for (u32 i = 0; i + 10 < n; ++i) {
    bytes[i] = (uint8_t)(bytes[i] - mask);
    mask = (uint8_t)(mask + step);
  }

  uint8_t stored[8];
  for (int j = 0; j < 8; ++j) stored[j] = bytes[n - 8 + j];
  layer.erase(n - 10, 10);

  for (int j = 0; j < 8; ++j)
    if (counters[j] != stored[j]) return false;
  return true;
}
