// Waiting for another thread's work without a fixed sleep: the condition is
// polled until it holds or a generous limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qmtest {

inline bool wait_for(const std::function<bool()>& cond, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return cond();
}

}  // namespace qmtest
