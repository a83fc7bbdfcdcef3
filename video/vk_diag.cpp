// Checkpoint markers and the one report of what the GPU was doing when the
// device was lost.
#include <cstdio>
#include <cstring>

#include "video/video_internal.h"

namespace {

// What a pass marker drew into; stored by the GX thread, read by the report.
struct CheckpointTarget {
  // marker says which pass the slot describes. Slots are reused, so it is compared before the
  // other fields are printed.
  std::atomic<uint32_t> marker, address, width, height, depth_address;
  std::atomic<int32_t> format, factor;
};

// Filled by video_vk_init_diagnostics and read when the device is lost. A null function pointer
// means that part of the report is left out.
struct Diagnostics {
  std::atomic<VkDevice> device{VK_NULL_HANDLE};
  std::atomic<VkQueue> queue{VK_NULL_HANDLE};
  std::atomic<PFN_vkCmdSetCheckpointNV> set_checkpoint{nullptr};
  std::atomic<PFN_vkGetQueueCheckpointDataNV> checkpoint_data{nullptr};
  std::atomic<PFN_vkGetDeviceFaultInfoEXT> fault_info{nullptr};
  // Set by the first call of video_gpu_lost; later calls return at once, so there is a single
  // report.
  std::atomic<int> reported{0};
  // Null until the report is out, then the address of finder_text, which lives as long as the
  // program.
  std::atomic<const char*> finder{nullptr};
  char finder_text[128];
  // The slot is the low byte of the marker, so numbers 5 and 261 share slot 5 and the later one
  // stays.
  CheckpointTarget targets[256];
} g_diag;

// Room in the arrays on the stack; entries beyond it are not asked for.
constexpr uint32_t MAX_FAULT_ENTRIES = 16;
constexpr uint32_t MAX_CHECKPOINTS = 32;

// The top 8 bits are the kind and the low 24 the number: 0x07000012 is kind 7, a frame's
// presentation, number 18. The order of the table is the numbering of the kinds, and a kind past
// its end gives "?".
const char* kind_name(uint32_t marker) {
  static const char* const names[] = {"?",
                                      "uploads of the game's batch",
                                      "the game's batch",
                                      "a pass of the game's",
                                      "the end of the game's batch",
                                      "a copy of a render target to a texture",
                                      "a screen read back",
                                      "a frame's presentation",
                                      "its FSR upscaling",
                                      "its screens",
                                      "its HUD, menus and prompts",
                                      "the settings overlay",
                                      "its HDR output",
                                      "the end of the frame"};
  uint32_t kind = marker >> 24;
  return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

const char* address_kind(VkDeviceFaultAddressTypeEXT type) {
  switch (type) {
    case VK_DEVICE_FAULT_ADDRESS_TYPE_NONE_EXT: return "none";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT: return "a read of an invalid address";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT: return "a write to an invalid address";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_EXECUTE_INVALID_EXT:
      return "an execution at an invalid address";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_UNKNOWN_EXT:
      return "an instruction pointer (unknown)";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_INVALID_EXT:
      return "an instruction pointer (invalid)";
    case VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_FAULT_EXT:
      return "an instruction pointer (faulting)";
    default: return "another kind";
  }
}

// Asks the driver twice: first with no info struct to learn the counts, then with the arrays and
// the room in them.
void print_fault_report(PFN_vkGetDeviceFaultInfoEXT fault_info, VkDevice device) {
  VkDeviceFaultCountsEXT counts{};
  counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
  VkResult r = fault_info(device, &counts, nullptr);
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    fprintf(stderr, "video: no fault report from the driver (%d)\n", r);
    return;
  }
  VkDeviceFaultAddressInfoEXT addresses[MAX_FAULT_ENTRIES] = {};
  VkDeviceFaultVendorInfoEXT vendor[MAX_FAULT_ENTRIES] = {};
  if (counts.addressInfoCount > MAX_FAULT_ENTRIES) counts.addressInfoCount = MAX_FAULT_ENTRIES;
  if (counts.vendorInfoCount > MAX_FAULT_ENTRIES) counts.vendorInfoCount = MAX_FAULT_ENTRIES;
  // info has no buffer for the vendor's binary data, so no room is announced for it.
  counts.vendorBinarySize = 0;
  VkDeviceFaultInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
  info.pAddressInfos = addresses;
  info.pVendorInfos = vendor;
  r = fault_info(device, &counts, &info);
  // The text is filled in by the driver, so its end is set by hand before %s reads it. The result
  // of the second call is printed, not checked, since a report cut short by the clamped counts is
  // still of use.
  info.description[VK_MAX_DESCRIPTION_SIZE - 1] = 0;
  fprintf(stderr, "video: the driver's fault report (%d): \"%s\"\n", r, info.description);
  // A driver may write back larger counts than the arrays it was given.
  uint32_t n_addresses = counts.addressInfoCount < MAX_FAULT_ENTRIES ? counts.addressInfoCount
                                                                      : MAX_FAULT_ENTRIES;
  uint32_t n_vendor =
      counts.vendorInfoCount < MAX_FAULT_ENTRIES ? counts.vendorInfoCount : MAX_FAULT_ENTRIES;
  for (uint32_t i = 0; i < n_addresses; ++i) {
    fprintf(stderr, "video:   %s, at %#llx (to within %#llx)\n",
            address_kind(addresses[i].addressType),
            (unsigned long long)addresses[i].reportedAddress,
            (unsigned long long)addresses[i].addressPrecision);
  }
  for (uint32_t i = 0; i < n_vendor; ++i) {
    vendor[i].description[VK_MAX_DESCRIPTION_SIZE - 1] = 0;
    fprintf(stderr, "video:   \"%s\": code %#llx, data %#llx\n", vendor[i].description,
            (unsigned long long)vendor[i].vendorFaultCode,
            (unsigned long long)vendor[i].vendorFaultData);
  }
}

void print_checkpoints(PFN_vkGetQueueCheckpointDataNV checkpoint_data, VkQueue queue) {
  uint32_t n = 0;
  checkpoint_data(queue, &n, nullptr);
  // Clamped to the room in data before the second call, and again after it because n then bounds
  // the loop.
  if (n > MAX_CHECKPOINTS) n = MAX_CHECKPOINTS;
  VkCheckpointDataNV data[MAX_CHECKPOINTS];
  // Vulkan wants sType set in each element before the driver fills them.
  for (auto& d : data) {
    d = {};
    d.sType = VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV;
  }
  checkpoint_data(queue, &n, data);
  if (n > MAX_CHECKPOINTS) n = MAX_CHECKPOINTS;
  fprintf(stderr, "video: the last markers the GPU reached: %u\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    // The pointer is no address: video_vk_checkpoint put the 32-bit marker into it, so it must not
    // be dereferenced.
    auto marker = uint32_t(reinterpret_cast<uintptr_t>(data[i].pCheckpointMarker));
    // Top of pipe means the commands up to the marker were begun, bottom of pipe that they were
    // completed. The work that was lost lies after the marker shown as finished.
    const char* phase = data[i].stage == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT      ? "started"
                        : data[i].stage == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT ? "finished"
                                                                                : "reached";
    char where[128] = "";
    const CheckpointTarget& t = g_diag.targets[marker & 0xFF];
    // The slot may belong to a later pass by now. If the low 24 bits differ, the target is left
    // out rather than printed for the wrong pass.
    if (marker >> 24 == VIDEO_CHECKPOINT_PASS &&
        (t.marker.load(std::memory_order_relaxed) & 0xFFFFFF) == (marker & 0xFFFFFF)) {
      snprintf(where, sizeof where, " (into %08x, %ux%u x%d, format %d, depth %08x)",
               t.address.load(std::memory_order_relaxed), t.width.load(std::memory_order_relaxed),
               t.height.load(std::memory_order_relaxed), t.factor.load(std::memory_order_relaxed),
               t.format.load(std::memory_order_relaxed),
               t.depth_address.load(std::memory_order_relaxed));
    }
    fprintf(stderr, "video:   %s %s %u%s\n", phase, kind_name(marker), marker & 0xFFFFFF, where);
  }
}

}  // namespace

int video_vk_has_checkpoints() { return g_diag.set_checkpoint.load() ? 1 : 0; }

// Does nothing without the extension. The driver keeps the pointer value itself and does not read
// through it, so the marker can travel as one.
void video_vk_checkpoint(VkCommandBuffer cb, uint32_t marker) {
  if (PFN_vkCmdSetCheckpointNV fn = g_diag.set_checkpoint.load(std::memory_order_relaxed))
    fn(cb, reinterpret_cast<const void*>(uintptr_t(marker)));
}

// Overwrites what was noted 256 numbers earlier. print_checkpoints looks the pass up again by the
// same low byte.
void video_vk_note_checkpoint(uint32_t marker, uint32_t address, uint32_t width, uint32_t height,
                              int32_t format, uint32_t depth_address, int32_t factor) {
  CheckpointTarget& t = g_diag.targets[marker & 0xFF];
  t.marker.store(marker, std::memory_order_relaxed);
  t.address.store(address, std::memory_order_relaxed);
  t.width.store(width, std::memory_order_relaxed);
  t.height.store(height, std::memory_order_relaxed);
  t.format.store(format, std::memory_order_relaxed);
  t.depth_address.store(depth_address, std::memory_order_relaxed);
  t.factor.store(factor, std::memory_order_relaxed);
}

void video_vk_find_diag_extensions(const VkExtensionProperties* offered, uint32_t count,
                                   int* fault, int* checkpoints) {
  *fault = 0;
  *checkpoints = 0;
  if (video_switch_on(video_switch_no_diag, "ZUM_VK_NO_DIAG")) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (!strcmp(offered[i].extensionName, VK_EXT_DEVICE_FAULT_EXTENSION_NAME)) *fault = 1;
    if (!strcmp(offered[i].extensionName, VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME))
      *checkpoints = 1;
  }
}

void video_vk_init_diagnostics(VkDevice device, VkQueue queue, int fault_enabled,
                               int checkpoints_enabled) {
  g_diag.device.store(device);
  g_diag.queue.store(queue);
  PFN_vkCmdSetCheckpointNV set = nullptr;
  PFN_vkGetQueueCheckpointDataNV data = nullptr;
  PFN_vkGetDeviceFaultInfoEXT fault = nullptr;
  auto lookup = video_vk_calls.get_device_proc_addr;
  // Functions of a device extension may be fetched only when it was enabled on that device.
  if (checkpoints_enabled) {
    set = reinterpret_cast<PFN_vkCmdSetCheckpointNV>(lookup(device, "vkCmdSetCheckpointNV"));
    data = reinterpret_cast<PFN_vkGetQueueCheckpointDataNV>(
        lookup(device, "vkGetQueueCheckpointDataNV"));
    // Markers nobody can read back are not worth setting.
    if (!data) set = nullptr;
    // From here both pointers are set or both are null, so video_vk_has_checkpoints answers for
    // reading back as well as for setting.
    if (!set) data = nullptr;
  }
  if (fault_enabled)
    fault = reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(lookup(device, "vkGetDeviceFaultInfoEXT"));
  g_diag.set_checkpoint.store(set);
  g_diag.checkpoint_data.store(data);
  g_diag.fault_info.store(fault);
  bool markers = set != nullptr;
  if (fault_enabled) {
    fprintf(stderr, "video: if the GPU is lost, the log says where (%s%s%s)\n",
            markers ? "checkpoints" : "", markers ? ", " : "", "the driver's fault report");
  } else if (markers) {
    fprintf(stderr, "video: if the GPU is lost, the log says where (%s%s%s)\n", "checkpoints", "",
            "");
  }
}

// May be called from several places that see the same loss; the exchange lets only the first one
// through.
void video_gpu_lost(const char* finder) {
  if (g_diag.reported.exchange(1) != 0) return;
  // Copied, and cut to 127 characters if longer, so the caller's string need not outlive the call.
  snprintf(g_diag.finder_text, sizeof g_diag.finder_text, "%s", finder ? finder : "?");
  fprintf(stderr, "video: the GPU was lost (seen by %s): what it was doing\n", g_diag.finder_text);
  // A finder that begins with "a test" skips the driver's queries, which Vulkan allows only on a
  // device that is really lost.
  if (strncmp(g_diag.finder_text, "a test", 6) != 0) {
    if (auto fault = g_diag.fault_info.load()) print_fault_report(fault, g_diag.device.load());
    if (auto data = g_diag.checkpoint_data.load()) print_checkpoints(data, g_diag.queue.load());
  }
  fprintf(stderr, "video: there is no way back from a lost GPU: the game ends\n");
  // Flushed before the finder is published, since the program may be ended as soon as it is seen.
  fflush(stderr);
  // Published last: whoever ends the game on it finds the report complete.
  g_diag.finder.store(g_diag.finder_text, std::memory_order_release);
}

// Null while no loss was reported or the report is still being printed. The acquire pairs with the
// release store, so whoever sees the pointer also sees the text.
const char* video_gpu_lost_by() { return g_diag.finder.load(std::memory_order_acquire); }
