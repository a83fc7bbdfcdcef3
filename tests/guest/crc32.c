// CRC-32 (reflected, polynomial 0xEDB88320) over generated data, and a mixing
// routine that is assembly on the guest.
#include "guest_program.h"

// Builds the lookup table, then records checksums of a check string, of the generated bytes and of
// slices of them, and last the folded results of 200 guest_mix calls. The table must be filled
// before the first checksum. Each slice starts from the previous output word, so an early error
// carries on.
uint32_t guest_mix_counter;
uint32_t guest_mix(uint32_t a, uint32_t b);

#ifndef QM_GUEST
uint32_t guest_mix(uint32_t a, uint32_t b) {
  uint64_t p = (uint64_t)a * b;
  uint32_t r = (uint32_t)(p >> 32) ^ (uint32_t)p;
  // Setting bit 0 keeps the argument nonzero, as __builtin_clz(0) is undefined; a = 0 counts 31.
  r += (uint32_t)__builtin_clz(a | 1);
  r ^= __builtin_bswap32(b);
  guest_mix_counter += r;
  return r;
}
#endif

static uint32_t table[256];
static uint8_t data[20000];

static uint32_t crc32(const uint8_t* p, uint32_t n, uint32_t crc) {
  // Complementing on entry and exit lets an earlier result passed as crc continue that checksum.
  crc = ~crc;
  for (uint32_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

QM_GUEST_PROGRAM(crc32_run) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t s = 12345;
  for (uint32_t i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(guest_lcg(&s) >> 24);
  static const char check[] = "123456789";
  int w = 0;
  out[w++] = crc32((const uint8_t*)check, 9, 0);
  out[w++] = crc32(data, sizeof data, 0);
  for (uint32_t len = 1; len + len / 2 <= sizeof data && w < 40; len = len * 3 + 1) {
    uint32_t prev = out[w - 1];
    out[w++] = crc32(data + len / 2, len, prev);
  }
  uint32_t acc = 0;
  guest_mix_counter = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    uint32_t a = guest_lcg(&s);
    uint32_t b = guest_lcg(&s) >> (i & 15);
    acc ^= guest_mix(a, b);
  }
  out[w++] = acc;
  out[w++] = guest_mix_counter;
}
