// The DSP-ADPCM encoder: eight predictors per channel found by clustering the
// least-squares predictors of its 14-sample blocks, then per frame the
// predictor and scale whose decoded samples come closest to the input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "mods/music_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr double kStartTable[8][2] = {
    {0.0, 0.0},  {0.5, 0.0},   {1.0, 0.0},   {1.5, -0.6},
    {1.75, -0.8}, {1.9, -0.93}, {1.2, -0.3}, {-0.5, 0.0},
};
constexpr int kKMeansPasses = 24;
constexpr size_t kMinPointsToFit = 64;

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

// The fitted points, one array per value.
struct Cloud {
  std::vector<double> a1, a2, w;  // a predictor and its weight
};

typedef double PointLanes __attribute__((vector_size(32)));
typedef int64_t IndexLanes __attribute__((vector_size(32)));
typedef int32_t NarrowIndexLanes __attribute__((vector_size(16)));

// For every point the table entry at the smallest squared distance, the
// lower entry on a tie; four points at a time.
inline __attribute__((always_inline)) void AssignNearestBody(const double* a1, const double* a2,
                                                             size_t n, const double (*table)[2],
                                                             int32_t* nearest) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    PointLanes p1, p2;
    memcpy(&p1, a1 + i, sizeof p1);
    memcpy(&p2, a2 + i, sizeof p2);
    PointLanes d1 = p1 - table[0][0], d2 = p2 - table[0][1];
    PointLanes best_d = d1 * d1 + d2 * d2;
    IndexLanes best = {};
    for (int k = 1; k < 8; ++k) {
      d1 = p1 - table[k][0];
      d2 = p2 - table[k][1];
      const PointLanes d = d1 * d1 + d2 * d2;
      const IndexLanes nearer = d < best_d;
      best = nearer ? IndexLanes{} + k : best;
      best_d = nearer ? d : best_d;
    }
    const NarrowIndexLanes narrow = __builtin_convertvector(best, NarrowIndexLanes);
    memcpy(nearest + i, &narrow, sizeof narrow);
  }
  for (; i < n; ++i) {
    double best_d = (a1[i] - table[0][0]) * (a1[i] - table[0][0]) +
                    (a2[i] - table[0][1]) * (a2[i] - table[0][1]);
    int32_t best = 0;
    for (int k = 1; k < 8; ++k) {
      const double d = (a1[i] - table[k][0]) * (a1[i] - table[k][0]) +
                       (a2[i] - table[k][1]) * (a2[i] - table[k][1]);
      if (d < best_d) {
        best_d = d;
        best = k;
      }
    }
    nearest[i] = best;
  }
}
void AssignNearestPlain(const double* a1, const double* a2, size_t n, const double (*table)[2],
                        int32_t* nearest) {
  AssignNearestBody(a1, a2, n, table, nearest);
}
__attribute__((target("avx2"))) void AssignNearestAvx2(const double* a1, const double* a2,
                                                       size_t n, const double (*table)[2],
                                                       int32_t* nearest) {
  AssignNearestBody(a1, a2, n, table, nearest);
}
void AssignNearest(const double* a1, const double* a2, size_t n, const double (*table)[2],
                   int32_t* nearest) {
  if (native_has_avx2()) {
    AssignNearestAvx2(a1, a2, n, table, nearest);
  } else {
    AssignNearestPlain(a1, a2, n, table, nearest);
  }
}

// The decoded sample of nibble v at step size step (2048 << scale).
inline int32_t DecodedSample(int32_t pred, int32_t v, int32_t step) {
  return Clamp16((pred + v * step + 1024) >> 11);
}

// The nibble for pred's residual to target (both scaled by 2048), rounded
// halves away from zero. No branches: the sign of a residual is a coin toss.
inline int32_t Nibble(int32_t target, int32_t pred, int32_t shift) {
  const int32_t num = target - pred;
  const int32_t sign = num >> 31;  // 0 or -1
  const int32_t magnitude = (num ^ sign) - sign;
  const int32_t v = (((magnitude + (int32_t(1) << (shift - 1))) >> shift) ^ sign) - sign;
  return v < -8 ? -8 : v > 7 ? 7 : v;
}

// One lane per predictor.
typedef int32_t Lanes __attribute__((vector_size(32)));
typedef double WideLanes __attribute__((vector_size(64)));

struct FrameChoice {
  uint8_t header;  // predictor * 16 + scale
  int8_t nibbles[14];
  int16_t ys[14];  // the decoded samples
};

// The frame x from the decoder state (h1, h2): every predictor with the
// scales its plain prediction error calls for, tried in order (predictors
// up, scales up); the first with the smallest summed squared error wins.
// The eight predictors run side by side, each a chain of dependent steps:
// wide registers where the processor has them keep it busy.
inline __attribute__((always_inline)) void ChooseFrameBody(const int16_t* coefficients,
                                                           const int32_t* x, int32_t h1, int32_t h2,
                                                           FrameChoice* out) {
  Lanes c1, c2;
  for (int k = 0; k < 8; ++k) {
    c1[k] = coefficients[2 * k];
    c2[k] = coefficients[2 * k + 1];
  }
  // How far each plain prediction misses, with the input standing in for
  // the decoded samples.
  Lanes z = {};
  int32_t p1 = h1, p2 = h2;
  for (int m = 0; m < 14; ++m) {
    Lanes miss = x[m] - ((c1 * p1 + c2 * p2 + 1024) >> 11);
    miss = miss < 0 ? -miss : miss;
    z = miss > z ? miss : z;
    p2 = p1;
    p1 = x[m];
  }
  Lanes lo;
  int scales[8];
  for (int k = 0; k < 8; ++k) {
    int l, h;
    ScalesFor(z[k], &l, &h);
    lo[k] = l;
    scales[k] = h - l + 1;
  }
  // Set j tries scale lo + j of every predictor. The three sets are
  // independent chains, run interleaved. Errors are sums of integers, exact
  // in doubles.
  const Lanes top_scale = Lanes{} + 12, one = Lanes{} + 1, unit = Lanes{} + 2048;
  const Lanes nibble_lo = Lanes{} - 8, nibble_hi = Lanes{} + 7;
  const Lanes sample_lo = Lanes{} - 32768, sample_hi = Lanes{} + 32767;
  Lanes shift[3], step[3], half[3], a[3], b[3];
  WideLanes sum[3] = {};
  for (int j = 0; j < 3; ++j) {
    Lanes scale = lo + j;
    scale = scale > top_scale ? top_scale : scale;  // lanes with two scales: unused
    shift[j] = scale + 11;
    step[j] = unit << scale;
    half[j] = one << (shift[j] - 1);
    a[j] = Lanes{} + h1;
    b[j] = Lanes{} + h2;
  }
  for (int m = 0; m < 14; ++m) {
    const int32_t target = x[m] * 2048;
    for (int j = 0; j < 3; ++j) {
      const Lanes pred = c1 * a[j] + c2 * b[j];
      const Lanes num = target - pred;
      const Lanes sign = num >> 31;
      const Lanes magnitude = (num ^ sign) - sign;
      Lanes v = (((magnitude + half[j]) >> shift[j]) ^ sign) - sign;
      v = v > nibble_hi ? nibble_hi : v;
      v = v < nibble_lo ? nibble_lo : v;
      Lanes y = (pred + v * step[j] + 1024) >> 11;
      y = y > sample_hi ? sample_hi : y;
      y = y < sample_lo ? sample_lo : y;
      const WideLanes d = __builtin_convertvector(x[m] - y, WideLanes);
      sum[j] += d * d;
      b[j] = a[j];
      a[j] = y;
    }
  }
  double err[3][8];
  for (int j = 0; j < 3; ++j) {
    for (int k = 0; k < 8; ++k) err[j][k] = sum[j][k];
  }
  int win_k = 0, win_j = 0;
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < scales[k]; ++j) {
      if (err[j][k] < err[win_j][win_k]) {
        win_k = k;
        win_j = j;
      }
    }
  }
  // The winner once more, keeping its nibbles and samples.
  const int32_t scale = lo[win_k] + win_j;
  const int32_t w1 = c1[win_k], w2 = c2[win_k];
  out->header = uint8_t(win_k * 16 + scale);
  int32_t y1 = h1, y2 = h2;
  for (int m = 0; m < 14; ++m) {
    const int32_t pred = w1 * y1 + w2 * y2;
    const int32_t v = Nibble(x[m] * 2048, pred, scale + 11);
    out->nibbles[m] = int8_t(v);
    out->ys[m] = int16_t(DecodedSample(pred, v, int32_t(2048) << scale));
    y2 = y1;
    y1 = out->ys[m];
  }
}
void ChooseFramePlain(const int16_t* coefficients, const int32_t* x, int32_t h1, int32_t h2,
                      FrameChoice* out) {
  ChooseFrameBody(coefficients, x, h1, h2, out);
}
__attribute__((target("avx2"))) void ChooseFrameAvx2(const int16_t* coefficients,
                                                     const int32_t* x, int32_t h1, int32_t h2,
                                                     FrameChoice* out) {
  ChooseFrameBody(coefficients, x, h1, h2, out);
}
void ChooseFrame(const int16_t* coefficients, const int32_t* x, int32_t h1, int32_t h2,
                 FrameChoice* out) {
  if (native_has_avx2()) {
    ChooseFrameAvx2(coefficients, x, h1, h2, out);
  } else {
    ChooseFramePlain(coefficients, x, h1, h2, out);
  }
}

}  // namespace

void ChooseDspAdpcmCoefs(const std::vector<int16_t>& samples, int16_t coefficients[16]) {
  double table[8][2];
  memcpy(table, kStartTable, sizeof table);
  const size_t n = samples.size();
  Cloud cloud;
  if (n >= 14) {
    cloud.a1.reserve(n / 14);
    cloud.a2.reserve(n / 14);
    cloud.w.reserve(n / 14);
  }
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
    cloud.a1.push_back(a1);
    cloud.a2.push_back(a2);
    cloud.w.push_back(std::log(1.0 + e / 14.0));
  }
  if (cloud.w.size() >= kMinPointsToFit) {
    const size_t count = cloud.w.size();
    std::vector<int32_t> nearest(count);
    for (int pass = 0; pass < kKMeansPasses; ++pass) {
      AssignNearest(cloud.a1.data(), cloud.a2.data(), count, table, nearest.data());
      double sum[8][3] = {};
      for (size_t i = 0; i < count; ++i) {
        double* s = sum[nearest[i]];
        s[0] += cloud.w[i] * cloud.a1[i];
        s[1] += cloud.w[i] * cloud.a2[i];
        s[2] += cloud.w[i];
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
  if (decoded) decoded->assign(n, 0);
  // The fitted predictors are clamped (|a1| < 2, |a2| < 1), so every
  // prediction stays far inside 32 bits.
  int32_t h1 = 0, h2 = 0;
  for (size_t f = 0; f < frame_count; ++f) {
    const size_t first = f * 14;
    const bool loop_here = loop_start >= 0 && uint64_t(loop_start) == first;
    if (loop_here) {
      channel.loop_yn1 = int16_t(h1);
      channel.loop_yn2 = int16_t(h2);
    }
    int32_t x[14];
    for (size_t m = 0; m < 14; ++m) x[m] = first + m < n ? samples[first + m] : 0;
    FrameChoice choice;
    ChooseFrame(channel.coefficients, x, h1, h2, &choice);
    uint8_t* out = &channel.frames[f * 8];
    out[0] = choice.header;
    for (int m = 0; m < 14; m += 2) {
      out[1 + m / 2] = uint8_t(((choice.nibbles[m] & 15) << 4) | (choice.nibbles[m + 1] & 15));
    }
    if (decoded) {
      for (size_t m = 0; m < 14 && first + m < n; ++m) (*decoded)[first + m] = choice.ys[m];
    }
    if (f == 0) channel.ps = choice.header;
    if (loop_here) channel.loop_ps = choice.header;
    h1 = choice.ys[13];
    h2 = choice.ys[12];
  }
}
