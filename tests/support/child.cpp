/*
 * Runs other programs for the tests and collects their output, exit code and signal. run_child
 * does the work: it forks, sets up the child's streams, folder and environment, then reads a pipe
 * under a total and an optional quiet time limit, and reaps the child. The other functions build
 * commands for it, either the test binary itself with one test selected or a game binary with a
 * controlled environment, and add the log files to the result. A child that runs out of time is
 * killed with SIGKILL, so callers should look at timed_out as well as the exit code.
 */
#include "tests/support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qmtest {

namespace {
// The monotonic clock is not moved by changes to the system time, which could otherwise end a run
// early or stretch its timeout.
double monotonic_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Whether the output since *from is progress: any output without a prefix,
// else a whole line that starts with it. *from moves past the whole lines.
bool progress_made(const std::string& output, size_t* from, const std::string& prefix) {
  if (prefix.empty()) return true;
  bool made = false;
  // A last line without its newline is left for the next call, so a prefix that arrives in two
  // reads is still recognised.
  for (size_t end; (end = output.find('\n', *from)) != std::string::npos; *from = end + 1)
    made |= output.compare(*from, prefix.size(), prefix) == 0;
  return made;
}
}  // namespace

// Timeouts are measured on the caller's clock if there is one. If the pipe can't be made, the
// untouched default result is returned.
ChildResult run_child(const ChildCommand& cmd) {
  ChildResult r;
  // Unless the caller gives one, the child's TMPDIR is a folder of its own made
  // beside the test's and by the same rule: it goes or stays with them (a child
  // test that fails on purpose keeps its own folders in it).
  bool tmpdir_given = false;
  for (auto& [k, v] : cmd.env) tmpdir_given |= k == "TMPDIR";
  const std::string tmpdir = tmpdir_given ? "" : make_temp_dir("tmp");
  int fds[2];
  // Close-on-exec shuts the child's two original pipe ends at execv. The copies that dup2 makes on
  // 1 and 2 do not inherit the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // With /dev/null as its input, a child that reads stdin gets end of file at once instead of
    // waiting on the terminal.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) _exit(127);
    // This comes after the dup2 calls, so a caller can also have the child start with 0, 1 or 2
    // closed.
    for (int fd : cmd.closed_fds) close(fd);
    for (auto& name : cmd.unset_env) unsetenv(name.c_str());
    if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
    // The caller's variables go in last and so win over both the unset list and the TMPDIR set
    // above.
    for (auto& [k, v] : cmd.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. 127 is the code shells use for a command that can't be run.
    _exit(127);
  }
  // The parent must give up its write end, or the read below would not see end of file after the
  // child has closed its own.
  close(fds[1]);
  auto now_s = [&] { return cmd.clock ? cmd.clock->now() : monotonic_s(); };
  double deadline = now_s() + cmd.timeout_s;
  double heard = now_s();
  size_t line_start = 0;
  char buf[65536];
  for (;;) {
    const double now = now_s();
    double left = deadline - now;
    if (cmd.quiet_s > 0 && heard + cmd.quiet_s - now <= 0) {
      r.timed_out = r.quiet = true;
      kill(pid, SIGKILL);
      break;
    }
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Waiting at most a second at a time has both limits checked again regularly, even when the
    // caller's clock doesn't keep pace with poll's real time.
    double wait = std::min(left, 1.0);
    if (cmd.quiet_s > 0) wait = std::min(wait, heard + cmd.quiet_s - now);
    pollfd p{fds[0], POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 s left, the product is cut to 0, and poll would
    // return at once and spin.
    int n = poll(&p, 1, int(wait * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    r.output.append(buf, size_t(got));
    if (cmd.clock) cmd.clock->heard(size_t(got));
    if (progress_made(r.output, &line_start, cmd.progress)) heard = now_s();
    // Checked after the append, so the output can pass the limit by up to one buffer.
    if (r.output.size() >= cmd.read_limit) break;
  }
  close(fds[0]);
  // A reader that left early still waits for the child's end, up to the timeout.
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid can't be reused before the waitpid below
    // collects the status. si_pid stays 0 while the child is still running.
    if (r.timed_out || waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
      break;
    if (now_s() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    usleep(10000);
  }
  int status = 0;
  // Also runs after a kill, so no zombie is left; a signal that interrupts the wait just starts it
  // again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// /proc/self/exe is opened in the forked child, which is still the test program at that point.
// Disabled tests are allowed, so a test meant just for this use can carry the DISABLED_ prefix and
// stay out of normal runs.
ChildCommand own_test_command(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  ChildCommand c;
  c.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + name};
  c.env = env;
  return c;
}

ChildResult run_own_test(const ChildCommand& cmd) {
  ChildResult r = run_child(cmd);
  // A filter that matches nothing also exits with 0. Requiring the line for one passed test turns
  // a misspelled or skipped test into a failure.
  if (r.exit_code == 0 && r.output.find("[  PASSED  ] 1 test.") == std::string::npos) {
    r.exit_code = 1;
  }
  return r;
}

ChildResult run_own_test(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  return run_own_test(own_test_command(name, env));
}

// Returns the contents of the .log files in name order, since readdir promises no order. A missing
// folder gives an empty list.
std::vector<std::string> read_session_logs(const std::string& dir) {
  std::vector<std::string> names;
  std::string logs = dir + "/user/logs";
  if (DIR* d = opendir(logs.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (auto& n : names) out.push_back(read_file(logs + "/" + n));
  return out;
}

ChildCommand quillmere_command(const std::string& bin, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::string& dir, double timeout_s) {
  ChildCommand cmd;
  cmd.args = {bin};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = dir;
  cmd.env = env;
  // These are added after the caller's variables and set in that order, so they replace a caller's
  // value of the same name.
  cmd.env.emplace_back("ZUM_TEST_CALL_LOG", dir + "/calls.txt");
  cmd.env.emplace_back("ZUM_NO_MESSAGE_BOX", "1");
  cmd.timeout_s = timeout_s;
  // These variables are removed from the child unless the caller sets them, so a value in the
  // developer's own shell can't change the result of a test.
  for (const char* name : {"QM_DUMP", "ZUM_SETTINGS", "ZUM_SAVE_DIR", "ZUM_NO_INTERP",
                           "ZUM_TEST_STUB_EXIT", "ZUM_TEST_FAST_FORWARD", "ZUM_TEST_STALL",
                           "ZUM_TEST_GPU_LOST", "ZUM_TEST_SURFACE_LOST", "ZUM_LOG_UNBUFFERED"}) {
    bool given = false;
    for (auto& [k, v] : env) given |= k == name;
    if (!given) cmd.unset_env.push_back(name);
  }
  return cmd;
}

// The command's cwd must be the run's folder, because the call log and the session logs are looked
// for there. The combined text has the piped output first, then the logs.
QuillmereRun run_quillmere_command(const ChildCommand& cmd) {
  QuillmereRun r;
  r.dir = cmd.cwd;
  r.result = run_child(cmd);
  r.calls = read_file(r.dir + "/calls.txt");
  r.all = r.result.output;
  for (auto& log : read_session_logs(r.dir)) r.all += log;
  return r;
}

QuillmereRun run_quillmere(const std::string& bin, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& dir_in, double timeout_s) {
  std::string dir = dir_in.empty() ? make_temp_dir("gp") : dir_in;
  return run_quillmere_command(quillmere_command(bin, args, env, dir, timeout_s));
}

// A match may begin after a space as well as at a line start, so text behind a log prefix counts,
// but it must reach the end of the line. "foo" is found in "12 foo\n" but not in "foo bar\n".
bool has_line(const std::string& text, const std::string& line) {
  size_t pos = 0;
  while ((pos = text.find(line, pos)) != std::string::npos) {
    bool starts = pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == ' ';
    size_t end = pos + line.size();
    if (starts && (end == text.size() || text[end] == '\n' || text[end] == '\r')) return true;
    pos = end;
  }
  return false;
}

// A file that can't be opened gives an empty string, the same as an empty file, so callers can't
// tell the two apart.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace qmtest
