// Runs the log_child stand-in in a temporary working folder and reads what it
// left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace logtest {

class TempDir : public qmtest::TempDir {
 public:
  TempDir() : qmtest::TempDir("log-test") {}
  std::string operator/(const std::string& rel) const { return file(rel); }
};

// nullptr as a value removes the variable.
using Env = std::vector<std::pair<std::string, const char*>>;

// What the child has written in its folder so far, in bytes.
inline uintmax_t bytes_written_in(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code e;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, e);
       !e && it != std::filesystem::recursive_directory_iterator(); it.increment(e)) {
    std::error_code size_error;
    const uintmax_t size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
    if (!size_error) total += size;
  }
  return total;
}

// Returns the wait status, or -1 when the child was killed for writing
// nothing in its folder (its log, stderr.txt) for quiet_s: a busy machine
// slows it, a hang stops it.
inline int run_child(const std::string& dir, const std::vector<std::string>& args,
                     const Env& env = {}, int quiet_s = 60) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("ZUM_NO_MESSAGE_BOX", "1", 1);
    for (const auto& [k, v] : env) {
      if (v)
        setenv(k.c_str(), v, 1);
      else
        unsetenv(k.c_str());
    }
    std::vector<char*> argv;
    std::string bin = QM_LOG_CHILD;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  uintmax_t written = 0;
  auto heard = std::chrono::steady_clock::now();
  for (int i = 0;; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    const auto now = std::chrono::steady_clock::now();
    if (i % 10 == 0) {
      const uintmax_t bytes = bytes_written_in(dir);
      if (bytes != written) written = bytes, heard = now;
    }
    if (now - heard > std::chrono::seconds(quiet_s)) break;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Names of the session logs in a folder, oldest first.
inline std::vector<std::string> log_names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("quillmere_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log")
        names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string newest_log(const std::string& dir) {
  auto names = log_names(dir + "/user/logs");
  return names.empty() ? std::string() : read_file(dir + "/user/logs/" + names.back());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

// The line without its "[hh:mm:ss.mmm +s.sss] " stamp.
inline std::string unstamped(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  size_t e = line.find("] ");
  return e == std::string::npos ? line : line.substr(e + 2);
}

}  // namespace logtest
