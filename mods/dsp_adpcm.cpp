// The DSP-ADPCM encoder: eight predictors per channel found by clustering the
// least-squares predictors of its 14-sample blocks, then per frame the
// predictor and scale whose decoded samples come closest to the input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "mods/music_internal.h"

namespace {

constexpr double kStartTable[8][2] = {
    {0.0, 0.0},  {0.5, 0.0},   {1.0, 0.0},   {1.5, -0.6},
    {1.75, -0.8}, {1.9, -0.93}, {1.2, -0.3}, {-0.5, 0.0},
};
constexpr int kKMeansPasses = 24;
constexpr size_t kMinPointsToFit = 64;

struct BlockPoint {
  double a1, a2, weight;
};

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

int16_t RoundToCoefficient(double a) {
  double v = std::round(2048.0 * a);  // halves away from zero
  return int16_t(Clamp(v, -32768.0, 32767.0));
}

inline int32_t Clamp16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// The scales worth trying for a frame whose plain prediction misses by at
// most z: those whose steps bracket the miss.
void ScalesFor(int32_t z, int* lo, int* hi) {
  if (z <= 7) {
    *lo = 0;
    *hi = 1;
    return;
  }
  for (int j = 1; j <= 11; ++j) {
    if (z <= (7 << j)) {
      *lo = j - 1;
      *hi = j + 1;
      return;
    }
  }
  *lo = 11;
  *hi = 12;
}

// The nibble for a residual of num / 2^shift, rounded halves away from zero.
inline int32_t Quantise(int32_t num, int shift) {
  const int32_t half = int32_t(1) << (shift - 1);
  int32_t v = num >= 0 ? (num + half) >> shift : -((half - num) >> shift);
  return v < -8 ? -8 : v > 7 ? 7 : v;
}

}  // namespace

void ChooseDspAdpcmCoefs(const std::vector<int16_t>& samples, int16_t coefficients[16]) {
  double table[8][2];
  memcpy(table, kStartTable, sizeof table);
  const size_t n = samples.size();
  std::vector<BlockPoint> points;
  if (n >= 14) points.reserve(n / 14);
  for (size_t b = 0; n >= 14 && b + 14 <= n; b += 14) {
    // Products of 16-bit samples summed over 14 samples are exact in doubles.
    double e = 0, r11 = 0, r22 = 0, r12 = 0, r01 = 0, r02 = 0;
    for (size_t i = b; i < b + 14; ++i) {
      double x0 = samples[i];
      double x1 = i >= 1 ? samples[i - 1] : 0.0;
      double x2 = i >= 2 ? samples[i - 2] : 0.0;
      e += x0 * x0;
      r11 += x1 * x1;
      r22 += x2 * x2;
      r12 += x1 * x2;
      r01 += x1 * x0;
      r02 += x2 * x0;
    }
    if (e < 896.0) continue;  // too quiet to say anything about the signal
    double det = r11 * r22 - r12 * r12;
    if ((r11 * r22 + 1.0) * 1e-9 >= det) continue;
    double a1 = Clamp((r22 * r01 - r12 * r02) / det, -1.99, 1.99);
    double a2 = Clamp((r11 * r02 - r12 * r01) / det, -0.99, 0.99);
    points.push_back({a1, a2, std::log(1.0 + e / 14.0)});
  }
  if (points.size() >= kMinPointsToFit) {
    for (int pass = 0; pass < kKMeansPasses; ++pass) {
      double sum[8][3] = {};
      for (const BlockPoint& p : points) {
        int best = 0;
        double best_d = (p.a1 - table[0][0]) * (p.a1 - table[0][0]) +
                        (p.a2 - table[0][1]) * (p.a2 - table[0][1]);
        for (int k = 1; k < 8; ++k) {
          double d = (p.a1 - table[k][0]) * (p.a1 - table[k][0]) +
                     (p.a2 - table[k][1]) * (p.a2 - table[k][1]);
          if (d < best_d) {
            best_d = d;
            best = k;
          }
        }
        sum[best][0] += p.weight * p.a1;
        sum[best][1] += p.weight * p.a2;
        sum[best][2] += p.weight;
      }
      for (int k = 0; k < 8; ++k) {
        if (sum[k][2] > 0) {
          table[k][0] = sum[k][0] / sum[k][2];
          table[k][1] = sum[k][1] / sum[k][2];
        }
      }
    }
  }
  for (int k = 0; k < 8; ++k) {
    coefficients[2 * k] = RoundToCoefficient(table[k][0]);
    coefficients[2 * k + 1] = RoundToCoefficient(table[k][1]);
  }
}

void EncodeDspAdpcm(const std::vector<int16_t>& samples, int64_t loop_start, AdpcmChannel& channel,
                    std::vector<int16_t>* decoded) {
  ChooseDspAdpcmCoefs(samples, channel.coefficients);
  const size_t n = samples.size();
  const size_t frame_count = (n + 13) / 14;
  channel.frames.assign(frame_count * 8, 0);
  // The fitted predictors are clamped (|a1| < 2, |a2| < 1), so every
  // prediction below stays far inside 32 bits.
  int32_t h1 = 0, h2 = 0;
  if (decoded) decoded->assign(n, 0);
  for (size_t f = 0; f < frame_count; ++f) {
    const size_t first = f * 14;
    const bool loop_here = loop_start >= 0 && uint64_t(loop_start) == first;
    if (loop_here) {
      channel.loop_yn1 = int16_t(h1);
      channel.loop_yn2 = int16_t(h2);
    }
    int32_t x[14];
    for (size_t m = 0; m < 14; ++m) x[m] = first + m < n ? samples[first + m] : 0;

    // Errors are sums of squared 16-bit differences: exact in 64 bits.
    int64_t best = std::numeric_limits<int64_t>::max();
    uint8_t best_header = 0;
    int8_t best_nibbles[14] = {};
    int16_t best_ys[14] = {};
    int32_t best_h1 = h1, best_h2 = h2;
    for (int k = 0; k < 8; ++k) {
      const int32_t c1 = channel.coefficients[2 * k], c2 = channel.coefficients[2 * k + 1];
      int32_t z = 0;
      int32_t p1 = h1, p2 = h2;
      for (int m = 0; m < 14; ++m) {
        int32_t miss = x[m] - ((c1 * p1 + c2 * p2 + 1024) >> 11);
        if (miss < 0) miss = -miss;
        if (miss > z) z = miss;
        p2 = p1;
        p1 = x[m];
      }
      int lo, hi;
      ScalesFor(z, &lo, &hi);
      for (int s = lo; s <= hi; ++s) {
        int64_t err = 0;
        int32_t a = h1, b = h2;
        int8_t nibbles[14];
        int16_t ys[14];
        int m = 0;
        for (; m < 14; ++m) {
          const int32_t pred = c1 * a + c2 * b;
          const int32_t v = Quantise(x[m] * 2048 - pred, s + 11);
          const int32_t y = Clamp16((pred + v * (int32_t(1) << s) * 2048 + 1024) >> 11);
          const int64_t d = x[m] - y;
          err += d * d;
          if (err >= best) break;  // can no longer win: ties go to the earlier one
          nibbles[m] = int8_t(v);
          ys[m] = int16_t(y);
          b = a;
          a = y;
        }
        if (m < 14) continue;
        best = err;
        best_header = uint8_t(k * 16 + s);
        memcpy(best_nibbles, nibbles, sizeof nibbles);
        memcpy(best_ys, ys, sizeof ys);
        best_h1 = a;
        best_h2 = b;
      }
    }
    uint8_t* out = &channel.frames[f * 8];
    out[0] = best_header;
    for (int m = 0; m < 14; m += 2) {
      out[1 + m / 2] = uint8_t(((best_nibbles[m] & 15) << 4) | (best_nibbles[m + 1] & 15));
    }
    if (decoded) {
      for (size_t m = 0; m < 14 && first + m < n; ++m) (*decoded)[first + m] = best_ys[m];
    }
    if (f == 0) channel.ps = best_header;
    if (loop_here) channel.loop_ps = best_header;
    h1 = best_h1;
    h2 = best_h2;
  }
}
