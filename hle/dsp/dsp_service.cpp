// dsp::DSP: the pipe through which the game starts the DSP, its interrupt
// events, and the thread that stands in for the DSP's firmware.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "hle/dsp/dsp_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

DspState g_dsp;

namespace {

// What pipe 2 gives once the DSP runs: the count of structure addresses,
// then their DSP addresses (frame counter, source configurations, source
// statuses, ADPCM coefficients, mixer configuration, ...).
constexpr uint16_t kAddressList[16] = {0x000F, 0xBFFF, 0x9E92, 0x8680, 0xA792, 0x9430,
                                       0x8400, 0x8540, 0x9492, 0x8710, 0x8410, 0xA912,
                                       0xAA12, 0xAAD2, 0xAC52, 0xAC5C};

std::once_flag g_thread_once;
std::atomic<int> g_no_thread{0};

void start_thread() {
  if (g_no_thread.load()) return;
  std::call_once(g_thread_once, [] {
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    if (pthread_create(&th, &a, dsp_thread, nullptr) != 0) {
      fprintf(stderr, "dsp: cannot start the audio thread\n");
    }
    pthread_attr_destroy(&a);
  });
}

void pipe_write(uint32_t channel, uint32_t size, uint32_t address) {
  if (channel != 2 || size == 0) return;
  uint8_t state = *guest_ptr(address);  // landed before the DSP lock
  kernel_trace("dsp: audio pipe state change %u", state);
  if ((state & 0xFD) == 0) {
    g_dsp.running.store(1);
    memcpy(g_dsp.pipe, kAddressList, sizeof kAddressList);
    g_dsp.pipe_length = sizeof kAddressList;
  } else {
    g_dsp.running.store(0);
  }
  kernel_signal_event(g_dsp.pipe_events[2].load());
}

// Bytes of pipe 2 into the caller's static buffer; returns how many left the pipe.
uint32_t pipe_read(GuestThread* thread, uint32_t channel, uint32_t size, uint32_t* address) {
  *address = 0;
  uint32_t limit = 0xFFFFFFFFu;
  if (thread && guest_range_ok(thread->cpu.tpidruro + IPC_STATIC_BUFFER_OFFSET, 8)) {
    uint32_t words[2];
    memcpy(words, guest_ptr(thread->cpu.tpidruro + IPC_STATIC_BUFFER_OFFSET), sizeof words);
    *address = words[1];
    if ((words[0] & 0xF) == 2) limit = words[0] >> 14;
  }
  if (channel != 2) return 0;
  uint32_t n = g_dsp.pipe_length < size ? g_dsp.pipe_length : size;
  if (*address) {
    if (n > limit) n = limit;
    if (!guest_range_ok(*address, n)) n = 0;
    pica_game_write(*address, g_dsp.pipe, n);
  }
  memmove(g_dsp.pipe, g_dsp.pipe + n, g_dsp.pipe_length - n);
  g_dsp.pipe_length -= n;
  return n;
}

void register_interrupt(uint32_t interrupt, uint32_t channel, uint32_t handle) {
  if (interrupt == 2 && channel < 4) {
    KernelObject* o = kernel_handle_retain(handle);
    // Only an event can be signalled each frame.
    if (o && o->kind != KOBJ_EVENT) {
      kernel_object_release(o);
      o = nullptr;
    }
    dsp_set_event(g_dsp.pipe_events[channel], o);
  }
  kernel_trace("dsp: RegisterInterruptEvents irq=%u ch=%u event=%x", interrupt, channel, handle);
}

uint32_t semaphore_handle() {
  KernelObject* o = g_dsp.semaphore_event.load();
  if (!o) {
    o = kernel_object_new(KOBJ_EVENT);
    g_dsp.semaphore_event.store(o);
  }
  // The DSP keeps its own reference; each handle holds one more.
  kernel_object_retain(o);
  return kernel_handle_alloc(o);
}

void reset_state() {
  for (auto& e : g_dsp.pipe_events) dsp_set_event(e, nullptr);
  dsp_set_event(g_dsp.semaphore_event, nullptr);
  g_dsp.running.store(0);
  memset(g_dsp.pipe, 0, sizeof g_dsp.pipe);
  g_dsp.pipe_length = 0;
  g_dsp.frame_counter.store(0);
  for (DspSource& s : g_dsp.sources) dsp_source_reset(&s);
  g_dsp.volumes[0] = 1.0f;
  g_dsp.volumes[1] = g_dsp.volumes[2] = 0.0f;
  g_dsp.aux_enable[0] = g_dsp.aux_enable[1] = 0;
}

struct StartState {
  StartState() { reset_state(); }
} g_start_state;

const char* event_word(KernelObject* e) {
  if (!e) return "-";
  return e->signalled ? "signaled" : "clear";
}

}  // namespace

void dsp_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject*) {
  start_thread();
  // WriteProcessPipe's state byte lands before the DSP lock: a landing waits
  // for the GX thread, and a quick save takes the GSP lock before this one.
  if (cmd[0] >> 16 == 0x000D && cmd[2]) pica_game_read(cmd[4], 1);
  if (kernel_read_cut_short()) return;
  std::lock_guard<std::mutex> hold(g_dsp.lock);
  uint32_t header = cmd[0];
  uint32_t id = header >> 16;
  if (header > 0x0021FFFF) id = 0;  // no row
  switch (id) {
    case 0x0001:
    case 0x0002:
    case 0x0004:
      ipc_reply(cmd, (id << 16) | 0x80, 0);
      cmd[2] = 1;
      return;
    case 0x0003:
    case 0x0007:
    case 0x0012:
    case 0x0013:
    case 0x0014:
    case 0x0017:
    case 0x0021:
      ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, 0);
      return;
    case 0x000C: {
      uint32_t address = DSP_MEMORY_BASE + 2 * cmd[1];
      ipc_reply(cmd, 0x000C0080, 0);
      cmd[2] = address;
      return;
    }
    case 0x000D:
      pipe_write(cmd[1], cmd[2], cmd[4]);
      ipc_reply(cmd, 0x000D0040, 0);
      return;
    case 0x000E:
    case 0x0010: {
      uint32_t address;
      uint32_t n = pipe_read(thread, cmd[1], cmd[3] & 0xFFFF, &address);
      ipc_reply(cmd, (id << 16) | 0x82, 0);
      cmd[2] = n;
      cmd[3] = (n << 14) | 2;
      cmd[4] = address;
      return;
    }
    case 0x000F:
    case 0x001F:
      ipc_reply(cmd, (id << 16) | 0x80, 0);
      cmd[2] = 0;
      return;
    case 0x0011:
      ipc_reply(cmd, 0x00110082, 0);
      cmd[2] = 1;
      cmd[3] = 0xA;
      return;
    case 0x0015:
      register_interrupt(cmd[1], cmd[2], cmd[4]);
      ipc_reply(cmd, 0x00150040, 0);
      return;
    case 0x0016: {
      uint32_t handle = semaphore_handle();
      ipc_reply(cmd, 0x00160042, 0);
      cmd[2] = 0;
      cmd[3] = handle;
      return;
    }
    default:
      fprintf(stderr, "svc: unhandled dsp::DSP command %08x (replying success)\n", header);
      ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, 0);
      return;
  }
}

void dsp_lock(int take) {
  if (take) {
    g_dsp.lock.lock();
  } else {
    g_dsp.lock.unlock();
  }
}

void dsp_hang_report() {
  // Events are released only under the DSP lock. A holder that is stuck
  // leaves the reads to chance rather than the report to a wait.
  bool locked = g_dsp.lock.try_lock();
  char line[256];
  int n = snprintf(line, sizeof line, "hang: dsp running %d frame %u pipe irq events",
                   g_dsp.running.load(), g_dsp.frame_counter.load());
  for (auto& e : g_dsp.pipe_events) {
    n += snprintf(line + n, sizeof line - size_t(n), " %s", event_word(e.load()));
  }
  fprintf(stderr, "%s, semaphore event %s\n", line, event_word(g_dsp.semaphore_event.load()));
  if (locked) g_dsp.lock.unlock();
}

void dsp_set_event(std::atomic<KernelObject*>& slot, KernelObject* held) {
  kernel_object_release(slot.exchange(held));
}

void dsp_no_thread_for_tests() { g_no_thread.store(1); }

void dsp_reset_for_tests() {
  std::lock_guard<std::mutex> hold(g_dsp.lock);
  reset_state();
  dsp_frame_reset_for_tests();
}
