// The built-in cheats: stop the course timer and keep the player's lives.
// The hooks stay installed for the run; the menu's extras mask switches them.
#include <cstdio>

#include "game/game.h"
#include "game/game_internal.h"
#include "overlay/overlay.h"
#include "runtime/guest_cpu.h"

std::atomic<int32_t> qm_timer_hold{0};

namespace {

constexpr int kStopTimer = 1 << 7;
constexpr int kInfiniteLives = 1 << 8;

// The timer counts ticks: its set-up multiplies the start value by 22 and its
// step caps the count at 999 seconds' worth.
constexpr uint32_t kTicksPerUnit = 22;
constexpr uint32_t kTimerCap = 21978;

constexpr uint32_t kTimerStep = 0x176A98;
constexpr uint32_t kTimerSetup = 0x176AF0;
constexpr uint32_t kTimerStepRecord = 0x176AA4;
constexpr uint32_t kLoseLife = 0x138C38;
constexpr uint32_t kPlayersGlobal = 0x28E68C;

constexpr QmCodeWord kTimerWords[] = {
    {0x176A98, 0xE92D4010}, {0x176A9C, 0xE1A04000}, {0x176AA4, 0xE1A01004},
    {0x176AF0, 0xE92D4010}, {0x176AFC, 0xE3A01016}, {0x176AEC, 0x000055DA},
};
constexpr QmCodeWord kLivesWords[] = {
    {0x138C38, 0xE92D4010},
    {0x138C4C, 0xE1D013FE},
    {0x28E680, 0xE59F0004},
    {0x28E670, 0xE5900014},
};

bool cheat_on(int bit) { return (qm_extras_mask.load(std::memory_order_relaxed) & bit) != 0; }

// Follows one link: the word at p + offset, when that is readable.
bool follow(uint32_t p, uint32_t offset, uint32_t* out) {
  if (!qm_guest_readable(p, offset)) return false;
  *out = qm_read32(p + offset);
  return true;
}

}  // namespace

void qm_install_cheat_hooks() {
  if (qm_words_match(kTimerWords)) {
    qm_add_hook(kTimerStep, qm_cheat_timer_freeze_step);
    qm_add_hook(kTimerSetup, qm_cheat_timer_note_start);
    qm_add_hook(kTimerStepRecord, qm_cheat_timer_hold);
  } else {
    fprintf(stderr,
            "[cheats] the timer's code is not where it was expected: Stop the timer is off\n");
  }
  if (qm_words_match(kLivesWords)) {
    qm_add_hook(kLoseLife, qm_cheat_keep_life);
  } else {
    fprintf(stderr,
            "[cheats] the lives' code is not where it was expected: Infinite lives is off\n");
  }
}

void qm_cheat_timer_note_start(GuestThread* t) {
  const int32_t start = int32_t(guest_cpu(t)->r[0]);
  // In 64 bits: a start value past 2^32 / 22 must not wrap below the cap.
  const uint64_t ticks = start <= 0 ? 0 : uint64_t(start) * kTicksPerUnit;
  qm_timer_hold.store(int32_t(ticks < kTimerCap ? ticks : kTimerCap));
}

void qm_cheat_timer_freeze_step(GuestThread* t) {
  if (cheat_on(kStopTimer)) guest_cpu(t)->r[0] = 0;
}

void qm_cheat_timer_hold(GuestThread* t) {
  if (!cheat_on(kStopTimer)) return;
  const uint32_t timer = guest_cpu(t)->r[0];
  if (!qm_guest_valid(timer) || !qm_guest_readable(timer, 0x1C)) return;
  int32_t hold = qm_timer_hold.load();
  if (hold == 0) {
    // No set-up seen since the last load: learn the course's start value.
    const int32_t count = int32_t(qm_read32(timer + 0x18));
    const int32_t extra = int32_t(qm_read32(timer + 0x1C));
    if (count < 0 || extra < 0) return;
    uint32_t sum = uint32_t(count) + uint32_t(extra);
    if (sum > kTimerCap) sum = kTimerCap;
    if (sum == 0) return;
    hold = int32_t(sum);
    qm_timer_hold.store(hold);
  }
  if (int32_t(qm_read32(timer + 0x18)) < hold) qm_write32(timer + 0x18, uint32_t(hold));
}

void qm_cheat_timer_reset() { qm_timer_hold.store(0); }

void qm_cheat_keep_life(GuestThread*) {
  if (!cheat_on(kInfiniteLives)) return;
  const uint32_t g = qm_read32(kPlayersGlobal);
  if (!qm_guest_valid(g)) return;
  static constexpr uint32_t kLinks[] = {0, 0x14, 0x1C, 0x90, 0x1B0, 0x20};
  uint32_t p = g;
  for (uint32_t offset : kLinks) {
    if (!follow(p, offset, &p)) return;
  }
  uint32_t base;
  if (!follow(p, 4, &base)) return;
  uint32_t record = base;
  uint32_t index;
  if (follow(p, 8, &index)) {
    if (index > 7 || base == 0) return;
    record = base + index * 96;
  }
  if (!qm_guest_readable(record, 0x3E)) return;
  const int16_t lives = qm_read16s(record + 0x3E);
  qm_write16(record + 0x3E, uint16_t(lives + 1));
  fprintf(stderr, "[cheats] a life kept (%d lives, record %08x)\n", lives, record);
}

void qm_cheats_reset_for_tests() { qm_timer_hold.store(0); }
