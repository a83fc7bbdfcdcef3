// The BCWAV file the game streams its music from: a CWAV header, an INFO
// block with two DSP-ADPCM channels, and the DATA block.
#include <cstdio>
#include <cstring>

#include "mods/music_internal.h"

namespace {

constexpr uint32_t kHeaderSize = 0x40;
constexpr uint32_t kInfoOffset = 0x40;
constexpr uint32_t kInfoSize = 0xC0;
constexpr uint32_t kDataOffset = 0x100;
constexpr uint32_t kDataHeaderSize = 0x20;
constexpr uint32_t kVersion = 0x02010000;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// A reference: a type, two bytes of padding and an offset.
void PutReference(uint8_t* p, uint32_t type, uint32_t offset) {
  Put16(p, type);
  Put32(p + 4, offset);
}

// Frame bytes of one channel rounded up to 32.
uint64_t ChannelDataSize(const AdpcmChannel& c) { return (uint64_t(c.frames.size()) + 31) & ~31ull; }

// The 0x100 bytes before the DATA block, for a channel data size e.
void LayOutHead(uint8_t* head, const AdpcmChannel channels[2], uint32_t rate, bool looping,
                uint32_t loop_start, uint32_t samples, uint32_t e) {
  memset(head, 0, kBcwavHeadSize);
  const uint32_t data_size = kDataHeaderSize + 2 * e;
  memcpy(head, "CWAV", 4);
  Put16(head + 0x04, 0xFEFF);
  Put16(head + 0x06, kHeaderSize);
  Put32(head + 0x08, kVersion);
  Put32(head + 0x0C, kDataOffset + data_size);
  Put16(head + 0x10, 2);
  PutReference(head + 0x14, 0x7000, kInfoOffset);
  Put32(head + 0x1C, kInfoSize);
  PutReference(head + 0x20, 0x7001, kDataOffset);
  Put32(head + 0x28, data_size);

  uint8_t* info = head + kInfoOffset;
  memcpy(info, "INFO", 4);
  Put32(info + 0x04, kInfoSize);
  info[0x08] = 2;  // DSP-ADPCM
  info[0x09] = looping ? 1 : 0;
  Put32(info + 0x0C, rate);
  Put32(info + 0x10, looping ? loop_start : 0);
  Put32(info + 0x14, samples);
  Put32(info + 0x1C, 2);
  // Channel references count from the table at 0x1C, channel infos' own
  // references from themselves, sample references from the DATA contents.
  PutReference(info + 0x20, 0x7100, 0x14);
  PutReference(info + 0x28, 0x7100, 0x28);
  const uint32_t sample_offset[2] = {0x18, e + 0x18};
  const uint32_t adpcm_offset[2] = {0x28, 0x42};
  for (int c = 0; c < 2; ++c) {
    uint8_t* ci = info + 0x30 + 0x14 * c;
    PutReference(ci, 0x1F00, sample_offset[c]);
    PutReference(ci + 8, 0x0300, adpcm_offset[c]);
    uint8_t* adpcm = info + 0x58 + 0x2E * c;
    for (int k = 0; k < 16; ++k) Put16(adpcm + 2 * k, uint16_t(channels[c].coefficients[k]));
    Put16(adpcm + 0x20, channels[c].ps);
    if (looping) {
      Put16(adpcm + 0x26, channels[c].loop_ps);
      Put16(adpcm + 0x28, uint16_t(channels[c].loop_yn1));
      Put16(adpcm + 0x2A, uint16_t(channels[c].loop_yn2));
    }
  }
}

bool WriteChannel(FILE* f, const AdpcmChannel& c, uint64_t e) {
  static const uint8_t kZeros[32] = {};
  const uint64_t bytes = c.frames.size() < e ? c.frames.size() : e;
  if (bytes && fwrite(c.frames.data(), 1, size_t(bytes), f) != bytes) return false;
  for (uint64_t left = e - bytes; left > 0;) {
    size_t n = left < sizeof kZeros ? size_t(left) : sizeof kZeros;
    if (fwrite(kZeros, 1, n, f) != n) return false;
    left -= n;
  }
  return true;
}

}  // namespace

bool WriteBcwav(const std::string& path, const AdpcmChannel channels[2], uint32_t rate,
                bool looping, uint32_t loop_start, uint32_t samples) {
  const uint64_t e = ChannelDataSize(channels[0]);
  if (kDataOffset + kDataHeaderSize + 2 * e > 0xFFFFFFFFull) return false;
  uint8_t head[kBcwavHeadSize + kDataHeaderSize];
  LayOutHead(head, channels, rate, looping, loop_start, samples, uint32_t(e));
  uint8_t* data = head + kBcwavHeadSize;
  memset(data, 0, kDataHeaderSize);
  memcpy(data, "DATA", 4);
  Put32(data + 4, uint32_t(kDataHeaderSize + 2 * e));

  // Later runs reuse what is under the final name: only a file whose every
  // write reached the disk gets there.
  const std::string part = path + ".part";
  FILE* f = fopen(part.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(head, 1, sizeof head, f) == sizeof head && WriteChannel(f, channels[0], e) &&
            WriteChannel(f, channels[1], e);
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok && rename(part.c_str(), path.c_str()) == 0) return true;
  remove(part.c_str());
  return false;
}

bool BcwavHeadMatches(const uint8_t* head, uint64_t file_size) {
  if (file_size < kDataOffset + kDataHeaderSize || file_size > 0xFFFFFFFFull) return false;
  const uint64_t e2 = file_size - kDataOffset - kDataHeaderSize;
  if (e2 % 64 != 0) return false;
  const uint32_t e = uint32_t(e2 / 2);
  const uint8_t* info = head + kInfoOffset;
  const uint32_t samples = Get32(info + 0x14);
  if (uint64_t(samples + 13ull) / 14 * 8 > e) return false;
  AdpcmChannel channels[2];
  for (int c = 0; c < 2; ++c) {
    const uint8_t* adpcm = info + 0x58 + 0x2E * c;
    for (int k = 0; k < 16; ++k) channels[c].coefficients[k] = int16_t(Get16(adpcm + 2 * k));
    channels[c].ps = uint8_t(Get16(adpcm + 0x20));
    channels[c].loop_ps = uint8_t(Get16(adpcm + 0x26));
    channels[c].loop_yn1 = int16_t(Get16(adpcm + 0x28));
    channels[c].loop_yn2 = int16_t(Get16(adpcm + 0x2A));
  }
  // Every other byte must be the one this writer puts there.
  uint8_t expect[kBcwavHeadSize];
  const bool looping = info[0x09] == 1;
  LayOutHead(expect, channels, Get32(info + 0x0C), looping, Get32(info + 0x10), samples, e);
  return memcmp(expect, head, kBcwavHeadSize) == 0;
}
