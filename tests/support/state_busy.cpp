#include "tests/support/state_busy.h"

namespace qmtest {

std::string state_busy_refusal(const std::string& log) {
  // The quick save's and load's statuses for a game that could not be stopped
  // at a clean point and for a GX thread still at work.
  static const char* const kBusy[] = {
      "state: Not saved: the game is busy, try again",
      "state: Not saved: the GPU is busy, try again",
      "state: Not loaded: the game is busy, try again",
      "state: Not loaded: the GPU is busy, try again",
  };
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    // A session log's line starts with its time, "[hh:mm:ss.mmm +s.sss] ".
    if (!line.empty() && line[0] == '[') {
      const size_t stamp = line.find("] ");
      if (stamp == std::string::npos) continue;
      line.erase(0, stamp + 2);
    }
    for (const char* busy : kBusy) {
      if (line == busy) return line;
    }
  }
  return "";
}

}  // namespace qmtest
