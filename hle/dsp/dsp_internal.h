// The DSP: state shared by the service, the audio thread, the output and the
// save-state section, and the seams the tests drive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hle/ipc.h"

constexpr int DSP_SOURCES = 24;
constexpr int DSP_FRAME_SAMPLES = 160;
constexpr int DSP_SAMPLE_RATE = 32728;
constexpr int DSP_QUEUE_MAX = 16;

// DSP memory: two regions, each read or written in turn, chosen by the
// frame counters at their ends.
constexpr uint32_t DSP_MEMORY_BASE = 0x1FF40000;
constexpr uint32_t DSP_REGION0 = 0x1FF50000;
constexpr uint32_t DSP_REGION1 = 0x1FF70000;
constexpr uint32_t DSP_FRAME_COUNTER = 0x7FFE;
constexpr uint32_t DSP_SOURCE_STATUS = 0xD00;
constexpr uint32_t DSP_STATUS_SIZE = 0xC;
constexpr uint32_t DSP_MIXER_CONFIG = 0x2860;
constexpr uint32_t DSP_AUX_EXCHANGE[2] = {0x2924, 0x3324};
constexpr uint32_t DSP_AUX_PLANE = 0x280;
constexpr uint32_t DSP_SOURCE_CONFIG = 0x3D24;
constexpr uint32_t DSP_SOURCE_CONFIG_SIZE = 0xC0;
constexpr uint32_t DSP_ADPCM_COEFS = 0x4F24;
constexpr uint32_t DSP_ADPCM_COEFS_SIZE = 0x20;

enum : uint8_t { DSP_PCM8 = 0, DSP_PCM16 = 1, DSP_ADPCM = 2 };

// A queued buffer, or the buffer playing.
struct DspBuffer {
  uint32_t length;   // samples
  uint32_t start;    // first sample to play
  uint32_t address;  // guest address; 0 reads as silence
  uint16_t id;
  uint8_t looping;
  uint8_t queued;  // 1 for a queued buffer, 0 for the embedded one
  uint8_t repeat;  // the copy a looping buffer puts back
  uint8_t format;
  uint8_t channels;
  uint8_t history_flag;
  int16_t history[2];  // most recent first
};
static_assert(sizeof(DspBuffer) == 24);

// One source: saved byte for byte in the DSP section, so it stays trivially
// copyable and exactly 680 bytes.
struct DspSource {
  double position;  // in samples of the buffer playing
  int64_t sample_index;
  int64_t adpcm_frame_index;  // the cached 14-sample frame; -1 none
  int64_t dc_sum;
  uint32_t dc_count;
  uint32_t idle_frames;
  float rate;
  float gain[3][4];  // per bus: front left, front right, back left, back right
  float gain_from[3][4];
  uint16_t sync_count;
  uint16_t buffer_id;
  uint16_t previous_id;
  uint8_t enabled;
  uint8_t started;
  uint8_t playing;
  uint8_t format;
  uint8_t channels;
  uint8_t queue_count;
  uint8_t ramping[3];
  uint8_t unused0;
  int16_t current[2];
  int16_t previous[2];
  int16_t adpcm_history[2];
  int16_t adpcm_first_history[2];  // the buffer's history at its start
  int16_t adpcm_coefs[16];
  int16_t adpcm_frame[14];
  DspBuffer buffer;  // the buffer playing, while `playing`
  DspBuffer queue[DSP_QUEUE_MAX];
  uint8_t unused1[40];
};
static_assert(sizeof(DspSource) == 680);

// The DSP's own state; everything but the atomics changes under `lock`.
struct DspState {
  std::mutex lock;
  std::atomic<KernelObject*> pipe_events[4];
  std::atomic<KernelObject*> semaphore_event;
  std::atomic<int> running;
  uint8_t pipe[64];  // pipe 2's readable bytes
  uint32_t pipe_length;
  std::atomic<uint32_t> frame_counter;  // 16 bits
  DspSource sources[DSP_SOURCES];
  float volumes[3];  // master, aux 0, aux 1
  uint32_t aux_enable[2];
};
extern DspState g_dsp;

// Bus samples of one frame: [bus][sample][channel]. Wider than the 32 bits the
// guest exchanges, so that sums of many loud sources cannot overflow.
typedef int64_t DspBuses[3][DSP_FRAME_SAMPLES][4];

// --- Frames (dsp_frame.cpp) ---
// One frame under the DSP lock: read the settings, mix, write the statuses,
// hand the frame to the output and signal the game.
void dsp_run_frame();
void* dsp_thread(void*);
// True when region 1 holds the game's newest settings.
bool dsp_reads_region1(uint16_t c0, uint16_t c1);
uint32_t dsp_physical_to_guest(uint32_t physical);
// The sample pair at index n of the buffer playing; (0, 0) outside it.
void dsp_source_sample(DspSource* s, int64_t n, int16_t out[2]);
void dsp_source_reset(DspSource* s);
// Pacing: the period for this frame, steering the ring's fill toward 2048
// frames; and the next frame time (sleep_until 0 when no sleep is due).
double dsp_pace_period(double base, double* average, uint32_t fill, bool device_open);
int64_t dsp_next_frame_time(int64_t frame_time, int64_t period_ns, int64_t now,
                            int64_t* sleep_until);
// ADPCM frames decoded so far (tests bound the work of a frame with it).
uint64_t dsp_adpcm_frames_decoded();
void dsp_frame_reset_for_tests();

// --- Output (dsp_output.cpp) ---
void dsp_mix_frame(const DspBuses& buses);
void dsp_audio_callback(void* user, uint8_t* stream, int length);
// Opens the WAV dump and the device, once.
void dsp_open_output();
bool dsp_device_open();
uint32_t dsp_ring_fill();
uint32_t dsp_ring_dropped();
uint32_t dsp_ring_played();
// Empties the ring (after a state load); the callback applies it when a
// device plays, so that the played counter keeps one writer.
void dsp_ring_discard();
// The last mixed frame, 160 stereo pairs.
const int16_t* dsp_last_mix();
// RIFF and data sizes of a WAV dump holding data_bytes, saturated at 32 bits.
void dsp_wav_sizes(uint64_t data_bytes, uint32_t* riff, uint32_t* data);
// Tests: frames straight into the ring, as the mix puts them.
void dsp_ring_push_for_tests(const int16_t* pairs, uint32_t count);
// Tests: a device that the test's own calls of the callback drain.
void dsp_output_fake_device_for_tests(int on);
// Tests: closes the device and the dump and empties the ring and its counters.
void dsp_output_reset_for_tests();

// --- Save state (dsp_state.cpp) ---
struct DspSection {
  uint32_t pipe_events[4];  // object numbers, 0 none
  uint32_t semaphore_event;
  uint32_t running;
  uint8_t pipe[64];
  uint32_t pipe_length;
  uint32_t frame_counter;
  DspSource sources[DSP_SOURCES];
  float volumes[3];
  uint32_t aux_enable[2];
};
constexpr size_t DSP_SECTION_SIZE = 16436;
void dsp_capture_section(DspSection* s);
// 0, or -1 with nothing changed when the section is damaged.
int dsp_apply_section(const DspSection& s);
bool dsp_source_valid(const DspSource& s);

// --- Service (dsp_service.cpp) ---
// Tests: back to the start state; requests no longer start the thread.
void dsp_reset_for_tests();
void dsp_no_thread_for_tests();
// Stores an event the DSP keeps, with the reference the caller passes on,
// and releases the one it replaces. Under the DSP lock: the audio thread
// signals what it finds there.
void dsp_set_event(std::atomic<KernelObject*>& slot, KernelObject* held);
