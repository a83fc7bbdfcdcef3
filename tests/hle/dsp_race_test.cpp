// The DSP's threads at once: frames against requests, state loads, the audio
// callback, volume changes and the WAV dump's close. Built again with
// AddressSanitizer and ThreadSanitizer, which fail the run on a race.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "hle/kernel_internal.h"
#include "tests/hle/dsp_memory.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the DSP's frame loop on one thread while others drain its output, change its volume, send
// it requests, and save and load its state. start sets up one looping source. In the two threaded
// tests a worker then runs kFrames frames and publishes its progress through an atomic, which
// tells the rest when to act or stop. The checks after the joins are coarse, since the
// interleaving differs from run to run. The last test uses no second thread: it closes the guest's
// handles first and then shows that frames still signal the events.
constexpr int kFrames = 1500;

// The resets come first, as the frames must count from zero and the ring must start empty. The
// buffer has to loop: 1000 samples last little more than six frames of 160, and the tests run
// 1500.
void start(DspMemory& m) {
  dsp_no_thread_for_tests();
  dsp_reset_for_tests();
  dsp_output_reset_for_tests();
  g_dsp.running.store(1);
  m.gains(0, 0, 1.0f, 1.0f);
  m.format(0, DSP_PCM16, 1);
  m.queued(0, 0, m.put_pcm16(std::vector<int16_t>(1000, 3000)), 1000, 1, true);
  m.enable(0, true);
}

TEST(DspRace, RingCallbackVolumeRequestsAndLoads) {
  DspMemory m;
  start(m);
  dsp_output_fake_device_for_tests(1);
  uint32_t handle;
  kernel_create_event(KRESET_ONESHOT, &handle);
  std::atomic<bool> done{false};

  std::thread frames([&] {
    for (int f = 0; f < kFrames; ++f) dsp_run_frame();
    done.store(true);
  });
  std::thread callback([&] {
    uint8_t out[512 * 4];
    while (!done.load()) {
      dsp_audio_callback(nullptr, out, sizeof out);
      std::this_thread::yield();
    }
  });
  std::thread volume([&] {
    for (int i = 0; !done.load(); ++i) dsp_set_volume(float(i % 11) / 10.0f);
  });
  std::thread requests([&] {
    uint8_t state = 0;
    uint32_t buf = m.put(&state, 1);
    auto section = std::make_unique<DspSection>();
    while (!done.load()) {
      uint32_t reg[64] = {0x00150082, 2, 2, 0, handle};
      dsp_handle_request(nullptr, reg, nullptr);
      uint32_t pipe[64] = {0x000D0082, 2, 1, (1u << 14) | 2, buf};
      dsp_handle_request(nullptr, pipe, nullptr);
      // A quick save and load: the ring empties without a second writer.
      dsp_lock(1);
      // Capture and apply share one hold of the lock, so the state put back is the state just
      // taken, and applying it must succeed.
      dsp_capture_section(section.get());
      EXPECT_EQ(dsp_apply_section(*section), 0);
      dsp_lock(0);
      dsp_print_ring_stats();
      dsp_hang_report();
    }
  });
  frames.join();
  callback.join();
  volume.join();
  requests.join();
  EXPECT_LE(dsp_ring_fill(), 16384u);
  // Each load puts the frame counter back too. A frame that slipped in between capture and apply
  // would be lost from the count, which would then end below 1500.
  EXPECT_EQ(g_dsp.frame_counter.load(), uint32_t(kFrames));
}

TEST(DspRace, WavDumpClosesWhileFramesAreMixed) {
  qmtest::TempDir dir("dsprace");
  setenv("ZUM_DSP_WAV", dir.file("race.wav").c_str(), 1);
  native_mute.store(1);
  DspMemory m;
  start(m);
  std::atomic<int> mixed{0};
  std::thread frames([&] {
    for (int f = 0; f < kFrames; ++f) {
      dsp_run_frame();
      mixed.store(f + 1);
    }
  });
  while (mixed.load() < kFrames / 2) std::this_thread::yield();
  // By now at least 750 frames are mixed and the other thread is still going. The second call must
  // cope with a dump that is already closed.
  dsp_finish_wav();
  dsp_finish_wav();
  frames.join();
  unsetenv("ZUM_DSP_WAV");
  native_mute.store(0);
  FILE* f = fopen(dir.file("race.wav").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t header[44];
  ASSERT_EQ(fread(header, 1, sizeof header, f), sizeof header);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  uint32_t data;
  memcpy(&data, header + 40, 4);
  // A plain WAV header is 44 bytes with the data size in its last four, so the file must be
  // exactly that size plus 44.
  EXPECT_EQ(long(data) + 44, size) << "the header counts every frame written";
  EXPECT_GT(data, 0u);
}

// The guest closes its handles while the DSP still signals and reports the
// events: the DSP's own references keep them (AddressSanitizer checks).
TEST(DspRace, EventsOutliveTheGuestsHandles) {
  DspMemory m;
  start(m);
  dsp_output_fake_device_for_tests(1);
  uint32_t handle;
  // irq is a bare pointer. It stays valid after the handle is closed below only because
  // registering it gave the DSP a reference.
  KernelObject* irq = kernel_create_event(KRESET_ONESHOT, &handle);
  dsp_register_irq(handle);
  uint32_t get_semaphore[64] = {0x00160000};
  dsp_handle_request(nullptr, get_semaphore, nullptr);
  GuestThread closer{};
  for (uint32_t h : {handle, get_semaphore[3]}) {
    closer.cpu.r[0] = h;
    svc_close_handle(&closer, 0);
    EXPECT_EQ(kernel_handle_lookup(h), nullptr);
  }
  for (int f = 0; f < 3; ++f) {
    dsp_run_frame();
    EXPECT_EQ(irq->signalled, 1);
    // Clearing the event makes the next round's check prove a fresh signal and not the one left
    // from the round before.
    kernel_lock();
    irq->signalled = 0;
    kernel_unlock();
  }
  testing::internal::CaptureStderr();
  dsp_hang_report();
  // The registered event shows in the third place, channel 2, and reads clear because the loop has
  // just reset it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hang: dsp running 1 frame 3 pipe irq events - - clear -, semaphore event clear\n");
  dsp_reset_for_tests();  // the last references go
}

}  // namespace
