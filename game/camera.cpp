// The world camera for the picture the runtime shows. The game sets its
// camera up for the 3DS's 5:3 top screen; the hooks hand that set-up the
// shown aspect and, with wide culling, a field of view widened to match. Where
// the game reads its field of view back it gets its own, and the world map's
// objects are drawn farther out.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "game/game_internal.h"
#include "overlay/overlay.h"
#include "runtime/guest_cpu.h"
#include "settings/settings.h"

namespace {

// Hooks the game's projection set-up and changes its arguments in the guest's registers before the
// game uses them. The first qm_camera_patches_frame compares instruction words and installs the
// main hook; the companions follow only if that worked. When qm_wide_camera_projection widens a
// field of view, it leaves the widened and original values in a small ring, where qm_fov_readback
// finds the original for game code that reads the value back. The ring is atomic so that the two
// callbacks may run on different threads.
constexpr uint32_t kCameraSetup = 0x265BC0;      // s2 field of view (radians), s3 aspect
// A callback tells its caller by the link register, which holds the address of the call plus 4:
// 0x274638 gives 0x27463C.
constexpr uint32_t kWorldCameraCall = 0x274638;  // bl kCameraSetup
constexpr uint32_t kWorldCameraReturn = 0x27463C;
constexpr uint32_t kReadbackCalls[2] = {0x158CB4, 0x324334};
constexpr uint32_t kReadbackWords[2] = {0xEB043DFD, 0xEBFD105D};
constexpr uint32_t kMapObjectsCall = 0x1C5994;  // bl kMapProjection
constexpr uint32_t kMapObjectsReturn = 0x1C5998;
constexpr uint32_t kMapProjection = 0x24DDF8;
constexpr QmCodeWord kMapWords[] = {{0x1C5994, 0xEB022117}, {0x1C59C0, 0x44FA0000}};

constexpr float kGameAspect = 1.6666666f;  // 5:3
constexpr float kWideAspect = 1.7777778f;  // 16:9
constexpr float kDegrees = 57.295776f;
constexpr float kMapFar = 3000.0f;
constexpr int kProjlogLines = 20;
constexpr int kFarAtLines = 3;

// One widened field of view and the game's own, both in degrees. A widened value of 0 marks the
// entry as empty.
struct Ring {
  std::atomic<float> widened{0}, game{0};
};

struct Camera {
  bool installed = false;  // the first frame has run
  Ring ring[4];
  std::atomic<uint32_t> ring_next{0};
  bool projlog = false;
  std::atomic<int> projlog_lines{0};
  uint32_t far_caller = 0;
  float far_factor = 1.0f;
  std::atomic<int> far_calls{0};
};
Camera g_camera;

bool starts_with_0(const char* s) { return s && s[0] == '0'; }

bool wide_culling() { return QM::published_settings.wide_culling.load(std::memory_order_relaxed); }

// The shown aspect; a map zoom narrows the part of the world in view.
float effective_aspect() {
  const float aspect = qm_output_aspect.load(std::memory_order_relaxed);
  const float zoom = qm_map_zoom.load(std::memory_order_relaxed);
  return zoom > 1.0f ? aspect / zoom : aspect;
}

// Keeps the pair for the game's read-backs; writers fill an entry's game
// value before its widened value, so a reader that sees the one sees both.
void remember(float widened, float game) {
  // A camera set up again with the same view must not use up a second entry, or four frames would
  // push out the other pairs.
  for (Ring& r : g_camera.ring) {
    if (r.widened.load() == widened) return;
  }
  Ring& r = g_camera.ring[g_camera.ring_next.fetch_add(1) % 4];
  // Zero hides the entry from a new lookup while its game value is being replaced.
  r.widened.store(0);
  r.game.store(game);
  r.widened.store(widened);
}

// Steps that only make sense with the world camera hooked.
void install_camera_companions() {
  int hooked = 0;
  const char* why = "not this game's code";
  if (starts_with_0(getenv("ZUM_QM_OWN_FOV"))) {
    why = "ZUM_QM_OWN_FOV=0";
  } else {
    for (int i = 0; i < 2; ++i) {
      if (qm_read32(kReadbackCalls[i]) != kReadbackWords[i]) continue;
      // Hooks the instruction after the call, where the returned field of view is in s0.
      if (qm_add_hook(kReadbackCalls[i] + 4, qm_fov_readback)) {
        ++hooked;
      } else {
        why = "the hook table is full";
      }
    }
  }
  if (hooked != 2) {
    fprintf(stderr, "qm: %d of the camera's copies of its field of view see the game's own (%s)\n",
            hooked, why);
  }
  if (qm_words_match(kMapWords) && qm_add_hook(kMapProjection, qm_far_map_objects)) {
    fprintf(stderr, "qm: the map objects drawn to 3000 from the camera (0x%06X)\n",
            kMapObjectsCall);
  }
  // The form is address:factor, so "1C5998:2" doubles the far distance for the caller returning to
  // 0x1C5998. Without a colon the factor is 1, which logs the distances and leaves them as they
  // are.
  if (const char* far = getenv("ZUM_QM_FAR_AT")) {
    const char* p = far;
    uint32_t caller = 0;
    qm_parse_hex(&p, &caller);
    g_camera.far_caller = caller;
    const char* colon = strchr(far, ':');
    g_camera.far_factor = colon ? strtof(colon + 1, nullptr) : 1.0f;
    qm_add_hook(kMapProjection, qm_far_at_scale);
  }
  for (uint32_t a : qm_parse_address_list(getenv("ZUM_QM_OWN_FOV_AT"))) {
    qm_add_hook(a, qm_fov_readback);
  }
}

}  // namespace

void qm_camera_patches_frame(double now_seconds) {
  // The attempt is made once: a failed check is not tried again on later frames.
  if (!g_camera.installed) {
    g_camera.installed = true;
    g_camera.projlog = getenv("ZUM_QM_PROJLOG") != nullptr;
    const char* wide = getenv("ZUM_QM_WIDE_CAMERA");
    const char* why = nullptr;
    if (starts_with_0(wide)) {
      // The upper half 0xE92D is ARM's push, accepted here with whichever registers it saves. The
      // call is compared whole, since 0xEBFFC560 at 0x274638 branches to 0x265BC0, the very
      // function being hooked.
      why = "ZUM_QM_WIDE_CAMERA=0";
    } else if ((qm_read32(kCameraSetup) & 0xFFFF0000u) != 0xE92D0000u ||
               qm_read32(kWorldCameraCall) != 0xEBFFC560u) {
      why = "not this game's code";
    } else if (!qm_add_hook(kCameraSetup, qm_wide_camera_projection)) {
      why = "the hook table is full";
    }
    if (why) {
      fprintf(stderr, "qm: the world's camera kept at the 3DS's view (%s)\n", why);
    } else {
      fprintf(stderr, "qm: the world's camera set up for the whole view (0x%06X)\n", kCameraSetup);
      install_camera_companions();
    }
    qm_traces_first_frame();
  }
  qm_aspect_debug_frame(now_seconds);
}

// Leaves the registers alone unless this is the world camera's call with the 5:3 aspect and a
// plausible field of view. The tests are written as !(x < y) so that a NaN fails them too.
void qm_wide_camera_projection(GuestThread* t) {
  GuestCpu& c = *guest_cpu(t);
  if (c.r[14] != kWorldCameraReturn || qm_3ds_mode_on.load(std::memory_order_relaxed)) return;
  const float a = qm_float(c.s[3]);
  if (!(std::fabs(a - kGameAspect) < 0.001f)) return;
  const float shown = effective_aspect();
  const float d = qm_float(c.s[2]);
  if (!(d > 0.01f && d < 2.5f)) return;
  float e;
  if (shown > a + 0.001f) {
    if (!(shown < 8.0f)) return;
    // Without wide culling the aspect alone changes. The field of view stays the game's, so there
    // is no pair to remember.
    if (!wide_culling()) {
      c.s[3] = qm_bits(shown);
      return;
    }
    // The tangent of the half angle is scaled, not the angle. For 0.8 radians at 16:9 the ratio is
    // 1.0667, and the result is about 0.847.
    e = 2.0f * std::atan((shown / a) * std::tan(d / 2.0f));
  } else if (shown < a - 0.001f) {
    if (!(shown > 1.0f) || !wide_culling()) return;
    const bool widescreen = QM::published_settings.widescreen.load(std::memory_order_relaxed);
    // Scaling by the reference aspect over the shown one keeps tan(half angle) times aspect at the
    // reference's value. At 4:3 with widescreen off, h is 1.25 and 0.8 radians become about 0.972.
    const float h = (widescreen ? kWideAspect : kGameAspect) / shown;
    if (!(h > 1.0f)) return;
    e = 2.0f * std::atan(std::tan(d / 2.0f) * h);
  } else {
    return;
  }
  // Stays short of pi, where the tangent of the half angle has no finite value.
  if (!(e < 3.0f)) return;
  // The set-up takes radians but the read-backs compare degrees, so the pair is converted here.
  remember(e * kDegrees, d * kDegrees);
  c.s[2] = qm_bits(e);
  c.s[3] = qm_bits(shown);
}

// Matches by value within 0.001 degrees, so a field of view that was not widened passes through
// untouched.
void qm_fov_readback(GuestThread* t) {
  GuestCpu& c = *guest_cpu(t);
  const float seen = qm_float(c.s[0]);
  for (const Ring& r : g_camera.ring) {
    const float widened = r.widened.load();
    if (!(widened > 0.0f) || !(std::fabs(widened - seen) < 0.001f)) continue;
    const float game = r.game.load();
    c.s[0] = qm_bits(game);
    if (g_camera.projlog && g_camera.projlog_lines.fetch_add(1) < kProjlogLines) {
      fprintf(stderr, "projlog: at %06x the field of view read back as %.3f, given as %.3f\n",
              c.r[15], seen, game);
    }
    return;
  }
}

void qm_far_map_objects(GuestThread* t) {
  GuestCpu& c = *guest_cpu(t);
  if (c.r[14] != kMapObjectsReturn || !wide_culling() ||
      qm_3ds_mode_on.load(std::memory_order_relaxed)) {
    return;
  }
  // Raises the far distance to at least 3000; a larger one is kept.
  if (qm_float(c.s[3]) < kMapFar) c.s[3] = qm_bits(kMapFar);
}

void qm_far_at_scale(GuestThread* t) {
  GuestCpu& c = *guest_cpu(t);
  if (c.r[14] != g_camera.far_caller) return;
  const float far = qm_float(c.s[3]);
  const float scaled = far * g_camera.far_factor;
  if (g_camera.far_calls.fetch_add(1) < kFarAtLines) {
    fprintf(stderr, "farat: near %g far %g -> %g\n", qm_float(c.s[2]), far, scaled);
  }
  c.s[3] = qm_bits(scaled);
}

QmFovPair qm_fov_ring_entry(int i) {
  const Ring& r = g_camera.ring[i & 3];
  return {r.widened.load(), r.game.load()};
}

// Clears the state but removes no hook, and puts the aspect back to 16:9 with no zoom.
void qm_camera_reset_for_tests() {
  g_camera.installed = false;
  for (Ring& r : g_camera.ring) {
    r.widened.store(0);
    r.game.store(0);
  }
  g_camera.ring_next.store(0);
  g_camera.projlog = false;
  g_camera.projlog_lines.store(0);
  g_camera.far_caller = 0;
  g_camera.far_factor = 1.0f;
  g_camera.far_calls.store(0);
  qm_output_aspect.store(1.7777778f);
  qm_map_zoom.store(1.0f);
}
