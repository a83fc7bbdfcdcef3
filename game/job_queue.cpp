// The job-queue mend. The game freezes (at 0x1FB114) when it queues a request
// that is still in the queue's list. The enqueue's entry notes the request's
// link word before the game clears it; once the game has cleared it, the mend
// takes the request out of its old place, so the game's own code appends it
// at the end once.
#include <cstdio>

#include "game/game.h"
#include "game/game_internal.h"
#include "hle/hle.h"
#include "runtime/guest_cpu.h"

namespace {

constexpr uint32_t kLookupEntry = 0x1FB0C8;
constexpr uint32_t kEnqueueEntry = 0x1FB0D0;
constexpr uint32_t kHeadLoad = 0x1FB0F8;

constexpr QmCodeWord kWords[] = {
    {0x1FB0C8, 0xE5900068}, {0x1FB0D0, 0xE92D40F8}, {0x1FB0DC, 0xE5810014},
    {0x1FB0F8, 0xE594002C}, {0x1FB114, 0xE1A00001},
};

constexpr uint32_t kLinkOffset = 0x14;  // a request's link to the next
constexpr uint32_t kHeadOffset = 0x2C;  // a queue's list head
constexpr int kWalkLimit = 4095;
constexpr int kMessageLimit = 20;

// One note per guest thread slot, from the enqueue's entry to its check on
// the same thread: no two threads share one.
struct JobqNote {
  uint32_t queue, request, link;  // request 0: empty
};
struct Jobq {
  JobqNote notes[64] = {};
  std::atomic<int> messages{0};
};
Jobq g_jobq;

JobqNote* slot_note() {
  const int slot = kernel_current_slot();
  return slot >= 0 && slot < 64 ? &g_jobq.notes[slot] : nullptr;
}

void note(uint32_t queue, uint32_t request) {
  JobqNote* n = slot_note();
  if (!n) return;
  if (qm_guest_valid(queue) && qm_guest_readable(request, kLinkOffset) && qm_guest_valid(request)) {
    *n = {queue, request, qm_read32(request + kLinkOffset)};
  } else {
    *n = {};
  }
}

}  // namespace

void qm_install_jobq_mend() {
  if (!qm_words_match(kWords)) {
    fprintf(stderr,
            "qm: the job queue's code is not where it was expected: a request queued twice is not "
            "mended\n");
    return;
  }
  qm_add_hook(kLookupEntry, qm_jobq_note_lookup);
  qm_add_hook(kEnqueueEntry, qm_jobq_note_enqueue);
  qm_add_hook(kHeadLoad, qm_jobq_mend_double_queue);
  fprintf(stderr, "qm: a job request queued twice is mended (the freeze at 0x1FB114)\n");
}

void qm_jobq_note_lookup(GuestThread* t) {
  const GuestCpu& c = *guest_cpu(t);
  if (!qm_guest_valid(c.r[0]) || !qm_guest_readable(c.r[0], 0x68)) return;
  note(qm_read32(c.r[0] + 0x68), c.r[1]);
}

void qm_jobq_note_enqueue(GuestThread* t) {
  const GuestCpu& c = *guest_cpu(t);
  note(c.r[0], c.r[1]);
}

void qm_jobq_mend_double_queue(GuestThread* t) {
  const GuestCpu& c = *guest_cpu(t);
  JobqNote* n = slot_note();
  if (!n || n->request == 0 || n->queue != c.r[4] || n->request != c.r[5]) return;
  const JobqNote taken = *n;
  *n = {};
  if (!qm_guest_readable(taken.queue, kHeadOffset)) return;
  // Walk the list from the head for the link that points at the request.
  uint32_t link = taken.queue + kHeadOffset;
  int ahead = 0;
  for (;;) {
    const uint32_t entry = qm_read32(link);
    if (entry == 0) return;
    if (entry == taken.request) break;
    if (!qm_guest_valid(entry) || !qm_guest_readable(entry, kLinkOffset)) return;
    link = entry + kLinkOffset;
    if (++ahead > kWalkLimit) return;  // a list that is already a cycle
  }
  qm_write32(link, taken.link);
  if (g_jobq.messages.fetch_add(1) < kMessageLimit) {
    fprintf(stderr,
            "qm: a job request queued while still queued (%08x in %08x's list, %d ahead of it): "
            "hung at the end once (the freeze at 0x1FB114)\n",
            taken.request, taken.queue, ahead);
  }
}

void qm_jobq_reset_for_tests() {
  for (JobqNote& n : g_jobq.notes) n = {};
  g_jobq.messages.store(0);
}
