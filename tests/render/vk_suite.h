// One test device for a whole test program of the Vulkan renderer: the
// renderer is stopped after the suite, and every test fails when the
// validation layer spoke during it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "tests/render/vk_renderer.h"

namespace qmtest {

// A loaded machine can make any list slow; that line says nothing about the
// step a test watches.
inline std::string without_slow_lists(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 19, "pica_vk: slow list ") != 0) kept.append(err, at, end - at);
    at = end;
  }
  return kept;
}

class VkSuite : public ::testing::Test {
 public:
  static inline VkTestDevice* dev = nullptr;
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    dev = VkRenderer::open_device();
  }
  static void TearDownTestSuite() {
    VkRenderer::stop();
    video_vk_destroy_caches();
    delete dev;
    dev = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(dev->error.empty()) << dev->error;
    messages_ = dev->validation_messages.load();
  }
  void TearDown() override {
    EXPECT_EQ(dev->validation_messages.load(), messages_) << "the validation layer spoke";
  }

 private:
  int messages_ = 0;
};

}  // namespace qmtest
