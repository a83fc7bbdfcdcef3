// The crash handler: a report with a backtrace, written only with write(2)
// on an alternate signal stack, then the process ends as it would have.
// Nothing on its way allocates, calls stdio or waits for a lock the crashed
// thread may hold: the fault may have struck inside malloc or stdio.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The unwinder needs room; a guard page below catches an overflow of the
// handler itself.
constexpr size_t ALT_STACK_SIZE = 256 * 1024;
constexpr size_t GUARD_SIZE = 4096;
constexpr int MAX_FRAMES = 32;

struct sigaction g_previous[NSIG];   // filled by the installation, by signal number
std::atomic<int> g_report_state{0};  // 0 none, 1 being written, 2 written
std::atomic<long> g_reporter{0};     // kernel thread id of the writer
int g_crash_fd = 2;

struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, ALT_STACK_SIZE + GUARD_SIZE);
  }
};
thread_local AltStack t_alt_stack;

void put(const char* text) { sig_write_all(g_crash_fd, text, strlen(text)); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

void write_report(int sig, const siginfo_t* info, void* context, long tid) {
  // What stderr holds goes out first, without stdio: the fault may have struck
  // while it was in use.
  log_switch_to_direct();
  g_crash_fd = 2;

  char line[256];
  sig_format(line, sizeof line, "native: crashed: %s (code %d) at address %p, thread %ld%s\n",
             signal_name(sig), info ? info->si_code : 0, info ? info->si_addr : nullptr, tid,
             tid == long(getpid()) ? " (the main thread)" : "");
  put(line);
  for (int slot = 0; slot < ACTIVITY_SLOTS; slot++) {
    const char* text;
    double since;
    native_get_activity(slot, &text, &since);
    put("native:   ");
    put(native_activity_slot_names[slot]);
    if (text) {
      put(" was ");
      put(text);
      put("\n");
    } else {
      put(" was not waiting on anything marked\n");
    }
  }
  if (!context) return;
  auto* uc = static_cast<ucontext_t*>(context);
  native_print_code_address("pc", uintptr_t(uc->uc_mcontext.gregs[REG_RIP]));
  put("native:   called from (the interrupted frame first):\n");
  uintptr_t frames[MAX_FRAMES];
  const int n = unwind_from_context(context, frames, MAX_FRAMES);
  for (int i = 0; i < n; i++) {
    char label[16];
    sig_format(label, sizeof label, "#%d", i);
    native_print_code_address(label, frames[i]);
  }
}

void on_signal(int sig, siginfo_t* info, void* context) {
  native_on_crash_signal(sig, info, context);
}

}  // namespace

void native_print_code_address(const char* label, uintptr_t address) {
  char line[384];
  UnwindPlace at;
  if (unwind_describe(address, &at) && at.file[0]) {
    const char* file = strrchr(at.file, '/');
    file = file ? file + 1 : at.file;
    const unsigned long in_file = address - at.file_start;
    if (at.symbol && at.symbol[0])
      sig_format(line, sizeof line, "native:   %s %s+0x%lx (%s+0x%lx)\n", label, file, in_file,
                 at.symbol, (unsigned long)(address - at.symbol_address));
    else
      sig_format(line, sizeof line, "native:   %s %s+0x%lx\n", label, file, in_file);
  } else {
    sig_format(line, sizeof line, "native:   %s 0x%lx\n", label, (unsigned long)address);
  }
  put(line);
}

void native_on_crash_signal(int sig, void* info_ptr, void* context) {
  int saved_errno = errno;
  auto* info = static_cast<siginfo_t*>(info_ptr);
  long tid = long(syscall(SYS_gettid));
  int state = 0;
  if (g_report_state.compare_exchange_strong(state, 1)) {
    g_reporter.store(tid);
    write_report(sig, info, context, tid);
    g_report_state.store(2);
  } else if (state == 1 && g_reporter.load() != tid) {
    // Another thread is writing the report; it ends the process when done.
    // Leaving now would end it in the middle of the report.
    const timespec ms{0, 1000000};
    for (int i = 0; i < 5000 && g_report_state.load() == 1; i++) nanosleep(&ms, nullptr);
  }
  sigaction(sig, &g_previous[sig], nullptr);
  // A fault re-executes its instruction under the old action; a signal sent
  // by a process (or abort's) would not come again by itself.
  if ((info && info->si_code <= 0) || sig == SIGABRT) raise(sig);
  errno = saved_errno;
}

void native_prepare_thread_for_crash_report() {
  if (t_alt_stack.memory) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* m = mmap(nullptr, ALT_STACK_SIZE + GUARD_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return;
  mprotect(m, GUARD_SIZE, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(m) + GUARD_SIZE;
  ss.ss_size = ALT_STACK_SIZE;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(m, ALT_STACK_SIZE + GUARD_SIZE);
    return;
  }
  t_alt_stack.memory = m;
}

void native_install_crash_handler() {
  native_prepare_thread_for_crash_report();
  // A second installation would keep this handler as the "previous" action,
  // and a fault would then never end the process.
  static std::atomic<int> installed{0};
  if (installed.exchange(1)) return;
  unwind_prepare();
  for (int sig : CRASH_SIGNALS) {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
}
