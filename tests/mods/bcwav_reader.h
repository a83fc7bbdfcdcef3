// A BCWAV reader of the tests' own: it finds everything through the file's
// references (not at the writer's fixed places) and decodes the DSP-ADPCM
// frames with the plain rule, so the writer and encoder are checked against
// an independent reading.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace musictest {

inline uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  // A read past the end gives all ones, which no 16-bit value can equal, so a comparison with an
  // expected type fails instead of reading outside the buffer.
  return at + 2 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 : 0xFFFFFFFFu;
}
inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? Le16(b, at) | Le16(b, at + 2) << 16 : 0xFFFFFFFFu;
}

struct BcwavChannel {
  // Eight pairs of predictor coefficients; the header byte of each frame picks one pair.
  int16_t coefs[16] = {};
  uint32_t ps = 0, yn1 = 0, yn2 = 0, loop_ps = 0;
  int16_t loop_yn1 = 0, loop_yn2 = 0;
  size_t data_at = 0;  // file offset of the channel's frames
};

struct Bcwav {
  // Must be checked first: after a failure the other fields hold only what was read up to that
  // point.
  std::string error;  // empty when the file reads
  uint32_t file_size = 0, data_size = 0, rate = 0, loop_start = 0, loop_end = 0, channels = 0;
  uint8_t encoding = 0, loop_flag = 0;
  BcwavChannel ch[2];
  std::vector<uint8_t> bytes;
};

inline Bcwav ParseBcwav(const std::vector<uint8_t>& b) {
  Bcwav w;
  w.bytes = b;
  auto fail = [&](const char* why) {
    w.error = why;
    return w;
  };
  // The minimum size keeps the fixed header reads below, b[4] and b[5] among them, inside the
  // buffer.
  if (b.size() < 0x40 || memcmp(b.data(), "CWAV", 4) != 0) return fail("no CWAV magic");
  if (b[4] != 0xFF || b[5] != 0xFE) return fail("byte-order mark");
  if (Le16(b, 6) != 0x40) return fail("header size");
  if (Le32(b, 8) != 0x02010000) return fail("version");
  w.file_size = Le32(b, 0x0C);
  if (w.file_size != b.size()) return fail("file size field");
  if (Le16(b, 0x10) != 2) return fail("block count");
  if (Le16(b, 0x14) != 0x7000 || Le16(b, 0x20) != 0x7001) return fail("block reference types");
  // Both block offsets count from the start of the file.
  const size_t info = Le32(b, 0x18), data = Le32(b, 0x24);
  if (info + Le32(b, 0x1C) > b.size() || memcmp(&b[info], "INFO", 4) != 0) return fail("INFO");
  if (Le32(b, info + 4) != Le32(b, 0x1C)) return fail("INFO size");
  w.data_size = Le32(b, 0x28);
  if (data + w.data_size > b.size() || memcmp(&b[data], "DATA", 4) != 0) return fail("DATA");
  if (Le32(b, data + 4) != w.data_size) return fail("DATA size");
  w.encoding = b[info + 8];
  w.loop_flag = b[info + 9];
  w.rate = Le32(b, info + 0x0C);
  w.loop_start = Le32(b, info + 0x10);
  w.loop_end = Le32(b, info + 0x14);
  // The channel table starts with the count, followed by one 8-byte reference per channel: the
  // type at 4 + 8c and the offset at 8 + 8c, so channel 1 has them at 12 and 16.
  const size_t table = info + 0x1C;
  w.channels = Le32(b, table);
  if (w.channels != 2) return fail("channel count");
  for (uint32_t c = 0; c < 2; ++c) {
    if (Le16(b, table + 4 + 8 * c) != 0x7100) return fail("channel reference type");
    // Each offset has its own origin: the channel info counts from the table, the ADPCM info from
    // the channel info, and the frames from just after the 8-byte head of the DATA block.
    const size_t ci = table + Le32(b, table + 8 + 8 * c);
    if (Le16(b, ci) != 0x1F00 || Le16(b, ci + 8) != 0x0300) return fail("channel info types");
    BcwavChannel& ch = w.ch[c];
    ch.data_at = data + 8 + Le32(b, ci + 4);
    const size_t ai = ci + Le32(b, ci + 12);
    // The coefficients take 32 bytes and the last field read here ends at byte 44, so 46 bytes
    // cover them all.
    if (ai + 46 > b.size()) return fail("ADPCM info");
    for (int k = 0; k < 16; ++k) ch.coefs[k] = int16_t(Le16(b, ai + 2 * size_t(k)));
    ch.ps = Le16(b, ai + 0x20);
    ch.yn1 = Le16(b, ai + 0x22);
    ch.yn2 = Le16(b, ai + 0x24);
    ch.loop_ps = Le16(b, ai + 0x26);
    ch.loop_yn1 = int16_t(Le16(b, ai + 0x28));
    ch.loop_yn2 = int16_t(Le16(b, ai + 0x2A));
    // A frame packs 14 samples into 8 bytes and a started frame counts whole: 15 samples give (15
    // + 13) / 14 = 2 frames, 16 bytes.
    if (ch.data_at + (size_t(w.loop_end) + 13) / 14 * 8 > b.size()) return fail("channel data");
  }
  return w;
}

// The plain decoding rule over a channel's frames, from (h1, h2); clamps
// counts the samples that needed the clamp.
inline std::vector<int16_t> DecodeAdpcm(const uint8_t* frames, size_t samples,
                                        const int16_t (&coefs)[16], int32_t h1 = 0,
                                        int32_t h2 = 0, size_t* clamps = nullptr) {
  std::vector<int16_t> out;
  out.reserve(samples);
  for (size_t i = 0; i < samples; ++i) {
    // The caller must supply all frames for the sample count; sample 14 is the first of the second
    // frame, at byte 8.
    const uint8_t* f = frames + i / 14 * 8;
    // The frame's first byte holds the coefficient pair in its upper half and the scale in its
    // lower half.
    const int pair = (f[0] >> 4) & 7, scale = f[0] & 15;
    const int m = int(i % 14);
    // The seven bytes after the header hold two samples each, upper half first: samples 0 and 1
    // are in byte 1, sample 13 in the lower half of byte 7.
    int nibble = m % 2 == 0 ? f[1 + m / 2] >> 4 : f[1 + m / 2] & 15;
    // Four-bit two's complement: 8 to 15 stand for -8 to -1.
    if (nibble >= 8) nibble -= 16;
    // Fixed point with 11 fraction bits, where 1024 adds the half for rounding. With no history,
    // nibble 3 at scale 2 gives (3 * 4 * 2048 + 1024) >> 11 = 12. The 64-bit sum leaves room for
    // values beyond 16 bits until the clamp.
    int64_t v = (int64_t(coefs[2 * pair]) * h1 + int64_t(coefs[2 * pair + 1]) * h2 +
                 int64_t(nibble) * (int64_t(1) << scale) * 2048 + 1024) >>
                11;
    if (clamps && (v > 32767 || v < -32768)) ++*clamps;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    // The history takes the clamped sample, and h2 must receive the old h1 before that is
    // overwritten.
    h2 = h1;
    h1 = int32_t(v);
    out.push_back(int16_t(v));
  }
  return out;
}

inline std::vector<int16_t> DecodeChannel(const Bcwav& w, int c) {
  // Decodes from the first frame with zero history, not with the stored yn1 and yn2, and takes
  // loop_end as the channel's length. The file must have parsed without an error.
  return DecodeAdpcm(&w.bytes[w.ch[c].data_at], w.loop_end, w.ch[c].coefs);
}

}  // namespace musictest
