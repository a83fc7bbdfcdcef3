/*
 * Builds a small running game in scratch folders, saves it through the real quick-save path, and
 * turns the save into smaller files or a comparable byte string. Set-up comes first, since the
 * other functions use the guest memory, kernel and settings path it prepares. The marked ranges
 * tie the parts together: set-up fills them, the stored form carries them, and the snapshot ends
 * with them.
 */
#include "tests/fuzz/state_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "gpu/gpu.h"
#include "hle/dsp/dsp_internal.h"
#include "hle/fs/fs.h"
#include "hle/hle.h"
#include "runtime/runtime.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/state_view.h"

namespace qmfuzz {
namespace {

constexpr uint32_t kRegion = 0x00200000;
constexpr uint32_t kRegionSize = 0x10000;
constexpr uint32_t kCode = 0x00208000;  // the code's text: never saved
// Marked bytes: the map's data, and a page each of VRAM, DSP memory and the
// TLS area, which a load zeroes where the state does not cover them.
constexpr uint32_t kMarked[][2] = {
    {kRegion, 0x1000}, {0x1F000000, 0x1000}, {0x1FF00000, 0x1000}, {0x1FF82000, 0x200}};

void mark() {
  // n runs on across the ranges while i restarts; the first bytes are 7, 45, 83, from 31 * i plus
  // 7 more per byte.
  uint32_t n = 0;
  for (const auto& m : kMarked) {
    for (uint32_t i = 0; i < m[1]; ++i) guest_ptr(m[0])[i] = uint8_t(i * 31 + (n += 7));
  }
}

std::string settings_path() { return scratch_file("user/qm/settings.ini"); }

void append(std::vector<uint8_t>& out, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

std::string state_file() {
  char path[1100];
  if (state_path_for(settings_path().c_str(), path) != 0) fail("fuzz: no state path");
  return path;
}

}  // namespace

void state_harness_init() {
  // A guest base already in place means the set-up has run, so a second call changes nothing.
  if (native_guest_base) return;
  reserve_fenced_guest_memory();
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("ZUM_SAVE_DIR", scratch_file("save").c_str(), 1);
  std::filesystem::create_directories(scratch_file("user/qm"));
  LoadSettings(settings_path().c_str());
  if (native_load_module(QM_FUZZ_SCRIPT_MODULE) != 0)
    fail("fuzz: cannot load %s", QM_FUZZ_SCRIPT_MODULE);
  kernel_init();
  dsp_no_thread_for_tests();
  kernel_add_region(kRegion, kRegionSize, 3, 5);
  native_code_start = kCode;
  native_code_end = kCode + 0x1000;
  native_code_hash = 0x5155494C4C4D4552ull;
  mark();
}

std::vector<uint8_t> state_harness_save() {
  state_quick_save();
  state_wait_writer();
  // Takes the save's own status, so that a later reading sees only what the load left.
  state_harness_status();
  std::vector<uint8_t> bytes = read_file(state_file());
  if (bytes.empty()) fail("fuzz: the quick save was not written");
  return bytes;
}

std::vector<uint8_t> state_harness_stored(const std::vector<uint8_t>& file, bool marked_memory) {
  const std::vector<uint8_t> body = qmtest::state_body(file);
  // The 32-byte header is kept from the save; its flags and length are corrected once the body is
  // built.
  std::vector<uint8_t> out(file.begin(), file.begin() + 32), memory;
  const uint32_t ranges = marked_memory ? uint32_t(std::size(kMarked)) : 0;
  append(memory, &ranges, 4);
  for (uint32_t i = 0; i < ranges; ++i) append(memory, kMarked[i], 8);
  // These bytes come from the game's memory now, not from the file. Marked, the section is 4 + 4 *
  // 8 + 12800 = 12836 bytes; otherwise just a zero count.
  for (uint32_t i = 0; i < ranges; ++i) append(memory, guest_ptr(kMarked[i][0]), kMarked[i][1]);
  auto frame = [&](const char* tag, const uint8_t* data, uint64_t length) {
    append(out, tag, 4);
    append(out, &length, 8);
    append(out, data, length);
  };
  for (const qmtest::StateFrame& f : qmtest::state_frames(body)) {
    if (f.tag == "MEM ") {
      frame("MEM ", memory.data(), memory.size());
    } else {
      frame(f.tag.c_str(), &body[f.at + 12], f.length);
    }
  }
  const uint32_t flags = 0;
  const uint64_t length = out.size() - 32;
  // Zero flags mark the body as stored, and the length leaves out the header.
  memcpy(&out[12], &flags, 4);
  memcpy(&out[16], &length, 8);
  return out;
}

std::vector<uint8_t> state_harness_snapshot() {
  if (kernel_quiesce(1000) != 0) fail("fuzz: the kernel did not quiesce");
  if (gsp_quiesce(1000) != 0) fail("fuzz: the GPU did not go idle");
  dsp_lock(1);
  // The kernel section has a writer of its own so its clock can be cleared before the rest is
  // joined on.
  StateWriter kern{}, rest{};
  kernel_save_state(&kern);
  qmtest::kern_clear_clock(kern.data);
  for (void (*save)(StateWriter*) : {srv_save_state, gsp_save_state, pica_save_state,
                                     dsp_save_state, fs_save_archives, kernel_save_objects})
    save(&rest);
  // Released in the reverse of the order taken; the marked memory is read afterwards, as no guest
  // thread runs to change it.
  dsp_lock(0);
  gsp_unlock();
  kernel_end_quiesce();
  kernel_state_done();
  std::vector<uint8_t> out(kern.data, kern.data + kern.len);
  out.insert(out.end(), rest.data, rest.data + rest.len);
  free(kern.data);
  free(rest.data);
  for (const auto& m : kMarked) out.insert(out.end(), guest_ptr(m[0]), guest_ptr(m[0]) + m[1]);
  return out;
}

std::string state_harness_status() {
  char text[160];
  return state_take_status(text) ? std::string(text) : std::string();
}

}  // namespace qmfuzz
