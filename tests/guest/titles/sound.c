// A game's sound: it starts the DSP through dsp::DSP, learns where the DSP's
// structures are from the audio pipe, writes its source settings into the
// region the DSP does not read and then hands that region over, and follows
// the statuses the DSP writes back, one frame per interrupt. Source 0 loops
// a sine (left at half, right at a quarter); source 1 plays three silent
// buffers queued out of order and then stops itself.
#include "pica_game.h"

#define DSP_FRAMES 240
#define SINE_LENGTH 441  // ten periods: 32728 * 10 / 441 = 742.1 Hz
#define QUEUED_LENGTH 8000  // about 50 frames: a late game still sees each one

static uint32_t g_dsp;
static uint8_t g_state;
static uint16_t g_pipe[16] __attribute__((aligned(8)));

static uint32_t dsp_address(uint16_t dsp) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x000C0040;
  cmd[1] = dsp;
  return ipc_request(g_dsp) ? 0 : cmd[2];
}

// 32-bit values in DSP memory keep their high half first.
static void put32s(uint32_t address, uint32_t value) {
  volatile uint16_t* p = (volatile uint16_t*)(uintptr_t)address;
  p[0] = (uint16_t)(value >> 16);
  p[1] = (uint16_t)value;
}
static uint32_t get32s(uint32_t address) {
  volatile uint16_t* p = (volatile uint16_t*)(uintptr_t)address;
  return (uint32_t)p[0] << 16 | p[1];
}
static void put16(uint32_t address, uint16_t v) { *(volatile uint16_t*)(uintptr_t)address = v; }
static uint16_t get16(uint32_t address) { return *(volatile uint16_t*)(uintptr_t)address; }
static void putf(uint32_t address, float v) { *(volatile float*)(uintptr_t)address = v; }


typedef struct {
  uint8_t enabled, started;
  uint16_t id, previous;
} Status;

static Status status_of(uint32_t at) {
  Status s = {*(volatile uint8_t*)(uintptr_t)at, *(volatile uint8_t*)(uintptr_t)(at + 1), get16(at + 8),
              get16(at + 10)};
  return s;
}

int guest_main(uint32_t arg) {
  (void)arg;
  say("sound title starts");
  uint32_t r = srv_init();
  if (!r) r = srv_get_service(&g_dsp, "dsp::DSP");
  uint32_t irq = 0;
  if (!r) r = svc_create_event(&irq, 0);
  uint32_t linear = r ? 0 : linear_alloc(0x10000);
  say("sound: dsp %x, linear memory %s", r, linear ? "given" : "refused");
  if (r || !linear) return 1;

  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00150082;  // RegisterInterruptEvents: interrupt 2, channel 2
  cmd[1] = 2;
  cmd[2] = 2;
  cmd[3] = 0;
  cmd[4] = irq;
  uint32_t rr = ipc_request(g_dsp);
  g_state = 0;  // start
  cmd[0] = 0x000D0082;
  cmd[1] = 2;
  cmd[2] = 1;
  cmd[3] = 1 << 14 | 0x402;
  cmd[4] = (uint32_t)(uintptr_t)&g_state;
  uint32_t rw = ipc_request(g_dsp);
  uint32_t* tls = (uint32_t*)(uintptr_t)qm_tls();
  tls[0x180 / 4] = sizeof g_pipe << 14 | 2;
  tls[0x184 / 4] = (uint32_t)(uintptr_t)g_pipe;
  cmd[0] = 0x000E00C0;
  cmd[1] = 2;
  cmd[2] = 0;
  cmd[3] = sizeof g_pipe;
  uint32_t rp = ipc_request(g_dsp), got = cmd[2];
  uint32_t counter0 = dsp_address(g_pipe[1]), config0 = dsp_address(g_pipe[2]),
           status0 = dsp_address(g_pipe[3]);
  say("sound: register %x, start %x, pipe %x: %u bytes, %u addresses, the frame counter at %08x", rr, rw, rp,
      got, g_pipe[0], counter0);
  if (!counter0 || !config0 || !status0) return 1;
  const uint32_t kRegion = 0x20000;  // region 1 follows region 0

  // The DSP reads region 0 while region 1 is written, then region 1 is
  // handed over by its counter.
  put16(counter0, 1);
  put16(counter0 + kRegion, 0);
  uint32_t config = config0 + kRegion;
  uint32_t status = status0;  // written by the DSP once region 1 is read

  int16_t* sine_samples = (int16_t*)(uintptr_t)linear;
  for (int k = 0; k < SINE_LENGTH; ++k)
    sine_samples[k] = (int16_t)(20000.0f * qm_sine(6.2831853f * 10.0f * (float)k / SINE_LENGTH + 0.3f));
  uint32_t silence = linear + 0x1000;  // the linear heap starts zeroed

  // Source 0: the sine as its own looping buffer (id 1), mono PCM16.
  uint32_t s0 = config;
  putf(s0 + 0x04, 0.5f);
  putf(s0 + 0x08, 0.25f);
  putf(s0 + 0x34, 1.0f);
  put16(s0 + 0xB4, 1 << 2 | 1);
  put32s(s0 + 0xAC, linear + 0x0C000000);
  put32s(s0 + 0xB0, SINE_LENGTH);
  put16(s0 + 0xBC, 2);  // looping
  put16(s0 + 0xBE, 1);
  *(volatile uint8_t*)(uintptr_t)(s0 + 0xA0) = 1;
  *(volatile uint32_t*)(uintptr_t)s0 = 1u << 16 | 1u << 18 | 1u << 25 | 1u << 0 | 1u << 30;

  // Source 1: three queued buffers of silence, ids 7, 5 and 6, no gain.
  uint32_t s1 = config + 0xC0;
  static const uint16_t kIds[3] = {7, 5, 6};
  for (uint32_t b = 0; b < 3; ++b) {
    uint32_t e = s1 + 0x4C + b * 20;
    put32s(e, silence + 0x0C000000);
    put32s(e + 4, QUEUED_LENGTH);
    put16(e + 0x10, kIds[b]);
  }
  put16(s1 + 0x4A, 7);
  putf(s1 + 0x34, 1.0f);
  put16(s1 + 0xB4, 1 << 2 | 1);
  *(volatile uint8_t*)(uintptr_t)(s1 + 0xA0) = 1;
  *(volatile uint32_t*)(uintptr_t)s1 = 1u << 16 | 1u << 18 | 1u << 0 | 1u << 19;
  put16(counter0 + kRegion, 2);

  // One frame per interrupt: the ids source 1 plays, in order.
  uint32_t timeouts = 0, order[8], played = 0, last = 0;
  for (int f = 0; f < DSP_FRAMES && timeouts < 3; ++f) {
    if (svc_wait1(irq, 1000000000ll) == RESULT_TIMEOUT) ++timeouts;
    Status s = status_of(status + 0xC);
    if (s.id && s.id != last && played < 8) order[played++] = s.id;
    if (s.id) last = s.id;
  }
  Status one = status_of(status + 0xC), zero = status_of(status);
  char seq[32];
  int at = 0;
  for (uint32_t i = 0; i < played; ++i) at += qm_format(seq + at, sizeof seq - (size_t)at, " %u", order[i]);
  seq[at] = 0;
  say("sound: %u interrupts, %u timeouts", DSP_FRAMES - timeouts, timeouts);
  say("sound: source 1 played%s, then %s (previous %u)", played ? seq : " nothing",
      one.enabled ? "went on" : "stopped itself", one.previous);
  say("sound: source 0 %s buffer %u, %s", zero.enabled ? "plays" : "stopped", zero.id,
      get32s(status + 4) < SINE_LENGTH ? "inside it" : "past its end");
  say("sound title ends");
  return 0;
}
