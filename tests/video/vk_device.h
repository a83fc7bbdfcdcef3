// A headless Vulkan device for tests and benchmarks (lavapipe here), with the
// validation layer on when it is installed: any message it prints fails the
// test that owns the device.
#pragma once

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

namespace qmtest {

// Brings up a Vulkan instance, device, graphics queue and command pool without a window, and
// offers short helpers to make buffers, images, layouts and fences on them. The constructor stops
// at the first step that fails and says so in error, so a test must look there before it calls a
// helper. Work goes through run(), which records, submits and waits, after which results can be
// read through a buffer's mapped pointer. The resource structs are bare handles without
// destructors: the caller hands them back to destroy() while the device still lives. Validation
// messages arrive through a callback that counts them on the owning object.
struct VkBufferRes {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
};

// An image with its own memory and one view of the whole image. Copies share the same handles, so
// only one of them may be passed to destroy().
struct VkImageRes {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

// The debug messenger keeps a pointer to this object, so it must stay at one address. The atomic
// member sees to that, as it makes the class neither copyable nor movable.
class VkTestDevice {
 public:
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  // The queue and the pool both come from this family. Vulkan lets command buffers be submitted
  // only to queues of the family their pool was made for.
  uint32_t family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  // Stays false when the extension was wanted but the device lacks it, so check this and not the
  // constructor argument.
  bool push_descriptors = false;  // the extension is enabled
  // Atomic because the layer calls back on whichever thread made the Vulkan call. The callback
  // only counts, so a test has to compare this with 0 itself.
  std::atomic<int> validation_messages{0};

  // Empty when the device is up, else what failed.
  std::string error;

  // dynamic_rendering: 1.3's dynamic rendering feature on, as the presenter
  // turns it on for the renderer. sync_validation: the layer checks the
  // barriers too. vertex_stores: vertex shaders may write storage buffers
  // (tests that read a shader's results back that way).
  explicit VkTestDevice(bool want_push_descriptors = true, bool dynamic_rendering = false,
                        bool sync_validation = false, bool vertex_stores = false) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "quillmere tests";
    // The 1.3 feature struct and dynamic rendering without an extension both need this version.
    app.apiVersion = VK_API_VERSION_1_3;
    std::vector<const char*> layers, extensions;
    // Asking for a layer that isn't installed would make vkCreateInstance fail, hence the look
    // first. The environment variable turns validation off by being set at all, even to 0.
    if (layer_available("VK_LAYER_KHRONOS_validation") && !getenv("QM_TEST_NO_VALIDATION")) {
      layers.push_back("VK_LAYER_KHRONOS_validation");
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = uint32_t(layers.size());
    ici.ppEnabledLayerNames = layers.data();
    const VkValidationFeatureEnableEXT sync = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features{};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &sync;
    // The layer is what reads this struct, so it is chained only when the layer is on. It and sync
    // must live until vkCreateInstance returns.
    if (sync_validation && !layers.empty()) ici.pNext = &features;
    ici.enabledExtensionCount = uint32_t(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS) {
      error = "no Vulkan instance";
      return;
    }
    if (!layers.empty()) {
      // An extension function that has to be fetched from the instance. If it isn't found,
      // messenger_ stays null and the destructor skips it.
      auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
      VkDebugUtilsMessengerCreateInfoEXT mi{};
      mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
      // Info and verbose messages are left out, since whatever reaches the callback is counted.
      mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
      mi.pfnUserCallback = &VkTestDevice::on_message;
      mi.pUserData = this;
      if (create) create(instance, &mi, nullptr, &messenger_);
    }
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devices(n);
    vkEnumeratePhysicalDevices(instance, &n, devices.data());
    for (VkPhysicalDevice d : devices) {
      uint32_t qn = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, nullptr);
      std::vector<VkQueueFamilyProperties> q(qn);
      vkGetPhysicalDeviceQueueFamilyProperties(d, &qn, q.data());
      // Takes the first graphics family of the first device that has one, with no regard to the
      // device type. With a transfer family at 0 and a graphics family at 1, family becomes 1. The
      // test of physical ends the loop before a later family can replace it.
      for (uint32_t i = 0; i < qn && !physical; ++i) {
        if (q[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
          physical = d;
          family = i;
        }
      }
      if (physical) break;
    }
    if (!physical) {
      error = "no Vulkan device with graphics";
      return;
    }
    std::vector<const char*> device_ext;
    // The lookup reads physical, so this has to come after the device is picked.
    if (want_push_descriptors && device_extension_available(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
      device_ext.push_back(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
      push_descriptors = true;
    }
    float priority = 1;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.dynamicRendering = VK_TRUE;
    // Vulkan refuses to create a device with a feature it doesn't offer, so the flags are copied
    // from offered and not set to true. A test that asks for vertex_stores may therefore run
    // without them.
    VkPhysicalDeviceFeatures offered{}, enable{};
    vkGetPhysicalDeviceFeatures(physical, &offered);
    enable.samplerAnisotropy = offered.samplerAnisotropy;  // as the presenter does
    if (vertex_stores)
      enable.vertexPipelineStoresAndAtomics = offered.vertexPipelineStoresAndAtomics;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.pEnabledFeatures = &enable;
    // Unlike the features above, this one is asked for without a look at what is offered. A device
    // without it fails in vkCreateDevice and ends up in error.
    if (dynamic_rendering) dci.pNext = &v13;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = uint32_t(device_ext.size());
    dci.ppEnabledExtensionNames = device_ext.data();
    if (vkCreateDevice(physical, &dci, nullptr, &device) != VK_SUCCESS) {
      error = "no Vulkan device";
      return;
    }
    vkGetDeviceQueue(device, family, 0, &queue);
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets a test reset or record again a single command buffer without resetting the whole pool.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = family;
    vkCreateCommandPool(device, &pci, nullptr, &pool);
  }

  // The constructor may have stopped early, so each handle is checked first. The device goes
  // before the messenger, so messages about its teardown are still counted and printed, and the
  // instance goes last because the others belong to it.
  ~VkTestDevice() {
    if (device) {
      vkDeviceWaitIdle(device);
      vkDestroyCommandPool(device, pool, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    if (messenger_) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy) destroy(instance, messenger_, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  bool device_extension_available(const char* name) const {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> ext(n);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, ext.data());
    for (auto& e : ext) {
      if (!strcmp(e.extensionName, name)) return true;
    }
    return false;
  }

  // Bit i of bits stands for memory type i, as in memoryTypeBits. The first allowed type with all
  // the wanted flags wins, and it may have more: with bits 0b110, type 1 device-local only and
  // type 2 host visible and coherent, a wish for the last two gives 2.
  uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want) const {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(physical, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    }
    return 0;
  }

  // The buffer stays mapped until destroy(). Its memory is host coherent, so writes and reads
  // through mapped need no flush or invalidate, but the GPU work must still be waited for.
  VkBufferRes make_buffer(VkDeviceSize size, VkBufferUsageFlags usage) const {
    VkBufferRes b;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    vkCreateBuffer(device, &bi, nullptr, &b.buffer);
    VkMemoryRequirements mr;
    vkGetBufferMemoryRequirements(device, b.buffer, &mr);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The required size can be larger than the size asked for, so the allocation takes it from mr.
    ai.allocationSize = mr.size;
    ai.memoryTypeIndex = memory_type(
        mr.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkAllocateMemory(device, &ai, nullptr, &b.memory);
    vkBindBufferMemory(device, b.buffer, b.memory, 0);
    vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
    return b;
  }

  // The GPU must be done with the buffer, which holds once run() has returned successfully.
  // Clearing the struct makes a second call harmless, since Vulkan ignores null handles here.
  void destroy(VkBufferRes& b) const {
    if (b.mapped) vkUnmapMemory(device, b.memory);
    vkDestroyBuffer(device, b.buffer, nullptr);
    vkFreeMemory(device, b.memory, nullptr);
    b = {};
  }

  // The image starts in the undefined layout with undefined contents, so the commands must move it
  // to a usable layout first. With optimal tiling its texels are reached through copies, not
  // through a mapping.
  VkImageRes make_image(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage) const {
    VkImageRes r;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    vkCreateImage(device, &ii, nullptr, &r.image);
    VkMemoryRequirements mr;
    vkGetImageMemoryRequirements(device, r.image, &mr);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = mr.size;
    ai.memoryTypeIndex = memory_type(mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkAllocateMemory(device, &ai, nullptr, &r.memory);
    vkBindImageMemory(device, r.image, r.memory, 0);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = r.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    // The view's aspect must fit the format. Only these two count as depth and everything else
    // gets a colour view, so another depth format has to be added here.
    bool depth = format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D16_UNORM;
    vi.subresourceRange = {VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT),
                           0, 1, 0, 1};
    vkCreateImageView(device, &vi, nullptr, &r.view);
    return r;
  }

  void destroy(VkImageRes& r) const {
    vkDestroyImageView(device, r.view, nullptr);
    vkDestroyImage(device, r.image, nullptr);
    vkFreeMemory(device, r.memory, nullptr);
    r = {};
  }

  // The buffer comes back already recording and for a single submission. A caller other than run()
  // has to end it, submit it and free it to the pool.
  VkCommandBuffer begin_commands() const {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &ai, &cb);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    return cb;
  }

  // Records, submits straight to the queue and waits.
  VkResult run(const std::function<void(VkCommandBuffer)>& record) const {
    VkCommandBuffer cb = begin_commands();
    record(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VkResult r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
    // Waits for everything on the queue, not just this submission. A command buffer must not be
    // freed while it is pending; after a failed submit it never was, so the free below is right in
    // both cases.
    if (r == VK_SUCCESS) r = vkQueueWaitIdle(queue);
    vkFreeCommandBuffers(device, pool, 1, &cb);
    return r;
  }

  // A set layout of one combined image sampler and a pipeline layout of it.
  void make_sampler_layout(VkDescriptorSetLayout* set_layout, VkPipelineLayout* layout) const {
    // Binding 0, seen by the fragment stage only. The layout has no push descriptor flag, so its
    // sets are allocated from a descriptor pool.
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                         VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo dl{};
    dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dl.bindingCount = 1;
    dl.pBindings = &binding;
    vkCreateDescriptorSetLayout(device, &dl, nullptr, set_layout);
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    // Reads the handle just written through the caller's pointer, so the set layout has to be
    // created first. The caller destroys both layouts.
    li.pSetLayouts = set_layout;
    vkCreatePipelineLayout(device, &li, nullptr, layout);
  }

  // The fence starts unsignalled, so waiting on it before it is submitted would block. The caller
  // destroys it.
  VkFence make_fence() const {
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence f = VK_NULL_HANDLE;
    vkCreateFence(device, &fi, nullptr, &f);
    return f;
  }

 private:
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;

  // Static and without a handle, because it is asked before the instance exists.
  static bool layer_available(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    for (auto& l : layers) {
      if (!strcmp(l.layerName, name)) return true;
    }
    return false;
  }

  static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void* user) {
    static_cast<VkTestDevice*>(user)->validation_messages.fetch_add(1);
    fprintf(stderr, "validation: %s\n", data->pMessage);
    // VK_FALSE lets the Vulkan call that caused the message go on as it would without the layer.
    return VK_FALSE;
  }
};

}  // namespace qmtest
