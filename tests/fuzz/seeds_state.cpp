// Seeds of the quick-state target: the target's own game saved, whole and
// compressed, and stored forms small enough to mutate: the memory section
// cut to the marked memory or emptied (the load then zeroes the game's
// memory), and the sections in another order.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seeds.h"
#include "tests/fuzz/state_harness.h"
#include "tests/support/state_view.h"

namespace qmfuzz {

void state_seeds() {
  StderrCapture quiet;
  state_harness_init();
  const std::vector<uint8_t> file = state_harness_save();
  put_seed("state", "compressed", file);
  put_seed("state", "marked_memory", state_harness_stored(file, true));
  const std::vector<uint8_t> empty = state_harness_stored(file, false);
  put_seed("state", "no_memory", empty);
  std::vector<uint8_t> reversed(empty.begin(), empty.begin() + 32);
  const std::vector<uint8_t> body(empty.begin() + 32, empty.end());
  const std::vector<qmtest::StateFrame> frames = qmtest::state_frames(body);
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    reversed.insert(reversed.end(), body.begin() + long(f->at),
                    body.begin() + long(f->at + 12 + f->length));
  }
  put_seed("state", "reversed", reversed);
}

}  // namespace qmfuzz
