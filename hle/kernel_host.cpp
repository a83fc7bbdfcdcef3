// Host services: sleeping, processor count, the power-saving switch, helper
// thread priority, and placing the game's threads on chosen or fast cores.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hle/kernel_internal.h"

namespace {

// Decides which cores the game's threads may use and applies that to each thread that calls
// kernel_pin_game_thread, next to small host helpers for sleeping, priority and the processor
// count. The choice is made once per process, from the environment or from the core speeds under
// /sys, and leaves a core mask and a mode in g_host; mode 1 means the mask applies, 0 means any
// core. The mask covers cores 0 to 31 only. Each pinned thread also records its id in a table
// slot, which a thread-specific key frees when the thread ends.
constexpr int kTidSlots = 64;

struct HostState {
  pthread_once_t choose_once = PTHREAD_ONCE_INIT;
  uint64_t mask = 0;
  int mode = 0;
  std::atomic<uint32_t> tids[kTidSlots] = {};
  pthread_once_t key_once = PTHREAD_ONCE_INIT;
  pthread_key_t key;
  std::atomic<int> pin_error_reported{0};
  std::atomic<int> power_saving{0};
} g_host;

int host_tid() { return int(syscall(SYS_gettid)); }

// The value is the slot index plus one, because pthreads runs no destructor for a null value and
// slot 0 would never be freed.
void forget_key(void* value) { kernel_forget_game_tid(int(reinterpret_cast<uintptr_t>(value))); }

void make_key() { pthread_key_create(&g_host.key, forget_key); }

std::string cpu_list_text(uint64_t mask) {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (!(mask >> i & 1)) continue;
    if (!s.empty()) s += ", ";
    s += std::to_string(i);
  }
  return s;
}

long read_long(const char* fmt, int cpu) {
  char path[128];
  snprintf(path, sizeof path, fmt, cpu);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long v = -1;
  if (fscanf(f, "%ld", &v) != 1) v = -1;
  fclose(f);
  return v;
}

void print_any_core(const char* why) {
  fprintf(stderr, "native: the game's threads on any core: %.200s\n", why);
}

void choose_fast_cores() {
  long n = sysconf(_SC_NPROCESSORS_CONF);
  if (n > 32) n = 32;
  if (n < 2) {
    print_any_core("a single core");
    return;
  }
  long values[32];
  bool capacity = true;
  for (int i = 0; i < n; ++i) values[i] = read_long("/sys/devices/system/cpu/cpu%d/cpu_capacity", i);
  bool bad = false;
  for (int i = 0; i < n; ++i) bad |= values[i] <= 0;
  // One unreadable capacity replaces the values of all cores by frequencies, so that the
  // comparison never mixes the two units.
  if (bad) {
    capacity = false;
    for (int i = 0; i < n; ++i) {
      values[i] = read_long("/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", i);
    }
  }
  CpuTierChoice c = kernel_choose_cpu_tier(values, int(n));
  if (c.reason == 1) {
    print_any_core("the cores' speeds are not readable");
    return;
  }
  if (c.reason == 2) {
    char why[64];
    snprintf(why, sizeof why, "all %ld cores alike", n);
    print_any_core(why);
    return;
  }
  char text[256];
  long top = 0;
  for (int i = 0; i < n; ++i) top = values[i] > top ? values[i] : top;
  if (capacity) {
    snprintf(text, sizeof text, "cores %s of %ld (capacity %ld; the others up to %ld)",
             cpu_list_text(c.mask).c_str(), n, top, c.others);
  } else {
    // cpuinfo_max_freq is in kHz, so dividing by 1e6 gives GHz.
    snprintf(text, sizeof text, "cores %s of %ld (up to %.2f GHz; the others up to %.2f)",
             cpu_list_text(c.mask).c_str(), n, double(top) / 1e6, double(c.others) / 1e6);
  }
  fprintf(stderr,
          "native: the game's threads on the fastest cores, %.200s (#37; ZUM_NO_FAST_CORES=1: any core)\n",
          text);
  g_host.mask = c.mask;
  g_host.mode = 1;
}

void choose_game_cpus() {
  if (getenv("ZUM_NO_FAST_CORES")) {
    fprintf(stderr, "native: the game's threads on any core (ZUM_NO_FAST_CORES)\n");
    return;
  }
  const char* list = getenv("ZUM_GAME_CPUS");
  if (list && *list) {
    uint64_t mask = kernel_parse_cpu_list(list);
    if (mask) {
      fprintf(stderr, "native: the game's threads on cores %.200s (ZUM_GAME_CPUS)\n",
              cpu_list_text(mask).c_str());
      g_host.mask = mask;
      g_host.mode = 1;
    } else {
      fprintf(stderr, "native: ZUM_GAME_CPUS names no core: %.200s\n", list);
    }
    // A list that names no core ends here too: the threads stay on any core, and ZUM_FAST_CORES is
    // not consulted.
    return;
  }
  if (getenv("ZUM_FAST_CORES")) choose_fast_cores();
}

}  // namespace

void kernel_forget_game_tid(int index) {
  if (index >= 1 && index <= kTidSlots) g_host.tids[index - 1].store(0);
}

void kernel_choose_game_cpus() { pthread_once(&g_host.choose_once, choose_game_cpus); }

// Reads single cores and ranges: "0,4-6" gives 0x71. A range without an end ("4-") names its first
// core, and a backward one ("6-4") names nothing.
uint64_t kernel_parse_cpu_list(const char* text) {
  uint64_t mask = 0;
  const char* p = text;
  while (*p) {
    if (*p == ',' || *p == ' ' || *p == '\t') {
      ++p;
      continue;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) {
      ++p;  // a stray character names nothing
      continue;
    }
    char* end;
    long a = strtol(p, &end, 10);
    p = end;
    long b = a;
    if (*p == '-') {
      ++p;
      if (isdigit(static_cast<unsigned char>(*p))) {
        b = strtol(p, &end, 10);
        p = end;
      }
    }
    // Keeps the loop short for huge numbers: "30-40" gives 30 and 31, while a lone 40 gives none.
    if (b > 31) b = 31;
    for (long i = a; i <= b; ++i) {
      if (i >= 0 && i <= 31) mask |= uint64_t(1) << i;
    }
  }
  return mask;
}

CpuTierChoice kernel_choose_cpu_tier(const long* values, int n) {
  CpuTierChoice c{0, 0, 0, 1};
  if (n <= 0) return c;
  long max = values[0];
  for (int i = 0; i < n; ++i) {
    if (values[i] <= 0) return c;
    if (values[i] > max) max = values[i];
  }
  int at_max = 0;
  long below = -1;
  for (int i = 0; i < n; ++i) {
    if (values[i] == max) at_max++;
    else if (values[i] > below) below = values[i];
  }
  // A single fastest core is too few, so the next speed joins it: 1024, 800, 800, 400 gives
  // threshold 800 and mask 0x7. With two or more at the top, only those count: 1024, 1024, 446,
  // 446 gives mask 0x3.
  long threshold = (at_max >= 2 || below < 0) ? max : below;
  long others = -1;
  for (int i = 0; i < n; ++i) {
    if (values[i] >= threshold) c.mask |= uint64_t(1) << i;
    else if (values[i] > others) others = values[i];
  }
  c.threshold = threshold;
  // No core fell below the threshold, so a mask would exclude nothing. Besides equal cores this
  // covers one fast core with a single slower speed, such as 1024, 446, 446.
  if (others < 0) {
    c.mask = 0;
    c.reason = 2;
    return c;
  }
  c.others = others;
  c.reason = 0;
  return c;
}

int kernel_apply_affinity(int tid, uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 32; ++i) {
    if (mask >> i & 1) CPU_SET(i, &set);
  }
  return sched_setaffinity(tid, sizeof set, &set) == 0 ? 0 : errno;
}

int kernel_game_cpu_mode() {
  kernel_choose_game_cpus();
  return g_host.mode;
}

uint64_t kernel_game_cpu_mask() {
  kernel_choose_game_cpus();
  return g_host.mask;
}

void kernel_pin_game_thread() {
  int tid = host_tid();
  pthread_once(&g_host.key_once, make_key);
  // Claims the first free slot atomically, as several threads may start at once. With all 64 taken
  // the thread goes unrecorded but is still pinned below.
  for (int i = 0; i < kTidSlots; ++i) {
    uint32_t expected = 0;
    if (g_host.tids[i].compare_exchange_strong(expected, uint32_t(tid))) {
      pthread_setspecific(g_host.key, reinterpret_cast<void*>(uintptr_t(i + 1)));
      break;
    }
  }
  if (kernel_game_cpu_mode() != 1) return;
  int err = kernel_apply_affinity(tid, g_host.mask);
  // A failure leaves the thread running where it was, and only the first one is printed for the
  // whole process.
  if (err != 0 && err != ESRCH && g_host.pin_error_reported.exchange(1) == 0) {
    fprintf(stderr, "native: the game's threads left on any core: %s\n", strerror(err));
  }
}

void kernel_set_power_saving(int on) { g_host.power_saving.store(on ? 1 : 0); }
int kernel_power_saving() { return g_host.power_saving.load(); }

void kernel_sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int kernel_online_cpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

// On Linux a thread id given with PRIO_PROCESS changes that thread alone; 5 ranks it below threads
// at the default 0.
void kernel_nice_helper_thread() { setpriority(PRIO_PROCESS, id_t(host_tid()), 5); }

void kernel_helper_thread_start() {}
