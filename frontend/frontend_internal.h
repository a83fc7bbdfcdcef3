// Second display: what its own files share (lease client, leased output,
// panel surface, present loop, touch reader) and the seams its tests use.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_proxy;
struct wl_interface;
struct wp_drm_lease_device_v1;
struct wp_drm_lease_connector_v1;
struct wp_drm_lease_v1;
struct _drmModeConnector;
struct _drmModeObjectProperties;
struct _drmModeProperty;
struct _drmModeRes;
struct _drmModeAtomicReq;

namespace Frontend {

// ---------------------------------------------------------------------------
// Log: "{}" filled from the arguments left to right, one line on stderr.
// ---------------------------------------------------------------------------
std::string FormatLog(std::string_view format, const std::vector<std::string>& args);
void WriteLog(const std::string& line);

inline std::string LogText(const char* s) { return s ? s : "(null)"; }
inline std::string LogText(const std::string& s) { return s; }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
std::string LogText(T v) {
  return std::to_string(v);
}

template <typename... Args>
void Log(std::string_view format, const Args&... args) {
  WriteLog(FormatLog(format, {LogText(args)...}));
}

// ---------------------------------------------------------------------------
// Wayland client library and libdrm, opened at run time
// ---------------------------------------------------------------------------
struct WaylandApi {
  wl_display* (*display_connect)(const char*);
  void (*display_disconnect)(wl_display*);
  int (*display_get_fd)(wl_display*);
  int (*display_flush)(wl_display*);
  int (*display_prepare_read)(wl_display*);
  void (*display_cancel_read)(wl_display*);
  int (*display_read_events)(wl_display*);
  int (*display_dispatch_pending)(wl_display*);
  wl_proxy* (*proxy_marshal_flags)(wl_proxy*, uint32_t, const wl_interface*, uint32_t, uint32_t,
                                   ...);
  int (*proxy_add_listener)(wl_proxy*, void (**)(void), void*);
  void (*proxy_destroy)(wl_proxy*);
  uint32_t (*proxy_get_version)(wl_proxy*);
  const wl_interface* registry_interface;
  const wl_interface* callback_interface;
};

// The libdrm calls of the leased output. Tests put fakes in place of these
// after the libraries were loaded.
struct DrmApi {
  _drmModeConnector* (*get_connector)(int, uint32_t);
  void (*free_connector)(_drmModeConnector*);
  _drmModeObjectProperties* (*object_get_properties)(int, uint32_t, uint32_t);
  void (*free_object_properties)(_drmModeObjectProperties*);
  _drmModeProperty* (*get_property)(int, uint32_t);
  void (*free_property)(_drmModeProperty*);
  _drmModeConnector* (*get_connector_current)(int, uint32_t);
  _drmModeRes* (*get_resources)(int);
  void (*free_resources)(_drmModeRes*);
  int (*set_client_cap)(int, uint64_t, uint64_t);
  int (*create_property_blob)(int, const void*, size_t, uint32_t*);
  int (*destroy_property_blob)(int, uint32_t);
  _drmModeAtomicReq* (*atomic_alloc)();
  int (*atomic_add_property)(_drmModeAtomicReq*, uint32_t, uint32_t, uint64_t);
  int (*atomic_commit)(int, _drmModeAtomicReq*, uint32_t, void*);
  void (*atomic_free)(_drmModeAtomicReq*);
};

extern WaylandApi wayland_api;
extern DrmApi drm_api;

bool LoadDrmLeaseLibraries();

// ---------------------------------------------------------------------------
// Lease client (drm-lease-v1)
// ---------------------------------------------------------------------------
struct OfferedConnector {
  wp_drm_lease_connector_v1* proxy = nullptr;
  std::string name;
  std::string description;
  uint32_t connector_id = 0;
  bool ready = false;
};

class DrmLeaseClient {
 public:
  DrmLeaseClient() = default;
  ~DrmLeaseClient();
  DrmLeaseClient(const DrmLeaseClient&) = delete;
  DrmLeaseClient& operator=(const DrmLeaseClient&) = delete;

  bool Acquire(const std::string& connector_name, bool internal_only, bool probe_only);
  bool DispatchUntil(const std::function<bool()>& done, int timeout_ms);
  void PumpEvents();

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wp_drm_lease_device_v1* lease_device = nullptr;
  wp_drm_lease_v1* lease = nullptr;
  std::vector<OfferedConnector> connectors;
  int32_t drm_fd = -1;
  int32_t lease_fd = -1;
  uint32_t connector_id = 0;
  bool device_done = false;
  bool lease_finished = false;
  bool pump_failed = false;
};

// The three waits of Acquire; tests shorten them.
extern std::atomic<int> lease_wait_ms;

// ---------------------------------------------------------------------------
// Touch reader (evdev)
// ---------------------------------------------------------------------------
struct TouchLog {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The device calls of the reader; tests answer them from pipes and tables.
struct TouchDeviceOps {
  std::string folder = "/dev/input";
  std::function<int(const char* path, int flags)> open;
  std::function<int(int fd, unsigned long request, void* arg)> ioctl;
};
TouchDeviceOps& touch_device_ops();

class DrmLeaseTouch {
 public:
  DrmLeaseTouch(const TouchLog& panel, std::string device_choice);
  ~DrmLeaseTouch();
  DrmLeaseTouch(const DrmLeaseTouch&) = delete;
  DrmLeaseTouch& operator=(const DrmLeaseTouch&) = delete;

  int OpenDevice();
  void ReadEvents(int fd);
  void Run();

  const TouchLog& panel;
  std::string device_choice;
  bool swap_xy = false;
  bool invert_x = false;
  bool invert_y = false;
  std::atomic<bool> stop{false};
  // Wakes the wait between attempts as soon as the reader is stopped.
  std::mutex wait_mutex;
  std::condition_variable wait_cv;
  int wake_fd = -1;
  std::thread thread;
};

// The wait between attempts to find the device; tests shorten it.
extern std::atomic<int> touch_retry_ms;
// Where the reader's presses go (the bottom screen's mapping); tests record them.
extern void (*touch_report)(int pressed, int x, int y);

}  // namespace Frontend

// ---------------------------------------------------------------------------
// Leased output
// ---------------------------------------------------------------------------
struct LeasedOutput {
  int32_t lease_fd = -1;
  uint32_t connector_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t rotation = 0;
};

bool second_display_lease_output(const char* name, int rotation, const char* touch,
                                 LeasedOutput* out);
bool second_display_probe_lease(const char* name);
bool second_display_lease_alive();
void second_display_release_lease();
uint32_t second_display_drm_property(int fd, uint32_t object_id, uint32_t object_type,
                                     const char* name);
// The owned objects, for tests.
Frontend::DrmLeaseClient* second_display_lease_client();
Frontend::DrmLeaseTouch* second_display_touch_reader();

// ---------------------------------------------------------------------------
// Panel surface and present loop
// ---------------------------------------------------------------------------
struct DisplayRect {
  int32_t x0, y0, z0, x1, y1, z1;
};

// Where the 4:3 picture lands on a W x H panel turned by `rotation`.
DisplayRect second_display_destination_rect(uint32_t width, uint32_t height, int32_t rotation);
// The picture turned into the staging layout (240x320 for 90 and 270).
void second_display_turn_picture(const uint8_t* rgba, int32_t rotation, uint8_t* staging);
// A panel position back on the bottom screen: false for a lift.
bool second_display_map_touch(uint32_t width, uint32_t height, int32_t rotation, int x, int y,
                              uint32_t* sx, uint32_t* sy);

// Stands in for the display-plane surface: the instance extensions it needs
// and how it makes the surface. Tests present to a window this way.
struct PanelSurfaceSeam {
  std::vector<const char*> instance_extensions;
  std::function<VkSurfaceKHR(VkInstance, VkPhysicalDevice, const LeasedOutput&)> create;
};
extern PanelSurfaceSeam* second_display_surface_seam;

// Everything of the display thread; zero until made, zero again at its end.
struct SecondDisplayState {
  VkInstance instance;
  VkPhysicalDevice physical_device;
  VkSurfaceKHR surface;
  VkDevice device;
  VkQueue queue;
  VkSwapchainKHR swapchain;
  int32_t swapchain_format;
  uint32_t image_count;
  std::vector<VkImage> images;  // image_count of them, as the swapchain made them
  VkSemaphore acquire_semaphore;
  std::vector<VkSemaphore> present_semaphores;  // one per image
  VkFence fence;
  VkCommandPool command_pool;
  VkCommandBuffer command_buffer;
  VkBuffer staging_buffer;
  VkDeviceMemory staging_buffer_memory;
  uint8_t* staging_mapping;
  VkImage staging_image;
  VkDeviceMemory staging_image_memory;
  LeasedOutput output;
  bool lease_held;
  uint64_t last_counter;
  uint32_t staging_width, staging_height;
  DisplayRect destination_rect;
};
extern SecondDisplayState second_display_state;
// Written by the display thread, read by the touch reader's.
extern std::atomic<uint32_t> second_display_extent_width, second_display_extent_height;
extern std::atomic<int32_t> second_display_rotation;

// The swapchain's parameters from what the panel's surface offers.
struct SwapchainChoice {
  VkSurfaceFormatKHR format;
  VkExtent2D extent;
  uint32_t image_count;
  VkCompositeAlphaFlagBitsKHR composite_alpha;
  VkPresentModeKHR present_mode;
};
SwapchainChoice second_display_choose_swapchain(const VkSurfaceCapabilitiesKHR& caps,
                                                const VkSurfaceFormatKHR* formats,
                                                uint32_t format_count,
                                                const VkPresentModeKHR* modes, uint32_t mode_count,
                                                const LeasedOutput& output);

// The display entry points the surface is made with; tests put fakes here.
struct DisplayFunctions {
  PFN_vkGetDrmDisplayEXT get_drm_display;
  PFN_vkAcquireDrmDisplayEXT acquire_drm_display;
  PFN_vkReleaseDisplayEXT release_display;
  PFN_vkGetDisplayModePropertiesKHR get_mode_properties;
  PFN_vkGetPhysicalDeviceDisplayPropertiesKHR get_display_properties;
  PFN_vkGetPhysicalDeviceDisplayPlanePropertiesKHR get_plane_properties;
  PFN_vkGetDisplayPlaneSupportedDisplaysKHR get_plane_displays;
  PFN_vkGetDisplayPlaneCapabilitiesKHR get_plane_capabilities;
  PFN_vkCreateDisplayPlaneSurfaceKHR create_plane_surface;
};
extern DisplayFunctions second_display_functions;

// The loader's calls the panel's instance is made with; tests put fakes here.
struct InstanceFunctions {
  PFN_vkEnumerateInstanceExtensionProperties enumerate_extensions;
  PFN_vkCreateInstance create_instance;
};
extern InstanceFunctions second_display_instance_functions;

// Makes the panel's instance into the state, unless one is there, with
// VK_LOADER_LAYERS_DISABLE set for it alone: the environment is left as it
// was found. Only while no other thread runs. What goes wrong is told by the
// bring-up.
void second_display_make_instance();
// From the instance made before on: false, after its line, when the panel
// cannot be driven.
bool second_display_bring_up(const LeasedOutput& output);
// Takes the swapchain's images (listed by get_images) into the state's
// slots; false, after its line, when they cannot be listed.
bool second_display_take_images(PFN_vkGetSwapchainImagesKHR get_images);
bool second_display_present();
// The present step's acquire; tests stand in for the driver's.
extern PFN_vkAcquireNextImageKHR second_display_acquire_image;
void second_display_teardown();
VkSurfaceKHR second_display_load_display_functions(VkInstance instance, VkPhysicalDevice device,
                                                   const LeasedOutput& output);
VkSurfaceKHR second_display_create_surface(VkInstance instance, VkPhysicalDevice device,
                                           const LeasedOutput& output);
bool second_display_alloc_memory(VkDeviceSize size, uint32_t type_bits, VkMemoryPropertyFlags flags,
                                 VkDeviceMemory* out);
void second_display_release_display(VkPhysicalDevice device);

// The thread bodies, run directly by tests.
void second_display_thread();
void second_display_probe_thread();
bool second_display_thread_running();
// Whether the second display runs: QM_SECOND_DISPLAY, else the setting.
bool second_display_wanted();
// The presenting flag and the last picture handed over, for tests.
bool second_display_up();
uint64_t second_display_frame_counter();
