// Downloads through curl: the argument vectors, the two runners that watch
// the growing file for progress, the update log, and the files' digests.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

// Runs curl and other tools as child processes and follows a download by the size of the file it
// writes. The argument builders return an empty vector for a refused address, and both runners
// treat that as a failed start. DownloadWithProgress reports to the launcher state and the update
// log, PackTool to the pack job, optionally collecting the output. Each publishes its child under
// a mutex, waits without reaping, withdraws the child and only then reaps it.
uint64_t FileSizeOrZero(const fs::path& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string ProgressText(uint64_t current, uint64_t expected) {
  return "Downloading: " + FormatMegabytes(current) + " of " + FormatMegabytes(expected);
}

std::vector<std::string> WithAddress(std::vector<std::string> args, const std::string& address) {
  // An address from a downloaded list could otherwise pass curl an option.
  if (!CurlAddressAllowed(address)) return {};
  args.push_back(address);
  return args;
}

}  // namespace

fs::path UpdateFolder() { return UserFolder() / "qm" / "update"; }
fs::path LogsFolder() { return UserFolder() / "logs"; }
fs::path UpdateLogPath() { return UserFolder() / "qm" / "update.log"; }

// The e in the open mode keeps the file from being inherited by programs started meanwhile. The
// line goes to stderr even when the file cannot be opened.
void AppendLogLine(const fs::path& file, const char* prefix, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Opened for each line, so the log is whole even if the process is killed.
  if (FILE* f = fopen(file.c_str(), "abe")) {
    fwrite(text.data(), 1, text.size(), f);
    fputc('\n', f);
    fclose(f);
  }
  fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

void AppendUpdateLog(const std::string& text) {
  AppendLogLine(UpdateLogPath(), "launcher: update: ", text);
}

// Returns the exit status, or -2 when the child cannot be waited for; -1 means it is still
// running. The child is not reaped, so the caller must still call ReapChild. One that has ended by
// the first poll gets no tick.
int WaitForChild(int pid, std::chrono::milliseconds pause, const std::function<void()>& on_tick) {
  for (;;) {
    int status = PollChild(pid);
    if (status != -1) return status;
    std::this_thread::sleep_for(pause);  // resumes after a signal
    if (on_tick) on_tick();
  }
}

// The required scheme also means that an accepted address cannot start with a dash and be read as
// an option.
bool CurlAddressAllowed(const std::string& address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) return false;
  for (unsigned char c : address) {
    // Spaces and control characters are refused. With a signed char, bytes from 0x80 up would be
    // negative and be refused as well.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::vector<std::string> CurlReleaseListArgs(const fs::path& releases_json,
                                             const std::string& address) {
  // -f turns an HTTP error into a failing exit status, so an error page is not taken for the list.
  return WithAddress({"curl", "-sSfL", "--max-time", "20", "--connect-timeout", "10", "-H",
                      "Accept: application/vnd.github+json", "-o", releases_json.string()},
                     address);
}

// Only connecting has a time limit here, so a long transfer may take as long as it needs.
std::vector<std::string> CurlFileArgs(const fs::path& target, const std::string& address) {
  return WithAddress(
      {"curl", "-sSfL", "--retry", "2", "--connect-timeout", "30", "-o", target.string()}, address);
}

// -I asks for the headers alone. They go to standard output, so the caller needs PackTool with an
// output string to see them.
std::vector<std::string> CurlPackProbeArgs(const std::string& address) {
  return WithAddress({"curl", "-sSIL", "--connect-timeout", "15", "--max-time", "30"}, address);
}

std::vector<std::string> CurlFps60PatchArgs(const fs::path& patch, const std::string& address) {
  return WithAddress({"curl", "-sSfL", "--retry", "2", "--connect-timeout", "30", "--max-time",
                      "120", "-o", patch.string()},
                     address);
}

bool DownloadWithProgress(const std::vector<std::string>& args, const fs::path& watched,
                          uint64_t expected) {
  AppendUpdateLog("> " + Joined(args));
  ChildProcess child;
  // Nothing is captured; what curl prints goes straight into the update log.
  if (args.empty() || !SpawnProcess(args, "", false, UpdateLogPath().string(), true, child)) {
    AppendUpdateLog("could not start");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    // A copy for other threads, which may signal the child while this one waits.
    launcher_state.download_child = child;
  }
  int status = WaitForChild(child.pid, std::chrono::milliseconds(200), [&] {
    // Without a file to watch or a known size there is no fraction to show, and the division below
    // would be by zero.
    if (watched.empty() || expected == 0) return;
    uint64_t current = FileSizeOrZero(watched);
    // 30 MB of an expected 120 MB gives 0.25, and a file larger than expected stays at 1.
    float fraction = float(double(std::min(current, expected)) / double(expected));
    std::string text = ProgressText(current, expected);
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.update_state = kUpdateInstalling;
    launcher_state.update_status = text;
    launcher_state.update_progress = fraction;
    launcher_state.view_dirty = true;
  });
  {
    // Cleared before the reap, so a SIGTERM from another thread never
    // reaches a reused pid.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.download_child = ChildProcess{};
  }
  ReapChild(child);
  if (status == 0) return true;
  AppendUpdateLog("(exit " + std::to_string(status) + ")");
  return false;
}

void PackToolCollectLine(std::string& output, const std::string& line) {
  output += line;
  output += '\n';
}

// Returns true only for exit status 0. Output is captured only when a string is given for it.
bool PackTool(const std::vector<std::string>& args, const fs::path& watched, uint64_t expected,
              std::string* output) {
  ChildProcess child;
  if (args.empty() || !SpawnProcess(args, "", output != nullptr, "", true, child)) return false;
  PackDownloadState& job = PackDownload();
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    // A cancel that came before the child existed still ends it.
    if (job.cancel) TerminateChild(child);
    // Set under the same lock as the cancel test, so a cancel made under that lock comes either
    // before the test or after the child is stored.
    job.child = child;
  }
  if (output) {
    // The pipe is emptied before the wait, because a child that fills it would block and never
    // exit. Progress ticks therefore start only once the output has ended.
    ReadChildLines(child,
                   [output](const std::string& line) { PackToolCollectLine(*output, line); });
  }
  int status = WaitForChild(child.pid, std::chrono::milliseconds(100), [&] {
    if (watched.empty() || expected == 0) return;
    uint64_t current = FileSizeOrZero(watched);
    float fraction = std::min(1.0f, float(current) / float(expected));
    SetPackStatus(kJobRunning, ProgressText(current, expected), fraction);
  });
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    // Withdrawn before the reap, while the pid still belongs to this child.
    job.child = ChildProcess{};
  }
  ReapChild(child);
  return status == 0;
}

// Returns when the write end of the pipe is closed or a read fails, and at once for a child
// without a pipe.
void ReadChildLines(const ChildProcess& child,
                    const std::function<void(const std::string&)>& on_line) {
  if (child.fd < 0) return;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(child.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t start = 0;
    // A read may end in mid-line: from "ab\ncd" the callback gets "ab", and "cd" waits for the
    // next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(TrimSpace(pending.substr(start, nl - start)));
    }
    pending.erase(0, start);
  }
  // The last line counts even if the program did not end it with a newline.
  if (!pending.empty()) on_line(TrimSpace(pending));
}

// An unreadable file gives the same empty string as an empty one, so callers cannot tell them
// apart.
std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  // The last, partly filled block makes the read fail but still counts: 100000 bytes arrive as
  // 65536 and then 34464.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, size_t(in.gcount()));
  return data;
}

std::string FileSha256Hex(const fs::path& path) {
  // 64 hex digits for the 32 bytes of a SHA-256, and the closing zero.
  char hex[65];
  // A file that cannot be read to its end gets no digest at all, so it can
  // never pass for the expected one.
  if (sha256_file_hex(path.c_str(), hex) != 0) return {};
  return hex;
}

}  // namespace QM
