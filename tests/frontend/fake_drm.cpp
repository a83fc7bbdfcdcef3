/*
 * Fills the Frontend::drm_api table with functions that answer from the one global g_drm and
 * record there what the caller sets up; the descriptor argument is ignored. Connectors, resources,
 * property lists and properties are allocated per call and counted in live_objects until their
 * free function runs, so a count of zero means they were all given back. The fakes read g_drm at
 * each call, so a test may change it after ResetFakeDrm. Nothing here locks.
 */
#include "tests/frontend/fake_drm.h"

#include <cstdio>
#include <cstring>

#include "frontend/frontend_internal.h"

namespace qmtest {

FakeDrm g_drm;

drmModeModeInfo Mode(uint16_t w, uint16_t h, bool preferred) {
  drmModeModeInfo m{};
  m.hdisplay = w;
  m.vdisplay = h;
  m.vrefresh = 60;
  m.type = preferred ? DRM_MODE_TYPE_PREFERRED : DRM_MODE_TYPE_DRIVER;
  return m;
}

namespace {
drmModeConnector* NewConnector() {
  auto* c = new drmModeConnector{};
  c->connector_id = kConnector;
  c->encoder_id = g_drm.encoder;
  c->count_modes = int(g_drm.modes.size());
  // Without modes the pointer is null and the count 0; free_connector's delete[] accepts that.
  c->modes = g_drm.modes.empty() ? nullptr : new drmModeModeInfo[g_drm.modes.size()];
  for (size_t i = 0; i < g_drm.modes.size(); ++i) c->modes[i] = g_drm.modes[i];
  g_drm.live_objects++;
  return c;
}

}  // namespace

void InstallFakes() {
  auto& d = Frontend::drm_api;
  d.get_connector = [](int, uint32_t id) { return id == kConnector ? NewConnector() : nullptr; };
  d.get_connector_current = d.get_connector;
  d.free_connector = [](drmModeConnector* c) {
    delete[] c->modes;
    delete c;
    g_drm.live_objects--;
  };
  d.get_resources = [](int) {
    auto* r = new drmModeRes{};
    r->count_crtcs = int(g_drm.crtcs.size());
    // The extra element here and in the arrays below keeps the length above zero; it is not part
    // of the count and is never filled.
    r->crtcs = new uint32_t[g_drm.crtcs.size() + 1];
    for (size_t i = 0; i < g_drm.crtcs.size(); ++i) r->crtcs[i] = g_drm.crtcs[i];
    g_drm.live_objects++;
    return r;
  };
  d.free_resources = [](drmModeRes* r) {
    delete[] r->crtcs;
    delete r;
    g_drm.live_objects--;
  };
  d.set_client_cap = [](int, uint64_t, uint64_t) { return 0; };
  d.object_get_properties = [](int, uint32_t id, uint32_t) -> drmModeObjectProperties* {
    auto it = g_drm.props.find(id);
    // An object without an entry gives null, while one with an empty list gives a result with
    // count 0.
    if (it == g_drm.props.end()) return nullptr;
    auto* p = new drmModeObjectProperties{};
    p->count_props = uint32_t(it->second.size());
    p->props = new uint32_t[it->second.size() + 1];
    p->prop_values = new uint64_t[it->second.size() + 1];
    for (size_t i = 0; i < it->second.size(); ++i) {
      p->props[i] = it->second[i].id;
      p->prop_values[i] = it->second[i].value;
    }
    g_drm.live_objects++;
    return p;
  };
  d.free_object_properties = [](drmModeObjectProperties* p) {
    delete[] p->props;
    delete[] p->prop_values;
    delete p;
    g_drm.live_objects--;
  };
  d.get_property = [](int, uint32_t id) -> drmModePropertyPtr {
    // Looks through all objects in order of id and takes the first match, so a property id should
    // mean the same on every object. After ResetFakeDrm, id 3 is not found on the connector (5)
    // but on the CRTC (40), as "ACTIVE".
    for (auto& [obj, list] : g_drm.props) {
      for (auto& fp : list) {
        if (fp.id != id) continue;
        auto* p = new drmModePropertyRes{};
        p->prop_id = id;
        snprintf(p->name, sizeof p->name, "%s", fp.name.c_str());
        p->count_enums = int(fp.enums.size());
        p->enums = new drm_mode_property_enum[fp.enums.size() + 1];
        for (size_t i = 0; i < fp.enums.size(); ++i) {
          p->enums[i].value = fp.enums[i].first;
          snprintf(p->enums[i].name, sizeof p->enums[i].name, "%s", fp.enums[i].second.c_str());
        }
        g_drm.live_objects++;
        return p;
      }
    }
    return nullptr;
  };
  d.free_property = [](drmModePropertyPtr p) {
    delete[] p->enums;
    delete p;
    g_drm.live_objects--;
  };
  d.create_property_blob = [](int, const void* data, size_t size, uint32_t* id) {
    // Only data of exactly a mode's size is taken; otherwise the call fails and leaves *id and
    // blob_mode alone.
    if (size != sizeof(drmModeModeInfo)) return -22;
    memcpy(&g_drm.blob_mode, data, size);
    *id = kBlob;
    return 0;
  };
  d.destroy_property_blob = [](int, uint32_t id) {
    // Holds the result of the latest call only: destroying another id after kBlob sets it back to
    // false.
    g_drm.blob_destroyed = id == kBlob;
    return 0;
  };
  // The request is just an int to allocate and free. Its properties go to g_drm.added instead, and
  // neither it nor the blob counts in live_objects.
  d.atomic_alloc = []() { return reinterpret_cast<drmModeAtomicReq*>(new int(0)); };
  d.atomic_add_property = [](drmModeAtomicReq*, uint32_t obj, uint32_t prop, uint64_t value) {
    g_drm.added.push_back({obj, prop, value});
    // Returns the length of the record, which is positive as a success must be. The record spans
    // all requests since the last reset, so a second request's first property does not return 1.
    return int(g_drm.added.size());
  };
  d.atomic_commit = [](int, drmModeAtomicReq*, uint32_t flags, void*) {
    g_drm.commit_flags = flags;
    // Counts failed commits too, when a test sets commit_result.
    g_drm.commits++;
    return g_drm.commit_result;
  };
  d.atomic_free = [](drmModeAtomicReq* r) { delete reinterpret_cast<int*>(r); };
}

void ResetFakeDrm(uint16_t w, uint16_t h) {
  // Zeroes live_objects as well, so anything obtained before the reset and freed after it would
  // take the count below zero.
  g_drm = FakeDrm{};
  g_drm.modes = {Mode(w, h, true)};
  g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
  g_drm.props[kCrtc] = {{2, "MODE_ID", 0, {}}, {3, "ACTIVE", 0, {}}};
  InstallFakes();
}

}  // namespace qmtest
