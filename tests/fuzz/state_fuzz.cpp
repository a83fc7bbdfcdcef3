// The quick-state loader on any file, into a running game: the whole file is
// checked while the game runs, and applied only when every section passed.
// A refusal says so and leaves every section and the memory as they were; a
// file the check passes loads whole. After a load a good file brings the game
// back to exactly the state it had before.
//
// Input: the state file's bytes.
#include <set>
#include <string>
#include <vector>

#include "runtime/state_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/state_harness.h"

namespace {

struct Start {
  std::vector<uint8_t> file;      // stored, its memory the marked bytes
  std::vector<uint8_t> snapshot;  // the game once that file is loaded
};
Start& start() {
  static Start s;
  return s;
}

std::string load(const std::vector<uint8_t>& file) {
  state_load_file(file.data(), file.size());
  return qmfuzz::state_harness_status();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmfuzz::StderrCapture quiet;
  qmfuzz::state_harness_init();
  start().file = qmfuzz::state_harness_stored(qmfuzz::state_harness_save(), true);
  if (load(start().file) != "Loaded") qmfuzz::fail("fuzz: the start file does not load");
  start().snapshot = qmfuzz::state_harness_snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> refusals = {
      "The quick save could not be read", "The quick save is damaged",
      "Not loaded: the quick save is from other game files or mods"};
  std::string status;
  const uint32_t generation = native_page_generation();
  {
    qmfuzz::StderrCapture quiet;
    state_load_file(data, size);
    status = qmfuzz::state_harness_status();
  }
  if (refusals.count(status)) {
    QM_FUZZ_CHECK(native_page_generation() == generation,
                  "fuzz: \"%s\", yet guest pages were written", status.c_str());
    QM_FUZZ_CHECK(qmfuzz::state_harness_snapshot() == start().snapshot,
                  "fuzz: \"%s\", yet the game changed", status.c_str());
    return 0;
  }
  QM_FUZZ_CHECK(status == "Loaded", "fuzz: the load ended with \"%s\"", status.c_str());
  std::string back;
  {
    qmfuzz::StderrCapture quiet;
    back = load(start().file);
  }
  QM_FUZZ_CHECK(back == "Loaded", "fuzz: the start file then ended with \"%s\"", back.c_str());
  QM_FUZZ_CHECK(qmfuzz::state_harness_snapshot() == start().snapshot,
                "fuzz: the start file did not bring the game back as it was");
  return 0;
}
