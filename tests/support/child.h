// Runs a program as a child process and collects what it printed.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qmtest {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  bool quiet = false;  // ended for printing nothing for the command's quiet_s
  std::string output;  // stdout and stderr together
};

// The runner's sense of time. A test of the runner gives one of its own, so
// that what it shows does not turn on how fast a busy machine runs the child.
class ChildClock {
 public:
  virtual ~ChildClock() = default;
  virtual double now() = 0;
  // Output has come (before now() is read for it).
  virtual void heard(size_t bytes) { (void)bytes; }
};

struct ChildCommand {
  std::vector<std::string> args;  // args[0] is the program
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  std::vector<std::string> unset_env;
  std::string cwd;
  // The whole run's bound. A child that reports its steps is better bounded
  // by quiet_s, with this left as a generous last guard: a busy machine slows
  // it many times over, which no total made for an idle one allows.
  double timeout_s = 60;
  // When above 0, the child is also ended once it has printed nothing for this
  // long: a child that reports each step it finishes is judged by its
  // progress, which a busy machine slows but a hang stops.
  double quiet_s = 0;
  // When given, only whole lines that start with it count as progress for
  // quiet_s: a stuck child that still logs now and then is ended as quiet.
  std::string progress;
  // Standard descriptors (0-2) the child starts without.
  std::vector<int> closed_fds;
  // The reader leaves once this much output has come: the pipe's read end is
  // closed while the child may still write.
  size_t read_limit = size_t(-1);
  // Null: CLOCK_MONOTONIC.
  ChildClock* clock = nullptr;
};

ChildResult run_child(const ChildCommand& cmd);

// One test of the running test program (usually a DISABLED_ one) run in a
// child with env added, for switches a process reads only once. A name that
// runs no test gives a failing exit code.
ChildResult run_own_test(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& env);
// The same with the command's bounds changed first.
ChildCommand own_test_command(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& env);
ChildResult run_own_test(const ChildCommand& cmd);

// Every session log under <dir>/user/logs, newest last, read whole.
std::vector<std::string> read_session_logs(const std::string& dir);

// The quillmere executable run as a game process in a folder of its own
// (a new one when dir is empty), with the placeholders' call log switched on.
struct QuillmereRun {
  ChildResult result;
  std::string dir;
  std::string calls;  // what the placeholders recorded, a call a line
  std::string all;    // the child's output followed by its session logs
};
// The command run_quillmere runs (in dir), for callers that change it first.
ChildCommand quillmere_command(const std::string& bin, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::string& dir, double timeout_s = 60);
QuillmereRun run_quillmere_command(const ChildCommand& cmd);
QuillmereRun run_quillmere(const std::string& bin, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env = {},
                           const std::string& dir = "", double timeout_s = 60);

bool has_line(const std::string& text, const std::string& line);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace qmtest
