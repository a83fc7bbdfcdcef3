// The GX statistics lines, the hang report, and the GSP's part of quick save
// and load.
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Prints GX statistics and a hang report to stderr, brings GX work to rest, and saves and loads
// the service's state. Statistics are growth since baselines kept in g_gsp, so each print covers
// the time since the previous one. The saved state is a plain sequence without field names, so
// gsp_save_state and gsp_load_state must handle the same fields in the same order. Loading parses
// into locals first, then replaces the live objects and drops work in progress. Neither of those
// two takes the GSP lock itself, whereas gsp_quiesce returns with it held.
double mean_ms(uint64_t total_ns, uint64_t n) { return n ? double(total_ns) / 1e6 / double(n) : 0; }

const char* event_state(KernelObject* event) {
  if (!event) return "none";
  // Read without the kernel mutex, like the kernel's own report: the report
  // must not wait for a lock whose holder it may be describing.
  int32_t signalled = std::atomic_ref<int32_t>(event->signalled).load(std::memory_order_relaxed);
  return signalled ? "signaled" : "clear";
}

// ZUM_HANG_DUMP: "address[:length],..." in hexadecimal, 64 bytes by default.
void hang_dump(const char* spec) {
  const char* p = spec;
  while (*p) {
    char* end;
    uint32_t address = uint32_t(strtoul(p, &end, 16));
    if (end == p) return;
    // The length is hexadecimal too: "100000:20" dumps 32 bytes, as rows at 00100000 and 00100010.
    uint32_t length = 64;
    p = end;
    if (*p == ':') {
      length = uint32_t(strtoul(p + 1, &end, 16));
      if (end == p + 1) return;
      p = end;
    }
    // A zero address or length prints nothing, but parsing goes on with the next item.
    if (address && length && native_guest_base) {
      for (uint32_t off = 0; off < length; off += 16) {
        uint32_t row = address + off;
        // The row address has wrapped past the top of the 32-bit space, so the dump of this item
        // ends.
        if (row < address) break;
        fprintf(stderr, "hang: %08x:", row);
        for (uint32_t w = 0; w < 16 && off + w < length; w += 4) {
          uint32_t at = row + w, v;
          // An unreadable word ends only its own row; later rows are still tried.
          if (!guest_range_ok(at, 4)) break;
          memcpy(&v, guest_ptr(at), 4);
          fprintf(stderr, " %08x", v);
        }
        fputc('\n', stderr);
      }
    }
    if (*p != ',') return;
    ++p;
  }
}

void put_u32(StateWriter* w, uint32_t v) { state_put(w, &v, 4); }

uint32_t get_u32(StateReader* r) {
  uint32_t v = 0;
  state_get(r, &v, 4);
  return v;
}

// The object of a saved index, with a reference for the service; null when
// it is not of that kind.
KernelObject* object_of_kind(uint32_t index, uint32_t kind) {
  KernelObject* o = kernel_object_at(index);
  // The kind is checked before the reference is taken, so a refused object needs no release.
  if (!o || o->kind != kind) return nullptr;
  kernel_object_retain(o);
  return o;
}

}  // namespace

void gx_print_stats() {
  if (!gsp_switches().stats) return;
  gsp_lock();
  fprintf(stderr, "gx: vblanks %llu, held %llu (delivered late %llu);",
          (unsigned long long)g_gsp.stat_ticks, (unsigned long long)g_gsp.stat_held,
          (unsigned long long)g_gsp.stat_late);
  for (int id = 1; id <= 5; ++id) {
    if (!g_gsp.id_count[id]) continue;
    fprintf(stderr, " %02x: %llu x %.2f ms", id, (unsigned long long)g_gsp.id_count[id],
            mean_ms(g_gsp.id_ns[id], g_gsp.id_count[id]));
  }
  fprintf(stderr, "; trigger->start %llu x %.3f ms, irq->trigger %llu x %.3f ms\n",
          (unsigned long long)g_gsp.trigger_to_start_n,
          mean_ms(g_gsp.trigger_to_start_ns, g_gsp.trigger_to_start_n),
          (unsigned long long)g_gsp.irq_to_trigger_n,
          mean_ms(g_gsp.irq_to_trigger_ns, g_gsp.irq_to_trigger_n));
  // These totals are means over the interval since the last print, so they restart here, under the
  // same lock hold that printed them.
  g_gsp.trigger_to_start_ns = g_gsp.trigger_to_start_n = 0;
  g_gsp.irq_to_trigger_ns = g_gsp.irq_to_trigger_n = 0;

  uint32_t frames = gsp_top_frame_count.load();
  uint32_t n = frames - g_gsp.frames_at_stats;
  // With no swap since the last print the divisor becomes 1, which avoids dividing by zero and
  // shows the plain totals.
  if (n == 0) n = 1;
  uint64_t vk[12];
  gsp_vk_counters(vk);
  const uint64_t* was = g_gsp.vk_at_stats;
  // For example, 32,000,000 ns of growth over 4 frames at scale 1e6 gives 8.00 ms per frame.
  auto per = [&](int i, double scale) { return double(vk[i] - was[i]) / scale / n; };
  fprintf(stderr,
          "gx: per frame: lists %.2f ms = draws %.2f (textures %.2f) + flush %.2f + rest; waits "
          "for the GPU %.2f, write-backs %.2f (waits included); hashing %.2f; GPU busy %.2f\n",
          per(0, 1e6), per(1, 1e6), per(2, 1e6), per(3, 1e6), per(4, 1e6), per(5, 1e6),
          per(6, 1e6), per(7, 1e3));
  fprintf(stderr,
          "gx: GPU waits per frame: textures/targets %.2f, GX commands %.2f, set reuse %.2f + "
          "%.2f ms\n",
          per(8, 1e6), per(9, 1e6), per(10, 1e6), per(11, 1e6));
  memcpy(g_gsp.vk_at_stats, vk, sizeof vk);
  g_gsp.frames_at_stats = frames;
  // The lock is let go while the kernel prints its own figures, then taken again to clear the
  // remaining counts.
  gsp_unlock();
  kernel_print_token_stats();
  gsp_lock();
  g_gsp.stat_ticks = g_gsp.stat_held = g_gsp.stat_late = 0;
  memset(g_gsp.id_ns, 0, sizeof g_gsp.id_ns);
  memset(g_gsp.id_count, 0, sizeof g_gsp.id_count);
  gsp_unlock();
}

// Every value read here is an atomic or guest memory, but for the events'
// states: those need the GSP lock (which keeps the service's events alive),
// taken only for a short bounded wait, so a thread stuck holding it cannot
// stop the report.
void gsp_hang_report() {
  fprintf(stderr, "hang: gsp gx_busy %d gx_pending %d irq_hold %d nheld %d snapshots %d\n",
          g_gsp.gx_busy.load(), g_gsp.gx_pending.load(), g_gsp.sync_triggers.load(),
          g_gsp.held_count.load(), g_gsp.snapshot_count.load());
  int64_t last = g_gsp.last_given_ns.load();
  // Prints -1 when no VBlank has been given yet.
  double ago = last ? double(native_now_ns() - last) / 1e6 : -1;
  fprintf(stderr, "hang: gsp VBlanks: %u ticks, %u held back, %u given, the last given %.0f ms ago%s\n",
          gx_frame_stats.vblanks.load(), gx_frame_stats.vblanks_held.load(),
          g_gsp.vblanks_given.load(), ago, g_gsp.vblank_held.load() ? ", one held back now" : "");
  uint32_t address = g_gsp.block_address.load();
  // The whole block is range-checked once, so the header reads in the loop need no check of their
  // own.
  if (g_gsp.block.load() && address && native_guest_base && guest_range_ok(address, GSP_BLOCK_SIZE)) {
    const uint8_t* block = guest_ptr(address);
    // A failed attempt costs only the event states: the queue headers are still printed, and the
    // lock is released below only if it was taken here.
    bool locked = native_lock_within(&g_gsp.lock, 50);
    int threads = g_gsp.thread_count.load();
    for (int t = 0; t < threads; ++t) {
      fprintf(stderr,
              "hang:  gsp thread %d: interrupt queue header %08x, GX queue header %08x, event %s\n",
              t, gsp_load_word(block + uint32_t(t) * GSP_RELAY_STRIDE),
              gsp_load_word(block + GSP_GXQ_OFFSET + uint32_t(t) * GSP_GXQ_STRIDE),
              locked ? event_state(g_gsp.events[t].load()) : "not read (the GSP lock is held)");
    }
    if (locked) gsp_unlock();
  }
  dsp_hang_report();
  state_findstr();
  if (const char* dump = gsp_switches().hang_dump) hang_dump(dump);
}

// Waits at most the given number of passes for GX work to end. Both returns leave the GSP lock
// held, so the caller must release it, after success (0) and after giving up (-1) alike.
int gsp_quiesce(int passes) {
  gsp_lock();
  for (int pass = 0; pass < passes; ++pass) {
    int queued = gsp_queued_commands();
    bool busy = g_gsp.gx_busy.load();
    // All four must hold at once: no command running, no wake pending, nothing queued and no
    // synchronous trigger, whose held interrupts would still be undelivered.
    if (!busy && !g_gsp.gx_pending.load() && queued == 0 && g_gsp.sync_triggers.load() == 0) {
      pica_vk_write_back_all();
      return 0;
    }
    // Commands are queued but nobody is running them, so the GX thread is woken; otherwise the
    // wait below could pass without progress.
    if (!busy && queued) {
      g_gsp.gx_pending.store(1);
      pthread_cond_signal(&g_gsp.wake);
    }
    gsp_wait_for(&g_gsp.idle, 1000000);
  }
  return -1;
}

void gsp_save_state(StateWriter* w) {
  // Pointers mean nothing in a later run, so objects are saved by their kernel index and looked up
  // again on load.
  put_u32(w, kernel_object_index(g_gsp.block.load()));
  put_u32(w, uint32_t(g_gsp.thread_count.load()));
  // Every slot is written, used or not, because the loader reads a fixed number of them.
  for (auto& e : g_gsp.events) put_u32(w, kernel_object_index(e.load()));
  state_put(w, g_gsp.records, sizeof g_gsp.records);
  put_u32(w, uint32_t(g_gsp.lcd_flag));
  put_u32(w, gsp_top_frame_count.load());
  put_u32(w, uint32_t(g_gsp.vblank_held.load()));
  // The shadow is saved sparsely, as a count followed by index and value pairs: if only word 3 is
  // set, to 7, this writes 1, 3, 7.
  uint32_t n = 0;
  if (g_gsp.shadow) {
    for (uint32_t i = 0; i < GSP_SHADOW_WORDS; ++i) n += g_gsp.shadow[i] != 0;
  }
  put_u32(w, n);
  // n is 0 when there is no shadow, which keeps the loop from touching a null pointer.
  for (uint32_t i = 0; n && i < GSP_SHADOW_WORDS; ++i) {
    if (!g_gsp.shadow[i]) continue;
    put_u32(w, i);
    put_u32(w, g_gsp.shadow[i]);
  }
}

int gsp_load_state(StateReader* r) {
  // Read whole before anything live changes: a damaged section leaves the
  // running service as it was.
  uint32_t block_index = get_u32(r);
  uint32_t threads = get_u32(r);
  uint32_t event_index[GSP_MAX_THREADS];
  for (auto& e : event_index) e = get_u32(r);
  ScreenFramebufferRecord records[2];
  state_get(r, records, sizeof records);
  uint32_t lcd_flag = get_u32(r);
  get_u32(r);  // the swap count: the frame loop's count goes on from where it is
  uint32_t held = get_u32(r);
  uint32_t n = get_u32(r);
  std::vector<uint32_t> pairs;
  // The count comes from the file, so the loop also stops at the first damaged read instead of
  // running up to a bogus n.
  for (uint32_t i = 0; i < n && !r->damaged; ++i) {
    uint32_t index = get_u32(r), value = get_u32(r);
    if (r->damaged) break;
    // An index outside the shadow is skipped without failing the load; the write through these
    // pairs further down relies on this check.
    if (index < GSP_SHADOW_WORDS) {
      pairs.push_back(index);
      pairs.push_back(value);
    }
  }
  if (r->damaged) return -1;
  // A check run ends here: the section was readable and nothing live has changed.
  if (r->check) return 0;

  KernelObject* block = object_of_kind(block_index, KOBJ_SHMEM);
  // The queues and framebuffer info are reached by fixed offsets into the block, so a smaller one
  // is refused and its new reference given back.
  if (block && block->size < GSP_BLOCK_SIZE) {
    kernel_object_release(block);
    block = nullptr;
  }
  // The new block is in place before the service's reference to the old one is dropped; the events
  // below follow the same order.
  kernel_object_release(g_gsp.block.exchange(block));
  // Loops over threads index the events array with this count, so a larger saved value is cut to
  // the array's size.
  g_gsp.thread_count.store(int(threads < GSP_MAX_THREADS ? threads : GSP_MAX_THREADS));
  for (int t = 0; t < GSP_MAX_THREADS; ++t) {
    kernel_object_release(g_gsp.events[t].exchange(object_of_kind(event_index[t], KOBJ_EVENT)));
  }
  memcpy(g_gsp.records, records, sizeof records);
  g_gsp.lcd_flag = lcd_flag ? 1 : 0;
  g_gsp.vblank_held.store(held ? 1 : 0);
  uint32_t* shadow = gsp_shadow();
  // Only non-zero words were saved, so the rest must be cleared or registers from before the load
  // would survive.
  memset(shadow, 0, GSP_SHADOW_WORDS * 4);
  for (size_t i = 0; i < pairs.size(); i += 2) shadow[pairs[i]] = pairs[i + 1];
  // Snapshots, held interrupts and pending wakes belong to the run before the load and must not
  // reach the restored game.
  gx_free_snapshots();
  g_gsp.sync_triggers.store(0);
  g_gsp.held_count.store(0);
  g_gsp.gx_pending.store(0);
  g_gsp.spin_deadline = 0;
  return 0;
}
