// How the game layer hooks the game's code: compare a group's instruction
// words, then register its callbacks. Also the address-list switches and the
// vsync override, which hooks without comparing anything.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "game/game.h"
#include "game/game_internal.h"
#include "runtime/guest_cpu.h"
#include "video/video.h"

// Gives the game layer its tools for hooking: comparing code words, registering a callback with a
// message on failure, and reading hex addresses from text. The vsync override uses them too:
// qm_install_vsync_override parses the count and stores it before adding the hook, and the
// callback then writes it into the frame controller at each call.
QmTestClock qm_test_clock = input_test_clock;

// Stops at the first difference; an empty group counts as a match.
bool qm_words_match(const QmCodeWord* words, int count) {
  for (int i = 0; i < count; ++i) {
    if (qm_read32(words[i].address) != words[i].word) return false;
  }
  return true;
}

// Reports a failure itself, so a caller may ignore the result when it has no other step to skip.
bool qm_add_hook(uint32_t address, NativeHookFn fn) {
  if (native_add_hook(address, fn)) return true;
  fprintf(stderr, "qm: the hook table is full: %06x is not hooked\n", address);
  return false;
}

// Moves the text pointer and writes the value on success alone; a failure leaves both as they
// were.
bool qm_parse_hex(const char** text, uint32_t* out) {
  const char* p = *text;
  while (*p == ' ' || *p == '\t') ++p;
  // The prefix is skipped only when a digit follows, so a bare "0x" reads as 0 and stops at the x.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) p += 2;
  uint64_t v = 0;
  int digits = 0;
  for (; isxdigit((unsigned char)*p); ++p, ++digits) {
    const int d = isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);
    v = v << 4 | uint64_t(d);
    // Checked after each digit, so the 64-bit value stays within 36 bits and cannot overflow.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (digits == 0) return false;
  *out = uint32_t(v);
  *text = p;
  return true;
}

std::vector<uint32_t> qm_parse_address_list(const char* text) {
  std::vector<uint32_t> list;
  if (!text) return list;
  const char* p = text;
  uint32_t a;
  // Ends at the first entry that does not parse and keeps those before it: "10,20,zz" gives 0x10
  // and 0x20.
  while (*p && qm_parse_hex(&p, &a)) {
    list.push_back(a);
    if (*p == ',') ++p;
  }
  return list;
}

// --- vsync override -------------------------------------------------------------------

namespace {

constexpr uint32_t kFrameController = 0x1CEE48;

struct Vsync {
  uint32_t vblanks = 0;
  std::atomic<bool> told{false};
};
Vsync g_vsync;

}  // namespace

void qm_install_vsync_override() {
  const char* s = getenv("ZUM_QM_VSYNC");
  if (!s) return;
  // Text that is no number would write 0 vblanks a frame and stall the game.
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  const long n = strtol(s, &end, 10);
  if (end == s || errno == ERANGE || n < 0 || n > 0xFFFFFFFFl) {
    fprintf(stderr, "qm: ZUM_QM_VSYNC=%s is no number of vblanks: the game's own count is kept\n",
            s);
    return;
  }
  g_vsync.vblanks = uint32_t(n);
  qm_add_hook(kFrameController, qm_vsync_override);
}

void qm_vsync_override(GuestThread* t) {
  const uint32_t controller = guest_cpu(t)->r[0];
  if (!qm_guest_readable(controller, 0x5C)) return;
  // Printed once and before the write below, so the line shows the count the game had set.
  if (!g_vsync.told.exchange(true)) {
    fprintf(stderr, "vsync: frame controller %08x, %u vblanks a frame -> %u\n", controller,
            qm_read32(controller + 0x5C), g_vsync.vblanks);
  }
  qm_write32(controller + 0x5C, g_vsync.vblanks);
}

void qm_game_hooks_reset_for_tests() {
  g_vsync.vblanks = 0;
  g_vsync.told.store(false);
  qm_test_clock = input_test_clock;
  qm_cheats_reset_for_tests();
  qm_jobq_reset_for_tests();
  qm_camera_reset_for_tests();
  qm_aspect_debug_reset_for_tests();
  qm_traces_reset_for_tests();
}
