// The one way the host writes guest memory for the game: exactly the bytes
// written stand over a picture on its way there, their pages are stamped,
// code is noted, and no write comes while a picture is being stored. And
// the one way it reads guest memory for the game: what is on its way over
// the range lands first, nothing else, and with nothing pending no lock is
// taken.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/gpu_internal.h"
#include "hle/dsp/dsp_internal.h"
#include "hle/fs/fs.h"
#include "hle/ipc.h"
#include "hle/kernel_internal.h"
#include "hle/services/services_internal.h"
#include "hle/services/soc_internal.h"
#include "render/pica_guest_pictures.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/hle/dsp_memory.h"
#include "tests/hle/services_guest.h"
#include "tests/support/pending_picture.h"

// native_note_code_written as the door calls it, through the linker's
// --wrap (tests/render/game_writes.cmake).
namespace {
std::mutex g_notes_lock;
std::vector<std::pair<uint32_t, uint32_t>> g_code_notes;
std::atomic<int> g_gsp_locks{0};  // and gsp_lock's calls, the same way
}  // namespace
extern "C" void __real__Z8gsp_lockv();
extern "C" void __wrap__Z8gsp_lockv() {
  g_gsp_locks.fetch_add(1);
  __real__Z8gsp_lockv();
}
extern "C" void __real__Z24native_note_code_writtenjj(uint32_t address, uint32_t length);
extern "C" void __wrap__Z24native_note_code_writtenjj(uint32_t address, uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(g_notes_lock);
    g_code_notes.emplace_back(address, length);
  }
  __real__Z24native_note_code_writtenjj(address, length);
}

namespace {

constexpr uint32_t kBase = 0x14000000, kSize = 0x3000;

std::vector<uint8_t> pattern(uint32_t n) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(0x11 + i % 0x40);
  return v;
}

std::vector<std::pair<uint32_t, uint32_t>> take_code_notes() {
  std::lock_guard<std::mutex> hold(g_notes_lock);
  return std::exchange(g_code_notes, {});
}

class GameWrites : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    pica_pending_publish({});
    memset(guest_ptr(kBase), 0xAB, kSize);
    take_code_notes();
  }
};

// The written bytes stand, the first and the last included; the picture
// lands on the byte before and the byte after. Every page the write
// touches is stamped, no other.
TEST_F(GameWrites, ExactlyTheWrittenBytesStandAndTheirPagesAreStamped) {
  const struct {
    uint32_t at, size;
  } cases[] = {
      {0x1001, 0xFFE},   // inside a page, a byte from each end
      {0, 1},            // the picture's first byte
      {kSize - 1, 1},    // its last
      {0x0FFF, 2},       // across a page boundary
      {0x1000, 0x1000},  // a whole page
      {0, kSize},        // all of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "at " << c.at << " size " << c.size);
    memset(guest_ptr(kBase), 0xAB, kSize);
    const std::vector<uint8_t> bytes = pattern(c.size);
    const uint32_t before = native_page_generation();
    EXPECT_EQ(
        qmtest::land_picture_after(kBase, kBase + kSize,
                                   [&] { pica_game_write(kBase + c.at, bytes.data(), c.size); }),
        qmtest::picture_around(c.at, bytes, kSize - c.at - c.size));
    const uint32_t first = (kBase + c.at) >> 12, last = (kBase + c.at + c.size - 1) >> 12;
    for (uint32_t page = (kBase >> 12) - 1; page <= ((kBase + kSize) >> 12); ++page) {
      EXPECT_EQ(native_pages_written_since(page << 12, (page << 12) + 1, before),
                page >= first && page <= last)
          << "page " << std::hex << (page << 12);
    }
  }
  EXPECT_TRUE(take_code_notes().empty()) << "none of these was code";
}

// What a renderer may do while the host writes: make a picture (take a
// mark), or look at the pages' stamps and hash what they lead it to. The
// write counts against a picture made while it runs, and its stamp comes
// after its bytes, so a look between sees no stamp yet rather than a stamp
// over unchanged bytes.
TEST_F(GameWrites, ALookDuringTheWriteMissesNeitherItsEntryNorItsStamp) {
  const std::vector<uint8_t> bytes = pattern(0x100);
  const uint32_t at = kBase + 0x1000, end = at + 0x100;
  uint64_t mark = 0;
  uint32_t seen = native_page_generation();
  pica_game_write_in_place(at, end - at, [&](uint8_t* guest) {
    // Another thread makes a picture and looks at the pages meanwhile.
    mark = pica_game_log_mark();
    pica_pending_publish({{kBase, kBase + kSize, mark}});
    if (native_pages_written_since(at, end, seen)) seen = native_page_generation();
    memcpy(guest, bytes.data(), bytes.size());
  });
  EXPECT_TRUE(pica_game_host_wrote_since(at, end, mark)) << "logged after the picture's mark";
  EXPECT_TRUE(native_pages_written_since(at, end, seen)) << "stamped after the look";
  pica_pending_publish({});
}

// A write made while a picture is being made, its range not yet published,
// is kept by the publication that tells the range, though it is the only
// thing logged there: the picture lands around it.
TEST_F(GameWrites, AWriteWhileAPictureIsMadeOutlastsItsPublication) {
  PicaPictureBase base;
  const uint64_t mark = pica_game_log_picture(kBase, kBase + kSize, &base);
  const std::vector<uint8_t> bytes = pattern(0x20);
  pica_game_write(kBase + 0x1000, bytes.data(), bytes.size());
  pica_pending_publish({{kBase, kBase + kSize, mark, base}});
  EXPECT_TRUE(pica_game_host_wrote_since(kBase, kBase + kSize, mark));
  EXPECT_EQ(pica_store_picture(
                kBase, kBase + kSize, mark,
                [](uint8_t* out) { memset(out, qmtest::kPictureByte, kSize); }, true),
            PICA_STORED_PART);
  EXPECT_EQ(qmtest::hex_bytes(guest_ptr(kBase + 0xFF8), 0x30),
            qmtest::picture_around(8, bytes, 8));
  pica_pending_publish({});
}

// A write of code is noted as code, over the bytes written; an empty write
// writes, stamps and notes nothing.
TEST_F(GameWrites, CodeIsNotedOverTheBytesWritten) {
  const std::vector<uint8_t> bytes = pattern(0x40);
  pica_game_write(kBase + 0x10, bytes.data(), 0x40, true);
  EXPECT_EQ(take_code_notes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kBase + 0x10, 0x40}}));
  EXPECT_EQ(memcmp(guest_ptr(kBase + 0x10), bytes.data(), 0x40), 0);
  pica_game_write(kBase + 0x100, bytes.data(), 0x40);
  EXPECT_TRUE(take_code_notes().empty());
  const uint32_t before = native_page_generation();
  pica_game_write(kBase + 0x200, bytes.data(), 0, true);
  EXPECT_EQ(native_page_generation(), before);
  EXPECT_TRUE(take_code_notes().empty());
  EXPECT_EQ(guest_ptr(kBase + 0x200)[0], 0xAB);
}

// A size that runs past the top of the guest space is cut there: the bytes
// up to the top are written, stamped, logged (all but the last byte, which no
// range reaches) and noted, nothing past it.
TEST_F(GameWrites, ASizePastTheTopIsCut) {
  constexpr uint32_t kTop = 0xFFFFFFF0;
  memset(guest_ptr(kTop), 0, 0x10);
  const std::vector<uint8_t> bytes = pattern(0x40);
  const uint32_t before = native_page_generation();
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{0xFFFFFF00, 0xFFFFFFFF, mark}});
  pica_game_write(kTop, bytes.data(), bytes.size(), true);
  EXPECT_EQ(memcmp(guest_ptr(kTop), bytes.data(), 0x10), 0);
  EXPECT_EQ(guest_ptr(kTop)[0x10], 0) << "past the top";
  EXPECT_TRUE(native_pages_written_since(0xFFFFF000, 0xFFFFF001, before));
  EXPECT_EQ(pica_game_log_since(kTop, 0xFFFFFFFF, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(0xFFFFFF00, kTop, mark), 0);
  EXPECT_EQ(take_code_notes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kTop, 0x10}}));
  pica_pending_publish({});
}

// A write that comes while a picture is being stored waits for the store
// and lands after it: the store never writes over it, and a later store of
// a picture made before it keeps it too.
TEST_F(GameWrites, AWriteWaitsForAStoreAndLandsAfterIt) {
  std::mutex lock;
  std::condition_variable changed;
  bool storing = false, calling = false, written = false;
  bool written_while_storing = false;
  auto signal = [&](bool* flag) {
    std::lock_guard<std::mutex> hold(lock);
    *flag = true;
    changed.notify_all();
  };
  auto await = [&](const bool* flag) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return *flag; });
  };

  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{kBase, kBase + kSize, mark}});
  std::thread store([&] {
    pica_store_picture(
        kBase, kBase + kSize, mark,
        [&](uint8_t* out) {
          signal(&storing);
          {
            // The writer's bytes must not come while the store runs: a
            // while is given them to show up, which only a fault uses.
            std::unique_lock<std::mutex> hold(lock);
            changed.wait_for(hold, std::chrono::milliseconds(200), [&] { return written; });
            written_while_storing = written;
          }
          memset(out, qmtest::kPictureByte, kSize);
        });
  });
  ASSERT_TRUE(await(&storing));
  std::thread writer([&] {
    signal(&calling);
    pica_game_write_in_place(kBase + 0x100, 0x10, [&](uint8_t* at) {
      memset(at, 0x77, 0x10);
      signal(&written);
    });
  });
  ASSERT_TRUE(await(&calling));
  store.join();
  writer.join();
  EXPECT_FALSE(written_while_storing);

  const uint8_t* g = guest_ptr(kBase);
  EXPECT_EQ(std::count(g, g + 0x100, qmtest::kPictureByte), 0x100);
  EXPECT_EQ(std::count(g + 0x100, g + 0x110, 0x77), 0x10);
  EXPECT_EQ(std::count(g + 0x110, g + kSize, qmtest::kPictureByte), kSize - 0x110);
  // The same picture stored again keeps the write.
  EXPECT_EQ(pica_store_picture(
                kBase, kBase + kSize, mark, [&](uint8_t* out) { memset(out, 0x33, kSize); }),
            PICA_STORED_PART);
  EXPECT_EQ(std::count(g + 0x100, g + 0x110, 0x77), 0x10);
  EXPECT_EQ(g[0xFF], 0x33);
  EXPECT_EQ(g[0x110], 0x33);
  pica_pending_publish({});
}

// The GX side as the read door meets it (no GX thread: the write-back runs on
// the caller's thread): a picture of its own byte over each pending range;
// a write-back lands every picture it overlaps, as the renderers do, and is
// recorded.
struct Picture {
  uint32_t start, end;
  uint8_t byte;
};
struct Recorder {
  std::vector<Picture> pending;
  std::vector<std::pair<uint32_t, uint32_t>> write_backs;
  int looks = 0;
  void publish() {
    std::vector<PicaPendingPicture> published;
    for (const Picture& p : pending) published.push_back({p.start, p.end, pica_game_log_mark()});
    pica_pending_publish(published);
  }
};
Recorder g_recorder;

void record_write_back(uint32_t start, uint32_t end) {
  g_recorder.write_backs.emplace_back(start, end);
  std::vector<Picture> left;
  for (const Picture& p : g_recorder.pending) {
    if (p.start < end && start < p.end)
      memset(guest_ptr(p.start), p.byte, p.end - p.start);
    else
      left.push_back(p);
  }
  g_recorder.pending = left;
  g_recorder.publish();
}
int record_look(uint32_t start, uint32_t end) {
  ++g_recorder.looks;
  return pica_pending_over(start, end) ? 1 : 0;
}

class GameReads : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    static GxRendererCalls calls{};
    calls.write_back_range = record_write_back;
    calls.pictures_pending = record_look;
    gx_set_renderer_calls(&calls);
    g_recorder = Recorder{};
  }
  void TearDown() override {
    gx_set_renderer_calls(nullptr);
    pica_pending_publish({});
  }
};

// Pictures pending, a read, what it asked the GX side to write back and
// which pictures were still pending after it.
TEST_F(GameReads, WhatIsPendingOverTheRangeLandsAndNothingElse) {
  constexpr uint32_t A = kBase, B = kBase + 0x2000, kTop = 0xFFFFFF00;
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct {
    const char* name;
    std::vector<Picture> pending;
    uint32_t at;
    uint64_t size;
    Ranges write_backs;
    size_t left;  // pictures still pending
  } cases[] = {
      {"nothing pending", {}, A, kSize, {}, 0},
      {"a picture elsewhere", {{B, B + 0x1000, 0x61}}, A, 0x1000, {}, 1},
      {"inside a picture",
       {{A, A + 0x3000, 0x61}},
       A + 0x1000,
       0x10,
       {{A + 0x1000, A + 0x1010}},
       0},
      {"over a picture's last byte",
       {{A, A + 0x1000, 0x61}},
       A + 0xFFF,
       0x10,
       {{A + 0xFFF, A + 0x100F}},
       0},
      {"up to a picture's first byte", {{B, B + 0x1000, 0x61}}, B - 0x800, 0x800, {}, 1},
      {"one of two pictures",
       {{A, A + 0x1000, 0x61}, {B, B + 0x1000, 0x62}},
       B + 0x100,
       0x100,
       {{B + 0x100, B + 0x200}},
       1},
      {"nothing read", {{A, A + 0x1000, 0x61}}, A, 0, {}, 1},
      // Cut at the top like the write door: the space's last byte is read
      // but never landed.
      {"past the top", {{kTop, 0xFFFFFFFF, 0x63}}, 0xFFFFFFF0, 0x40, {{0xFFFFFFF0, 0xFFFFFFFF}}, 0},
      {"the space's last byte", {{kTop, 0xFFFFFFFF, 0x63}}, 0xFFFFFFFF, 1, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(guest_ptr(kBase), 0xAB, kSize);
    memset(guest_ptr(kTop), 0xAB, 0x100);
    g_recorder = Recorder{};
    g_recorder.pending = c.pending;
    g_recorder.publish();
    const uint8_t* at = pica_game_read(c.at, c.size);
    EXPECT_EQ(at, guest_ptr(c.at));
    EXPECT_EQ(g_recorder.write_backs, c.write_backs);
    EXPECT_EQ(g_recorder.pending.size(), c.left);
    // The read finds the picture it landed.
    for (const Picture& p : c.pending) {
      if (!c.write_backs.empty() && p.start <= c.at && c.at < p.end) {
        EXPECT_EQ(at[0], p.byte);
      }
    }
    // A picture left pending keeps its bytes off guest memory.
    for (const Picture& p : g_recorder.pending)
      EXPECT_EQ(guest_ptr(p.start)[0], 0xAB) << std::hex << p.start;
  }
}

// With nothing pending the door looks at one word: neither the GX side nor
// the GSP lock is asked. With a picture elsewhere it looks at what is
// published and still takes no GSP lock; over one, it lands it.
TEST_F(GameReads, NoLockWithNothingPendingOverTheRange) {
  const struct {
    const char* name;
    std::vector<Picture> pending;
    int looks;
    bool locks;
  } cases[] = {
      {"nothing pending", {}, 0, false},
      {"a picture elsewhere", {{kBase + 0x2000, kBase + 0x3000, 0x61}}, 0, false},
      {"a picture over the range", {{kBase, kBase + 0x1000, 0x61}}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_recorder = Recorder{};
    g_recorder.pending = c.pending;
    g_recorder.publish();
    const int locks = g_gsp_locks.load();
    for (int i = 0; i < 100; ++i) pica_game_read(kBase, 0x1000);
    EXPECT_EQ(g_recorder.looks, c.looks);
    EXPECT_EQ(g_gsp_locks.load() > locks, c.locks);
  }
}

// The host's readers for the game, each with what it reads inside a picture
// on its way (a buffer 0x100 into one picture, a second buffer 0x100 into
// another): each lands what it reads before it reads it, nothing more.
TEST_F(GameReads, EachReaderLandsWhatItReads) {
  constexpr uint32_t A = kBase, B = kBase + 0x2000, kAt = A + 0x100, kOther = B + 0x100;
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  GuestCaller g;
  auto svc = [&](uint32_t number, std::initializer_list<uint32_t> r) {
    uint32_t i = 0;
    for (uint32_t v : r) g.thread.cpu.r[i++] = v;
    svc_dispatch_thread(&g.thread, number, 0);
  };
  const struct {
    const char* name;
    std::function<void()> read;
    Ranges write_backs;
  } cases[] = {
      {"an fs path",
       [] {
         char text[512];
         fs_path_text(3, 16, kAt, text);
       },
       {{kAt, kAt + 16}}},
      {"a socket address",
       [] {
         sockaddr_in to;
         soc_read_sockaddr(kAt, 8, &to);
       },
       {{kAt, kAt + 8}}},
      {"a masked register write's data and mask",
       [&] {
         g.call(gsp_gpu_service,
                {0x00020084, 0x2000, 16, 16 << 14 | 2, kAt, 16 << 14 | 0x402, kOther});
       },
       {{kAt, kAt + 16}, {kOther, kOther + 16}}},
      {"WaitSynchronizationN's handles",
       [&] {
         svc(0x25, {0, kAt, 2, 0, 0});
       },
       {{kAt, kAt + 8}}},
      {"a debug string",
       [&] {
         testing::internal::CaptureStderr();
         svc(0x3D, {kAt, 16});
         EXPECT_EQ(testing::internal::GetCapturedStderr(), "game: aaaaaaaaaaaaaaaa\n");
       },
       {{kAt, kAt + 16}}},
      {"a port's name",
       [&] {
         svc(0x2D, {0, kAt});
       },
       {{kAt, kAt + 63}}},
      {"the resource limit's names",
       [&] {
         svc(0x3A, {g.alloc(16), 0, kAt, 2});
       },
       {{kAt, kAt + 8}}},
      {"APT SendParameter's capture size",
       [&] {
         services_reset_for_tests();
         g.call(apt_handle_request, {0x000C0104, 0x300, 0x401, 2, 4, 0, 0, 0, kAt});
       },
       {{kAt, kAt + 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(guest_ptr(kBase), 0xAB, kSize);
    g_recorder = Recorder{};
    g_recorder.pending = {{A, A + 0x1000, 'a'}, {B, B + 0x1000, 'b'}};
    g_recorder.publish();
    c.read();
    EXPECT_EQ(g_recorder.write_backs, c.write_backs);
  }
}

// The DSP's frame lands each sample buffer it may read by the bytes its
// format takes, no further: a picture past the buffer may lie over bytes the
// game has not flushed yet. 100 samples (or the row's) at kAt (inside one
// picture), held by the source playing, its queue, or the configuration the
// frame reads.
TEST_F(GameReads, TheDspLandsTheBytesEachBufferReads) {
  constexpr uint32_t kAt = kBase + 0x100;
  constexpr uint32_t kLength = 100;
  enum Holder { kPlaying, kQueued, kEmbedded, kConfigQueue };
  const struct {
    const char* name;
    Holder holder;
    // The buffer's format; for a buffer the configuration adds, the format
    // the source has before the frame.
    uint8_t format;
    int channels;
    uint32_t bytes;
    int configured_format = -1;  // the configuration's own format word; -1: none
    int configured_channels = 0;
    bool reset = false;  // the configuration resets the source first
    uint32_t length = kLength;
  } cases[] = {
      {"PCM8 mono", kPlaying, DSP_PCM8, 1, 100},
      {"PCM8 stereo", kPlaying, DSP_PCM8, 2, 200},
      {"PCM16 mono", kPlaying, DSP_PCM16, 1, 200},
      {"PCM16 stereo", kPlaying, DSP_PCM16, 2, 400},
      {"format 3 reads as PCM8", kPlaying, 3, 2, 200},
      // 14 samples in each 8-byte frame, its header byte included; a frame
      // begun is read whole; one channel whatever the word says.
      {"ADPCM", kPlaying, DSP_ADPCM, 1, 64},
      {"ADPCM stereo", kPlaying, DSP_ADPCM, 2, 64},
      {"ADPCM of whole frames", kPlaying, DSP_ADPCM, 1, 16, -1, 0, false, 28},
      {"ADPCM of one frame", kPlaying, DSP_ADPCM, 1, 8, -1, 0, false, 14},
      {"ADPCM of one sample", kPlaying, DSP_ADPCM, 1, 8, -1, 0, false, 1},
      {"queued PCM16 stereo", kQueued, DSP_PCM16, 2, 400},
      {"queued ADPCM", kQueued, DSP_ADPCM, 1, 64},
      // The frame reads these after it applied the configuration.
      {"embedded PCM16 stereo", kEmbedded, DSP_PCM8, 1, 400, DSP_PCM16, 2},
      {"embedded PCM8 mono", kEmbedded, DSP_PCM16, 2, 100, DSP_PCM8, 1},
      {"configured queue in the source's PCM8 stereo", kConfigQueue, DSP_PCM8, 2, 200},
      {"configured queue with its own PCM16 mono", kConfigQueue, DSP_PCM16, 2, 200, DSP_PCM16, 1},
      // A reset leaves the source PCM8 mono until a format comes.
      {"configured queue after a reset", kConfigQueue, DSP_PCM16, 2, 100, -1, 0, true},
  };
  dsp_no_thread_for_tests();
  dsp_output_reset_for_tests();
  dsp_output_fake_device_for_tests(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dsp_reset_for_tests();
    g_dsp.running.store(1);
    DspMemory m;
    DspSource& s = g_dsp.sources[3];
    DspBuffer b{};
    b.length = c.length;
    b.address = kAt;
    b.format = c.format;
    b.channels = uint8_t(c.channels);
    b.queued = 1;
    if (c.holder == kPlaying) {
      s.playing = 1;
      s.buffer = b;
    } else if (c.holder == kQueued) {
      s.queue[0] = b;
      s.queue_count = 1;
    } else {
      s.format = c.format;
      s.channels = uint8_t(c.channels);
      if (c.reset) m.dirty(3, 1u << 29);
      if (c.configured_format >= 0)
        m.format(3, uint8_t(c.configured_format), c.configured_channels);
      if (c.holder == kEmbedded)
        m.embedded(3, kAt, kLength, 1);
      else
        m.queued(3, 2, kAt, kLength, 1);
    }
    memset(guest_ptr(kBase), 0xAB, kSize);
    g_recorder = Recorder{};
    g_recorder.pending = {{kBase, kBase + kSize, 'a'}};
    g_recorder.publish();
    dsp_run_frame();
    std::vector<std::string> landed;
    for (const auto& [start, end] : g_recorder.write_backs) {
      char text[24];
      snprintf(text, sizeof text, "%08x-%08x", start, end);
      landed.push_back(text);
    }
    char wanted[24];
    snprintf(wanted, sizeof wanted, "%08x-%08x", kAt, kAt + c.bytes);
    EXPECT_EQ(landed, std::vector<std::string>{wanted});
  }
  dsp_reset_for_tests();
  dsp_output_reset_for_tests();
}

}  // namespace
