// Small records kept around the draws for other parts of the program: the
// texture-0 hash, the touch-screen frame's register log and signature, the
// draw-order log, the stereo eyes, the logic-op note and the replay flags.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "video/video.h"

// Keeps running notes on draws and transfers, taken from PicaRegisterFile and the callers'
// arguments, and prints the diagnostic ones to stderr. Draws extend a run of equal targets or fill
// the touch frame; a transfer closes the run, and a bottom-screen transfer also ends the frame for
// the eye counts. The file's own state sits in g_book, whose environment switches are read at
// start-up and again by the test reset. Transfers must be reported in order, since the right-eye
// decision depends on the one before.
PicaTouchFrame pica_touch_frame;
PicaReplayFlags pica_replay_flags;
std::atomic<uint32_t> pica_bottom_transfer_count{0};

namespace {

// The zeros for formats 14 and 15 make the bit count zero, so such a texture gets no hash.
constexpr uint8_t kBitsPerTexel[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};
constexpr uint32_t kHashBytesMax = 0x10000;
constexpr int kEyeLinesMax = 200;

struct BookSwitches {
  bool order;
  double order_after;  // seconds after the switch was read
  int order_transfers;
  int64_t read_ns;
  bool both_eyes, eye_log;
};

// ZUM_QM_ORDER is seconds, then optionally a comma and a transfer count: "5,3" logs from five
// seconds on for three transfers, "5" for nine. Text that does not start with a number leaves the
// log off.
BookSwitches read_book_switches() {
  BookSwitches s{};
  if (const char* o = getenv("ZUM_QM_ORDER")) {
    char* end;
    s.order_after = strtod(o, &end);
    s.order = end != o;
    s.order_transfers = 9;
    if (*end == ',') s.order_transfers = int(strtol(end + 1, nullptr, 10));
  }
  s.read_ns = native_now_ns();
  s.both_eyes = getenv("ZUM_BOTH_EYES") != nullptr;
  s.eye_log = getenv("ZUM_EYE_LOG") != nullptr;
  return s;
}

struct Book {
  BookSwitches switches = read_book_switches();
  // The order log's current run of draws into one target.
  uint32_t run_address = 0, run_dims = 0, run_draws = 0;
  int transfers_logged = 0;
  bool last_transfer_bottom = false;
  int eye_lines = 0;
  std::atomic<uint32_t> logic_ops_noted{0};
};
Book g_book;

// The log opens order_after seconds after read_ns and closes for good once order_transfers
// transfers have been printed.
bool order_log_on() {
  const BookSwitches& s = g_book.switches;
  return s.order && g_book.transfers_logged < s.order_transfers &&
         double(native_now_ns() - s.read_ns) / 1e9 >= s.order_after;
}

// Zeroing run_draws ends the run, so a second call prints nothing and the next draw starts afresh
// even into the same target.
void print_order_run() {
  if (g_book.run_draws == 0) return;
  fprintf(stderr, "order: %u draws into %08x %ux%u\n", g_book.run_draws, g_book.run_address,
          g_book.run_dims & 0x7FF, ((g_book.run_dims >> 12) & 0x3FF) + 1);
  g_book.run_draws = 0;
}

// The height field holds the height less one, so 0x18F means 400 and the match is 240x400.
bool is_top_target(uint32_t dims) { return (dims & 0x7FF) == 240 && ((dims >> 12) & 0x3FF) == 0x18F; }

}  // namespace

// Zero is kept for "no usable texture": under eight bits of data, or an address that does not map.
// For example, 64x64 in format 12 is 16384 bits, so 2048 bytes or 512 words are hashed; 256x256 in
// format 0 is cut to the first 64 KiB.
uint32_t pica_texture0_hash() {
  const uint32_t* r = PicaRegisterFile;
  const uint32_t low = r[0x082] & 0x7FF, high = (r[0x082] >> 16) & 0x7FF, format = r[0x08E] & 0xF;
  const uint64_t bits = uint64_t(low) * high * kBitsPerTexel[format];
  if (bits < 8) return 0;
  const uint32_t address = pica_guest_address((uint64_t(r[0x085]) * 8) & 0x7FFFFFF8u);
  if (address == 0) return 0;
  // Both windows lie far below the top of the guest space: 64 KiB past a
  // window's start stays inside it.
  const uint32_t bytes = bits / 8 < kHashBytesMax ? uint32_t(bits / 8) : kHashBytesMax;
  // Size and format occupy separate bits of the seed, so equal data under another shape starts
  // from a different value.
  uint32_t h = ((low << 8 | format | high << 20) & 0x7FFFFFFFu) ^ 0x811C9DC5u;
  const uint8_t* p = guest_ptr(address);
  for (uint32_t i = 0; i < (bytes + 3) / 4; ++i) {
    uint32_t w;
    memcpy(&w, p + 4 * size_t(i), 4);
    h = (h ^ w) * 16777619u;
  }
  // A computed zero becomes 1, so that it cannot be taken for "no texture".
  return h ? h : 1;
}

uint32_t pica_texture0_hash_if_enabled() {
  return (PicaRegisterFile[0x080] & 1) ? pica_texture0_hash() : 0;
}

void pica_touch_log_append(uint32_t reg, uint32_t value, uint32_t mask) {
  PicaTouchFrame& f = pica_touch_frame;
  if (f.full) return;
  if (f.count == f.capacity) {
    const uint64_t grown = f.capacity ? 2ull * f.capacity : PICA_TOUCH_LOG_FIRST;
    // The result goes to p first because a failed realloc leaves the old block valid, and f.log
    // must still point to it.
    void* p = grown <= PICA_TOUCH_LOG_MAX ? realloc(f.log, grown * sizeof *f.log) : nullptr;
    if (!p) {
      // No later write may follow a gap; the frame keeps what it has.
      f.full = 1;
      return;
    }
    f.log = static_cast<PicaTouchRecord*>(p);
    f.capacity = uint32_t(grown);
  }
  f.log[f.count++] = PicaTouchRecord{uint16_t(reg), uint8_t(mask), value};
}

// While not recording, this remembers the target registers of the latest top-screen draw; while
// recording, it gathers distinct texture hashes and counts draws. Replayed draws are ignored so
// that they do not add to the frame they repeat.
void pica_note_draw_texture() {
  if (pica_replay_active() || fi_rerun_active.load(std::memory_order_relaxed)) return;
  PicaTouchFrame& f = pica_touch_frame;
  const uint32_t* r = PicaRegisterFile;
  if (!f.recording.load(std::memory_order_relaxed)) {
    if (is_top_target(r[0x11E])) {
      // The same five registers from which work_out_target takes formats, addresses and size.
      const uint32_t regs[5] = {0x116, 0x117, 0x11C, 0x11D, 0x11E};
      for (int i = 0; i < 5; ++i) f.top_target[i] = r[regs[i]];
      f.top_target_known = 1;
    }
    return;
  }
  // Testing the count first spares a hash of up to 64 KiB once the list is full.
  if (f.hash_count < PICA_SIGNATURE_MAX && (r[0x080] & 1)) {
    const uint32_t h = pica_texture0_hash();
    // Starting as held keeps the "no texture" zero out of the list.
    bool held = h == 0;
    for (uint32_t i = 0; i < f.hash_count && !held; ++i) held = f.hashes[i] == h;
    if (!held) f.hashes[f.hash_count++] = h;
  }
  ++f.draws;
}

void pica_order_log_draw() {
  if (!order_log_on()) return;
  const uint32_t address = pica_guest_address((uint64_t(PicaRegisterFile[0x11D]) * 8) & 0x7FFFFFF8u);
  const uint32_t dims = PicaRegisterFile[0x11E];
  // Three draws into A and then one into B print A's run when B arrives; B's waits for another
  // target or a transfer.
  if (g_book.run_draws && address == g_book.run_address && dims == g_book.run_dims) {
    ++g_book.run_draws;
    return;
  }
  print_order_run();
  g_book.run_address = address;
  g_book.run_dims = dims;
  g_book.run_draws = 1;
}

void pica_order_log_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size) {
  if (!order_log_on()) return;
  pica_lock();
  // The pending run goes out first, so the log shows the draws ahead of the transfer that followed
  // them.
  print_order_run();
  fprintf(stderr, "order: transfer %08x %ux%u -> %08x %ux%u\n", input, input_size & 0xFFFF,
          input_size >> 16, output, output_size & 0xFFFF, output_size >> 16);
  ++g_book.transfers_logged;
  pica_unlock();
}

void pica_eyes_after_transfer(uint32_t output_size) {
  PicaEyes& e = g_pica_eyes;
  const uint32_t height = output_size >> 16;
  // The game draws both eyes every frame: the top screen again right after the
  // bottom one is the right eye's.
  e.right_eye_marked = height == 400 && g_book.last_transfer_bottom &&
                       !g_book.switches.both_eyes && video_stereo_mode() == 0;
  // Updated after the test above, which needs the previous transfer: heights 320, 400, 400 give
  // unmarked, marked, unmarked.
  g_book.last_transfer_bottom = height == 320;
  if (height != 320) return;
  pica_bottom_transfer_count.fetch_add(1, std::memory_order_relaxed);
  if (g_book.switches.eye_log && e.left_out && e.left_out != e.top_draws &&
      g_book.eye_lines < kEyeLinesMax) {
    ++g_book.eye_lines;
    fprintf(stderr, "eyes: frame with %u top draws drawn, %u left out as the right eye's\n",
            e.top_draws, e.left_out);
  }
  // Both counts restart at each bottom transfer, whether or not a line was printed.
  e.top_draws = 0;
  e.left_out = 0;
}

void pica_note_logic_op(unsigned op) {
  // Keeps the shift within the sixteen bits used for ops.
  if (op > 15) return;
  // Rasterising workers may meet the same op at once.
  const uint32_t bit = 1u << op;
  // fetch_or returns the earlier mask, so just one of several racing threads finds the bit clear
  // and prints.
  if (g_book.logic_ops_noted.fetch_or(bit, std::memory_order_relaxed) & bit) return;
  fprintf(stderr, "pica: logic op %u drawn as Copy\n", op);
}

int pica_replay_active() { return pica_replay_flags.active.load(std::memory_order_relaxed); }
// During a replay, pica_draw leaves vertex shading to the GPU only while this is set.
int pica_replay_in_draw_pass() {
  return pica_replay_flags.draw_pass.load(std::memory_order_relaxed);
}
int pica_frame_had_hud_replay() {
  return pica_replay_flags.hud_replayed.load(std::memory_order_relaxed);
}

void pica_bookkeeping_reset_for_tests() {
  // Reading the switches again picks up a test's changed environment and restarts the order log's
  // clock.
  g_book.switches = read_book_switches();
  g_book.run_address = g_book.run_dims = g_book.run_draws = 0;
  g_book.transfers_logged = 0;
  g_book.last_transfer_bottom = false;
  g_book.eye_lines = 0;
  g_book.logic_ops_noted.store(0);
  PicaTouchFrame& f = pica_touch_frame;
  f.recording.store(0);
  f.full = 0;
  free(f.log);
  // A null log with zero capacity makes the next append allocate PICA_TOUCH_LOG_FIRST records
  // anew.
  f.log = nullptr;
  f.capacity = 0;
  f.count = 0;
  f.hash_count = 0;
  f.draws = 0;
  f.top_target_known = 0;
  memset(f.top_target, 0, sizeof f.top_target);
  pica_replay_flags.active.store(0);
  pica_replay_flags.draw_pass.store(0);
  pica_replay_flags.hud_replayed.store(0);
  pica_bottom_transfer_count.store(0);
}
