// The six texture combiner stages of the software path. The registers are
// decoded once per draw (they cannot change while its fragments are drawn);
// pica_sw_tev decodes and runs for callers that want a single fragment.
#include <algorithm>
#include <cstring>

#include "gpu/gpu_internal.h"

namespace {

// Stages 0 to 3 lie 8 registers apart, then the run jumps from 0x0D8 to 0x0F0, so the bases are
// listed and not computed. Register 0x0E0, read separately in the decode, sits in that gap.
constexpr uint32_t kStageBase[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};

inline void unpack_rgba8(uint32_t v, float out[4]) {
  for (int c = 0; c < 4; ++c) out[c] = float(v >> (8 * c) & 0xFF) / 255.0f;
}

// A NaN fails the first comparison and becomes 0, so the result is within [0, 1] for every input.
inline float clamp01(float v) { return v > 0 ? (v < 1 ? v : 1.0f) : 0.0f; }

// Code 0 and the codes not listed copy red, green and blue. The other cases spread one channel
// over all three, and each odd code listed gives one minus its source.
inline void color_operand(unsigned op, const float s[4], float out[3]) {
  switch (op) {
    case 1:
      for (int c = 0; c < 3; ++c) out[c] = 1 - s[c];
      return;
    case 2:
      out[0] = out[1] = out[2] = s[3];
      return;
    case 3:
      out[0] = out[1] = out[2] = 1 - s[3];
      return;
    case 4:
      out[0] = out[1] = out[2] = s[0];
      return;
    case 5:
      out[0] = out[1] = out[2] = 1 - s[0];
      return;
    case 8:
      out[0] = out[1] = out[2] = s[1];
      return;
    case 9:
      out[0] = out[1] = out[2] = 1 - s[1];
      return;
    case 12:
      out[0] = out[1] = out[2] = s[2];
      return;
    case 13:
      out[0] = out[1] = out[2] = 1 - s[2];
      return;
    default:
      for (int c = 0; c < 3; ++c) out[c] = s[c];
      return;
  }
}

// The upper two bits of the code pick the channel and bit 0 inverts it: code 5 reads channel 1,
// green, and returns 1 - green.
inline float alpha_operand(unsigned op, const float s[4]) {
  static constexpr int kChannel[8] = {3, 3, 0, 0, 1, 1, 2, 2};
  const float v = s[kChannel[op & 7]];
  return op & 1 ? 1 - v : v;
}

// How many inputs each function reads.
constexpr uint8_t kInputs[16] = {1, 2, 2, 2, 3, 2, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1};

inline float combine(unsigned function, float u1, float u2, float u3) {
  switch (function) {
    case 1:
      return u1 * u2;
    case 2:
      return u1 + u2;
    case 3:
      return u1 + u2 - 0.5f;
    case 4:
      return u1 * u3 + u2 * (1 - u3);
    case 5:
      return u1 - u2;
    case 8:
      return u1 * u2 + u3;
    case 9:
      return (u1 + u2) * u3;
    default:
      return u1;  // 0, 6 and 7 in alpha, 10-15
  }
}

// The colour function over red, green and blue at once.
inline void combine_color(unsigned function, const float u[3][3], float out[3]) {
  switch (function) {
    case 1:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c] * u[1][c];
      return;
    case 2:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c] + u[1][c];
      return;
    case 3:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c] + u[1][c] - 0.5f;
      return;
    case 4:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c] * u[2][c] + u[1][c] * (1 - u[2][c]);
      return;
    case 5:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c] - u[1][c];
      return;
    case 6:
    case 7: {
      // Inputs are centred on 0.5 before the product. Two white inputs give 3 x 0.25 = 0.75, times
      // 4 is 3, which the clamp in the caller brings down to 1.
      float dot = 0;
      for (int c = 0; c < 3; ++c) dot += (u[0][c] - 0.5f) * (u[1][c] - 0.5f);
      out[0] = out[1] = out[2] = dot * 4;
      return;
    }
    case 8:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c] * u[1][c] + u[2][c];
      return;
    case 9:
      for (int c = 0; c < 3; ++c) out[c] = (u[0][c] + u[1][c]) * u[2][c];
      return;
    default:
      for (int c = 0; c < 3; ++c) out[c] = u[0][c];
      return;
  }
}

}  // namespace

// Uses the same source numbers as the pointer table in pica_sw_tev_run, so a change to one must be
// made in both. Codes 6 to 12 read as zeros. The output must not overlap the chosen input, as
// memcpy does not allow it.
void pica_sw_tev_source(unsigned source, const PicaSwFragmentInputs& in, const float previous[4],
                        const float buffer[4], const float constant[4], float out[4]) {
  static const float kZero[4] = {0, 0, 0, 0};
  const float* s;
  switch (source) {
    case 0:
      s = in.vertex;
      break;
    case 1:
      s = in.primary;
      break;
    case 2:
      s = in.secondary;
      break;
    case 3:
    case 4:
    case 5:
      s = in.texture[source - 3];
      break;
    case 13:
      s = buffer;
      break;
    case 14:
      s = constant;
      break;
    case 15:
      s = previous;
      break;
    default:
      s = kZero;
      break;
  }
  memcpy(out, s, 4 * sizeof(float));
}

void pica_sw_tev_decode(PicaTevConfig* config) {
  const uint32_t* r = PicaRegisterFile;
  for (int i = 0; i < 6; ++i) {
    const uint32_t* s = r + kStageBase[i];
    PicaTevStage& st = config->stages[i];
    for (int k = 0; k < 3; ++k) {
      // Sources are four-bit fields, colour from bit 0 and alpha from bit 16. With s[0] = 0x0E30
      // the colour sources are 0, 3 and 14.
      st.color_source[k] = uint8_t(s[0] >> (4 * k) & 15);
      st.alpha_source[k] = uint8_t(s[0] >> (16 + 4 * k) & 15);
      st.color_operand[k] = uint8_t(s[1] >> (4 * k) & 15);
      st.alpha_operand[k] = uint8_t(s[1] >> (12 + 4 * k) & 7);
    }
    if (i == 0) {
      // The first stage has no previous output: its source 15 reads source 3.
      for (int k = 0; k < 2; ++k) {
        // Only the first two slots are redirected. If the third also holds 15 it stays 15 and
        // reads the zeros that previous starts with.
        if (st.color_source[k] == 15) st.color_source[k] = st.color_source[2];
        if (st.alpha_source[k] == 15) st.alpha_source[k] = st.alpha_source[2];
      }
    }
    st.color_function = uint8_t(s[2] & 15);
    st.alpha_function = uint8_t(s[2] >> 16 & 15);
    unpack_rgba8(s[3], st.constant);
    // The two-bit field is an exponent, so the scale is 1, 2, 4 or 8.
    st.color_scale = float(1u << (s[4] & 3));
    st.alpha_scale = float(1u << (s[4] >> 16 & 3));
    st.color_inputs = kInputs[st.color_function];
    // Colour function 7 also supplies alpha, so the alpha inputs are neither fetched nor counted
    // as buffer reads below.
    st.alpha_inputs = st.color_function == 7 ? 0 : kInputs[st.alpha_function];
    // Previous passed on unchanged: it is already in [0, 1].
    st.pass_on = i > 0 && st.color_source[0] == 15 && st.color_operand[0] == 0 &&
                 st.color_function == 0 && st.alpha_source[0] == 15 && st.alpha_operand[0] == 0 &&
                 st.alpha_function == 0 && st.color_scale == 1 && st.alpha_scale == 1;
  }
  config->stage_count = 0;
  config->reads_buffer = false;
  for (int i = 0; i < 6; ++i) {
    const PicaTevStage& st = config->stages[i];
    // Ends as one past the last stage that does real work. Stage 0 is never marked pass_on, so the
    // count is at least 1; if only stages 0 and 2 work, it is 3 and stage 1 is copied through.
    if (!st.pass_on) config->stage_count = i + 1;
    // Only slots the function reads are looked at: a leftover 13 in an unused slot does not switch
    // on the buffer bookkeeping.
    for (int k = 0; k < st.color_inputs; ++k) config->reads_buffer |= st.color_source[k] == 13;
    for (int k = 0; k < st.alpha_inputs; ++k) config->reads_buffer |= st.alpha_source[k] == 13;
  }
  config->buffer_color = uint8_t(r[0x0E0] >> 8 & 15);
  config->buffer_alpha = uint8_t(r[0x0E0] >> 12 & 15);
  unpack_rgba8(r[0x0FD], config->buffer_initial);
}

void pica_sw_tev_run(const PicaTevConfig& config, const PicaSwFragmentInputs& in, float out[4]) {
  static const float kZero[4] = {0, 0, 0, 0};
  float previous[4] = {0, 0, 0, 0};
  float buffer[4] = {0, 0, 0, 0};
  float next[4];
  memcpy(next, config.buffer_initial, sizeof next);
  // Every source by number; the constant is set per stage, and previous and
  // buffer are updated in place.
  const float* sources[16] = {in.vertex,     in.primary,    in.secondary, in.texture[0],
                              in.texture[1], in.texture[2], kZero,        kZero,
                              kZero,         kZero,         kZero,        kZero,
                              kZero,         buffer,        nullptr,      previous};
  // Stages past the last that changes anything only pass its output on.
  for (int i = 0; i < config.stage_count; ++i) {
    const PicaTevStage& st = config.stages[i];
    float result[4];
    // Even a stage that only copies must reach the buffer update below, since its output can still
    // be stored there.
    if (st.pass_on) {
      memcpy(result, previous, sizeof result);
    } else {
      // Slot 14 is null until this line, so it has to run before any operand is fetched.
      sources[14] = st.constant;
      float cu[3][3] = {}, au[3] = {};
      for (int k = 0; k < st.color_inputs; ++k) {
        color_operand(st.color_operand[k], sources[st.color_source[k]], cu[k]);
      }
      for (int k = 0; k < st.alpha_inputs; ++k) {
        au[k] = alpha_operand(st.alpha_operand[k], sources[st.alpha_source[k]]);
      }
      combine_color(st.color_function, cu, result);
      // Alpha takes the dot product before the colour scale is applied on the next line; it then
      // gets only its own scale.
      result[3] =
          st.color_function == 7 ? result[0] : combine(st.alpha_function, au[0], au[1], au[2]);
      for (int c = 0; c < 3; ++c) result[c] = clamp01(result[c] * st.color_scale);
      result[3] = clamp01(result[3] * st.alpha_scale);
    }
    if (!config.reads_buffer) {
      memcpy(previous, result, sizeof previous);
      continue;
    }
    // The buffer runs one stage late, so it must take the pending value before this stage changes
    // that value. Stage 0 reads zeros, stage 1 the initial colour, and stage 2 is the first to see
    // what stage 0 stored.
    memcpy(buffer, next, sizeof buffer);
    // There are four update flags for colour and four for alpha, one per stage from 0 to 3. What
    // stage 3 stores reaches the buffer after stage 4, in time for stage 5.
    if (i < 4) {
      if (config.buffer_color >> i & 1) memcpy(next, result, 3 * sizeof(float));
      if (config.buffer_alpha >> i & 1) next[3] = result[3];
    }
    memcpy(previous, result, sizeof previous);
  }
  memcpy(out, previous, 4 * sizeof(float));
}

void pica_sw_tev(const PicaSwFragmentInputs& in, float out[4]) {
  PicaTevConfig config;
  pica_sw_tev_decode(&config);
  pica_sw_tev_run(config, in, out);
}
