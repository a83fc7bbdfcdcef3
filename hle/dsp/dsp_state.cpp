// The DSP section of the quick save. The caller holds the DSP lock.
#include <cmath>
#include <cstring>

#include "hle/dsp/dsp_internal.h"
#include "runtime/runtime.h"

namespace {

// Saving copies the live DSP into one flat section and writes that out part by part. Loading reads
// the same parts back, checks the section as a whole, and only then touches g_dsp, so a refused
// section leaves the running DSP as it was. Events travel as object numbers, which a load turns
// back into kernel objects and retains for their slots. Save and load walk one shared table of
// parts, so the byte order is set in a single place.
bool flag(uint8_t v) { return v <= 1; }

bool finite_gains(const float (&g)[3][4]) {
  for (const auto& bus : g) {
    for (float v : bus) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

bool buffer_valid(const DspBuffer& b) {
  return b.format <= 3 && (b.channels == 1 || b.channels == 2) && !(b.length & 0x80000000u) &&
         flag(b.looping) && flag(b.queued) && flag(b.repeat) && flag(b.history_flag);
}

// The object of a saved number: null for 0, else it must be an event.
bool resolve_event(uint32_t number, KernelObject** out) {
  *out = nullptr;
  if (number == 0) return true;
  // No reference is taken here. The pointer is only borrowed, and dsp_apply_section retains it
  // before putting it in a slot.
  KernelObject* o = kernel_object_at(number);
  if (!o || o->kind != KOBJ_EVENT) return false;
  *out = o;
  return true;
}

}  // namespace

// A state file is outside input: a source must be one the frames could have
// made, so that no count, index or position leads a frame astray.
bool dsp_source_valid(const DspSource& s) {
  if (s.queue_count > DSP_QUEUE_MAX || s.format > 3 || (s.channels != 1 && s.channels != 2))
    return false;
  if (!flag(s.enabled) || !flag(s.started) || !flag(s.playing)) return false;
  for (uint8_t r : s.ramping) {
    if (!flag(r)) return false;
  }
  // NaN would slip past both range comparisons, as each is false for it, so finiteness needs its
  // own test.
  if (!std::isfinite(s.position) || s.position < 0 || s.position > 8.0e12) return false;
  if (!std::isfinite(s.rate) || s.rate < 0 || s.rate > 65536.0f) return false;
  if (!finite_gains(s.gain) || !finite_gains(s.gain_from)) return false;
  if (s.sample_index < 0 || s.sample_index > 0xFFFFFFFFll) return false;
  // The upper bound is the sample limit counted in groups of 14: 0xFFFFFFFF / 14 = 306783378. The
  // one negative value let through is -1.
  if (s.adpcm_frame_index < -1 || s.adpcm_frame_index > 0xFFFFFFFFll / 14) return false;
  // The current buffer is checked only while the source plays; a stopped source may hold old or
  // empty data there.
  if (s.playing && !buffer_valid(s.buffer)) return false;
  for (int i = 0; i < s.queue_count; ++i) {
    if (!buffer_valid(s.queue[i])) return false;
    // Queued ids must not fall from one entry to the next: 3, 3, 7 passes, while 3, 7, 5 is
    // refused.
    if (i > 0 && s.queue[i - 1].id > s.queue[i].id) return false;
  }
  return true;
}

void dsp_capture_section(DspSection* s) {
  memset(s, 0, sizeof *s);
  // Pointers mean nothing to a later run, so events are stored by number.
  for (int c = 0; c < 4; ++c) s->pipe_events[c] = kernel_object_index(g_dsp.pipe_events[c].load());
  s->semaphore_event = kernel_object_index(g_dsp.semaphore_event.load());
  s->running = uint32_t(g_dsp.running.load());
  memcpy(s->pipe, g_dsp.pipe, sizeof s->pipe);
  s->pipe_length = g_dsp.pipe_length;
  s->frame_counter = g_dsp.frame_counter.load();
  memcpy(s->sources, g_dsp.sources, sizeof s->sources);
  memcpy(s->volumes, g_dsp.volumes, sizeof s->volumes);
  memcpy(s->aux_enable, g_dsp.aux_enable, sizeof s->aux_enable);
}

namespace {

// True when every value is one the DSP could have made; the events resolved.
bool section_sound(const DspSection& s, KernelObject* (&events)[4], KernelObject** semaphore) {
  // On a false return the events may be only partly filled in, so the caller must not use them.
  for (int c = 0; c < 4; ++c) {
    if (!resolve_event(s.pipe_events[c], &events[c])) return false;
  }
  if (!resolve_event(s.semaphore_event, semaphore)) return false;
  if (s.running > 1 || s.frame_counter > 0xFFFF) return false;
  for (const DspSource& src : s.sources) {
    if (!dsp_source_valid(src)) return false;
  }
  for (float v : s.volumes) {
    if (!std::isfinite(v)) return false;
  }
  return s.aux_enable[0] <= 1 && s.aux_enable[1] <= 1;
}

}  // namespace

int dsp_apply_section(const DspSection& s) {
  KernelObject* events[4];
  KernelObject* semaphore;
  if (!section_sound(s, events, &semaphore)) return -1;
  for (int c = 0; c < 4; ++c) {
    // The retain comes before the swap because dsp_set_event releases the object it replaces. If
    // the slot already holds this same event, the other order could drop its last reference.
    kernel_object_retain(events[c]);
    dsp_set_event(g_dsp.pipe_events[c], events[c]);
  }
  kernel_object_retain(semaphore);
  dsp_set_event(g_dsp.semaphore_event, semaphore);
  g_dsp.running.store(int(s.running));
  memcpy(g_dsp.pipe, s.pipe, sizeof g_dsp.pipe);
  // pipe_read moves bytes according to pipe_length, so a length beyond the array becomes an empty
  // pipe instead of failing the load.
  g_dsp.pipe_length = s.pipe_length > sizeof g_dsp.pipe ? 0 : s.pipe_length;
  g_dsp.frame_counter.store(s.frame_counter);
  memcpy(g_dsp.sources, s.sources, sizeof g_dsp.sources);
  memcpy(g_dsp.volumes, s.volumes, sizeof g_dsp.volumes);
  memcpy(g_dsp.aux_enable, s.aux_enable, sizeof g_dsp.aux_enable);
  dsp_ring_discard();
  return 0;
}

namespace {

// The section's parts in their saved order.
struct Part {
  void* data;
  size_t size;
};
constexpr int kParts = 9;
// This order and these sizes are the file layout: changing either makes states saved earlier
// unreadable. The entries point into s, which must outlive them.
void section_parts(DspSection& s, Part (&p)[kParts]) {
  p[0] = {s.pipe_events, sizeof s.pipe_events};
  p[1] = {&s.semaphore_event, 4};
  p[2] = {&s.running, 4};
  p[3] = {s.pipe, sizeof s.pipe};
  p[4] = {&s.pipe_length, 4};
  p[5] = {&s.frame_counter, 4};
  p[6] = {s.sources, sizeof s.sources};
  p[7] = {s.volumes, sizeof s.volumes};
  p[8] = {s.aux_enable, sizeof s.aux_enable};
}

}  // namespace

void dsp_save_state(StateWriter* w) {
  DspSection s;
  dsp_capture_section(&s);
  Part parts[kParts];
  section_parts(s, parts);
  for (const Part& p : parts) state_put(w, p.data, p.size);
}

int dsp_load_state(StateReader* r) {
  DspSection s;
  Part parts[kParts];
  section_parts(s, parts);
  for (const Part& p : parts) state_get(r, p.data, p.size);
  // A check pass judges the section but leaves g_dsp alone.
  if (!r->damaged && r->check) {
    KernelObject* events[4];
    KernelObject* semaphore;
    if (!section_sound(s, events, &semaphore)) r->damaged = 1;
    return r->damaged ? -1 : 0;
  }
  // The damaged test comes first, so a section that was not read properly is never applied.
  if (r->damaged || dsp_apply_section(s) != 0) {
    r->damaged = 1;
    return -1;
  }
  return 0;
}
