// Outside programs run by the launcher: start, wait without reaping, reap.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "launcher/launcher_internal.h"

extern char** environ;

namespace QM {

namespace {

bool NameIs(const char* entry, const std::string& name) {
  return strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// The child's environment, made before the fork.
std::vector<std::string> ChildEnvironment(
    bool drop_ld_library_path, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (drop_ld_library_path && NameIs(*e, "LD_LIBRARY_PATH")) continue;
    bool replaced = false;
    for (const auto& kv : extra) replaced = replaced || NameIs(*e, kv.first);
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& kv : extra) env.push_back(kv.first + "=" + kv.second);
  return env;
}

std::vector<char*> PointerArray(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Moves a descriptor above the standard three, so that placing one standard
// descriptor never overwrites the source of another.
int Raise(int fd) { return fd < 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void RunChild(char* const* argv, char* const* envp, const char* workdir,
                           int pipe_write, const char* log_file, bool own_group) {
  if (own_group) setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = Raise(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out = pipe_write >= 0 ? Raise(pipe_write) : -1;
  if (out < 0 && log_file)
    out = Raise(open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (out < 0) out = Raise(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  // Nothing else of ours reaches the program: a pipe end kept open by a
  // grandchild would keep a reader waiting for its end forever.
  closefrom(3);
  if (workdir && chdir(workdir) != 0) _exit(127);
  if (argv[0]) execvpe(argv[0], argv, envp);
  _exit(127);
}

int ChildStatus(int pid, bool block) {
  if (pid < 0) return -2;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (waitid(P_PID, id_t(pid), &info, flags) != 0) {
    if (errno != EINTR) return -2;
  }
  if (info.si_pid == 0) return -1;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Starts xdg-open on target and reaps it from a detached thread.
void OpenWithDesktop(const std::string& target) {
  ChildProcess child;
  if (!SpawnProcess({"xdg-open", target}, "", false, "", true, child)) return;
  std::thread([child]() mutable {
    PeekChildExit(child.pid);
    ReapChild(child);
  }).detach();
}

}  // namespace

bool SpawnProcessWithEnv(const std::vector<std::string>& args, const std::string& workdir,
                         bool capture, const std::string& log_file, bool drop_ld_library_path,
                         const std::vector<std::pair<std::string, std::string>>& extra_env,
                         ChildGroup group, ChildProcess& child) {
  // Everything the child needs is made here: between fork and exec a child of
  // a threaded process must not allocate or touch the environment.
  std::vector<std::string> env = ChildEnvironment(drop_ld_library_path, extra_env);
  std::vector<char*> envp = PointerArray(env);
  std::vector<char*> argv = PointerArray(args);
  const char* dir = workdir.empty() ? nullptr : workdir.c_str();
  const char* log = log_file.empty() ? nullptr : log_file.c_str();

  int fds[2] = {-1, -1};
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    if (capture) {
      close(fds[0]);
      close(fds[1]);
    }
    return false;
  }
  const bool own_group = group == ChildGroup::Own;
  if (pid == 0) RunChild(argv.data(), envp.data(), dir, capture ? fds[1] : -1, log, own_group);
  // Both sides set the group, so that it exists before anyone can signal it
  // (here it fails only when the child has already run its program).
  if (own_group) setpgid(pid, pid);
  if (capture) close(fds[1]);
  child.pid = pid;
  child.fd = capture ? fds[0] : -1;
  return true;
}

bool SpawnProcess(const std::vector<std::string>& args, const std::string& workdir, bool capture,
                  const std::string& log_file, bool drop_ld_library_path, ChildProcess& child) {
  return SpawnProcessWithEnv(args, workdir, capture, log_file, drop_ld_library_path, {},
                             ChildGroup::Own, child);
}

void TerminateChild(const ChildProcess& child) {
  if (child.pid <= 0) return;
  // A child that could not make its group is still ended itself.
  if (kill(-child.pid, SIGTERM) != 0) kill(child.pid, SIGTERM);
}

int PollChild(int pid) { return ChildStatus(pid, false); }
int PeekChildExit(int pid) { return ChildStatus(pid, true); }

void ReapChild(ChildProcess& child) {
  if (child.pid > 0) {
    int status;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (child.fd >= 0) close(child.fd);
  child.pid = -1;
  child.fd = -1;
}

int ShellStatus(const std::string& command) {
  ChildProcess child;
  if (!SpawnProcess({"/bin/sh", "-c", command}, "", false, "", true, child)) return -2;
  int status = PeekChildExit(child.pid);
  ReapChild(child);
  return status;
}

void OpenPage(const std::string& address) {
  if (address.compare(0, 8, "https://") != 0) return;
  OpenWithDesktop(address);
}

void OpenFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  OpenWithDesktop(folder.string());
}

}  // namespace QM
