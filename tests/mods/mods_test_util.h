// A user folder per test: user/qm/settings.ini, user/mods/..., and a program
// folder, with the mod paths set the way the game process sets them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mods/mods.h"
#include "mods/mods_internal.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace modstest {

class ModsFolder {
 public:
  explicit ModsFolder(const std::string& settings_text = "", const std::string& program = "")
      : tmp_("mods") {
    root_ = tmp_.path() + "/";
    Mkdir("user/qm");
    qmtest::write_file(Settings(), settings_text);
    std::string settings = Settings();
    std::string base = root_ + "user/qm/..";
    std::string prog = program.empty() ? "" : root_ + program;
    SetModPaths(base.c_str(), settings.c_str(), prog.c_str());
  }

  const std::string& Root() const { return root_; }
  std::string User() const { return root_ + "user/"; }
  std::string Settings() const { return root_ + "user/qm/settings.ini"; }
  std::string SettingsText() const { return qmtest::read_file(Settings()); }
  std::string Game(const std::string& rel = "") const { return User() + "mods/game/" + rel; }
  std::string Packs(const std::string& rel = "") const { return User() + "mods/textures/" + rel; }

  // Folders and files relative to the temporary root, or absolute.
  std::string Abs(const std::string& p) const { return p[0] == '/' ? p : root_ + p; }
  void Mkdir(const std::string& p) const {
    std::error_code ec;
    std::filesystem::create_directories(Abs(p), ec);
    ASSERT_FALSE(ec) << p << ": " << ec.message();
  }
  void Touch(const std::string& p, const std::string& data = "") const {
    std::filesystem::path path(Abs(p));
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    qmtest::write_file(path.string(), data);
  }
  // Each path ending in "/" becomes a folder, any other an empty file.
  void Make(const std::vector<std::string>& paths) const {
    for (const std::string& p : paths) {
      if (p.back() == '/')
        Mkdir(p);
      else
        Touch(p);
    }
  }

 private:
  qmtest::TempDir tmp_;
  std::string root_;
};

inline std::vector<std::string> Names(const std::vector<ModEntry>& list) {
  std::vector<std::string> out;
  for (const ModEntry& e : list) out.push_back(e.name);
  return out;
}

inline struct timespec ModTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Runs fn on a thread: a reader that blocks on the FIFO fails the test instead
// of hanging it (a writer is opened to free it).
template <typename Fn>
auto WithoutBlocking(const std::string& fifo, Fn fn) {
  auto result = std::async(std::launch::async, fn);
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  return result.get();
}

}  // namespace modstest
