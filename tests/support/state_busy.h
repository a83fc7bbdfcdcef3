// A quick save or load that meets the game or its GPU busy is refused with a
// status that asks to try again. On a loaded machine that is a correct answer,
// not the fault a test looks for; the frame loop's switches ask only once, so
// a test that asks through them runs its game again on that answer alone.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace qmtest {

// The first line of a session log (or of the game's output) that refuses a
// save or a load as busy, as the game printed it; empty when there is none.
std::string state_busy_refusal(const std::string& log);

// Runs of a game in all, the first one counted, while each is refused as busy.
constexpr int kStateBusyRuns = 4;

// Runs `once` (a game run whose session log is its `log`) and runs it again
// while that log says the save or load was refused as busy, at most
// kStateBusyRuns times; gives the last run. Busy on every run is a failure.
template <class Once>
auto run_while_state_busy(const Once& once) -> decltype(once()) {
  auto run = once();
  for (int runs = 1;; ++runs) {
    const std::string busy = state_busy_refusal(run.log);
    if (busy.empty()) return run;
    if (runs == kStateBusyRuns) {
      ADD_FAILURE() << "refused as busy on each of " << runs << " runs, the last: \"" << busy
                    << "\"";
      return run;
    }
    std::cout << "run " << runs << " of at most " << kStateBusyRuns << ": \"" << busy
              << "\"; the game runs again\n";
    run = once();
  }
}

}  // namespace qmtest
