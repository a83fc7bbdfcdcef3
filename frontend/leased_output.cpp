// Turns a lease descriptor into an output: mode, CRTC link, rotation, touch.
// Every libdrm call goes through the table the library loader filled.
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cstring>
#include <memory>

#include "frontend/frontend_internal.h"

using Frontend::drm_api;
using Frontend::Log;

namespace {

// Leases a connector, picks its mode, links it to a CRTC, works out the rotation and fills a
// LeasedOutput for the code that drives the panel. The lease client, the panel size and the
// optional touch reader live in g_owners until second_display_release_lease or the end of the
// process. While the lease is held, second_display_lease_alive has to be called now and then,
// because it also processes the compositor's events. A probe uses a client of its own and leaves
// g_owners alone.
static_assert(sizeof(drmModeModeInfo) == 68);

// Destroyed at exit in the order touch reader, panel size, lease client: the
// reader reads the panel size, and the lease outlives what drives the panel.
struct Owners {
  std::unique_ptr<Frontend::DrmLeaseClient> client;
  std::unique_ptr<Frontend::TouchLog> panel;
  std::unique_ptr<Frontend::DrmLeaseTouch> touch;
  // second_display_release_lease comes through here in mid-run, so the order is spelled out
  // instead of being left to the member destructors.
  void clear() {
    touch.reset();
    panel.reset();
    client.reset();
  }
  // Nothing stops the display thread at exit; while it may still use these,
  // they are left to the process's end, which closes the lease all the same.
  ~Owners() {
    // release() gives up the pointers without destroying the objects, so the member destructors
    // that follow find nothing to delete.
    if (second_display_thread_running()) {
      (void)touch.release();
      (void)panel.release();
      (void)client.release();
      return;
    }
    clear();
  }
};
Owners g_owners;

// Link the connector to the lease's first CRTC when nothing drives it yet, so
// that the Vulkan driver finds a usable pipe. Failures are reported and passed over.
void LinkConnector(int fd, uint32_t connector_id, const drmModeModeInfo& mode) {
  drmModeConnector* current = drm_api.get_connector_current(fd, connector_id);
  if (!current) return;
  // An encoder id other than 0 means the connector is already in use by a pipe, which is then left
  // as it is.
  const bool driven = current->encoder_id != 0;
  drm_api.free_connector(current);
  if (driven) return;

  drmModeRes* res = drm_api.get_resources(fd);
  if (!res) return;
  const uint32_t crtc = res->count_crtcs > 0 ? res->crtcs[0] : 0;
  drm_api.free_resources(res);
  if (!crtc) {
    Log("drm-lease: the lease holds no CRTC");
    return;
  }
  // Has to come before the property lookups: the kernel hides CRTC_ID, MODE_ID and ACTIVE from
  // clients that have not asked for atomic modesetting.
  if (drm_api.set_client_cap(fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
    Log("drm-lease: atomic modesetting is unavailable");
    return;
  }
  const uint32_t crtc_id_prop =
      second_display_drm_property(fd, connector_id, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID");
  const uint32_t mode_prop = second_display_drm_property(fd, crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID");
  const uint32_t active_prop =
      second_display_drm_property(fd, crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE");
  if (!crtc_id_prop || !mode_prop || !active_prop) {
    Log("drm-lease: missing atomic properties for the leased objects");
    return;
  }
  uint32_t blob = 0;
  // The kernel reads these bytes as its own mode structure, so the size asserted at the top has to
  // hold.
  if (drm_api.create_property_blob(fd, &mode, sizeof mode, &blob) != 0) {
    Log("drm-lease: failed to create the mode blob");
    return;
  }
  if (drmModeAtomicReq* req = drm_api.atomic_alloc()) {
    drm_api.atomic_add_property(req, connector_id, crtc_id_prop, crtc);
    drm_api.atomic_add_property(req, crtc, mode_prop, blob);
    // Linked and given its mode but left inactive: the driver switches it on.
    drm_api.atomic_add_property(req, crtc, active_prop, 0);
    // Changing the route and the mode counts as a full modeset, which the kernel refuses without
    // this flag. The result is a negative errno, hence strerror(-r).
    int r = drm_api.atomic_commit(fd, req, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
    if (r != 0)
      Log("drm-lease: failed to link connector {} to CRTC {}: {}", connector_id, crtc,
          strerror(-r));
    else
      Log("drm-lease: linked connector {} to CRTC {}", connector_id, crtc);
    drm_api.atomic_free(req);
  }
  // Drops our reference alone; after a successful commit the CRTC state holds its own, so the mode
  // survives. Also reached when no request could be allocated.
  drm_api.destroy_property_blob(fd, blob);
}

// Degrees from the connector's "panel orientation", or -1 when it names none.
int PanelOrientation(int fd, uint32_t connector_id) {
  drmModeObjectProperties* props =
      drm_api.object_get_properties(fd, connector_id, DRM_MODE_OBJECT_CONNECTOR);
  if (!props) return -1;
  int rotation = -1;
  for (uint32_t i = 0; i < props->count_props && rotation < 0; ++i) {
    drmModePropertyRes* p = drm_api.get_property(fd, props->props[i]);
    if (!p) continue;
    if (!strcmp(p->name, "panel orientation") && p->count_enums > 0) {
      for (int e = 0; e < p->count_enums; ++e) {
        // The property holds a number whose name is in the enum list: with value 2 and an entry 2
        // called "Left Side Up", the result is 90. An unknown name leaves -1.
        if (p->enums[e].value != props->prop_values[i]) continue;
        const char* n = p->enums[e].name;
        if (!strcmp(n, "Normal"))
          rotation = 0;
        else if (!strcmp(n, "Upside Down"))
          rotation = 180;
        else if (!strcmp(n, "Left Side Up"))
          rotation = 90;
        else if (!strcmp(n, "Right Side Up"))
          rotation = 270;
        // Leaves just the enum loop, so the property is still freed before the outer condition
        // ends the search.
        if (rotation >= 0) break;
      }
    }
    drm_api.free_property(p);
  }
  drm_api.free_object_properties(props);
  return rotation;
}

}  // namespace

// Returns 0 when the object cannot be read or has no property of that name; 0 is not a valid DRM
// id, so callers can test for it.
uint32_t second_display_drm_property(int fd, uint32_t object_id, uint32_t object_type,
                                     const char* name) {
  drmModeObjectProperties* props = drm_api.object_get_properties(fd, object_id, object_type);
  if (!props) return 0;
  uint32_t id = 0;
  for (uint32_t i = 0; i < props->count_props && !id; ++i) {
    drmModePropertyRes* p = drm_api.get_property(fd, props->props[i]);
    if (!p) continue;
    if (!strcmp(p->name, name)) id = p->prop_id;
    drm_api.free_property(p);
  }
  drm_api.free_object_properties(props);
  return id;
}

// A null or empty name takes any internal connector, a negative rotation asks the panel, and a
// null or empty touch makes no reader. On failure *out is untouched and no client is kept.
bool second_display_lease_output(const char* name, int rotation, const char* touch,
                                 LeasedOutput* out) {
  if (!Frontend::LoadDrmLeaseLibraries()) return false;
  // Closes the descriptor an earlier call handed out and gives that lease back before Acquire asks
  // again.
  g_owners.client.reset();
  g_owners.client = std::make_unique<Frontend::DrmLeaseClient>();
  Frontend::DrmLeaseClient& client = *g_owners.client;
  const bool unnamed = !name || !*name;
  if (!client.Acquire(unnamed ? std::string() : std::string(name), unnamed, false)) {
    g_owners.client.reset();
    return false;
  }
  const int fd = client.lease_fd;

  drmModeConnector* conn = drm_api.get_connector(fd, client.connector_id);
  if (!conn || conn->count_modes <= 0) {
    if (conn) drm_api.free_connector(conn);
    Log("drm-lease: failed to read a mode from the leased connector");
    g_owners.client.reset();
    return false;
  }
  // The first mode is the fallback if none is marked preferred. It is copied by value because the
  // connector is freed before the mode is used.
  drmModeModeInfo mode = conn->modes[0];
  for (int i = 0; i < conn->count_modes; ++i) {
    if (conn->modes[i].type & DRM_MODE_TYPE_PREFERRED) {
      mode = conn->modes[i];
      break;
    }
  }
  drm_api.free_connector(conn);

  LinkConnector(fd, client.connector_id, mode);

  if (rotation < 0) {
    rotation = PanelOrientation(fd, client.connector_id);
    if (rotation >= 0) {
      Log("drm-lease: panel orientation property gives rotation {}", rotation);
    } else {
      rotation = 0;
      Log("drm-lease: connector reports no panel orientation, assuming unrotated; set "
          "QM_SECOND_DISPLAY_ROTATION if the output is sideways");
    }
  }

  // Borrowed: the client keeps ownership and closes it on release, so users of the output must not
  // close it.
  out->lease_fd = fd;
  out->connector_id = client.connector_id;
  // The size is that of the mode, before rotation: an 800x1280 panel at 90 degrees is still
  // reported as 800x1280.
  out->width = mode.hdisplay;
  out->height = mode.vdisplay;
  out->rotation = rotation;

  if (touch && *touch) {
    // The old reader refers to the old panel size, so it has to go before that object is replaced.
    g_owners.touch.reset();
    g_owners.panel =
        std::make_unique<Frontend::TouchLog>(Frontend::TouchLog{out->width, out->height});
    g_owners.touch = std::make_unique<Frontend::DrmLeaseTouch>(*g_owners.panel, touch);
  }
  Log("drm-lease: secondary output ready, {}x{} rotation {}", out->width, out->height, rotation);
  return true;
}

// The local client disconnects on return, so the answer describes that moment and reserves
// nothing.
bool second_display_probe_lease(const char* name) {
  if (!Frontend::LoadDrmLeaseLibraries()) return false;
  const bool unnamed = !name || !*name;
  Frontend::DrmLeaseClient client;
  return client.Acquire(unnamed ? std::string() : std::string(name), unnamed, true);
}

bool second_display_lease_alive() {
  Frontend::DrmLeaseClient* client = g_owners.client.get();
  if (!client) return false;
  // OnFinished runs only while events are dispatched, so without this call the flag checked next
  // would stay stale.
  client->PumpEvents();
  return !client->lease_finished && !client->pump_failed;
}

void second_display_release_lease() { g_owners.clear(); }

// Both pointers are borrowed, null when there is no such object, and dangling after a release.
Frontend::DrmLeaseClient* second_display_lease_client() { return g_owners.client.get(); }
Frontend::DrmLeaseTouch* second_display_touch_reader() { return g_owners.touch.get(); }
