// A steady tone in interleaved stereo samples: its pitch from the rising zero
// crossings of the left channel, and the peaks of both channels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qmtest {

struct Tone {
  int crossings = 0;
  double pitch = 0;  // Hz
  int peak_left = 0, peak_right = 0;
};

// Over frames [from, from + frames) of s at the given rate; from must be 1 or more.
inline Tone measure_tone(const std::vector<int16_t>& s, size_t from, size_t frames, double rate) {
  Tone t;
  double first = 0, last = 0;  // in frames
  for (size_t f = from; f < from + frames && 2 * f + 1 < s.size(); ++f) {
    const double a = s[2 * (f - 1)], b = s[2 * f];
    if (a < 0 && b >= 0) {
      last = double(f - 1) + a / (a - b);
      if (t.crossings++ == 0) first = last;
    }
    t.peak_left = std::max(t.peak_left, std::abs(int(s[2 * f])));
    t.peak_right = std::max(t.peak_right, std::abs(int(s[2 * f + 1])));
  }
  if (t.crossings > 1) t.pitch = (t.crossings - 1) * rate / (last - first);
  return t;
}

}  // namespace qmtest
