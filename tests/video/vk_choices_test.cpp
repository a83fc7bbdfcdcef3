// The Vulkan presenter's choices on made-up devices and surfaces: the device,
// its driver and memory texts, the surface format, the present mode, the
// stereoscopic eye size and the surface-lost test switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/video_internal.h"

namespace {

// Runs the presenter's choice functions, which take plain values instead of a live surface, over
// tables of made-up input. Each test keeps its own local Case table, with the input and the
// expected answer in one row, and loops over it with EXPECT checks, so one wrong row is reported
// and the rest still run. The device rows take one more step: choose() splits them into the
// parallel arrays that video_vk_choose_device reads. The tests share no mutable state, so their
// order doesn't matter.
constexpr int32_t INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr int32_t DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr int32_t VIRTUAL = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
constexpr int32_t CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr int32_t OTHER = VK_PHYSICAL_DEVICE_TYPE_OTHER;

// One row of the parallel arrays that choose() builds. The rows use 1 in presents for a device
// that can present and 0 for one that cannot.
struct FakeDevice {
  const char* name;
  int32_t type;
  int presents;
};

// Index i means the same device in all three arrays, so the result is an index into devices, or -1
// when none can be chosen. The names are passed as pointers and must outlive the call.
int choose(const std::vector<FakeDevice>& devices, const char* wanted) {
  std::vector<const char*> names;
  std::vector<int32_t> types;
  std::vector<int> presents;
  for (const FakeDevice& d : devices) {
    names.push_back(d.name);
    types.push_back(d.type);
    presents.push_back(d.presents);
  }
  return video_vk_choose_device(uint32_t(devices.size()), names.data(), types.data(),
                                presents.data(), wanted);
}

// Rows that test a wish put the wished device where the type order alone would not pick it. In "an
// index" the discrete GPU is at 0 and the integrated one at 1, so only reading "1" as an index
// gives 1. "4070" is no index into two devices, so it is looked for in the names and finds the RTX
// 4070.
TEST(VkChoices, DeviceScoresAndChoice) {
  const std::vector<FakeDevice> laptop = {{"AMD Radeon 780M (RADV PHOENIX)", INTEGRATED, 1},
                                          {"NVIDIA GeForce RTX 4070 Laptop GPU", DISCRETE, 1}};
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    // An index, or a part of a name in any case. A wish that fits no device leaves the choice to
    // the type order, as nullptr does.
    const char* wanted;
    int chosen;
  } cases[] = {
      {"discrete over integrated", laptop, "", 1},
      {"an index", {laptop[1], laptop[0]}, "1", 1},
      {"a name in any case", laptop, "radeon", 0},
      {"a name in capitals", laptop, "RTX", 1},
      {"a number past the devices is a name", laptop, "4070", 1},
      // "1" is an index here, not text of "RTX 4070 ... 1"-like names.
      {"an index is no name",
       {{"Device 1", INTEGRATED, 1}, {"llvmpipe (LLVM 15.0.6, 256 bits)", CPU, 1}},
       "1",
       1},
      {"no match keeps the type order", laptop, "intel arc", 1},
      {"integrated over virtual over other",
       {{"o", OTHER, 1}, {"v", VIRTUAL, 1}, {"i", INTEGRATED, 1}},
       nullptr,
       2},
      {"virtual over other", {{"o", OTHER, 1}, {"v", VIRTUAL, 1}}, nullptr, 1},
      {"a tie goes to the earlier", {{"a", DISCRETE, 1}, {"b", DISCRETE, 1}}, nullptr, 0},
      {"a CPU device that presents beats a GPU that cannot",
       {{"gpu", DISCRETE, 0}, {"llvmpipe", CPU, 1}},
       nullptr,
       1},
      {"a device that cannot present is never chosen, even by name",
       {{"gpu", DISCRETE, 0}, {"llvmpipe", CPU, 1}},
       "gpu",
       1},
      {"the only device, a CPU one", {{"llvmpipe", CPU, 1}}, nullptr, 0},
      {"none can present", {{"gpu", DISCRETE, 0}, {"cpu", CPU, 0}}, nullptr, -1},
      {"no device", {}, nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(c.devices, c.wanted), c.chosen) << c.what;
  }
  // A CPU device that presents scores 0 and one that cannot scores -1. So 0 is still a score that
  // can win, and only negative ones rule a device out.
  EXPECT_EQ(video_vk_device_score(0, 1, "llvmpipe", CPU, 1, ""), 0);
  EXPECT_EQ(video_vk_device_score(0, 1, "llvmpipe", CPU, 0, ""), -1);
}

TEST(VkChoices, DriverVersionTexts) {
  // 543 fills the ten bits from 22 up and 6 sits in the bits from 14 up. Read with a minor number
  // that starts at bit 12, the same 6 becomes 6 x 4 = 24 and the patch is 0, hence 543.24.0 in the
  // second row. The first row also shows that the 6 is padded to two digits.
  const uint32_t v543 = (543u << 22) | (6u << 14);
  struct Case {
    uint32_t vendor, version;
    const char* text;
  } cases[] = {
      {0x10DE, v543, "543.06"},
      {0x1002, v543, "543.24.0"},  // the same bits read as major.minor.patch
      {0x10005, VK_MAKE_API_VERSION(0, 22, 3, 6), "22.3.6"},
      {0x8086, VK_MAKE_API_VERSION(0, 1, 1023, 4095), "1.1023.4095"},
  };
  for (const Case& c : cases) {
    char text[32];
    video_vk_driver_text(c.vendor, c.version, text, sizeof text);
    EXPECT_STREQ(text, c.text) << std::hex << c.vendor;
  }
}

TEST(VkChoices, ResizableBarTexts) {
  // Builds the properties from pairs of type flags and heap index. Each heap is marked
  // device-local, even the one meant as system memory, so the row with a host-only type on a 16384
  // MiB heap shows that the flags of the memory type decide, not those of the heap.
  auto memory = [](std::vector<std::pair<VkMemoryPropertyFlags, uint32_t>> types,
                   std::vector<VkDeviceSize> heaps) {
    VkPhysicalDeviceMemoryProperties mp{};
    mp.memoryTypeCount = uint32_t(types.size());
    for (size_t i = 0; i < types.size(); ++i) mp.memoryTypes[i] = {types[i].first, types[i].second};
    mp.memoryHeapCount = uint32_t(heaps.size());
    for (size_t i = 0; i < heaps.size(); ++i)
      mp.memoryHeaps[i] = {heaps[i], VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    return mp;
  };
  const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  // Being 64 bits wide keeps the products whole: 12288 * mib is 12884901888, more than 32 bits
  // hold.
  const VkDeviceSize mib = 1 << 20;
  struct Case {
    // A type counts only when it is both local and host visible, and the size in the text is that
    // of its heap. In the first row that is type 1 on heap 1, so 256 MB is printed and not the
    // 8192 MiB of heap 0.
    VkPhysicalDeviceMemoryProperties mp;
    const char* text;
  } cases[] = {
      {memory({{local, 0}, {local | host, 1}}, {8192 * mib, 256 * mib}),
       ", Resizable BAR off (256 MB)"},
      {memory({{local, 0}, {local | host, 0}}, {12288 * mib}), ", Resizable BAR on (12.0 GB)"},
      // Just 300 MiB is still off; the largest heap counts.
      {memory({{local | host, 0}, {local | host, 1}}, {300 * mib, 200 * mib}),
       ", Resizable BAR off (300 MB)"},
      {memory({{local, 0}, {host, 1}}, {8192 * mib, 16384 * mib}),
       ", no graphics memory the processor writes"},
      {memory({}, {}), ", no graphics memory the processor writes"},
  };
  for (const Case& c : cases) {
    char text[64];
    video_vk_bar_text(c.mp, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(VkChoices, SurfaceFormats) {
  const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  const VkColorSpaceKHR hdr10 = VK_COLOR_SPACE_HDR10_ST2084_EXT;
  const VkColorSpaceKHR linear = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
  struct Case {
    const char* what;
    // The order matters: with no UNORM format in the sRGB space the first entry is the SDR pick,
    // while of several HDR10 formats the last one is kept.
    std::vector<VkSurfaceFormatKHR> offered;
    VkFormat format;
    VkColorSpaceKHR space;
    // VK_FORMAT_UNDEFINED means that the surface offers no such output. In the rows below, hdr10
    // is still the colour space constant above, not this field.
    VkFormat hdr10, scrgb;
  } cases[] = {
      {"only sRGB stays sRGB",
       {{VK_FORMAT_B8G8R8A8_SRGB, srgb}},
       VK_FORMAT_B8G8R8A8_SRGB,
       srgb,
       VK_FORMAT_UNDEFINED,
       VK_FORMAT_UNDEFINED},
      {"B8G8R8A8 wins over R8G8B8A8 and the first",
       {{VK_FORMAT_B8G8R8A8_SRGB, srgb},
        {VK_FORMAT_R8G8B8A8_UNORM, srgb},
        {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
       VK_FORMAT_B8G8R8A8_UNORM,
       srgb,
       VK_FORMAT_UNDEFINED,
       VK_FORMAT_UNDEFINED},
      {"R8G8B8A8 over the first",
       {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
       VK_FORMAT_R8G8B8A8_UNORM,
       srgb,
       VK_FORMAT_UNDEFINED,
       VK_FORMAT_UNDEFINED},
      {"a UNORM format in another colour space is no SDR pick",
       {{VK_FORMAT_R16G16B16A16_SFLOAT, linear}, {VK_FORMAT_B8G8R8A8_UNORM, linear}},
       VK_FORMAT_R16G16B16A16_SFLOAT,
       linear,
       VK_FORMAT_UNDEFINED,
       VK_FORMAT_R16G16B16A16_SFLOAT},
      {"HDR10 and scRGB beside SDR",
       {{VK_FORMAT_B8G8R8A8_UNORM, srgb},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, hdr10},
        {VK_FORMAT_R16G16B16A16_SFLOAT, linear}},
       VK_FORMAT_B8G8R8A8_UNORM,
       srgb,
       VK_FORMAT_A2B10G10R10_UNORM_PACK32,
       VK_FORMAT_R16G16B16A16_SFLOAT},
      {"the last HDR10 format, and only in the ST2084 space",
       {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, hdr10},
        {VK_FORMAT_A2R10G10B10_UNORM_PACK32, hdr10},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb},
        {VK_FORMAT_R16G16B16A16_SFLOAT, srgb}},
       VK_FORMAT_A2B10G10R10_UNORM_PACK32,
       hdr10,
       VK_FORMAT_A2R10G10B10_UNORM_PACK32,
       VK_FORMAT_UNDEFINED},
      {"nothing offered", {}, VK_FORMAT_UNDEFINED, srgb, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED},
  };
  for (const Case& c : cases) {
    VideoSurfaceChoice got = video_surface_choice(c.offered.data(), uint32_t(c.offered.size()));
    EXPECT_EQ(got.format, c.format) << c.what;
    EXPECT_EQ(got.colour_space, c.space) << c.what;
    EXPECT_EQ(got.hdr10, c.hdr10) << c.what;
    EXPECT_EQ(got.scrgb, c.scrgb) << c.what;
  }
}

TEST(VkChoices, PresentModes) {
  const VkPresentModeKHR IMMEDIATE = VK_PRESENT_MODE_IMMEDIATE_KHR;
  const VkPresentModeKHR MAILBOX = VK_PRESENT_MODE_MAILBOX_KHR;
  const VkPresentModeKHR FIFO = VK_PRESENT_MODE_FIFO_KHR;
  const VkPresentModeKHR RELAXED = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  struct Case {
    const char* what;
    int vsync, fps;
    // 0 stands for an unknown refresh rate. At 30 fps FIFO is still taken at once, but at 120 fps
    // the modes have to be read.
    double refresh;
    bool at_once;  // FIFO without reading the surface's modes
    std::vector<VkPresentModeKHR> offered;
    VkPresentModeKHR mode;
  } cases[] = {
      {"V-Sync at 60 fps", 1, 60, 60, true, {}, FIFO},
      {"V-Sync at 30 fps, refresh unknown", 1, 30, 0, true, {}, FIFO},
      {"V-Sync, 120 fps on 144 Hz", 1, 120, 144, true, {}, FIFO},
      {"V-Sync, 120 fps on 119 Hz (119 + 1 >= 120)", 1, 120, 119, true, {}, FIFO},
      {"V-Sync, 120 fps on 60 Hz, mailbox", 1, 120, 60, false, {FIFO, MAILBOX, IMMEDIATE}, MAILBOX},
      {"V-Sync, 120 fps on 60 Hz, no mailbox", 1, 120, 60, false, {IMMEDIATE, FIFO}, FIFO},
      {"V-Sync, 120 fps, refresh unknown", 1, 120, 0, false, {RELAXED, FIFO}, FIFO},
      {"no V-Sync: mailbox", 0, 60, 60, false, {IMMEDIATE, MAILBOX, FIFO}, MAILBOX},
      {"no V-Sync: immediate", 0, 60, 60, false, {FIFO, RELAXED, IMMEDIATE}, IMMEDIATE},
      {"no V-Sync, FIFO relaxed is never chosen", 0, 30, 60, false, {RELAXED, FIFO}, FIFO},
      {"no modes read", 0, 60, 60, false, {}, FIFO},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_present_fifo_at_once(c.vsync, c.fps, c.refresh), c.at_once) << c.what;
    // Rows decided at once have no offered modes, and their mode column is not compared. For the
    // others an empty list still gives FIFO, the one mode Vulkan requires of every surface that
    // can present.
    if (!c.at_once) {
      EXPECT_EQ(video_present_mode_of(c.vsync, c.offered.data(), uint32_t(c.offered.size())),
                c.mode)
          << c.what;
    }
  }
}

TEST(VkChoices, EyeSizes) {
  // Mode 2 halves the width, then also the height if 4 x height is above 3 x the halved width.
  // Neither may reach 0: for 1 x 1 the halved width would be 0 and stays 1, and for 3 x 1 the
  // width is 3 / 2 = 1 and 4 > 3 holds, but the height stays 1.
  struct Case {
    uint32_t w, h;
    int stereo;
    uint32_t eye_w, eye_h;
  } cases[] = {
      {1920, 1080, 2, 960, 540},    // 4 x 1080 > 3 x 960: half size in its half
      {3840, 1080, 2, 1920, 1080},  // 4 x 1080 = 4320 < 5760
      {2880, 1080, 2, 1440, 1080},  // equal is not above
      {1920, 1080, 1, 1920, 1080},  // half width squeezes the full picture
      {1920, 1080, 0, 1920, 1080},
      {1, 1, 2, 1, 1},
      {3, 1, 2, 1, 1},  // a height of 1 is never halved
  };
  for (const Case& c : cases) {
    // No row expects 0, so a size that the function leaves unwritten fails the check.
    uint32_t w = 0, h = 0;
    video_eye_size(c.w, c.h, c.stereo, &w, &h);
    EXPECT_EQ(w, c.eye_w) << c.w << "x" << c.h << " mode " << c.stereo;
    EXPECT_EQ(h, c.eye_h) << c.w << "x" << c.h << " mode " << c.stereo;
  }
}

TEST(VkChoices, SurfaceLostSwitch) {
  struct Case {
    const char* text;
    // 0 for a text that was read, -1 for one refused. "3,other" is refused as a whole, though its
    // number alone would do.
    int result;
    double seconds;
    int mode;
  } cases[] = {
      {"2", 0, 2, 1},     {"0.5,fail", 0, 0.5, 2}, {"3,other", -1, 0, 0},
      {"soon", -1, 0, 0}, {"", -1, 0, 0},
  };
  for (const Case& c : cases) {
    double seconds = 0;
    int mode = 0;
    EXPECT_EQ(video_parse_surface_lost_switch(c.text, &seconds, &mode), c.result) << c.text;
    // The seconds and mode columns of refused rows are only fillers, so they are not compared. The
    // exact comparison of seconds holds because 2 and 0.5 have exact binary values.
    if (c.result == 0) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
      EXPECT_EQ(mode, c.mode) << c.text;
    }
  }
}

}  // namespace
