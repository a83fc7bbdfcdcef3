// The leased output over a fake libdrm: the mode it takes, the CRTC link it
// commits, the rotation it settles on, the touch reader it starts, liveness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <array>
#include <cstring>
#include <map>

#include "frontend/frontend_internal.h"
#include "tests/frontend/lease_fixture.h"
#include "tests/support/wait_for.h"

using qmtest::FakeConnector;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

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
} g_drm;

drmModeModeInfo Mode(uint16_t w, uint16_t h, bool preferred) {
  drmModeModeInfo m{};
  m.hdisplay = w;
  m.vdisplay = h;
  m.vrefresh = 60;
  m.type = preferred ? DRM_MODE_TYPE_PREFERRED : DRM_MODE_TYPE_DRIVER;
  return m;
}

drmModeConnector* NewConnector() {
  auto* c = new drmModeConnector{};
  c->connector_id = kConnector;
  c->encoder_id = g_drm.encoder;
  c->count_modes = int(g_drm.modes.size());
  c->modes = g_drm.modes.empty() ? nullptr : new drmModeModeInfo[g_drm.modes.size()];
  for (size_t i = 0; i < g_drm.modes.size(); ++i) c->modes[i] = g_drm.modes[i];
  g_drm.live_objects++;
  return c;
}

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
    if (size != sizeof(drmModeModeInfo)) return -22;
    memcpy(&g_drm.blob_mode, data, size);
    *id = kBlob;
    return 0;
  };
  d.destroy_property_blob = [](int, uint32_t id) {
    g_drm.blob_destroyed = id == kBlob;
    return 0;
  };
  d.atomic_alloc = []() { return reinterpret_cast<drmModeAtomicReq*>(new int(0)); };
  d.atomic_add_property = [](drmModeAtomicReq*, uint32_t obj, uint32_t prop, uint64_t value) {
    g_drm.added.push_back({obj, prop, value});
    return int(g_drm.added.size());
  };
  d.atomic_commit = [](int, drmModeAtomicReq*, uint32_t flags, void*) {
    g_drm.commit_flags = flags;
    g_drm.commits++;
    return g_drm.commit_result;
  };
  d.atomic_free = [](drmModeAtomicReq* r) { delete reinterpret_cast<int*>(r); };
}

FakeProperty Orientation(const char* current) {
  FakeProperty p{9, "panel orientation", 0,
                 {{0, "Normal"}, {1, "Upside Down"}, {2, "Left Side Up"}, {3, "Right Side Up"}}};
  for (auto& e : p.enums)
    if (e.second == current) p.value = e.first;
  return p;
}

class LeasedOutputTest : public qmtest::LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    saved = Frontend::drm_api;
    g_drm = FakeDrm{};
    g_drm.modes = {Mode(1920, 1080, false), Mode(1080, 1920, true)};
    g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
    g_drm.props[kCrtc] = {{2, "MODE_ID", 0, {}}, {3, "ACTIVE", 0, {}}};
    InstallFakes();
    Frontend::touch_device_ops().folder = no_devices.path();
    start(offering({{"HDMI-A-1", 3}, {"eDP-1", kConnector}}));
  }
  void TearDown() override {
    second_display_release_lease();
    EXPECT_EQ(g_drm.live_objects, 0);
    Frontend::drm_api = saved;
    Frontend::touch_device_ops().folder = "/dev/input";
    LeaseTest::TearDown();
  }
  bool lease(int rotation, const char* touch = nullptr) {
    CaptureStderr();
    bool ok = second_display_lease_output(nullptr, rotation, touch, &out);
    log = GetCapturedStderr();
    return ok;
  }

  Frontend::DrmApi saved;
  qmtest::TempDir no_devices{"input"};
  LeasedOutput out;
  std::string log;
};

}  // namespace

TEST_F(LeasedOutputTest, TakesThePreferredModeAndLinksTheConnector) {
  ASSERT_TRUE(lease(0)) << log;
  EXPECT_EQ(out.width, 1080u);
  EXPECT_EQ(out.height, 1920u);
  EXPECT_EQ(out.connector_id, kConnector);
  EXPECT_EQ(out.lease_fd, second_display_lease_client()->lease_fd);
  EXPECT_GE(out.lease_fd, 0);
  // Linked and given the mode, left inactive, with a mode set allowed.
  using Row = std::array<uint64_t, 3>;
  EXPECT_EQ(g_drm.added, (std::vector<Row>{{kConnector, 1, kCrtc}, {kCrtc, 2, kBlob}, {kCrtc, 3, 0}}));
  EXPECT_EQ(g_drm.commit_flags, 0x400u);
  EXPECT_EQ(g_drm.blob_mode.hdisplay, 1080);
  EXPECT_TRUE(g_drm.blob_destroyed);
  EXPECT_THAT(log, HasSubstr("[second-display] drm-lease: linked connector 5 to CRTC 40\n"));
  EXPECT_THAT(log, HasSubstr("drm-lease: secondary output ready, 1080x1920 rotation 0\n"));
}

TEST_F(LeasedOutputTest, WithoutAPreferredModeTheFirst) {
  g_drm.modes = {Mode(800, 480, false), Mode(1024, 600, false)};
  ASSERT_TRUE(lease(0));
  EXPECT_EQ(out.width, 800u);
  EXPECT_EQ(out.height, 480u);
}

TEST_F(LeasedOutputTest, LinkStepFailuresArePassedOver) {
  struct Case {
    std::function<void()> arrange;
    const char* line;  // null: no line and no commit
  } cases[] = {
      {[] { g_drm.encoder = 12; }, nullptr},
      {[] { g_drm.crtcs.clear(); }, "drm-lease: the lease holds no CRTC"},
      {[] { Frontend::drm_api.set_client_cap = [](int, uint64_t, uint64_t) { return -1; }; },
       "drm-lease: atomic modesetting is unavailable"},
      {[] { g_drm.props[kCrtc].pop_back(); },
       "drm-lease: missing atomic properties for the leased objects"},
      {[] {
         Frontend::drm_api.create_property_blob = [](int, const void*, size_t, uint32_t*) {
           return -12;
         };
       },
       "drm-lease: failed to create the mode blob"},
      {[] { g_drm.commit_result = -13; },
       "drm-lease: failed to link connector 5 to CRTC 40: Permission denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "driven");
    g_drm = FakeDrm{};
    g_drm.modes = {Mode(640, 480, true)};
    g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
    g_drm.props[kCrtc] = {{2, "MODE_ID", 0, {}}, {3, "ACTIVE", 0, {}}};
    InstallFakes();
    c.arrange();
    EXPECT_TRUE(lease(0)) << log;
    EXPECT_THAT(log, Not(HasSubstr("drm-lease: linked")));
    if (c.line) EXPECT_THAT(log, HasSubstr(c.line));
    else EXPECT_EQ(g_drm.commits, 0);
    second_display_release_lease();
    EXPECT_EQ(g_drm.live_objects, 0);
  }
}

TEST_F(LeasedOutputTest, Rotation) {
  struct Case {
    int request;
    const char* orientation;  // null: no such property
    int want;
    const char* line;
  } cases[] = {
      {0, "Right Side Up", 0, nullptr},
      {-1, "Left Side Up", 90, "drm-lease: panel orientation property gives rotation 90"},
      {-1, "Right Side Up", 270, "drm-lease: panel orientation property gives rotation 270"},
      {-1, "Upside Down", 180, "gives rotation 180"},
      {-1, nullptr, 0, "drm-lease: connector reports no panel orientation, assuming unrotated; set QM_SECOND_DISPLAY_ROTATION if the output is sideways"},
      {45, nullptr, 45, "secondary output ready, 1080x1920 rotation 45"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
    if (c.orientation) g_drm.props[kConnector].push_back(Orientation(c.orientation));
    ASSERT_TRUE(lease(c.request)) << log;
    EXPECT_EQ(out.rotation, c.want);
    if (c.line) EXPECT_THAT(log, HasSubstr(c.line));
    else EXPECT_THAT(log, Not(HasSubstr("orientation")));
    second_display_release_lease();
  }
}

TEST_F(LeasedOutputTest, NoModeGivesTheLeaseBack) {
  g_drm.modes.clear();
  EXPECT_FALSE(lease(0));
  EXPECT_THAT(log, HasSubstr("drm-lease: failed to read a mode from the leased connector"));
  EXPECT_EQ(second_display_lease_client(), nullptr);
  EXPECT_TRUE(qmtest::wait_for([&] { return compositor->leases_destroyed() == 1; }));
  EXPECT_FALSE(second_display_lease_alive());
}

TEST_F(LeasedOutputTest, TouchReaderOnlyWhenChosen) {
  for (const char* choice : {(const char*)nullptr, ""}) {
    ASSERT_TRUE(lease(0, choice));
    EXPECT_EQ(second_display_touch_reader(), nullptr);
    second_display_release_lease();
  }
  ASSERT_TRUE(lease(0, "auto"));
  Frontend::DrmLeaseTouch* reader = second_display_touch_reader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->device_choice, "auto");
  EXPECT_EQ(reader->panel.width, 1080u);
  EXPECT_EQ(reader->panel.height, 1920u);
  second_display_release_lease();
  EXPECT_EQ(second_display_touch_reader(), nullptr);
  EXPECT_EQ(second_display_lease_client(), nullptr);
}

TEST_F(LeasedOutputTest, LeaseAliveUntilTheCompositorFinishesIt) {
  EXPECT_FALSE(second_display_lease_alive());
  ASSERT_TRUE(lease(0));
  EXPECT_TRUE(second_display_lease_alive());
  compositor->finish_leases();
  EXPECT_TRUE(qmtest::wait_for([] { return !second_display_lease_alive(); }));
}

TEST_F(LeasedOutputTest, ProbeOnlyAsks) {
  CaptureStderr();
  EXPECT_TRUE(second_display_probe_lease(nullptr));
  EXPECT_FALSE(second_display_probe_lease("DSI-9"));
  std::string text = GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("connector 'eDP-1' is offered"));
  EXPECT_THAT(text, HasSubstr("(wanted 'DSI-9', 2 offered)"));
  EXPECT_TRUE(compositor->requested().empty());
  EXPECT_EQ(second_display_lease_client(), nullptr);
}
