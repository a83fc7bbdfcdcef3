// A libdrm stand-in for the leased output: one connector, its modes and
// properties, and a record of what the set-up committed.
#pragma once

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmtest {

constexpr uint32_t kConnector = 5, kCrtc = 40, kBlob = 77;

struct FakeProperty {
  uint32_t id;
  std::string name;
  uint64_t value;
  std::vector<std::pair<uint64_t, std::string>> enums;
};

struct FakeDrm {
  std::vector<drmModeModeInfo> modes;
  uint32_t encoder = 0;
  std::vector<uint32_t> crtcs{kCrtc};
  std::map<uint32_t, std::vector<FakeProperty>> props;
  int commit_result = 0;
  // What the set-up did.
  std::vector<std::array<uint64_t, 3>> added;
  uint32_t commit_flags = 0;
  int commits = 0;
  bool blob_destroyed = false;
  drmModeModeInfo blob_mode{};
  int live_objects = 0;
};
extern FakeDrm g_drm;

drmModeModeInfo Mode(uint16_t w, uint16_t h, bool preferred);
// A linkable connector with one mode of w x h.
void ResetFakeDrm(uint16_t w, uint16_t h);
// Puts the fakes into the loaded libdrm table.
void InstallFakes();

}  // namespace qmtest
