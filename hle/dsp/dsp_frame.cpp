// The audio thread: one frame of 160 stereo samples at a time, read from the
// game's settings in DSP memory, decoded, resampled and mixed into three buses.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "hle/dsp/dsp_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// A guest can ask for any rate or buffer length; these bound what one frame
// may cost. ADPCM must decode in order, so a far seek spreads over frames.
constexpr float kMaxRate = 65536.0f;
constexpr uint32_t kAdpcmFramesPerSourceFrame = 4096;
constexpr int kMaxStartsPerSample = 8;
constexpr uint32_t kIdleFramesBeforeDisable = 40;

struct Switches {
  bool trace = false;
  bool nopace = false;
  bool nosrc = false;
  bool dc = false;
};

// Against the start state: a source that never changes is never reported.
struct LastReported {
  uint8_t enabled;
  uint16_t buffer_id;
  uint16_t previous_id;
  uint8_t queue_count;
};

struct MixerReport {
  bool valid;
  float volumes[3];
  uint32_t aux_enable[2];
  uint16_t delay_enable[2];
  bool reverb;
};

// What lives only for the thread's frames; nothing of it is saved.
struct FrameScratch {
  DspBuses buses;
  LastReported reported[DSP_SOURCES];
  MixerReport mixer;
  uint32_t adpcm_budget;
  std::atomic<uint64_t> adpcm_decoded{0};
};
FrameScratch g_frame;

const Switches& switches() {
  static const Switches s = [] {
    Switches v;
    v.trace = getenv("ZUM_DSP_TRACE") != nullptr;
    v.nopace = getenv("ZUM_DSP_NOPACE") != nullptr;
    v.nosrc = getenv("ZUM_DSP_NOSRC") != nullptr;
    v.dc = getenv("ZUM_DSP_DC") != nullptr;
    return v;
  }();
  return s;
}

// --- DSP memory ------------------------------------------------------------
// The DSP's own memory (its regions) lies where the GPU never writes; sample
// buffers in FCRAM are landed at the frame's start (land_sample_buffers), so
// their reads here go straight to guest memory.
uint8_t rd8(uint32_t a) { return *guest_ptr(a); }
uint16_t rd16(uint32_t a) {
  uint16_t v;
  memcpy(&v, guest_ptr(a), 2);
  return v;
}
int16_t rds16(uint32_t a) { return int16_t(rd16(a)); }
uint32_t rd32(uint32_t a) {
  uint32_t v;
  memcpy(&v, guest_ptr(a), 4);
  return v;
}
// 32-bit values the DSP shares are stored high half first.
uint32_t rd32s(uint32_t a) { return (uint32_t(rd16(a)) << 16) | rd16(a + 2); }
float rdf32(uint32_t a) {
  float v;
  memcpy(&v, guest_ptr(a), 4);
  return v;
}
void wr8(uint32_t a, uint8_t v) { *guest_ptr(a) = v; }
void wr16(uint32_t a, uint16_t v) { memcpy(guest_ptr(a), &v, 2); }
void wr32(uint32_t a, uint32_t v) { memcpy(guest_ptr(a), &v, 4); }
void wr32s(uint32_t a, uint32_t v) {
  wr16(a, uint16_t(v >> 16));
  wr16(a + 2, uint16_t(v));
}

// Guest floats may be NaN or huge: they are tamed before any conversion.
float sane_gain(float g) {
  if (std::isnan(g)) return 0.0f;
  return g > 65536.0f ? 65536.0f : g < -65536.0f ? -65536.0f : g;
}
float sane_rate(float r) {
  if (!(r > 0.0f)) return 1.0f;
  return r > kMaxRate ? kMaxRate : r;
}
int32_t sat32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}
int16_t sat16(int64_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : int16_t(v); }

// --- Queue -----------------------------------------------------------------
void queue_insert(DspSource& s, const DspBuffer& e) {
  if (s.queue_count >= DSP_QUEUE_MAX) return;
  int at = 0;
  while (at < s.queue_count && s.queue[at].id <= e.id) ++at;
  memmove(&s.queue[at + 1], &s.queue[at], sizeof(DspBuffer) * size_t(s.queue_count - at));
  s.queue[at] = e;
  s.queue_count++;
}

// A length with its top bit set is not a buffer.
void queue_add(DspSource& s, const DspBuffer& e) {
  if (e.length & 0x80000000u) return;
  queue_insert(s, e);
}

// --- ADPCM -----------------------------------------------------------------
void adpcm_decode_frame(DspSource& s, int64_t frame) {
  // One writer: no locked add needed.
  g_frame.adpcm_decoded.store(g_frame.adpcm_decoded.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
  uint64_t at = uint64_t(s.buffer.address) + uint64_t(frame) * 8;
  if (at > 0xFFFFFFFFull || !guest_range_ok(uint32_t(at), 8)) {
    memset(s.adpcm_frame, 0, sizeof s.adpcm_frame);
    s.adpcm_frame_index = frame;
    return;
  }
  const uint8_t* p = guest_ptr(uint32_t(at));
  int pair = (p[0] >> 4) & 7;
  int scale = p[0] & 15;
  int64_t c1 = s.adpcm_coefs[2 * pair], c2 = s.adpcm_coefs[2 * pair + 1];
  int64_t h1 = s.adpcm_history[0], h2 = s.adpcm_history[1];
  for (int k = 0; k < 14; ++k) {
    int nibble = (k & 1) ? (p[1 + k / 2] & 15) : (p[1 + k / 2] >> 4);
    if (nibble >= 8) nibble -= 16;
    int64_t v = (int64_t(nibble) * (int64_t(1) << scale) * 2048 + c1 * h1 + c2 * h2 + 1024) >> 11;
    int16_t sample = sat16(v);
    s.adpcm_frame[k] = sample;
    h2 = h1;
    h1 = sample;
  }
  s.adpcm_history[0] = int16_t(h1);
  s.adpcm_history[1] = int16_t(h2);
  s.adpcm_frame_index = frame;
}

int16_t adpcm_sample(DspSource& s, int64_t n) {
  int64_t frame = n / 14;
  if (frame != s.adpcm_frame_index) {
    if (frame < s.adpcm_frame_index) {
      s.adpcm_history[0] = s.adpcm_first_history[0];
      s.adpcm_history[1] = s.adpcm_first_history[1];
      s.adpcm_frame_index = -1;
    }
    while (s.adpcm_frame_index < frame) {
      if (g_frame.adpcm_budget == 0) return 0;  // catches up in the next frames
      g_frame.adpcm_budget--;
      adpcm_decode_frame(s, s.adpcm_frame_index + 1);
    }
  }
  return s.adpcm_frame[n % 14];
}

// --- Buffers ---------------------------------------------------------------
void start_next_buffer(DspSource& s) {
  DspBuffer e = s.queue[0];
  s.queue_count--;
  memmove(&s.queue[0], &s.queue[1], sizeof(DspBuffer) * s.queue_count);
  s.buffer = e;
  s.playing = 1;
  s.buffer_id = e.id;
  s.previous_id = 0;
  s.idle_frames = 0;
  s.position = e.repeat ? 0.0 : double(e.start);
  s.started = e.repeat ? 0 : e.queued;
  if (e.looping) {
    DspBuffer again = e;
    again.repeat = 1;
    again.start = 0;
    queue_insert(s, again);
  }
  if (e.history_flag) {
    s.adpcm_history[0] = e.history[0];
    s.adpcm_history[1] = e.history[1];
  }
  s.adpcm_first_history[0] = s.adpcm_history[0];
  s.adpcm_first_history[1] = s.adpcm_history[1];
  s.adpcm_frame_index = -1;
  s.sample_index = int64_t(s.position);
  dsp_source_sample(&s, s.sample_index, s.current);
  s.previous[0] = s.current[0];
  s.previous[1] = s.current[1];
}

void end_ramps(DspSource& s) {
  for (int b = 0; b < 3; ++b) {
    s.ramping[b] = 0;
    memcpy(s.gain_from[b], s.gain[b], sizeof s.gain[b]);
  }
}

// --- Settings --------------------------------------------------------------
DspBuffer read_buffer_entry(const DspSource& s, uint32_t e) {
  DspBuffer b{};
  b.address = dsp_physical_to_guest(rd32s(e));
  b.length = rd32s(e + 4);
  b.history[0] = rds16(e + 0x0A);
  b.history[1] = rds16(e + 0x0C);
  b.history_flag = rd8(e + 0x0E) == 1;
  b.looping = rd8(e + 0x0F) != 0;
  b.id = rd16(e + 0x10);
  b.queued = 1;
  b.format = s.format;
  b.channels = s.channels;
  return b;
}

// The dirty bits under which a frame takes the source's format word.
constexpr uint32_t kFormatBits = (1u << 0) | (1u << 1) | (1u << 30);

void read_format_word(uint32_t c, uint8_t* format, uint8_t* channels) {
  uint16_t fc = rd16(c + 0xB4);
  *channels = (fc & 3) == 2 ? 2 : 1;
  *format = uint8_t((fc >> 2) & 3);
}

void apply_source_config(DspSource& s, int index, uint32_t region) {
  uint32_t c = region + DSP_SOURCE_CONFIG + uint32_t(index) * DSP_SOURCE_CONFIG_SIZE;
  uint32_t dirty = rd32(c);
  if (!dirty) return;
  if (dirty & (1u << 29)) dsp_source_reset(&s);
  if (dirty & (1u << 4)) s.queue_count = 0;
  if (dirty & (1u << 16)) s.enabled = rd8(c + 0xA0) != 0;
  if (dirty & (1u << 28)) s.sync_count = rd16(c + 0xA2);
  if (dirty & (1u << 2)) {
    uint32_t coefs = region + DSP_ADPCM_COEFS + uint32_t(index) * DSP_ADPCM_COEFS_SIZE;
    for (int k = 0; k < 16; ++k) s.adpcm_coefs[k] = rds16(coefs + 2 * uint32_t(k));
  }
  if (dirty & (1u << 18)) s.rate = sane_rate(rdf32(c + 0x34));
  for (int b = 0; b < 3; ++b) {
    if (!(dirty & (1u << (25 + b)))) continue;
    if (!s.ramping[b]) memcpy(s.gain_from[b], s.gain[b], sizeof s.gain[b]);
    for (int k = 0; k < 4; ++k)
      s.gain[b][k] = sane_gain(rdf32(c + 0x04 + 0x10 * uint32_t(b) + 4 * uint32_t(k)));
    s.ramping[b] = 1;
  }
  if (dirty & kFormatBits) {
    read_format_word(c, &s.format, &s.channels);
    uint32_t position = (dirty & (1u << 21)) ? rd32s(c + 0xA4) : 0;
    if (dirty & (1u << 30)) {
      DspBuffer b{};
      b.address = dsp_physical_to_guest(rd32s(c + 0xAC));
      b.length = rd32s(c + 0xB0);
      b.history[0] = rds16(c + 0xB8);
      b.history[1] = rds16(c + 0xBA);
      uint16_t flags = rd16(c + 0xBC);
      b.history_flag = flags & 1;
      b.looping = (flags >> 1) & 1;
      b.id = rd16(c + 0xBE);
      b.start = position;
      b.format = s.format;
      b.channels = s.channels;
      queue_add(s, b);
    }
  }
  if (dirty & (1u << 19)) {
    uint16_t mask = rd16(c + 0x4A);
    for (uint32_t b = 0; b < 4; ++b) {
      if (mask & (1u << b)) queue_add(s, read_buffer_entry(s, c + 0x4C + b * 20));
    }
    wr16(c + 0x4A, 0);
  }
  wr32(c, 0);
}

bool reverb_configured(uint32_t mixer) {
  for (uint32_t a = 0x56; a < 0x88; a += 2) {
    if (rd16(mixer + a)) return true;
  }
  for (uint32_t a = 0x8A; a < 0xBC; a += 2) {
    if (rd16(mixer + a)) return true;
  }
  return false;
}

void apply_mixer_config(uint32_t region) {
  uint32_t m = region + DSP_MIXER_CONFIG;
  uint32_t dirty = rd32(m);
  if (dirty & (1u << 16)) g_dsp.volumes[0] = sane_gain(rdf32(m + 0x04));
  if (dirty & (1u << 24)) g_dsp.volumes[1] = sane_gain(rdf32(m + 0x08));
  if (dirty & (1u << 25)) g_dsp.volumes[2] = sane_gain(rdf32(m + 0x0C));
  if (dirty & (1u << 8)) g_dsp.aux_enable[0] = rd16(m + 0x28) != 0;
  if (dirty & (1u << 9)) g_dsp.aux_enable[1] = rd16(m + 0x2A) != 0;
  if (switches().trace) {
    MixerReport now{true, {}, {}, {rd16(m + 0x2E), rd16(m + 0x42)}, reverb_configured(m)};
    memcpy(now.volumes, g_dsp.volumes, sizeof now.volumes);
    memcpy(now.aux_enable, g_dsp.aux_enable, sizeof now.aux_enable);
    MixerReport& last = g_frame.mixer;
    if (!last.valid || memcmp(last.volumes, now.volumes, sizeof now.volumes) != 0 ||
        memcmp(last.aux_enable, now.aux_enable, sizeof now.aux_enable) != 0 ||
        memcmp(last.delay_enable, now.delay_enable, sizeof now.delay_enable) != 0 ||
        last.reverb != now.reverb) {
      fprintf(stderr,
              "dsp: frame %u mixer: volumes %.3f %.3f %.3f aux bus %d %d delay enable %u %u reverb "
              "%s\n",
              g_dsp.frame_counter.load(), double(now.volumes[0]), double(now.volumes[1]),
              double(now.volumes[2]), int(now.aux_enable[0]), int(now.aux_enable[1]),
              unsigned(now.delay_enable[0]), unsigned(now.delay_enable[1]),
              now.reverb ? "configured (not implemented)" : "off");
      last = now;
    }
  }
  if (dirty) wr32(m, 0);
}

// --- Rendering -------------------------------------------------------------
// Where the samples of the buffer playing lie on the host: checked once per
// buffer, so the per-sample reads need no checks of their own.
struct Reader {
  const uint8_t* base;  // null: silence (or ADPCM, which decodes)
  int64_t readable;     // samples that lie inside the guest space
  int stride;           // bytes per sample pair
  bool adpcm, pcm16, stereo;
};

Reader reader_of(const DspSource& s) {
  const DspBuffer& b = s.buffer;
  Reader r{};
  r.adpcm = b.format == DSP_ADPCM;
  r.pcm16 = b.format == DSP_PCM16;
  r.stereo = b.channels == 2;
  r.stride = (r.pcm16 ? 2 : 1) * (r.stereo ? 2 : 1);
  if (r.adpcm || !b.address) return r;
  uint64_t room = (NATIVE_GUEST_SPACE - b.address) / uint64_t(r.stride);
  r.readable = int64_t(room < b.length ? room : b.length);
  r.base = guest_ptr(b.address);
  return r;
}

inline void read_pair(DspSource& s, const Reader& r, int64_t n, int16_t out[2]) {
  if (r.adpcm) {
    // Mostly a sample of the frame decoded last.
    if (n / 14 == s.adpcm_frame_index && n < int64_t(s.buffer.length)) {
      out[0] = out[1] = s.adpcm_frame[n % 14];
    } else {
      dsp_source_sample(&s, n, out);
    }
    return;
  }
  if (n >= r.readable) {
    out[0] = out[1] = 0;
    return;
  }
  const uint8_t* p = r.base + n * r.stride;
  if (r.pcm16) {
    memcpy(&out[0], p, 2);
    if (r.stereo) {
      memcpy(&out[1], p + 2, 2);
    } else {
      out[1] = out[0];
    }
  } else {
    out[0] = int16_t(int8_t(p[0]) * 256);
    out[1] = r.stereo ? int16_t(int8_t(p[1]) * 256) : out[0];
  }
}

// Moves the sample pairs up to the position's whole part. Only the last two
// pairs matter, so a long jump reads just those.
void advance_samples(DspSource& s, const Reader& r, int64_t target) {
  if (target - s.sample_index >= 2) {
    s.sample_index = target - 1;
    read_pair(s, r, s.sample_index, s.current);
  }
  s.previous[0] = s.current[0];
  s.previous[1] = s.current[1];
  s.sample_index = target;
  read_pair(s, r, target, s.current);
}

// Returns false once the source has nothing more to play in this frame.
bool reach_playable(DspSource& s) {
  int starts = 0;
  while (s.position >= double(s.buffer.length)) {
    if (s.queue_count == 0) {
      s.playing = 0;
      return false;
    }
    if (starts == kMaxStartsPerSample) return false;
    start_next_buffer(s);
    ++starts;
  }
  return true;
}

// Renders the source's samples of this frame; returns how many it made
// (fewer when it runs out of buffers).
int render_source(DspSource& s, double* left, double* right) {
  Reader r = reader_of(s);
  double length = double(s.buffer.length);
  const double rate = double(s.rate);
  for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) {
    if (s.position >= length) {
      if (!reach_playable(s)) return i;
      r = reader_of(s);
      length = double(s.buffer.length);
    }
    // The position is never negative, so truncation is its whole part.
    int64_t whole = int64_t(s.position);
    if (whole > s.sample_index) advance_samples(s, r, whole);
    double frac = s.position - double(whole);
    left[i] = s.previous[0] + (s.current[0] - s.previous[0]) * frac;
    right[i] = s.previous[1] + (s.current[1] - s.previous[1]) * frac;
    s.position += rate;
  }
  return DSP_FRAME_SAMPLES;
}

// Gains are within +-65536 and samples within 16 bits: a product fits in 33
// bits, and the 64-bit sums of all sources cannot overflow.
void mix_source(const DspSource& s, const double* left, const double* right, int n,
                DspBuses& buses) {
  for (int b = 0; b < 3; ++b) {
    const float* to = s.gain[b];
    auto& bus = buses[b];
    if (s.ramping[b]) {
      const float* from = s.gain_from[b];
      for (int i = 0; i < n; ++i) {
        float t = float(i) / 159.0f;
        double g[4];
        for (int c = 0; c < 4; ++c) g[c] = double(from[c] + (to[c] - from[c]) * t);
        bus[i][0] += int64_t(left[i] * g[0]);
        bus[i][1] += int64_t(right[i] * g[1]);
        bus[i][2] += int64_t(left[i] * g[2]);
        bus[i][3] += int64_t(right[i] * g[3]);
      }
      continue;
    }
    if (to[0] == 0.0f && to[1] == 0.0f && to[2] == 0.0f && to[3] == 0.0f) continue;
    const double g0 = to[0], g1 = to[1], g2 = to[2], g3 = to[3];
    for (int i = 0; i < n; ++i) {
      bus[i][0] += int64_t(left[i] * g0);
      bus[i][1] += int64_t(right[i] * g1);
      bus[i][2] += int64_t(left[i] * g2);
      bus[i][3] += int64_t(right[i] * g3);
    }
  }
}

void trace_dc(DspSource& s, int index, const double* left, int rendered) {
  if (!switches().dc || rendered == 0) return;
  for (int i = 0; i < rendered; ++i) s.dc_sum += int64_t(left[i]);
  s.dc_count += uint32_t(rendered);
  if (s.dc_count < uint32_t(DSP_SAMPLE_RATE)) return;
  double mean = double(s.dc_sum) / double(s.dc_count);
  if (mean < -300.0 || mean > 300.0) {
    fprintf(
        stderr,
        "dspdc: source %d mean %.0f over %u samples (format %d, %s, rate %.3f, buffer %08x len %u, "
        "coef %d %d)\n",
        index, mean, s.dc_count, int(s.buffer.format), s.buffer.channels == 2 ? "stereo" : "mono",
        double(s.rate), s.buffer.address, s.buffer.length, int(s.adpcm_coefs[0]),
        int(s.adpcm_coefs[1]));
  }
  s.dc_sum = 0;
  s.dc_count = 0;
}

void write_status(DspSource& s, int index, uint32_t region, bool paced) {
  uint32_t st = region + DSP_SOURCE_STATUS + uint32_t(index) * DSP_STATUS_SIZE;
  double pos = s.position;
  uint32_t position = pos >= 4294967295.0 ? 0xFFFFFFFFu : pos > 0 ? uint32_t(pos) : 0;
  wr8(st, s.enabled);
  wr8(st + 1, s.started);
  wr16(st + 2, s.sync_count);
  wr32s(st + 4, position);
  wr16(st + 8, s.buffer_id);
  wr16(st + 0xA, s.previous_id);
  if (paced) s.started = 0;
}

void trace_source(const DspSource& s, int index) {
  if (!switches().trace) return;
  LastReported& last = g_frame.reported[index];
  if (last.enabled == s.enabled && last.buffer_id == s.buffer_id &&
      last.previous_id == s.previous_id && last.queue_count == s.queue_count) {
    return;
  }
  last = {s.enabled, s.buffer_id, s.previous_id, s.queue_count};
  fprintf(
      stderr,
      "dsp: frame %u src %d enabled=%d cur_id=%u last_id=%u queue=%d sync=%u rate=%.3f cur_len=%u "
      "pos=%.0f\n",
      g_dsp.frame_counter.load(), index, int(s.enabled), unsigned(s.buffer_id),
      unsigned(s.previous_id), int(s.queue_count), unsigned(s.sync_count), double(s.rate),
      s.playing ? s.buffer.length : 0u, s.position);
}

void process_source(int index, uint32_t read, uint32_t write, bool paced) {
  DspSource& s = g_dsp.sources[index];
  g_frame.adpcm_budget = kAdpcmFramesPerSourceFrame;
  if (s.rate == 0.0f) s.rate = 1.0f;
  apply_source_config(s, index, read);
  double left[DSP_FRAME_SAMPLES], right[DSP_FRAME_SAMPLES];
  int rendered = 0;
  if (s.enabled) {
    if (!s.playing) {
      if (s.queue_count > 0) {
        start_next_buffer(s);
      } else if (++s.idle_frames > kIdleFramesBeforeDisable) {
        s.enabled = 0;
        s.started = 1;
        s.previous_id = s.buffer_id;
        s.buffer_id = 0;
      }
    }
    if (s.playing) {
      rendered = render_source(s, left, right);
      mix_source(s, left, right, rendered, g_frame.buses);
    }
    if (s.playing && s.position >= double(s.buffer.length)) {
      s.playing = 0;
      if (s.queue_count > 0) start_next_buffer(s);
    }
  }
  end_ramps(s);
  trace_dc(s, index, left, rendered);
  write_status(s, index, write, paced);
  trace_source(s, index);
}

void exchange_aux(uint32_t read, uint32_t write) {
  for (int a = 0; a < 2; ++a) {
    if (!g_dsp.aux_enable[a]) continue;
    auto& bus = g_frame.buses[a + 1];
    uint32_t out = write + DSP_AUX_EXCHANGE[a], in = read + DSP_AUX_EXCHANGE[a];
    for (uint32_t ch = 0; ch < 4; ++ch) {
      for (uint32_t i = 0; i < uint32_t(DSP_FRAME_SAMPLES); ++i) {
        uint32_t off = ch * DSP_AUX_PLANE + i * 4;
        wr32(out + off, uint32_t(sat32(bus[i][ch])));
        bus[i][ch] = int32_t(rd32(in + off));
      }
    }
  }
}

bool event_signalled(KernelObject* e) {
  kernel_lock();
  bool on = e->signalled != 0;
  kernel_unlock();
  return on;
}

}  // namespace

bool dsp_reads_region1(uint16_t c0, uint16_t c1) {
  if (c0 == 0xFFFF && c1 != 0xFFFE) return true;
  return (c1 != 0xFFFF || c0 == 0xFFFE) && c1 >= c0;
}

uint32_t dsp_physical_to_guest(uint32_t physical) {
  if (physical >= 0x18000000 && physical <= 0x18E1FFFF) return physical + 0x07000000;
  if (physical >= 0x20000000 && physical <= 0x27FFFFFF) return physical - 0x0C000000;
  return 0;
}

void dsp_source_reset(DspSource* s) {
  memset(s, 0, sizeof *s);
  s->rate = 1.0f;
  s->channels = 1;
  s->adpcm_frame_index = -1;
}

void dsp_source_sample(DspSource* s, int64_t n, int16_t out[2]) {
  out[0] = out[1] = 0;
  const DspBuffer& b = s->buffer;
  if (n < 0 || !s->playing || n >= int64_t(b.length) || !b.address) return;
  if (b.format == DSP_ADPCM) {
    out[0] = out[1] = adpcm_sample(*s, n);
    return;
  }
  bool stereo = b.channels == 2;
  uint64_t width = b.format == DSP_PCM16 ? 2 : 1;
  uint64_t at = uint64_t(b.address) + uint64_t(n) * width * (stereo ? 2 : 1);
  uint64_t size = width * (stereo ? 2 : 1);
  if (at > 0xFFFFFFFFull || !guest_range_ok(uint32_t(at), size)) return;
  const uint8_t* p = guest_ptr(uint32_t(at));
  if (width == 2) {
    memcpy(&out[0], p, 2);
    if (stereo) {
      memcpy(&out[1], p + 2, 2);
    } else {
      out[1] = out[0];
    }
  } else {
    out[0] = int16_t(int8_t(p[0]) * 256);
    out[1] = stereo ? int16_t(int8_t(p[1]) * 256) : out[0];
  }
}

uint64_t dsp_adpcm_frames_decoded() { return g_frame.adpcm_decoded.load(); }

double dsp_pace_period(double base, double* average, uint32_t fill, bool device_open) {
  if (!device_open) return base;
  *average += 0.01 * (double(fill) - *average);
  double deviation = (*average - 2048.0) / 2048.0 * 0.1;
  if (deviation > 0.05) return base * 1.05;
  if (deviation < -0.05) return base * 0.95;
  return base * (1.0 + deviation);
}

int64_t dsp_next_frame_time(int64_t frame_time, int64_t period_ns, int64_t now,
                            int64_t* sleep_until) {
  int64_t deadline = frame_time + period_ns;
  *sleep_until = 0;
  if (deadline > now) {
    *sleep_until = deadline;
    return deadline;
  }
  // Lost frames are not made up: after a long stall the clock starts over.
  if (now - deadline <= 250000000) return deadline;
  return now;
}

namespace {

// The bytes that `length` samples of a buffer take from its address: one or
// two a sample, twice that in stereo; ADPCM is one channel in 8-byte frames
// of 14 samples (a header byte and 7 of nibbles), a frame begun read whole.
uint64_t sample_bytes(uint8_t format, uint8_t channels, uint32_t length) {
  if (format == DSP_ADPCM) return (uint64_t(length) + 13) / 14 * 8;
  return uint64_t(length) * (format == DSP_PCM16 ? 2 : 1) * (channels == 2 ? 2 : 1);
}

void add_samples(std::vector<std::pair<uint32_t, uint64_t>>* ranges, uint32_t address,
                 uint32_t length, uint8_t format, uint8_t channels) {
  if (address && length) ranges->push_back({address, sample_bytes(format, channels, length)});
}

void add_buffer(std::vector<std::pair<uint32_t, uint64_t>>* ranges, const DspBuffer& b) {
  add_samples(ranges, b.address, b.length, b.format, b.channels);
}

// Pictures the GPU may still have on their way to sample buffers land before
// the frame reads them: the buffers playing and queued, and those the
// configuration in either region adds (the frame takes one of them). Without
// the DSP lock: a landing waits for the GX thread, and a quick save takes the
// GSP lock before the DSP lock. With nothing pending anywhere this is one
// atomic load.
void land_sample_buffers() {
  if (!pica_pending_anywhere() || !g_dsp.running.load()) return;
  static thread_local std::vector<std::pair<uint32_t, uint64_t>> ranges;
  ranges.clear();
  {
    std::lock_guard<std::mutex> hold(g_dsp.lock);
    for (int i = 0; i < DSP_SOURCES; ++i) {
      const DspSource& s = g_dsp.sources[i];
      if (s.playing) add_buffer(&ranges, s.buffer);
      for (int q = 0; q < s.queue_count && q < DSP_QUEUE_MAX; ++q) add_buffer(&ranges, s.queue[q]);
      for (uint32_t region : {DSP_REGION0, DSP_REGION1}) {
        const uint32_t c = region + DSP_SOURCE_CONFIG + uint32_t(i) * DSP_SOURCE_CONFIG_SIZE;
        const uint32_t dirty = rd32(c);
        // The format the source has once the frame applied this configuration,
        // when it reads the buffers the configuration adds.
        uint8_t format = s.format, channels = s.channels;
        if (dirty & (1u << 29)) {
          format = DSP_PCM8;  // as a reset leaves it
          channels = 1;
        }
        if (dirty & kFormatBits) read_format_word(c, &format, &channels);
        if (dirty & (1u << 30)) {
          add_samples(&ranges, dsp_physical_to_guest(rd32s(c + 0xAC)), rd32s(c + 0xB0), format,
                      channels);
        }
        if (!(dirty & (1u << 19))) continue;
        const uint16_t mask = rd16(c + 0x4A);
        for (uint32_t b = 0; b < 4; ++b) {
          const uint32_t e = c + 0x4C + b * 20;
          if (mask & (1u << b))
            add_samples(&ranges, dsp_physical_to_guest(rd32s(e)), rd32s(e + 4), format, channels);
        }
      }
    }
  }
  for (const auto& r : ranges) pica_game_read(r.first, r.second);
}

}  // namespace

void dsp_run_frame() {
  land_sample_buffers();
  std::lock_guard<std::mutex> hold(g_dsp.lock);
  const Switches& sw = switches();
  KernelObject* irq = g_dsp.pipe_events[2].load();
  // A game that has not yet taken the last interrupt still gets its sound,
  // but no second interrupt and no second report of started buffers.
  bool paced = sw.nopace || !irq || !event_signalled(irq);
  if (!g_dsp.running.load()) return;

  uint16_t c0 = rd16(DSP_REGION0 + DSP_FRAME_COUNTER), c1 = rd16(DSP_REGION1 + DSP_FRAME_COUNTER);
  bool one = dsp_reads_region1(c0, c1);
  uint32_t read = one ? DSP_REGION1 : DSP_REGION0;
  uint32_t write = one ? DSP_REGION0 : DSP_REGION1;

  apply_mixer_config(read);
  dsp_open_output();
  memset(g_frame.buses, 0, sizeof g_frame.buses);
  if (!sw.nosrc) {
    for (int i = 0; i < DSP_SOURCES; ++i) process_source(i, read, write, paced);
  }
  exchange_aux(read, write);
  dsp_mix_frame(g_frame.buses);

  uint32_t frame = (g_dsp.frame_counter.load() + 1) & 0xFFFF;
  g_dsp.frame_counter.store(frame);
  if (sw.trace && frame % 500 == 0) {
    fprintf(stderr, "dsp: t=%.2f frame %u, ring fill %u, consumed %u\n",
            double(kernel_now_ns()) * 1e-9, frame, dsp_ring_fill(), dsp_ring_played());
  }
  if (paced && irq) kernel_signal_event(irq);
}

void* dsp_thread(void*) {
  kernel_helper_thread_start();
  pthread_setname_np(pthread_self(), "dsp");
  double base = 160.0 / double(DSP_SAMPLE_RATE);
  if (const char* hz = getenv("ZUM_DSP_HZ")) {
    double v = atof(hz);
    if (v > 0) base = 1.0 / v;
  }
  double average = 2048.0;
  int64_t frame_time = native_now_ns();
  for (;;) {
    double period = dsp_pace_period(base, &average, dsp_ring_fill(), dsp_device_open());
    int64_t sleep_until;
    frame_time =
        dsp_next_frame_time(frame_time, int64_t(period * 1e9), native_now_ns(), &sleep_until);
    if (sleep_until) {
      timespec ts{time_t(sleep_until / 1000000000), long(sleep_until % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    }
    dsp_run_frame();
  }
  return nullptr;
}

void dsp_frame_reset_for_tests() {
  memset(g_frame.reported, 0, sizeof g_frame.reported);
  g_frame.mixer = MixerReport{};
}
