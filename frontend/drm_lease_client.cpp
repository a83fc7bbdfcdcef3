// The compositor leases us one connector through drm-lease-v1. The Wayland
// client library and libdrm are opened at run time, so the program starts on
// systems without them and simply has no second display there.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "drm-lease-v1-client.h"
#include "frontend/frontend_internal.h"

namespace Frontend {

// Opens wayland-client and libdrm, fills a function table for each, and speaks drm-lease-v1
// through them until the compositor hands over a lease descriptor. LoadDrmLeaseLibraries has to
// succeed first, because both tables start out with null pointers. Acquire sends the requests, the
// listener callbacks store the answers in the fields of DrmLeaseClient, and DispatchUntil runs
// those callbacks until a condition on the fields holds. Once a lease is held, PumpEvents keeps
// reading so that its end is noticed. The destructor gives back whatever was obtained, however far
// Acquire got.
WaylandApi wayland_api;
DrmApi drm_api;
std::atomic<int> lease_wait_ms{5000};

namespace {

std::mutex g_load_mutex;
bool g_loaded = false;

// Reports a missing symbol without stopping the load, so one run lists all absent names.
template <typename T>
bool Resolve(void* lib, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(lib, name));
  if (!out) fprintf(stderr, "[second-display] %s is missing\n", name);
  return out != nullptr;
}

wl_proxy* P(void* p) { return static_cast<wl_proxy*>(p); }

uint32_t Version(void* proxy) { return wayland_api.proxy_get_version(P(proxy)); }

// Listeners get the client as their data, so each event looks its entry up again by proxy.
OfferedConnector* FindConnector(DrmLeaseClient* c, wp_drm_lease_connector_v1* proxy) {
  for (auto& e : c->connectors)
    if (e.proxy == proxy) return &e;
  return nullptr;
}

// Registry
void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* c = static_cast<DrmLeaseClient*>(data);
  if (strcmp(interface, wp_drm_lease_device_v1_interface.name) != 0) return;
  if (c->lease_device) {
    Log("drm-lease: ignoring additional lease device global");
    return;
  }
  // Binds at version 1 whatever was advertised, so the listener needs no entries for later events.
  // The interface name and version travel as extra arguments ahead of the null that stands for the
  // new object.
  c->lease_device = reinterpret_cast<wp_drm_lease_device_v1*>(wayland_api.proxy_marshal_flags(
      P(registry), WL_REGISTRY_BIND, &wp_drm_lease_device_v1_interface, 1, 0, name,
      wp_drm_lease_device_v1_interface.name, 1u, nullptr));
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
// The library calls the entries by event number, so their order has to be the protocol's. It keeps
// the pointer as well, which is why the listeners here have static lifetime.
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

void OnSyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener = {OnSyncDone};

// Lease device
void OnDrmFd(void* data, wp_drm_lease_device_v1*, int32_t fd) {
  auto* c = static_cast<DrmLeaseClient*>(data);
  // Only held to be closed; a repeated event must not leak the first one.
  if (c->drm_fd >= 0) close(c->drm_fd);
  c->drm_fd = fd;
}
// Declared ahead because kDeviceListener needs its address, while its body needs
// kConnectorListener from further down.
void OnConnector(void* data, wp_drm_lease_device_v1*, wp_drm_lease_connector_v1* proxy);
void OnDeviceDone(void* data, wp_drm_lease_device_v1*) {
  static_cast<DrmLeaseClient*>(data)->device_done = true;
}
void OnDeviceReleased(void*, wp_drm_lease_device_v1*) {}
const wp_drm_lease_device_v1_listener kDeviceListener = {OnDrmFd, OnConnector, OnDeviceDone,
                                                         OnDeviceReleased};

// Connectors
void OnName(void* data, wp_drm_lease_connector_v1* proxy, const char* name) {
  // The text belongs to the library and lasts for the callback; assigning it to a std::string
  // keeps a copy.
  if (auto* e = FindConnector(static_cast<DrmLeaseClient*>(data), proxy)) e->name = name;
}
void OnDescription(void* data, wp_drm_lease_connector_v1* proxy, const char* text) {
  if (auto* e = FindConnector(static_cast<DrmLeaseClient*>(data), proxy)) e->description = text;
}
void OnConnectorId(void* data, wp_drm_lease_connector_v1* proxy, uint32_t id) {
  if (auto* e = FindConnector(static_cast<DrmLeaseClient*>(data), proxy)) e->connector_id = id;
}
void OnConnectorDone(void* data, wp_drm_lease_connector_v1* proxy) {
  if (auto* e = FindConnector(static_cast<DrmLeaseClient*>(data), proxy)) e->ready = true;
}
// The entry stays in the vector so that the destructor still destroys its proxy; clearing ready
// takes it out of Acquire's choice.
void OnWithdrawn(void* data, wp_drm_lease_connector_v1* proxy) {
  if (auto* e = FindConnector(static_cast<DrmLeaseClient*>(data), proxy)) {
    e->ready = false;
    e->connector_id = 0;
  }
}
const wp_drm_lease_connector_v1_listener kConnectorListener = {OnName, OnDescription, OnConnectorId,
                                                               OnConnectorDone, OnWithdrawn};

void OnConnector(void* data, wp_drm_lease_device_v1*, wp_drm_lease_connector_v1* proxy) {
  auto* c = static_cast<DrmLeaseClient*>(data);
  OfferedConnector e;
  e.proxy = proxy;
  // Stored before the listener is added, so that the connector's events find an entry. The
  // listener gets the client rather than the entry because the vector moves its entries when it
  // grows.
  c->connectors.push_back(e);
  wayland_api.proxy_add_listener(
      P(proxy),
      reinterpret_cast<void (**)(void)>(
          const_cast<wp_drm_lease_connector_v1_listener*>(&kConnectorListener)),
      c);
}

// Lease
void OnLeaseFd(void* data, wp_drm_lease_v1*, int32_t fd) {
  auto* c = static_cast<DrmLeaseClient*>(data);
  if (c->lease_fd >= 0) close(c->lease_fd);
  c->lease_fd = fd;
}
// Comes both for a refused request and for a lease that ends later: Acquire checks the flag for
// the first, second_display_lease_alive for the second.
void OnFinished(void* data, wp_drm_lease_v1*) {
  static_cast<DrmLeaseClient*>(data)->lease_finished = true;
  Log("DRM lease finished by compositor");
}
const wp_drm_lease_v1_listener kLeaseListener = {OnLeaseFd, OnFinished};

template <typename L>
void AddListener(void* proxy, const L& listener, void* data) {
  wayland_api.proxy_add_listener(
      P(proxy), reinterpret_cast<void (**)(void)>(const_cast<L*>(&listener)), data);
}

// Compares the start of the name, dash included: "eDP-1" is internal, "DP-1" is not. A name
// shorter than the prefix, even an empty one, simply does not match.
bool IsInternalName(const std::string& name) {
  for (const char* prefix : {"DSI-", "eDP-", "LVDS-", "DPI-"})
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

// Prepare a read, dispatching what is already queued while the library refuses.
bool PrepareRead(wl_display* d) {
  // The library refuses while events are queued, so listeners may run in here. After true the
  // caller owes one read_events or cancel_read; after false it owes neither.
  while (wayland_api.display_prepare_read(d) != 0) {
    if (wayland_api.display_dispatch_pending(d) < 0) return false;
  }
  return true;
}

}  // namespace

bool LoadDrmLeaseLibraries() {
  // Once per process: the probe and the lease threads may both ask, and the
  // pointers must not change under a thread that calls through them.
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded) return true;
  void* wl = dlopen("libwayland-client.so.0", RTLD_NOW);
  // Not tried when the first library failed, so that dlerror below still describes that failure.
  void* drm = wl ? dlopen("libdrm.so.2", RTLD_NOW) : nullptr;
  if (!wl || !drm) {
    fprintf(stderr, "[second-display] can't open wayland-client or libdrm: %s\n", dlerror());
    if (wl) dlclose(wl);
    return false;
  }
  // Filled locally and copied at the end: a missing symbol leaves the shared tables untouched, and
  // a later call may try again.
  WaylandApi w{};
  DrmApi d{};
  int ok = 0;
  ok += Resolve(wl, "wl_display_connect", w.display_connect);
  ok += Resolve(wl, "wl_display_disconnect", w.display_disconnect);
  ok += Resolve(wl, "wl_display_get_fd", w.display_get_fd);
  ok += Resolve(wl, "wl_display_flush", w.display_flush);
  ok += Resolve(wl, "wl_display_prepare_read", w.display_prepare_read);
  ok += Resolve(wl, "wl_display_cancel_read", w.display_cancel_read);
  ok += Resolve(wl, "wl_display_read_events", w.display_read_events);
  ok += Resolve(wl, "wl_display_dispatch_pending", w.display_dispatch_pending);
  ok += Resolve(wl, "wl_proxy_marshal_flags", w.proxy_marshal_flags);
  ok += Resolve(wl, "wl_proxy_add_listener", w.proxy_add_listener);
  ok += Resolve(wl, "wl_proxy_destroy", w.proxy_destroy);
  ok += Resolve(wl, "wl_proxy_get_version", w.proxy_get_version);
  ok += Resolve(drm, "drmModeGetConnector", d.get_connector);
  ok += Resolve(drm, "drmModeFreeConnector", d.free_connector);
  ok += Resolve(drm, "drmModeObjectGetProperties", d.object_get_properties);
  ok += Resolve(drm, "drmModeFreeObjectProperties", d.free_object_properties);
  ok += Resolve(drm, "drmModeGetProperty", d.get_property);
  ok += Resolve(drm, "drmModeFreeProperty", d.free_property);
  ok += Resolve(drm, "drmModeGetConnectorCurrent", d.get_connector_current);
  ok += Resolve(drm, "drmModeGetResources", d.get_resources);
  ok += Resolve(drm, "drmModeFreeResources", d.free_resources);
  ok += Resolve(drm, "drmSetClientCap", d.set_client_cap);
  ok += Resolve(drm, "drmModeCreatePropertyBlob", d.create_property_blob);
  ok += Resolve(drm, "drmModeDestroyPropertyBlob", d.destroy_property_blob);
  ok += Resolve(drm, "drmModeAtomicAlloc", d.atomic_alloc);
  ok += Resolve(drm, "drmModeAtomicAddProperty", d.atomic_add_property);
  ok += Resolve(drm, "drmModeAtomicCommit", d.atomic_commit);
  ok += Resolve(drm, "drmModeAtomicFree", d.atomic_free);
  ok += Resolve(wl, "wl_registry_interface", w.registry_interface);
  ok += Resolve(wl, "wl_callback_interface", w.callback_interface);
  // 12 Wayland functions, 16 libdrm functions and 2 interface objects make 30. Another Resolve
  // line has to raise this number, or every load fails.
  if (ok != 30) return false;
  wayland_api = w;
  drm_api = d;
  g_loaded = true;
  return true;
}

// Each handle is checked, so a client that stopped anywhere in Acquire can be destroyed. The
// proxies go before the display they belong to.
DrmLeaseClient::~DrmLeaseClient() {
  auto& w = wayland_api;
  if (lease)
    w.proxy_marshal_flags(P(lease), WP_DRM_LEASE_V1_DESTROY, nullptr, Version(lease),
                          WL_MARSHAL_FLAG_DESTROY);
  for (auto& e : connectors)
    w.proxy_marshal_flags(P(e.proxy), WP_DRM_LEASE_CONNECTOR_V1_DESTROY, nullptr, Version(e.proxy),
                          WL_MARSHAL_FLAG_DESTROY);
  if (lease_device) {
    w.proxy_marshal_flags(P(lease_device), WP_DRM_LEASE_DEVICE_V1_RELEASE, nullptr,
                          Version(lease_device), 0);
    // Disconnecting does not send what is still buffered. This flush carries the release and also
    // the lease and connector destroy requests queued above; the proxy is then freed by hand
    // because release was sent without the destroy flag.
    w.display_flush(display);
    w.proxy_destroy(P(lease_device));
  }
  if (registry) w.proxy_destroy(P(registry));
  if (display) w.display_disconnect(display);
  if (drm_fd >= 0) close(drm_fd);
  if (lease_fd >= 0) close(lease_fd);
}

// True means lease_fd and connector_id are set or, for a probe, that a suitable connector is on
// offer. Needs a fresh object, since device_done and lease_finished are not reset here. A failed
// step returns at once and leaves open handles to the destructor.
bool DrmLeaseClient::Acquire(const std::string& connector_name, bool internal_only,
                             bool probe_only) {
  auto& w = wayland_api;
  // Applies to each of the three waits separately, so at 5000 ms a slow compositor can hold the
  // caller for about 15 seconds.
  const int wait = lease_wait_ms.load();
  const char* gamescope = getenv("GAMESCOPE_WAYLAND_DISPLAY");
  if (gamescope) display = w.display_connect(gamescope);
  // Null selects WAYLAND_DISPLAY or the library's default socket; this also serves when the
  // gamescope connection fails.
  if (!display) display = w.display_connect(nullptr);
  if (!display) {
    Log("drm-lease: no Wayland display, not using a leased output");
    return false;
  }

  registry = reinterpret_cast<wl_registry*>(w.proxy_marshal_flags(
      P(display), WL_DISPLAY_GET_REGISTRY, w.registry_interface, Version(display), 0, nullptr));
  if (!registry) return false;
  AddListener(registry, kRegistryListener, this);

  bool synced = false;
  // The compositor handles requests in order, so the globals have been announced when this
  // callback fires. A null lease_device then means "not offered" rather than "not seen yet".
  wl_proxy* callback = w.proxy_marshal_flags(P(display), WL_DISPLAY_SYNC, w.callback_interface,
                                             Version(display), 0, nullptr);
  if (!callback) return false;
  AddListener(callback, kSyncListener, &synced);
  DispatchUntil([&] { return synced; }, wait);
  // Destroyed after a timeout too: its listener writes to the local synced, which must not happen
  // once this function has returned.
  w.proxy_destroy(callback);
  if (!synced) {
    Log("drm-lease: no answer from the compositor");
    return false;
  }
  if (!lease_device) {
    Log("drm-lease: compositor does not offer wp_drm_lease_device_v1");
    return false;
  }

  AddListener(lease_device, kDeviceListener, this);
  if (!DispatchUntil([&] { return device_done; }, wait)) {
    Log("drm-lease: lease device never finished enumeration");
    return false;
  }

  const OfferedConnector* chosen = nullptr;
  for (const auto& e : connectors) {
    if (!e.ready) continue;
    // A given name must match exactly and overrides internal_only. Without a name the first ready
    // entry wins, limited to internal names if internal_only is set.
    if (!connector_name.empty() ? e.name == connector_name
                                : (!internal_only || IsInternalName(e.name))) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) {
    Log("drm-lease: no eligible connector offered (wanted '{}', {} offered)",
        connector_name.empty() ? std::string("any internal") : connector_name, connectors.size());
    return false;
  }
  // A probe stops before the request, so it takes no lease.
  if (probe_only) {
    Log("drm-lease: connector '{}' is offered", chosen->name);
    return true;
  }

  Log("drm-lease: requesting connector '{}' (id {})", chosen->name, chosen->connector_id);
  wl_proxy* request =
      w.proxy_marshal_flags(P(lease_device), WP_DRM_LEASE_DEVICE_V1_CREATE_LEASE_REQUEST,
                            &wp_drm_lease_request_v1_interface, Version(lease_device), 0, nullptr);
  if (!request) return false;
  w.proxy_marshal_flags(request, WP_DRM_LEASE_REQUEST_V1_REQUEST_CONNECTOR, nullptr,
                        Version(request), 0, chosen->proxy);
  // Submitting uses up the request, so the destroy flag frees its proxy in the same call.
  lease = reinterpret_cast<wp_drm_lease_v1*>(
      w.proxy_marshal_flags(request, WP_DRM_LEASE_REQUEST_V1_SUBMIT, &wp_drm_lease_v1_interface,
                            Version(request), WL_MARSHAL_FLAG_DESTROY, nullptr));
  if (!lease) return false;
  AddListener(lease, kLeaseListener, this);

  if (!DispatchUntil([&] { return lease_fd >= 0 || lease_finished; }, wait)) {
    Log("drm-lease: no lease response from the compositor");
    return false;
  }
  // When the descriptor and the finished event arrive in one dispatch, finished wins and the
  // destructor closes the descriptor.
  if (lease_finished || lease_fd < 0) {
    Log("drm-lease: compositor rejected the lease request");
    return false;
  }
  connector_id = chosen->connector_id;
  Log("drm-lease: acquired lease fd {} for connector {}", lease_fd, connector_id);
  return true;
}

// False stands for a timeout as well as a broken connection. With a timeout of 0, requests are
// still flushed and events already queued are dispatched, but the socket is not read.
bool DrmLeaseClient::DispatchUntil(const std::function<bool()>& done, int timeout_ms) {
  auto& w = wayland_api;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (!PrepareRead(display)) return false;
    // PrepareRead may just have dispatched the awaited event; without this second check the poll
    // would wait for something that has already come.
    if (done()) {
      w.display_cancel_read(display);
      return true;
    }
    short events = POLLIN;
    if (w.display_flush(display) < 0) {
      if (errno != EAGAIN) {
        w.display_cancel_read(display);
        return false;
      }
      // The socket is full, so also wake when it can be written; the next pass flushes the rest.
      events |= POLLOUT;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      w.display_cancel_read(display);
      return done();
    }
    long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    pollfd p{w.display_get_fd(display), events, 0};
    // The remaining time was rounded down to whole milliseconds: 0.4 ms becomes 0 and is raised to
    // 1, since a poll of 0 would spin until the deadline.
    int r = poll(&p, 1, int(left < 1 ? 1 : left));
    const short bad = POLLERR | POLLHUP | POLLNVAL;
    if (r < 0) {
      if (errno != EINTR || (p.revents & bad)) {
        w.display_cancel_read(display);
        return false;
      }
      w.display_cancel_read(display);
    } else if (p.revents & bad) {
      w.display_cancel_read(display);
      return false;
    } else if (r > 0 && (p.revents & POLLIN)) {
      // A failed read has already given up the prepared read, so no cancel follows.
      if (w.display_read_events(display) < 0) return false;
    } else {
      w.display_cancel_read(display);
    }
    // Reading merely queues the events; their listeners run here.
    if (w.display_dispatch_pending(display) < 0) return false;
  }
}

// Meant for repeated calls while the lease is held: it polls with a timeout of 0 and so does not
// wait for events. The first failure sets pump_failed, which turns later calls into no-ops and
// makes second_display_lease_alive return false.
void DrmLeaseClient::PumpEvents() {
  auto& w = wayland_api;
  if (!display || pump_failed) return;
  // Pass true while a prepared read is still open, so that it is cancelled exactly once.
  auto fail = [&](bool reading) {
    if (reading) w.display_cancel_read(display);
    Log("drm-lease: Wayland connection failed, event pump disabled");
    pump_failed = true;
  };
  if (!PrepareRead(display)) return fail(false);
  if (w.display_flush(display) < 0 && errno != EAGAIN) return fail(true);
  pollfd p{w.display_get_fd(display), POLLIN, 0};
  int r = poll(&p, 1, 0);
  if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return fail(true);
  if (r <= 0) {
    w.display_cancel_read(display);
    if (r < 0 && errno != EINTR) return fail(false);
  } else if (p.revents & POLLIN) {
    if (w.display_read_events(display) < 0) return fail(false);
  } else {
    w.display_cancel_read(display);
  }
  if (w.display_dispatch_pending(display) < 0) return fail(false);
}

}  // namespace Frontend
