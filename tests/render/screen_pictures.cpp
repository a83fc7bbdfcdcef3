// What the GPU draws reaches guest memory as the software renderer's work in
// guest memory leaves it: sequences of GX commands, CPU writes, frees and
// resolution changes run on the software renderer, on Vulkan (lavapipe) and
// on OpenGL (llvmpipe through EGL), each in a child of this program, and the
// guest bytes each leaves are compared with the software renderer's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hle/dsp/dsp_internal.h"
#include "hle/fs/fs_internal.h"
#include "hle/hle.h"
#include "hle/ipc.h"
#include "hle/kernel_internal.h"
#include "hle/services/soc_internal.h"
#include "tests/hle/dsp_memory.h"
#include "tests/hle/services_guest.h"
#include "tests/render/screen_steps.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qmtest::screen;

// The game's colour buffer in VRAM, and a small one elsewhere in VRAM.
constexpr uint32_t TARGET = 0x1F000000, SMALL = 0x1F100000;
constexpr uint32_t W = 240, H = 400;
// Screen buffers and other guest memory in FCRAM (the scenes' lists and
// vertices sit below 0x14200000).
constexpr uint32_t TOP = 0x14400000, TOP_BYTES = W * H * 3;  // RGB8
constexpr uint32_t BOTTOM = 0x144C0000, BOTTOM_BYTES = W * 320 * 3;
constexpr uint32_t SCRATCH = 0x14600000;  // where DMA copies read a buffer to
constexpr uint32_t SOURCE = 0x14700000;   // bytes the CPU copies from
constexpr uint32_t AREA = 0x14400000, AREA_END = 0x14800000;
constexpr uint32_t RGB8_OUT = 1u << 12, RGB565_OUT = 2u << 12;
constexpr uint32_t FCRAM_TARGET = 0x14480000;  // a 64 x 64 target the kernel can free
constexpr uint32_t VRAM_END = 0x1F600000;
constexpr uint32_t COPY = 0x14500000;  // a 64 x 64 target's copy
constexpr uint32_t DOWN = 0x14508000;  // and its 2x2 down-scale
// 1024 x 1024 RGBA8 targets, one after another past the area above; three
// more further on that no sequence draws before its own list does.
constexpr uint32_t LARGE = 0x14800000, LARGE_BYTES = 1024 * 1024 * 4;
constexpr uint32_t NEW_LARGE = 0x15000000;

struct Range {
  uint32_t start, end;
};

// ---------------------------------------------------------------------------
// Steps, as the game would take them
// ---------------------------------------------------------------------------
// The same boxes drawn into buffers in FCRAM by one command list, each
// after the one before: every picture is made in one batch.
void draw_in_one_list(const std::vector<uint32_t>& buffers, uint32_t w, uint32_t h,
                      const std::vector<PicaSceneBox>& boxes) {
  PicaScene s = pica_scene_flat_boxes("boxes", buffers[0], w, h, 0, boxes);
  for (size_t i = 1; i < buffers.size(); ++i) draw_again_into(&s, buffers[i], boxes.size());
  run_scene(s);
}
const std::vector<PicaSceneBox> PICTURE_A = {
    {1, 2, 9, 12, 6}, {10, 1, 15, 5, 5}, {3, 13, 14, 15, 1}};
// Boxes on whole pixels of an 8 x 8 target (the scenes' grid is 16 x 16):
// none of their edges falls on a pixel's centre, where renderers may part.
const std::vector<PicaSceneBox> PICTURE_EIGHT = {{0, 2, 10, 12, 6}, {10, 0, 16, 6, 5}};
const std::vector<PicaSceneBox> PICTURE_B = {
    {0, 0, 5, 16, 2}, {6, 4, 16, 9, 4}, {7, 11, 12, 14, 7}};

// The whole of TARGET into a screen buffer of w x out_h pixels.
void show(uint32_t buffer, uint32_t out_h = H, uint32_t format = RGB8_OUT) {
  gx(3, {TARGET, buffer, H << 16 | W, out_h << 16 | W, format});
}
// A MemoryFill of 4-byte units over [start, end), as the game asks for it.
void fill(uint32_t start, uint32_t end, uint32_t value) {
  gx(2, {start, value, end, 0, 0, 0, 2u << 8 | 1});
}
// The target's picture copied on the GPU, one row of tiles a line.
void gpu_copy(uint32_t to) {
  const uint32_t line = W * 4 * 8;
  texture_copy(TARGET, to, W * H * 4, line);
}
// The game's CPU writes bytes and flushes them for the GPU.
void game_writes(uint32_t address, uint32_t size, uint8_t value) {
  cpu_write(address, size, value);
  flush_data_cache(address, size);
}
// The kernel's free without its wait for pictures on their way there, as
// when the wait ran out or a stop ended it.
void free_without_landing(uint32_t start, uint32_t end) {
  pica_memory_freed(start, end);
  native_zero_guest(start, end - start);
}
// A 64 x 64 RGBA8 buffer shown in RGB8 at TOP and copied to COPY.
void transfer_and_copy(uint32_t buffer) {
  gx(3, {buffer, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
  texture_copy(buffer, COPY, 64 * 64 * 4, 64 * 4 * 8);
}
// cfg's GetConfigInfoBlk2 of a block it does not know: zeros.
void service_fills_zeros(uint32_t address, uint32_t size) {
  uint32_t cmd[64] = {0x00010082, size, 0x000B0001, (size << 4) | 0xC, address};
  cfg_handle_request(nullptr, cmd, nullptr);
}
// The host writes bytes for the game (a file read).
void host_writes(uint32_t address, const std::vector<uint8_t>& bytes) {
  pica_game_write(address, bytes.data(), bytes.size());
}
// A 64 x 64 RGBA8 buffer scaled down 2x2 into DOWN.
void down_scale(uint32_t buffer) { gx(3, {buffer, DOWN, 64 << 16 | 64, 64 << 16 | 64, 0x2000020}); }
// The game's own bytes over [address, +size), the same on every renderer.
void game_bytes(uint32_t address, uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t a = address; a < address + size; a += 4) {
    const uint32_t v = rng();
    memcpy(guest_ptr(a), &v, 4);
  }
}
// What the buffer holds now, written back later as the game's "old bytes".
std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size) {
  return std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + size);
}
void cpu_write_bytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  memcpy(guest_ptr(address), bytes.data(), bytes.size());
}
// A new 3D resolution, taken by the renderer at its next draw.
void resolution(int factor) {
  pica_vk_set_resolution(factor, 1);
  draw(SMALL, 64, 64, {{0, 0, 16, 8, 3}});
}
// A quick load: guest memory takes the state's bytes (here a pattern over
// [address, +size)), and the renderer forgets what it held of the old.
void state_loaded_over(uint32_t address, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) *guest_ptr(address + i) = uint8_t(i * 7 + 3);
  native_mark_pages_written(address, address + size);
  pica_vk_reset_after_load();
}

// ---------------------------------------------------------------------------
// The host reading a drawn target for the game: each reader's result is
// brought back into SCRATCH
// ---------------------------------------------------------------------------
constexpr uint32_t TARGET_64 = 64 * 64 * 4;
constexpr uint32_t DEPTH_64 = 0x14580000;  // a 64 x 64 D24S8 buffer
// A 64 x 64 target's copy in lines of 0x800 bytes 0x1000 apart, and its reach.
constexpr uint32_t GAPPED = 0x14510000, GAPPED_EXTENT = TARGET_64 + 7 * 0x1000;
GuestCaller& caller() {
  static GuestCaller g;
  return g;
}
// fs:USER: the target written to a save file, read back into SCRATCH.
void fs_write_of_the_target() { fs_round_trip(caller(), FCRAM_TARGET, TARGET_64, SCRATCH); }
// soc:U: the target sent by one socket, received by another into SCRATCH.
void socket_send_of_the_target() { socket_round_trip(caller(), FCRAM_TARGET, TARGET_64, SCRATCH); }
// gsp::Gpu: the target written to the registers (or, with a mask, the mask
// taken from it over a word of ones each), read back into SCRATCH.
constexpr uint32_t REGISTERS = 0x410000;
void register_write_of_the_target(bool masked) {
  GuestCaller& g = caller();
  const uint32_t zeros = g.alloc(TARGET_64, 0), ones = g.alloc(TARGET_64, 0xFF);
  g.call(gsp_gpu_service, {0x00010082, REGISTERS, TARGET_64, TARGET_64 << 14 | 2, zeros});
  if (masked)
    g.call(gsp_gpu_service, {0x00020084, REGISTERS, TARGET_64, TARGET_64 << 14 | 2, ones,
                             TARGET_64 << 14 | 0x402, FCRAM_TARGET});
  else
    g.call(gsp_gpu_service, {0x00010082, REGISTERS, TARGET_64, TARGET_64 << 14 | 2, FCRAM_TARGET});
  g.set_static_buffer(TARGET_64, SCRATCH);
  g.call(gsp_gpu_service, {0x00040080, REGISTERS, TARGET_64});
}
// svcMapMemoryBlock: a block over the target mapped at SCRATCH.
void memory_block_over_the_target() {
  GuestCaller& g = caller();
  KernelObject* block = kernel_object_new(KOBJ_SHMEM);
  block->address = FCRAM_TARGET;
  block->size = TARGET_64;
  const uint32_t handle = kernel_handle_alloc(block);
  g.thread.cpu.r[0] = handle;
  g.thread.cpu.r[1] = SCRATCH;
  svc_map_memory_block(&g.thread, 0);
  g.thread.cpu.r[0] = handle;
  svc_close_handle(&g.thread, 0);
}
// dsp::DSP: the audio pipe's state byte taken from each byte of the target
// in turn; whether the DSP then runs, a byte each, into SCRATCH.
void dsp_state_bytes_in_the_target() {
  GuestCaller& g = caller();
  dsp_no_thread_for_tests();
  std::vector<uint8_t> running;
  for (uint32_t at = 0; at < TARGET_64; ++at) {
    g.call(dsp_handle_request, {0x000D0082, 2, 1, 1 << 14 | 0x402, FCRAM_TARGET + at});
    running.push_back(uint8_t(g_dsp.running.load()));
  }
  dsp_reset_for_tests();
  cpu_write_bytes(SCRATCH, running);
}
// The DSP playing the target as 16-bit mono samples on one source at unit
// gain; the frames' left channel, as many samples as the target holds, into
// SCRATCH.
void dsp_samples_in_the_target() {
  dsp_no_thread_for_tests();
  dsp_output_reset_for_tests();
  dsp_output_fake_device_for_tests(1);
  dsp_reset_for_tests();
  g_dsp.running.store(1);
  DspMemory m;
  m.gains(0, 0, 1.0f, 1.0f);
  dsp_run_frame();
  m.enable(0, true);
  m.format(0, DSP_PCM16, 1);
  m.embedded(0, FCRAM_TARGET, TARGET_64 / 2, 1);
  std::vector<int16_t> left;
  while (left.size() < TARGET_64 / 2) {
    dsp_run_frame();
    for (int i = 0; i < DSP_FRAME_SAMPLES; ++i) left.push_back(dsp_last_mix()[2 * i]);
  }
  dsp_reset_for_tests();
  memcpy(guest_ptr(SCRATCH), left.data(), TARGET_64);
}
// ArbitrateAddress, WaitIfLessThan 1 with no time to wait, on each of the
// target's words: whether it timed out, a byte each, into SCRATCH.
void arbiter_on_the_target() {
  GuestThread& t = caller().thread;
  std::vector<uint8_t> timed_out;
  for (uint32_t at = 0; at < TARGET_64; at += 4) {
    t.cpu.r[1] = FCRAM_TARGET + at;
    t.cpu.r[2] = 3;
    t.cpu.r[3] = 1;
    t.cpu.r[4] = t.cpu.r[5] = 0;
    svc_arbitrate_address(&t, 0);
    timed_out.push_back(t.cpu.r[0] == KRESULT_TIMEOUT);
  }
  cpu_write_bytes(SCRATCH, timed_out);
}
void register_write() { register_write_of_the_target(false); }
void masked_register_write() { register_write_of_the_target(true); }
// The target drawn, then read: at once (its picture still on the GPU for a
// hardware renderer) or after a VBlank.
template <void (*Read)(), bool kAfterVBlank>
void drawn_then_read() {
  draw(FCRAM_TARGET, 64, 64, PICTURE_A);
  if (kAfterVBlank) vblank();
  Read();
}

// GPU work elsewhere that makes the renderers land pictures on their own:
// command lists of their own (a Vulkan batch set comes round after 12), new
// targets (the table holds 64), copies on the GPU (8 copy outputs kept).
constexpr uint32_t ELSEWHERE_TARGETS = 0x1F300000;  // 32 x 32 targets, 4 KiB apart
void lists_elsewhere(int n) {
  for (int i = 0; i < n; ++i)
    draw(SMALL, 64, 64, {{uint8_t(i % 16), 0, 16, 8, uint8_t(i % 7 + 1)}});
}
void targets_elsewhere(int n) {
  for (int i = 0; i < n; ++i) draw(ELSEWHERE_TARGETS + uint32_t(i) * 0x1000, 32, 32, PICTURE_B);
}
void copies_elsewhere(int n) {
  draw(SMALL, 64, 64, PICTURE_B);
  for (int i = 0; i < n; ++i)
    texture_copy(SMALL, ELSEWHERE_TARGETS + uint32_t(i) * 0x4000, 64 * 64 * 4, 64 * 4 * 8);
}

// A 32 x 32 target drawn at FCRAM_TARGET + 0x800, a byte of it written and
// not flushed, then `command` beside it, then the byte flushed.
void command_beside_a_written_target_byte(void (*command)()) {
  draw(FCRAM_TARGET + 0x800, 32, 32, {{10, 7, 11, 13, 5}});
  cpu_write(FCRAM_TARGET + 0x139F, 1, 0x1F);
  command();
  gx_cache_flush(FCRAM_TARGET + 0x139F, 1);
}
// A 64 x 64 buffer past the target halved (scale 1: the width, 2: both)
// into RGB8 that ends where the target begins; `layout`: the layout bits.
template <uint32_t kScale, uint32_t kLayout>
void down_scale_before_the_target() {
  const uint32_t bytes = 64 * 64 * 3 / (kScale == 2 ? 4 : 2);
  gx(3, {FCRAM_TARGET + 0x1900, FCRAM_TARGET + 0x800 - bytes, 64 << 16 | 64, 64 << 16 | 64,
         RGB8_OUT | kLayout | kScale << 24});
}

struct Sequence {
  const char* name;
  std::vector<Range> observed;
  void (*run)();
};

// Each starts from guest memory of pseudo-random bytes, no GPU copies, 1x.
const Sequence SEQUENCES[] = {
    // The game writes part of its buffers after their transfers: the picture
    // with the game's bytes over it. (The buffers start cleared: a game byte
    // that happens to be the old one with its lowest bit flipped cannot be
    // told from none.)
    {"CpuWriteAfterTransfer",
     {{TOP, TOP + TOP_BYTES}, {BOTTOM, BOTTOM + BOTTOM_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       cpu_write(TOP, 0x100000, 0);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       show(BOTTOM, 320);
       cpu_write(TOP + 0x2000, 0x1000, 0x5A);
       cpu_write(BOTTOM + 0x100, 0x1000, 0xA5);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    {"CpuWriteOverTheWholeBuffer",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       cpu_write(TOP, TOP_BYTES, 0);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       cpu_write(TOP, TOP_BYTES, 0x33);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // Frame after frame the game fills the buffer after its transfer with the
    // same bytes, which are then the bytes the buffer held before.
    {"CpuWriteOfTheSameBytesEveryFrame",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + 3 * TOP_BYTES}},
     [] {
       cpu_write(TOP, TOP_BYTES, 0x33);
       for (uint32_t frame = 0; frame < 3; ++frame) {
         draw(TARGET, W, H, frame % 2 ? PICTURE_B : PICTURE_A);
         show(TOP);
         cpu_write(TOP, TOP_BYTES, 0x33);
         if (frame) dma(TOP, SCRATCH + frame * TOP_BYTES, TOP_BYTES);
       }
     }},
    // RGB565 out (the input no taller than the output).
    {"CpuWriteAfterAnRgb565Transfer",
     {{TOP, TOP + W* H * 2}, {SCRATCH, SCRATCH + W* H * 2}},
     [] {
       cpu_write(TOP, W * H * 2, 0);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP, H, RGB565_OUT);
       cpu_write(TOP + 0x10000, 0x800, 0x77);
       dma(TOP, SCRATCH, W * H * 2);
     }},
    {"ResolutionChangeAfterTransfer",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       resolution(2);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // A TextureCopy whose extent spans the buffer writes only a strip of it:
    // the first 16 pixels of each row.
    {"StripCopyIntoTheBuffer",
     {{TOP, TOP + TOP_BYTES + 0x1000}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       gx(4, {SOURCE, TOP, 48 * H, 48 / 16, (48 / 16) | (672 / 16) << 16});
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // Targets drawn over the buffer's bytes, one inside it and one past its
    // end, then a transfer into it: the newer picture wins where both lie.
    {"TargetsDrawnThenATransferOverThem",
     {{TOP, TOP + TOP_BYTES + 0x2000}, {SCRATCH, SCRATCH + TOP_BYTES + 0x2000}},
     [] {
       draw(TOP + TOP_BYTES - 0x2000, 64, 64, PICTURE_B);
       draw(TOP + 0x10000, 32, 32, PICTURE_A);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       dma(TOP, SCRATCH, TOP_BYTES + 0x2000);
     }},
    // A copy of the target on the GPU over the buffer's second half and
    // past it, then a transfer of another picture into the buffer.
    {"GpuCopyThenATransferOverIt",
     {{TOP, TOP + 0x20000 + W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       const uint32_t line = W * 4 * 8 / 16;
       gx(4, {TARGET, TOP + 0x20000, W * H * 4, line, line});
       draw(TARGET, W, H, PICTURE_B);
       show(TOP);
     }},
    // The kernel frees the buffer (zeroed: fresh memory) and a target in
    // FCRAM after their pictures; the game commits the memory again and
    // writes a little of it.
    {"FreeAfterTransfer",
     {{TOP, 0x14490000}},
     [] {
       cpu_write(TOP, 0x90000, 0);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       draw(0x14480000, 64, 64, PICTURE_B);
       free_memory(TOP, 0x14490000);
       cpu_write(TOP + 0x100, 16, 0xEE);
     }},
    // Half the buffer freed: the other half still gets its picture. (Ones
    // before the transfer: its marks are zeros, which a free that left them
    // would not show.)
    {"FreeOfHalfTheBuffer",
     {{TOP, TOP + TOP_BYTES}},
     [] {
       cpu_write(TOP, TOP_BYTES, 1);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       free_memory(TOP + 0x23000, TOP + 0x47000);
     }},
    // Nine screen buffers of 240 x 64: where the renderer keeps eight, the
    // ninth takes the oldest one's place.
    {"NineScreenBuffers",
     {{AREA, AREA + 9 * 0x10000}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       for (uint32_t i = 0; i < 9; ++i) {
         if (i == 4) draw(TARGET, W, H, PICTURE_B);
         show(AREA + i * 0x10000, 64);
       }
     }},
    // A second buffer over the tail of the first, with another picture.
    {"BufferOverTheTailOfAnother",
     {{TOP, TOP + 0x20000 + TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP + 0x20000);
     }},
    // A bottom-sized buffer inside the next transfer's whole buffer.
    {"BufferInsideAnother",
     {{TOP, TOP + TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP + 0x8000, 320);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP);
     }},
    // A target drawn over part of the buffer after its transfer: what it
    // does not cover of its own pixels keeps the picture.
    {"TargetDrawnOverTheBufferAfterItsTransfer",
     {{TOP, TOP + TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       draw(TOP + 0x10000, 32, 32, {{0, 0, 8, 8, 3}});
     }},
    // However many frees of other memory come before the read, the picture
    // lands: a screen picture, then a target's.
    {"ManyFreesOfOtherMemoryBeforeARead",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       cpu_write(TOP, TOP_BYTES, 1);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       for (int i = 0; i < 300; ++i) free_memory(ELSEWHERE, ELSEWHERE + 0x1000);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    {"ManyFreesOfOtherMemoryBeforeATargetIsRead",
     {{TARGET, TARGET + W* H * 4}, {SCRATCH, SCRATCH + 2 * W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       for (int i = 0; i < 300; ++i) free_memory(ELSEWHERE, ELSEWHERE + 0x1000);
       dma(TARGET, SCRATCH, W * H * 4);
       // What the GPU drew is not lost to an upload of stale guest bytes.
       draw(TARGET, W, H, {{4, 4, 8, 8, 7}});
       dma(TARGET, SCRATCH + W * H * 4, W * H * 4);
     }},
    // The buffer's own RGB8 picture, still pending, under an RGB565 one:
    // past the new picture's end the old one lands.
    {"Rgb8ThenRgb565IntoOneBuffer",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       cpu_write(TOP, TOP_BYTES, 0);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP, H, RGB565_OUT);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // Buffers that the end of VRAM cuts part way through a row: every whole
    // pixel before it gets the picture, in RGB8 and in RGB565.
    {"BuffersCutByTheEndOfVram",
     {{VRAM_END - 0x8000, VRAM_END}, {SCRATCH, SCRATCH + 0x8000}},
     [] {
       cpu_write(VRAM_END - 0x8000, 0x8000, 0);
       draw(TARGET, W, H, PICTURE_A);
       const uint32_t rgb8 = VRAM_END - (20 * W * 3 + 288);
       show(rgb8);
       dma(rgb8, SCRATCH, VRAM_END - rgb8);
       draw(TARGET, W, H, PICTURE_B);
       const uint32_t rgb565 = VRAM_END - (20 * W * 2 + 240);
       show(rgb565, H, RGB565_OUT);
       dma(rgb565, SCRATCH + 0x4000, VRAM_END - rgb565);
     }},
    // A target in memory the kernel frees in part between two draws: the
    // first draw stays where nothing freed it.
    {"TargetDrawnHalfFreedDrawnAgain",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET + 0x2000, FCRAM_TARGET + 0x4000);
       draw(FCRAM_TARGET, 64, 64, {{2, 2, 6, 6, 4}});
     }},
    // The game invalidates its data cache over the buffer and reads it with
    // the CPU before any GX command reads it.
    {"CpuReadAfterInvalidateDataCache",
     {{SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       cpu_write(TOP, TOP_BYTES, 0xEE);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       invalidate_data_cache(TOP, TOP_BYTES);
       memcpy(guest_ptr(SCRATCH), guest_ptr(TOP), TOP_BYTES);
     }},
    // A fill of 4-byte units whose length is no whole number of them ends
    // two bytes short of the buffer's end: those keep the picture.
    {"OddLengthFillOverABuffersEnd",
     {{TOP - 0x10, TOP + TOP_BYTES + 0x10}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       fill(TOP - 2, TOP + TOP_BYTES + 1, 0x11223344);
     }},
    // Two pictures into one buffer with nothing read between, then the game
    // writes the bytes the buffer held before: they stay.
    {"TwoTransfersThenTheOldBytes",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       const std::vector<uint8_t> old = bytes_at(TOP + 0x3000, 0x1000);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP);
       cpu_write_bytes(TOP + 0x3000, old);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // A CPU write between two transfers with nothing read: the second
    // picture covers it.
    {"CpuWriteBetweenTwoTransfers",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       cpu_write(TOP + 0x3000, 0x1000, 0x5A);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // A bottom-sized buffer inside the next transfer's buffer, then the game
    // writes the inner buffer's old bytes: they stay.
    {"OldBytesOverABufferInsideTheNext",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + TOP_BYTES}},
     [] {
       const std::vector<uint8_t> old = bytes_at(TOP + 0x8000, 0x1000);
       draw(TARGET, W, H, PICTURE_A);
       show(TOP + 0x8000, 320);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP);
       cpu_write_bytes(TOP + 0x8000, old);
       dma(TOP, SCRATCH, TOP_BYTES);
     }},
    // RGB8, read, a game write past where an RGB565 picture ends, then the
    // RGB565 picture into the same buffer: the write stays.
    {"Rgb8ThenRgb565WithAWritePastItsEnd",
     {{TOP, TOP + TOP_BYTES}, {SCRATCH, SCRATCH + 2 * TOP_BYTES}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       dma(TOP, SCRATCH, TOP_BYTES);
       cpu_write(TOP + W * H * 2 + 0x100, 0x1000, 0x3C);
       draw(TARGET, W, H, PICTURE_B);
       show(TOP, H, RGB565_OUT);
       dma(TOP, SCRATCH + TOP_BYTES, TOP_BYTES);
     }},
    // A GPU copy into the buffer, then a strip copy whose extent spans it
    // but writes only 48 of every 720 bytes: the rest keeps the GPU copy.
    {"GpuCopyThenAStripCopyOverIt",
     {{TOP, TOP + 0x70000}, {SCRATCH, SCRATCH + W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       gpu_copy(TOP);
       texture_copy(SOURCE, TOP, 48 * 600, 48, 672);
       dma(TOP, SCRATCH, W * H * 4);
     }},
    // Copies in one piece whose source runs out at the end of VRAM after
    // 0x1000 bytes, over a screen buffer and over a GPU copy: the rest of
    // each keeps its picture.
    {"CopyWhoseSourceRunsOutOverAScreenBuffer",
     {{TOP, TOP + 0x50000 + W* H * 4}, {SCRATCH, SCRATCH + 0x50000 + W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       show(TOP);
       gpu_copy(TOP + 0x50000);
       texture_copy(VRAM_END - 0x1000, TOP, TOP_BYTES);
       texture_copy(VRAM_END - 0x1000, TOP + 0x50000, W * H * 4);
       dma(TOP, SCRATCH, 0x50000 + W * H * 4);
     }},
    // A GPU copy into memory the kernel then frees in half, read after.
    {"GpuCopyThenAFreeOfHalfItsOutput",
     {{TOP, TOP + W* H * 4}, {SCRATCH, SCRATCH + W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       gpu_copy(TOP);
       free_memory(TOP + 0x20000, TOP + 0x40000);
       dma(TOP, SCRATCH, W * H * 4);
     }},
    // A target half freed and read: the read keeps the freed half's zeros,
    // and the next draw starts from them, not from the GPU's old picture.
    {"TargetHalfFreedReadThenDrawnAgain",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET + 0x2000, FCRAM_TARGET + 0x4000);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
       draw(FCRAM_TARGET, 64, 64, {{2, 2, 6, 6, 4}});
     }},
    // A target in memory freshly committed (zeros), drawn, half of it or all
    // of it freed and committed again, drawn again smaller: the freed bytes
    // start the second draw as zeros, not as the first picture.
    {"FreshTargetHalfFreedDrawnSmaller",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       cpu_write(FCRAM_TARGET, 64 * 64 * 4, 0);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET + 0x2000, FCRAM_TARGET + 0x4000);
       draw(FCRAM_TARGET, 64, 64, {{2, 2, 6, 6, 4}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    {"FreshTargetWhollyFreedDrawnSmaller",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       cpu_write(FCRAM_TARGET, 64 * 64 * 4, 0);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET, FCRAM_TARGET + 0x4000);
       draw(FCRAM_TARGET, 64, 64, {{2, 2, 6, 6, 4}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A target half freed, then read by a DisplayTransfer into a screen
    // buffer and by a TextureCopy: both outputs hold the freed half's zeros.
    {"TargetHalfFreedThenTransferred",
     {{TOP, TOP + 64 * 64 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET + 0x2000, FCRAM_TARGET + 0x4000);
       gx(3, {FCRAM_TARGET, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
     }},
    {"TargetHalfFreedThenCopied",
     {{TOP, TOP + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET + 0x2000, FCRAM_TARGET + 0x4000);
       texture_copy(FCRAM_TARGET, TOP, 64 * 64 * 4, 64 * 4 * 8);
     }},
    // A target drawn, one page of it freed, the game's bytes written into
    // another page and flushed, a second draw beside them: the freed page
    // reads zero, the game's bytes stand, the rest holds both draws.
    {"TargetPageFreedThenTheGameWritesAnother",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_memory(FCRAM_TARGET + 0x1000, FCRAM_TARGET + 0x2000);
       cpu_write(FCRAM_TARGET + 0x3000, 0x800, 0x5A);
       flush_data_cache(FCRAM_TARGET + 0x3000, 0x800);
       draw(FCRAM_TARGET, 64, 64, {{0, 6, 16, 10, 2}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // The game writes and flushes part of a drawn target, less than a page
    // or a whole one: the flushed bytes are the game's wherever the picture
    // lands or syncs, every other byte is the picture.
    {"TargetWrittenInPartAndFlushedThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       game_writes(FCRAM_TARGET + 0x1000, 0x800, 0x5A);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    {"TargetWrittenInPartAndFlushedThenReadByTheCpu",
     {{SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       game_writes(FCRAM_TARGET + 0x1000, 0x800, 0x5A);
       invalidate_data_cache(FCRAM_TARGET, 64 * 64 * 4);
       memcpy(guest_ptr(SCRATCH), guest_ptr(FCRAM_TARGET), 64 * 64 * 4);
     }},
    {"TargetWrittenInPartAndFlushedThenAnotherPageFreed",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       game_writes(FCRAM_TARGET + 0x3000, 0x800, 0x5A);
       free_memory(FCRAM_TARGET + 0x1000, FCRAM_TARGET + 0x2000);
       draw(FCRAM_TARGET, 64, 64, {{0, 6, 16, 10, 2}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    {"TargetWrittenInPartAndFlushedThenDrawnOverOtherPixels",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       game_writes(FCRAM_TARGET + 0x1000, 0x800, 0x5A);
       draw(FCRAM_TARGET, 64, 64, {{0, 12, 16, 16, 2}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A page of four, the picture landed before the transfer and the copy
    // read the target (as at a VBlank), or synced when they read it.
    {"TargetPageWrittenAndFlushedThenLandedTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       game_writes(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       pica_vk_write_back_all();
       transfer_and_copy(FCRAM_TARGET);
     }},
    {"TargetPageWrittenAndFlushedThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       game_writes(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       transfer_and_copy(FCRAM_TARGET);
     }},
    // The game flushes its drawn target without writing it: nothing changed.
    {"TargetFlushedUnwrittenThenDrawnAgain",
     {{TARGET, TARGET + W* H * 4}, {SCRATCH, SCRATCH + W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       flush_data_cache(TARGET, W * H * 4);
       draw(TARGET, W, H, {{0, 12, 16, 16, 2}});
       dma(TARGET, SCRATCH, W * H * 4);
     }},
    // A target filled (the fill stands on the GPU as a clear), drawn, then
    // flushed by the game without a write: the picture lands whole.
    {"TargetFilledDrawnThenFlushedUnwritten",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       fill(FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4, 0x11223344);
       draw(FCRAM_TARGET, 64, 64, {{2, 2, 6, 6, 4}});
       flush_data_cache(FCRAM_TARGET, 64 * 64 * 4);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A free whose wait for the GX thread ran out: the picture was still on
    // its way when the kernel zeroed half of the target.
    {"TargetHalfFreedWhileItsPictureWasOnItsWayThenDrawnAgain",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       free_without_landing(FCRAM_TARGET + 0x2000, FCRAM_TARGET + 0x4000);
       draw(FCRAM_TARGET, 64, 64, {{2, 2, 6, 6, 4}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A GPU copy of the whole target, written by the game in part and
    // flushed, then read.
    {"GpuCopyWrittenInPartAndFlushedThenRead",
     {{TOP, TOP + W* H * 4}, {SCRATCH, SCRATCH + W* H * 4}},
     [] {
       draw(TARGET, W, H, PICTURE_A);
       gpu_copy(TOP);
       game_writes(TOP + 0x10000, 0x800, 0x5A);
       dma(TOP, SCRATCH, W * H * 4);
     }},
    // A service fills a buffer inside a drawn target, which is then
    // transferred and copied: its bytes stand when the transfer syncs the
    // target, with or without a VBlank first (which leaves the picture
    // pending: the bytes under it changed).
    {"TargetFilledByAServiceThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       service_fills(FCRAM_TARGET + 0x1000, 0x800);
       transfer_and_copy(FCRAM_TARGET);
     }},
    {"TargetFilledByAServiceThenAVBlankThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       service_fills(FCRAM_TARGET + 0x1000, 0x800);
       vblank();
       transfer_and_copy(FCRAM_TARGET);
     }},
    // The game flushes what it wrote with the GX queue's cache flush instead.
    {"TargetWrittenInPartAndFlushedByTheGxQueueThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x1000, 0x800, 0x5A);
       gx_cache_flush(FCRAM_TARGET + 0x1000, 0x800);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    {"TargetWrittenInPartAndFlushedByTheGxQueueThenDrawnOverOtherPixels",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x1000, 0x800, 0x5A);
       gx_cache_flush(FCRAM_TARGET + 0x1000, 0x800);
       draw(FCRAM_TARGET, 64, 64, {{0, 12, 16, 16, 2}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A VBlank comes between the game's write and its flush.
    {"TargetPageWrittenThenAVBlankThenFlushedThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       vblank();
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A GPU copy used as the source of a 2x2 down-scale in the batch that
    // made it: half of it freed first, or some of it written and flushed.
    {"GpuCopyHalfFreedThenDownScaled",
     {{COPY, COPY + 0x4000}, {DOWN, DOWN + 0x1000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, 0x4000, 64 * 4 * 8);
       free_memory(COPY + 0x2000, COPY + 0x4000);
       down_scale(COPY);
     }},
    {"GpuCopyWrittenInPartAndFlushedThenDownScaled",
     {{COPY, COPY + 0x4000}, {DOWN, DOWN + 0x1000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, 0x4000, 64 * 4 * 8);
       game_writes(COPY + 0x1000, 0x800, 0x5A);
       down_scale(COPY);
     }},
    // The host reads a drawn target for the game (a file it saves, a
    // datagram it sends, registers, a memory block, the DSP's state byte and
    // samples, the arbiter's words): it reads the picture, at once or after a
    // VBlank.
    {"TargetSavedToAFileAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<fs_write_of_the_target, false>},
    {"TargetSavedToAFileAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<fs_write_of_the_target, true>},
    {"TargetSentOverASocketAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<socket_send_of_the_target, false>},
    {"TargetSentOverASocketAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<socket_send_of_the_target, true>},
    {"TargetWrittenToTheRegistersAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<register_write, false>},
    {"TargetWrittenToTheRegistersAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<register_write, true>},
    {"TargetAsTheRegistersMaskAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<masked_register_write, false>},
    {"TargetAsTheRegistersMaskAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<masked_register_write, true>},
    {"TargetMappedAsAMemoryBlockAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<memory_block_over_the_target, false>},
    {"TargetMappedAsAMemoryBlockAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<memory_block_over_the_target, true>},
    {"DspStateBytesInTheTargetAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<dsp_state_bytes_in_the_target, false>},
    {"DspStateBytesInTheTargetAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<dsp_state_bytes_in_the_target, true>},
    {"TargetPlayedByTheDspAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<dsp_samples_in_the_target, false>},
    {"TargetPlayedByTheDspAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64}},
     drawn_then_read<dsp_samples_in_the_target, true>},
    {"ArbiterOnTheTargetsWordsAtOnce",
     {{SCRATCH, SCRATCH + TARGET_64 / 4}},
     drawn_then_read<arbiter_on_the_target, false>},
    {"ArbiterOnTheTargetsWordsAfterAVBlank",
     {{SCRATCH, SCRATCH + TARGET_64 / 4}},
     drawn_then_read<arbiter_on_the_target, true>},
    // A service writes zeros over part of a target that was cleared before
    // its picture: the bytes it wrote are those the picture was made over,
    // and they stand all the same.
    {"TargetClearedDrawnThenAServiceWritesZerosInPartThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       cpu_write(FCRAM_TARGET, 64 * 64 * 4, 0);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       service_fills_zeros(FCRAM_TARGET + 0x1000, 0x800);
       transfer_and_copy(FCRAM_TARGET);
     }},
    // The same with a VBlank between: the bytes under the picture are those
    // it was made over, so the VBlank lands it around the service's bytes
    // (the game's CPU reads it right after, without asking).
    {"TargetClearedDrawnThenAServiceWritesZerosInPartThenLandedAtAVBlankThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4},
      {TOP, TOP + 64 * 64 * 3},
      {COPY, COPY + 0x4000},
      {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       cpu_write(FCRAM_TARGET, 64 * 64 * 4, 0);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       service_fills_zeros(FCRAM_TARGET + 0x1000, 0x800);
       vblank();
       memcpy(guest_ptr(SCRATCH), guest_ptr(FCRAM_TARGET), 64 * 64 * 4);
       transfer_and_copy(FCRAM_TARGET);
     }},
    // A file read of the very bytes the picture was made over (a save
    // written from them before the draw), into a drawn target and into a
    // GPU copy.
    {"TargetDrawnThenTheHostWritesTheBytesItWasDrawnOverThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       const std::vector<uint8_t> old = bytes_at(FCRAM_TARGET + 0x2000, 0x1000);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       host_writes(FCRAM_TARGET + 0x2000, old);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    {"GpuCopyThenTheHostWritesTheBytesItWasMadeOverThenDownScaled",
     {{COPY, COPY + 0x4000}, {DOWN, DOWN + 0x1000}},
     [] {
       const std::vector<uint8_t> old = bytes_at(COPY + 0x1000, 0x800);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, 0x4000, 64 * 4 * 8);
       host_writes(COPY + 0x1000, old);
       down_scale(COPY);
     }},
    // The game writes 16 bytes of a target without flushing them; a VBlank
    // leaves the picture pending (its range changed); a flush beside the
    // target on its first page stamps the page; the next draw covers the 16
    // bytes. The picture lands (over the unflushed bytes, as any landing
    // would): it is not dropped for a change nothing logged explains.
    {"TargetWrittenUnflushedThenAVBlankThenAFlushBesideItThenDrawnAndTransferred",
     {{FCRAM_TARGET + 0x800, FCRAM_TARGET + 0x4800},
      {TOP, TOP + 64 * 64 * 3},
      {COPY, COPY + 0x4000}},
     [] {
       const uint32_t target = FCRAM_TARGET + 0x800;
       draw(target, 64, 64, PICTURE_A);
       cpu_write(target + 0x2000, 16, 0x5A);
       vblank();
       flush_data_cache(target - 0x100, 0x100);
       draw(target, 64, 64, {{0, 5, 4, 11, 3}});
       transfer_and_copy(target);
     }},
    // A page of a pending target written, GPU work elsewhere that makes the
    // renderer land pictures on its own, then the page flushed and the
    // target read: the flushed page is the game's, the rest the picture.
    {"TargetPageWrittenThenListsElsewhereThenFlushedThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       lists_elsewhere(14);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       transfer_and_copy(FCRAM_TARGET);
     }},
    {"TargetPageWrittenThenTargetsElsewhereThenFlushedThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       targets_elsewhere(70);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       transfer_and_copy(FCRAM_TARGET);
     }},
    {"GpuCopyPageWrittenThenCopiesElsewhereThenFlushedThenRead",
     {{COPY, COPY + 0x4000}, {SCRATCH, SCRATCH + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, 0x4000, 64 * 4 * 8);
       cpu_write(COPY + 0x1000, 0x1000, 0x5A);
       copies_elsewhere(10);
       flush_data_cache(COPY + 0x1000, 0x1000);
       dma(COPY, SCRATCH, 0x4000);
     }},
    {"TargetPageWrittenThenAResolutionChangeThenFlushedThenTransferredAndCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {TOP, TOP + 64 * 64 * 3}, {COPY, COPY + 0x4000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       resolution(2);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       transfer_and_copy(FCRAM_TARGET);
     }},
    // Once the table of targets is full, a new target and its depth buffer
    // each take an older one's place, never the other's.
    {"SixtyFourTargetsElsewhereThenANewTargetDrawnAndRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       targets_elsewhere(64);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // The game writes a page of a drawn target without flushing it; a read
    // of another part of the target comes first, then the flush and a read
    // of the whole: the read of the other part lands only its own bytes.
    {"TargetPageWrittenThenAnotherPartReadThenFlushedThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       invalidate_data_cache(FCRAM_TARGET, 0x100);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // The host writes into a screen buffer after its transfer bytes equal to
    // the transfer's marks: they stand all the same.
    {"ScreenBufferWrittenByTheHostWithItsMarks",
     {{TOP, TOP + 64 * 64 * 3}, {SCRATCH, SCRATCH + 64 * 64 * 3}},
     [] {
       std::vector<uint8_t> marks = bytes_at(TOP + 0x100, 0x100);
       for (uint8_t& b : marks) b ^= 1;
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       gx(3, {FCRAM_TARGET, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
       host_writes(TOP + 0x100, marks);
       dma(TOP, SCRATCH, 64 * 64 * 3);
     }},
    // A byte of a drawn target written and never flushed, then the target
    // drawn again: the picture stays under the second draw (the byte itself,
    // in the half not observed, may hold either).
    {"TargetByteWrittenUnflushedThenDrawnAgain",
     {{FCRAM_TARGET, FCRAM_TARGET + 0x2000}, {SCRATCH, SCRATCH + 0x2000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x3800, 1, 0x5A);
       draw(FCRAM_TARGET, 64, 64, {{0, 12, 16, 16, 2}});
       dma(FCRAM_TARGET, SCRATCH, 0x2000);
     }},
    // The game writes 16 bytes of a GPU copy (the very bytes the copy puts
    // there) without a flush; a flush beside the copy on its first page
    // stamps the page; a down-scale reads the copy. The copy lands (over the
    // unflushed bytes): it is not dropped for a change nothing logged
    // explains.
    {"GpuCopyWrittenUnflushedThenAFlushBesideItThenDownScaled",
     {{COPY + 0x800, COPY + 0x4800}, {DOWN, DOWN + 0x1000}},
     [] {
       const uint32_t copy = COPY + 0x800;
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       invalidate_data_cache(FCRAM_TARGET, 64 * 64 * 4);
       texture_copy(FCRAM_TARGET, copy, 0x4000, 64 * 4 * 8);
       cpu_write_bytes(copy + 0x1000, bytes_at(FCRAM_TARGET + 0x1000, 16));
       flush_data_cache(copy - 0x100, 0x100);
       down_scale(copy);
     }},
    // A target and a GPU copy into lines with gaps between them, a page of
    // each written, a resolution change that makes the renderer hold both
    // pictures, the pages flushed, both read: the flushed pages are the
    // game's, the gaps keep their bytes, the rest is the pictures.
    {"TargetAndGappedGpuCopyPagesWrittenThenAResolutionChangeThenFlushedThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4},
      {COPY, COPY + 0x8000},
      {SCRATCH, SCRATCH + 0xC000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, 0x4000, 64 * 4 * 8, 64 * 4 * 8);
       lists_elsewhere(1);  // ends the batch the copy joined: the next draw takes the resolution
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       cpu_write(COPY + 0x1000, 0x1000, 0xA5);
       resolution(2);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       flush_data_cache(COPY + 0x1000, 0x1000);
       dma(FCRAM_TARGET, SCRATCH, 0x4000);
       dma(COPY, SCRATCH + 0x4000, 0x8000);
     }},
    // Two targets that overlap, drawn in one batch, the game's write over
    // both flushed, a resolution change that makes the renderer hold both
    // pictures; the newer target's own part read, then the older's: the
    // newer picture stays where they overlap.
    {"OverlappingTargetsOfOneBatchWrittenThenAResolutionChangeThenReadNewerFirst",
     {{FCRAM_TARGET, FCRAM_TARGET + 0x6000}, {SCRATCH, SCRATCH + 0x4000}},
     [] {
       draw_in_one_list({FCRAM_TARGET, FCRAM_TARGET + 0x2000}, 64, 64,
                        {{0, 0, 16, 16, 1}, {1, 2, 9, 12, 6}, {10, 1, 15, 5, 5}});
       game_writes(FCRAM_TARGET + 0x2000, 0x800, 0x5A);
       resolution(2);
       dma(FCRAM_TARGET + 0x4000, SCRATCH, 0x2000);
       dma(FCRAM_TARGET, SCRATCH + 0x2000, 0x2000);
     }},
    // The host writes the bytes a target was drawn over, and the target is
    // drawn again elsewhere before anything reads it: the host's bytes stand.
    {"TargetDrawnThenTheHostWritesTheBytesItWasDrawnOverThenDrawnOverOtherPixels",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       const std::vector<uint8_t> old = bytes_at(FCRAM_TARGET + 0x1000, 0x800);
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       host_writes(FCRAM_TARGET + 0x1000, old);
       draw(FCRAM_TARGET, 64, 64, {{0, 12, 16, 16, 2}});
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // A byte of a pending target written, a transfer from past the target's
    // end into the bytes just before it, both on pages the target shares,
    // then the byte flushed: the transfer reads none of the target, so the
    // flushed byte stands.
    {"TargetByteWrittenThenATransferBesideItOnItsPagesThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] {
       draw(FCRAM_TARGET + 0x800, 32, 32, {{10, 7, 11, 13, 5}});
       cpu_write(FCRAM_TARGET + 0x139F, 1, 0x1F);
       gx(3, {FCRAM_TARGET + 0x1900, FCRAM_TARGET - 0x2800, 64 << 16 | 64, 64 << 16 | 64,
              RGB8_OUT});
       gx_cache_flush(FCRAM_TARGET + 0x139F, 1);
     }},
    // The game writes a page of a drawn target without flushing it and a
    // resolution change makes the renderer hold the picture; the game then
    // flushes that page and one it never wrote, and reads the other page:
    // the picture lands there, that flush no write, and the written page
    // keeps the game's bytes.
    {"TargetPageWrittenThenAResolutionChangeThenItAndAnotherPageFlushedThenTheOtherRead",
     {{FCRAM_TARGET, FCRAM_TARGET + 64 * 64 * 4}, {SCRATCH, SCRATCH + 64 * 64 * 4}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x2000, 0x1000, 0x5A);
       resolution(2);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       flush_data_cache(FCRAM_TARGET, 0x1000);
       dma(FCRAM_TARGET, SCRATCH, 0x1000);
       dma(FCRAM_TARGET, SCRATCH, 64 * 64 * 4);
     }},
    // The game writes the head of a drawn target without flushing it and
    // flushes a page it never wrote: that page's bytes are what the picture
    // was made over, so the picture lands there, whatever changed elsewhere.
    // The head's flush comes last and its bytes stand.
    {"TargetHeadWrittenUnflushedThenAnotherPageFlushedThenThatPageRead",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {SCRATCH, SCRATCH + 2 * TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET, 16, 0x5A);
       flush_data_cache(FCRAM_TARGET + 0x2000, 0x1000);
       dma(FCRAM_TARGET + 0x2000, SCRATCH, 0x1000);
       flush_data_cache(FCRAM_TARGET, 16);
       dma(FCRAM_TARGET, SCRATCH + TARGET_64, TARGET_64);
     }},
    // A read of a drawn target's tail while its head holds a write the game
    // has not flushed: only the tail lands, and the head's later flush keeps
    // the game's bytes.
    {"TargetHeadWrittenUnflushedThenItsTailReadThenTheHeadFlushedThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {SCRATCH, SCRATCH + 2 * TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET, 0x100, 0x5A);
       dma(FCRAM_TARGET + 0x3000, SCRATCH, 0x1000);
       flush_data_cache(FCRAM_TARGET, 0x100);
       dma(FCRAM_TARGET, SCRATCH + TARGET_64, TARGET_64);
     }},
    // A picture held in host memory (the game wrote under it, then the
    // resolution changed), then a state loaded over it: the loaded bytes
    // stand, the held picture is gone.
    {"TargetWrittenUnflushedThenHeldThenAStateLoadedThenRead",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {SCRATCH, SCRATCH + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       cpu_write(FCRAM_TARGET + 0x1000, 0x100, 0x5A);
       resolution(2);
       state_loaded_over(FCRAM_TARGET, TARGET_64);
       dma(FCRAM_TARGET, SCRATCH, TARGET_64);
     }},
    // Three 1024 x 1024 targets drawn by one command list (each drawn by a
    // list of its own first, whose batch has room to upload it): 12 MiB of
    // pictures, more than a batch's download ring holds. A resolution change
    // then makes the renderer give up its copies: every picture lands whole.
    {"ThreeLargeTargetsOfOneListThenAResolutionChange",
     {{LARGE, LARGE + 3 * LARGE_BYTES}},
     [] {
       cpu_write(LARGE, 3 * LARGE_BYTES, 0);
       for (uint32_t i = 0; i < 3; ++i) draw(LARGE + i * LARGE_BYTES, 1024, 1024, PICTURE_B);
       draw_in_one_list({LARGE, LARGE + LARGE_BYTES, LARGE + 2 * LARGE_BYTES}, 1024, 1024,
                        PICTURE_A);
       resolution(2);
     }},
    // Each of these: a byte of a pending target written, then a GX command
    // whose bytes end just before the target on pages it shares, then the
    // byte flushed. The command touches none of the target, so the flushed
    // byte stands. A 2x2 down-scale of a 64 x 64 buffer writes 32 x 32
    // pixels, not the 64 x 64 its output size names.
    {"TargetByteWrittenThenA2x2DownScaleEndingBeforeItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] { command_beside_a_written_target_byte(down_scale_before_the_target<2, 0>); }},
    // A 2x1 halving into a tiled output writes 32 x 64 pixels.
    {"TargetByteWrittenThenA2x1HalvingEndingBeforeItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] { command_beside_a_written_target_byte(down_scale_before_the_target<1, 0x20>); }},
    // The same halving of a linear buffer into a linear one.
    {"TargetByteWrittenThenALinearWidthHalvingEndingBeforeItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] { command_beside_a_written_target_byte(down_scale_before_the_target<1, 0x22>); }},
    // A crop reads only the input rows the smaller output takes: the rest
    // of its input, the target, is not read.
    {"TargetByteWrittenThenACropReadingUpToItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] {
       command_beside_a_written_target_byte([] {
         gx(3, {FCRAM_TARGET + 0x800 - 64 * 32 * 4, FCRAM_TARGET + 0x1900, 64 << 16 | 64,
                32 << 16 | 64, RGB8_OUT});
       });
     }},
    // An input shorter than the output: only the input's rows are written.
    {"TargetByteWrittenThenAShortInputTransferEndingBeforeItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] {
       command_beside_a_written_target_byte([] {
         gx(3, {FCRAM_TARGET + 0x1900, FCRAM_TARGET + 0x800 - 64 * 32 * 3, 32 << 16 | 64,
                64 << 16 | 64, RGB8_OUT});
       });
     }},
    // A transfer in a format nobody supports writes nothing at all.
    {"TargetByteWrittenThenAnUnsupportedTransferOverItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] {
       command_beside_a_written_target_byte([] {
         gx(3, {FCRAM_TARGET + 0x1900, FCRAM_TARGET - 0x400, 64 << 16 | 64, 64 << 16 | 64,
                7u << 12});
       });
     }},
    // A TextureCopy into four lines of 0x100 bytes 0x600 apart: its last
    // line ends before the target, and the gap after it is not its.
    {"TargetByteWrittenThenAGappedTextureCopyEndingBeforeItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] {
       command_beside_a_written_target_byte([] {
         texture_copy(FCRAM_TARGET + 0x1900, FCRAM_TARGET + 0x800 - 0x1600, 0x400, 0x100, 0x600);
       });
     }},
    // The same lines on the copy's input side: it reads up to the target.
    {"TargetByteWrittenThenATextureCopyReadingGappedLinesUpToItThenTheByteFlushed",
     {{FCRAM_TARGET - 0x2800, FCRAM_TARGET + 0x5900}},
     [] {
       command_beside_a_written_target_byte([] {
         gx(4, {FCRAM_TARGET + 0x800 - 0x1600, FCRAM_TARGET + 0x1900, 0x400, 0x00600010,
                0x00000010, 8});
       });
     }},
    // A GPU copy into lines with gaps, then another whose last line ends
    // where the first begins: the gaps past the second's last line are not
    // its, and the first copy's picture still reaches guest memory.
    {"GappedGpuCopyThenAnotherEndingWhereItBegins",
     {{COPY - 0x7800, COPY + 0x8000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, 0x4000, 64 * 4 * 8, 64 * 4 * 8);
       draw(FCRAM_TARGET, 64, 64, PICTURE_B);
       texture_copy(FCRAM_TARGET, COPY - 0x7800, 0x4000, 64 * 4 * 8, 64 * 4 * 8);
     }},
    // An 8x8 target's GPU copy lying wholly in the first gap of a later
    // gapped copy (lines of 0x800 bytes, 0x1000 apart): the later copy never
    // writes there, so the older picture still lands, whether the later one
    // comes from guest memory or is itself a GPU copy that is then read.
    {"GpuCopyInAGappedCopysGapThenTheGappedCopyFromGuestMemory",
     {{GAPPED, GAPPED + GAPPED_EXTENT}},
     [] {
       draw(FCRAM_TARGET, 8, 8, PICTURE_EIGHT);
       texture_copy(FCRAM_TARGET, GAPPED + 0x900, 0x100, 0x100);
       texture_copy(SOURCE, GAPPED, TARGET_64, 0x800, 0x1000);
     }},
    {"GpuCopyInAGappedGpuCopysGapThenRead",
     {{GAPPED, GAPPED + GAPPED_EXTENT}},
     [] {
       draw(FCRAM_TARGET, 8, 8, PICTURE_EIGHT);
       texture_copy(FCRAM_TARGET, GAPPED + 0x900, 0x100, 0x100);
       draw(SMALL, 64, 64, PICTURE_B);
       texture_copy(SMALL, GAPPED, TARGET_64, 0x800, 0x1000);
       invalidate_data_cache(GAPPED, GAPPED_EXTENT);
     }},
    // A GPU copy copied again onto itself, onto itself from a line on, and
    // moved by a DMA over itself: each reads the copy's picture before its
    // own output supersedes it.
    {"GpuCopyCopiedOntoItself",
     {{COPY, COPY + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       texture_copy(COPY, COPY, TARGET_64, 64 * 4 * 8);
     }},
    {"GpuCopyCopiedOntoItselfFromALineOn",
     {{COPY, COPY + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       texture_copy(COPY + 64 * 4 * 8, COPY, TARGET_64, 64 * 4 * 8);
     }},
    {"GpuCopyTransferredOntoItself",
     {{COPY, COPY + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       gx(3, {COPY, COPY, 64 << 16 | 64, 64 << 16 | 64, 0x20});
     }},
    {"TargetTransferredOntoItselfALineOn",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64 + 64 * 4 * 8}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       gx(3, {FCRAM_TARGET + 64 * 4 * 8, FCRAM_TARGET, 56 << 16 | 64, 56 << 16 | 64, 0x20});
     }},
    // A GPU copy of a 64x64 target, then one of a 64x48 target to the same
    // address (the same image size), the rows past its picture zeroed by a
    // fill, then scaled down 2x2: the rows above the shorter picture hold
    // nothing of the older copy.
    {"GpuCopyOverAnOlderOfTheSameImageSizeThenDownScaled",
     {{COPY, COPY + TARGET_64}, {DOWN, DOWN + 0x1000}},
     [] {
       run_scene(pica_scene_flat_boxes("boxes", FCRAM_TARGET, 64, 64, 3, PICTURE_A));
       texture_copy(FCRAM_TARGET, COPY, 64 * 64 * 2, 64 * 2 * 8);
       draw(SMALL, 64, 48, PICTURE_B);
       texture_copy(SMALL, COPY, 64 * 48 * 4, 64 * 4 * 8);
       fill(COPY + 64 * 48 * 4, COPY + TARGET_64, 0);
       down_scale(COPY);
     }},
    // A GPU copy scaled down 2x2 over its own bytes, a row of tiles on:
    // each output pixel is written once its samples are read, so a sample an
    // earlier pixel overwrote is read as that pixel left it.
    {"GpuCopyDownScaledOverItself",
     {{COPY, COPY + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       gx(3, {COPY, COPY + 0x800, 64 << 16 | 64, 64 << 16 | 64, 0x2000020});
     }},
    {"GpuCopyMovedOverItselfByADma",
     {{COPY, COPY + TARGET_64 + 0x100}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       dma(COPY, COPY + 0x100, TARGET_64);
     }},
    // A drawn target transferred into RGB8 keeping its tiled layout: the
    // output is tiled, as the command asks, on every renderer.
    {"TargetTransferredIntoTiledRgb8",
     {{COPY, COPY + 64 * 64 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       gx(3, {FCRAM_TARGET, COPY, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT | 0x20});
     }},
    // A target drawn, a smaller one drawn by a later list over its first
    // bytes, then the first shown: the screen holds the later pixels too.
    {"TargetDrawnThenASmallerOneOverItThenShown",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {TOP, TOP + 64 * 64 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       draw(FCRAM_TARGET, 32, 32, PICTURE_B);
       gx(3, {FCRAM_TARGET, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
     }},
    // The same three sizes never drawn before, by one command list over the
    // game's bytes: their uploads outgrow one batch's staging room. Every
    // byte the boxes leave keeps the game's.
    {"ThreeNewLargeTargetsOfOneList",
     {{NEW_LARGE, NEW_LARGE + 3 * LARGE_BYTES}},
     [] {
       game_bytes(NEW_LARGE, 3 * LARGE_BYTES, 11);
       draw_in_one_list({NEW_LARGE, NEW_LARGE + LARGE_BYTES, NEW_LARGE + 2 * LARGE_BYTES}, 1024,
                        1024, PICTURE_A);
     }},
    // A drawn target cleared by a fill, then shown by a screen transfer: the
    // screen holds the fill, not the picture the fill went over.
    {"TargetDrawnThenFilledThenShown",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {TOP, TOP + 64 * 64 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       gx(2, {FCRAM_TARGET, 0xA04EFC1C, FCRAM_TARGET + TARGET_64, 0, 0, 0, 2u << 8 | 1});
       gx(3, {FCRAM_TARGET, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
     }},
    // The same cleared target read every other way: copied by a TextureCopy
    // (the copy read, then scaled down 2x2), sampled by the next draw, and
    // copied and shown while a GPU copy made before the fill keeps its
    // batch open. Each reads the fill; the earlier copy keeps the picture.
    {"TargetDrawnThenFilledThenCopiedThenDownScaled",
     {{SCRATCH, SCRATCH + TARGET_64}, {DOWN, DOWN + 0x1000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       fill(FCRAM_TARGET, FCRAM_TARGET + TARGET_64, 0xA04EFC1C);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       dma(COPY, SCRATCH, TARGET_64);
       down_scale(COPY);
     }},
    {"TargetDrawnThenFilledThenSampled",
     {{SMALL, SMALL + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       fill(FCRAM_TARGET, FCRAM_TARGET + TARGET_64, 0xA04EFC1C);
       run_scene(pica_scene_sampled_boxes("sample", SMALL, 64, 64, FCRAM_TARGET, 64, 64,
                                          {{0, 0, 16, 16, 0}}));
     }},
    {"TargetDrawnThenCopiedThenFilledThenCopiedAndShown",
     {{COPY, COPY + TARGET_64},
      {COPY + 0x10000, COPY + 0x10000 + TARGET_64},
      {TOP, TOP + 64 * 64 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       fill(FCRAM_TARGET, FCRAM_TARGET + TARGET_64, 0xA04EFC1C);
       texture_copy(FCRAM_TARGET, COPY + 0x10000, TARGET_64, 64 * 4 * 8);
       gx(3, {FCRAM_TARGET, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
     }},
    // A GPU copy into lines with gaps, then a draw of the next list that
    // samples a texture over the copy's second half while the copy's batch
    // is still open: the texture holds the copy's picture.
    {"GappedGpuCopyThenATextureOverItsSecondHalf",
     {{SMALL, SMALL + TARGET_64}, {COPY, COPY + 2 * TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8, 64 * 4 * 8);
       run_scene(pica_scene_sampled_boxes("sample", SMALL, 64, 64, COPY + TARGET_64, 64, 64,
                                          {{0, 0, 16, 16, 0}}));
     }},
    // The same copy, then a target drawn over its second half by the next
    // list: the pixels the draw leaves keep the copy's picture.
    {"GappedGpuCopyThenATargetDrawnOverItsSecondHalf",
     {{COPY, COPY + 2 * TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8, 64 * 4 * 8);
       draw(COPY + TARGET_64, 64, 64, PICTURE_B);
     }},
    // A GPU copy, then a copy in one piece of 0x1000 bytes ending where the
    // GPU copy begins, its output line word naming lines 0x700 bytes apart
    // (one piece all the same: its input line is 0 wide). It writes nothing
    // of the GPU copy, whose picture still reaches guest memory.
    {"GpuCopyThenAPlainCopyEndingWhereItBeginsWithOutputGapsNamed",
     {{COPY - 0x1000, COPY + TARGET_64}, {SCRATCH, SCRATCH + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       gx(4, {SOURCE, COPY - 0x1000, 0x1000, 0, 0x100 / 16 | (0x700 / 16) << 16, 8});
       dma(COPY, SCRATCH, TARGET_64);
     }},
    // A depth draw, a copy that reads the depth buffer, another depth draw,
    // then the depth buffer read: from the copy on, its picture reaches
    // guest memory.
    {"DepthDrawnThenCopiedThenDrawnAgainThenRead",
     {{DEPTH_64, DEPTH_64 + TARGET_64}, {SCRATCH + TARGET_64, SCRATCH + 2 * TARGET_64}},
     [] {
       run_scene(pica_scene_depth_boxes("depth", FCRAM_TARGET, DEPTH_64, 64, 64, 0,
                                        {{1, 2, 9, 12, 4}, {10, 1, 15, 5, 3}, {3, 13, 14, 15, 1}}));
       texture_copy(DEPTH_64, SCRATCH, TARGET_64);
       run_scene(pica_scene_depth_boxes("depth", FCRAM_TARGET, DEPTH_64, 64, 64, 0,
                                        {{0, 0, 5, 16, 2}, {6, 4, 16, 9, 0}, {7, 11, 12, 14, 1}}));
       dma(DEPTH_64, SCRATCH + TARGET_64, TARGET_64);
     }},
    // An older GPU copy in the lines a newer gapped copy writes past its
    // byte count, then a command list elsewhere, then the older one sampled:
    // it holds the newer copy's lines between its own.
    {"GpuCopyThenAGappedGpuCopyOverItsLinesThenSampled",
     {{COPY, COPY + 0x8000}, {SMALL, SMALL + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY + 0x4000, TARGET_64, 64 * 4 * 8);
       draw(FCRAM_TARGET, 64, 64, PICTURE_B);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8, 64 * 4 * 8);
       lists_elsewhere(1);
       run_scene(pica_scene_sampled_boxes("sample", SMALL, 64, 64, COPY + 0x4000, 64, 64,
                                          {{0, 0, 16, 16, 0}}));
     }},
    // The same with no list between: the newer copy's batch is still open
    // when the older copy is sampled.
    {"GpuCopyThenAGappedGpuCopyOverItsLinesThenSampledInItsBatch",
     {{COPY, COPY + 0x8000}, {SMALL, SMALL + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY + 0x4000, TARGET_64, 64 * 4 * 8);
       draw(FCRAM_TARGET, 64, 64, PICTURE_B);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8, 64 * 4 * 8);
       run_scene(pica_scene_sampled_boxes("sample", SMALL, 64, 64, COPY + 0x4000, 64, 64,
                                          {{0, 0, 16, 16, 0}}));
     }},
    // A target with a texel of the game's bytes to each pixel, copied on the
    // GPU and scaled down 2x2: each pixel the mean of four, truncated.
    {"TexturedTargetCopiedOnTheGpuThenDownScaled",
     {{COPY, COPY + TARGET_64}, {DOWN, DOWN + 0x1000}},
     [] {
       run_scene(pica_scene_sampled_boxes("sample", FCRAM_TARGET, 64, 64, SOURCE, 64, 64,
                                          {{0, 0, 16, 16, 0}}));
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       down_scale(COPY);
     }},
    // Another picture of exactly the target's bytes on its way, then the
    // target shown: the screen holds that picture, not the target's image.
    // A GPU copy of another target onto the target's bytes:
    {"GpuCopyOfAnotherTargetOntoATargetThenShown",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {TOP, TOP + 64 * 64 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       draw(SMALL, 64, 64, PICTURE_B);
       texture_copy(SMALL, FCRAM_TARGET, TARGET_64, 64 * 4 * 8);
       gx(3, {FCRAM_TARGET, TOP, 64 << 16 | 64, 64 << 16 | 64, RGB8_OUT});
     }},
    // and a target of the same byte size at the same address (RGB565 64 x 64
    // over RGBA8 64 x 32) drawn by a later list.
    {"TargetThenAnotherOfTheSameBytesThenTheFirstShown",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64 / 2}, {TOP, TOP + 64 * 32 * 3}},
     [] {
       draw(FCRAM_TARGET, 64, 32, PICTURE_A);
       run_scene(pica_scene_flat_boxes("boxes", FCRAM_TARGET, 64, 64, 3, PICTURE_B));
       gx(3, {FCRAM_TARGET, TOP, 32 << 16 | 64, 32 << 16 | 64, RGB8_OUT});
     }},
    // The same two, the target then copied by a TextureCopy in tile rows.
    {"GpuCopyOfAnotherTargetOntoATargetThenCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {COPY, COPY + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       draw(SMALL, 64, 64, PICTURE_B);
       texture_copy(SMALL, FCRAM_TARGET, TARGET_64, 64 * 4 * 8);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
     }},
    {"TargetThenAnotherOfTheSameBytesThenTheFirstCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64 / 2}, {COPY, COPY + TARGET_64 / 2}},
     [] {
       draw(FCRAM_TARGET, 64, 32, PICTURE_A);
       run_scene(pica_scene_flat_boxes("boxes", FCRAM_TARGET, 64, 64, 3, PICTURE_B));
       texture_copy(FCRAM_TARGET, COPY, TARGET_64 / 2, 64 * 4 * 8);
     }},
    // A smaller target drawn by a later list over the first bytes of one
    // that is then copied; a GPU copy with a target drawn over it, then
    // scaled down: each reads the later pixels too.
    {"TargetDrawnThenASmallerOneOverItThenCopied",
     {{FCRAM_TARGET, FCRAM_TARGET + TARGET_64}, {COPY, COPY + TARGET_64}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       draw(FCRAM_TARGET, 32, 32, PICTURE_B);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
     }},
    {"GpuCopyThenATargetDrawnOverItThenDownScaled",
     {{COPY, COPY + TARGET_64}, {DOWN, DOWN + 0x1000}},
     [] {
       draw(FCRAM_TARGET, 64, 64, PICTURE_A);
       texture_copy(FCRAM_TARGET, COPY, TARGET_64, 64 * 4 * 8);
       lists_elsewhere(1);
       draw(COPY, 32, 32, PICTURE_B);
       down_scale(COPY);
     }},
    // The same with every depth from 1/16 to 1/2, the deeper ones not exact
    // after interpolation: each stored value is the software renderer's.
    {"DepthDrawnAtEverySixteenthThenCopiedThenDrawnAgainThenRead",
     {{DEPTH_64, DEPTH_64 + TARGET_64}, {SCRATCH + TARGET_64, SCRATCH + 2 * TARGET_64}},
     [] {
       run_scene(pica_scene_depth_boxes("depth", FCRAM_TARGET, DEPTH_64, 64, 64, 0,
                                        {{0, 0, 16, 16, 7}, {1, 2, 9, 12, 5}, {10, 1, 15, 5, 6},
                                         {3, 13, 14, 15, 4}, {2, 6, 7, 16, 3}}));
       texture_copy(DEPTH_64, SCRATCH, TARGET_64);
       run_scene(pica_scene_depth_boxes("depth", FCRAM_TARGET, DEPTH_64, 64, 64, 0,
                                        {{0, 0, 5, 16, 6}, {6, 4, 16, 9, 2}, {7, 11, 12, 14, 0},
                                         {12, 0, 16, 3, 1}}));
       dma(DEPTH_64, SCRATCH + TARGET_64, TARGET_64);
     }},
    // Depths of no short binary fraction (tenths, ninths, up to 0.9 and 8/9).
    {"DepthDrawnAtTenthsAndNinthsThenCopiedThenDrawnAgainThenRead",
     {{DEPTH_64, DEPTH_64 + TARGET_64}, {SCRATCH + TARGET_64, SCRATCH + 2 * TARGET_64}},
     [] {
       run_scene(pica_scene_depth_boxes("depth", FCRAM_TARGET, DEPTH_64, 64, 64, 0,
                                        {{0, 0, 16, 16, 7}, {1, 2, 9, 12, 5}, {10, 1, 15, 5, 6},
                                         {3, 13, 14, 15, 2}, {2, 6, 7, 16, 0}},
                                        0.1f));
       texture_copy(DEPTH_64, SCRATCH, TARGET_64);
       run_scene(pica_scene_depth_boxes("depth", FCRAM_TARGET, DEPTH_64, 64, 64, 0,
                                        {{0, 0, 5, 16, 6}, {6, 4, 16, 9, 3}, {7, 11, 12, 14, 1},
                                         {12, 0, 16, 3, 4}},
                                        1.0f / 9));
       dma(DEPTH_64, SCRATCH + TARGET_64, TARGET_64);
     }},
};

// ---------------------------------------------------------------------------
// The child: one renderer, every sequence
// ---------------------------------------------------------------------------
TEST(ScreenPicturesChild, DISABLED_Run) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const std::string kind = getenv("QM_TEST_RENDERER");
  const std::string out = getenv("QM_TEST_PICTURES");
  if (!start_renderer(kind)) return;
  std::mt19937 rng(7);
  for (const Sequence& s : SEQUENCES) {
    pica_reset_for_tests();
    for (const Range& r : {Range{AREA, AREA_END}, Range{TARGET, TARGET + 0x200000},
                           Range{VRAM_END - 0x10000, VRAM_END}})
      for (uint32_t a = r.start; a < r.end; a += 4) {
        const uint32_t v = rng();
        memcpy(guest_ptr(a), &v, 4);
      }
    // What was there before is gone, as after a loaded state.
    pica_vk_set_resolution(1, 1);
    pica_vk_reset_after_load();
    s.run();
    // What a quick save writes.
    pica_vk_write_back_all();
    std::ofstream file(out + "/" + s.name, std::ios::binary);
    for (const Range& r : s.observed)
      file.write(reinterpret_cast<const char*>(guest_ptr(r.start)), r.end - r.start);
  }
  if (vk_device) {
    EXPECT_EQ(vk_device->validation_messages.load(), 0) << "the validation layer spoke";
  }
  printf("ran %zu sequences\n", std::size(SEQUENCES));
}

// ---------------------------------------------------------------------------
// The parent: the hardware renderers' bytes against the software renderer's
// ---------------------------------------------------------------------------
const char* const RENDERERS[] = {"software", "vulkan", "opengl"};

struct Runs {
  std::map<std::string, std::string> folder;  // renderer -> its pictures, "" unavailable
  std::map<std::string, std::string> failure;
};

const Runs& runs() {
  static Runs r = [] {
    Runs made;
    for (const char* kind : RENDERERS) {
      const std::string folder = qmtest::make_program_temp_dir("screen_pictures");
      qmtest::ChildCommand c;
      c.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                "--gtest_filter=ScreenPicturesChild.DISABLED_Run"};
      c.env = {{"QM_TEST_RENDERER", kind}, {"QM_TEST_PICTURES", folder}};
      c.timeout_s = 600;  // lavapipe with the validation layer on a busy machine
      const qmtest::ChildResult child = qmtest::run_child(c);
      if (child.output.find("unavailable: ") != std::string::npos) {
        made.folder[kind] = "";
      } else if (child.exit_code != 0 ||
                 child.output.find("[  PASSED  ] 1 test.") == std::string::npos) {
        made.failure[kind] = child.output;
      } else {
        made.folder[kind] = folder;
      }
    }
    return made;
  }();
  return r;
}

// Where two results part: the guest address of the first byte apart and how
// many bytes differ.
std::string difference(const Sequence& s, const std::string& want, const std::string& got) {
  if (want.size() != got.size()) return "sizes differ";
  size_t apart = 0, first = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i] && apart++ == 0) first = i;
  if (!apart) return "";
  uint32_t address = 0;
  for (const Range& r : s.observed) {
    if (first < r.end - r.start) {
      address = r.start + uint32_t(first);
      break;
    }
    first -= r.end - r.start;
  }
  char line[160];
  snprintf(line, sizeof line, "%zu of %zu bytes apart, the first at %08x", apart, want.size(),
           address);
  return line;
}

// Every sequence on every renderer this machine has: one test, as the
// children run the whole table once.
TEST(ScreenPictures, GuestBytesAreTheSoftwareRenderersInEverySequence) {
  const Runs& r = runs();
  for (const auto& [kind, output] : r.failure)
    ADD_FAILURE() << kind << " child failed:\n" << output;
  ASSERT_TRUE(r.failure.empty());
  ASSERT_FALSE(r.folder.at("software").empty());
  int compared = 0;
  for (const char* kind : {"vulkan", "opengl"}) {
    if (r.folder.at(kind).empty()) continue;
    ++compared;
    for (const Sequence& s : SEQUENCES) {
      const std::string want = qmtest::read_file(r.folder.at("software") + "/" + s.name);
      ASSERT_FALSE(want.empty()) << s.name;
      EXPECT_EQ(difference(s, want, qmtest::read_file(r.folder.at(kind) + "/" + s.name)), "")
          << s.name << " on " << kind;
    }
  }
  if (!compared) GTEST_SKIP() << "no hardware renderer on this machine";
}

}  // namespace
