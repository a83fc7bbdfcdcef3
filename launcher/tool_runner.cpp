// The build's tool runner, its log and the recompiler's progress lines.
#include <time.h>

#include <cstdio>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

// Sleeps the whole time even when a signal cuts the sleep short.
void SleepMs(long ms) {
  // 250 ms becomes 0 s and 250000000 ns, as the nanosecond part must stay below one second. When
  // interrupted, nanosleep writes the time still to go back into left.
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

void SetBuildChild(const ChildProcess& child) {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.build_child = child;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

bool LineStartsWith(const std::string& text, const char* prefix, size_t n) {
  // n must be the length of prefix, such as 9 for "@progress"; with another value the comparison
  // cannot match.
  return text.size() >= n && text.compare(0, n, prefix) == 0;
}

}  // namespace

fs::path BuildLogPath() { return UserFolder() / "qm" / "recomp-build.log"; }

void AppendBuildLog(const std::string& text) {
  // Opened and closed per piece, so the log stays whole if we are killed.
  FILE* f = fopen(BuildLogPath().c_str(), "ab");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Returns the message unchanged, so a caller can log it and pass it on in one expression.
std::string LogBuildFailure(const std::string& message) {
  AppendBuildLog("\n=== failed: " + message + "\n");
  return message;
}

bool RunTool(const std::vector<std::string>& args, const LineCallback& on_line,
             const fs::path& watched, uint64_t expected, const std::string& name) {
  AppendBuildLog("\n> " + JoinArgs(args) + "\n");
  // A watched file selects download mode: the tool's output goes to the log file and progress
  // comes from the size of the watched file. Otherwise the output is read here line by line.
  bool download = !watched.empty();
  ChildProcess child;
  if (!SpawnProcess(args, KitFolder().string(), !download,
                    download ? BuildLogPath().string() : std::string(), true, child)) {
    AppendBuildLog("could not start\n");
    return false;
  }
  SetBuildChild(child);
  int code;
  if (download) {
    while ((code = PollChild(child.pid)) == -1) {
      SleepMs(250);
      std::error_code ec;
      uint64_t size = fs::file_size(watched, ec);
      // The tool may not have created the file yet, which shows as 0 MB.
      if (ec) size = 0;
      // Shifting by 20 divides by 1048576, so 5242880 bytes show as 5 and part of a megabyte is
      // dropped.
      std::string text = "Downloading " + name + ": " + std::to_string(size >> 20);
      if (expected == 0) {
        SetBuildStatus(text + " MB", -1.0f);
      } else {
        SetBuildStatus(text + " of " + std::to_string(expected >> 20) + " MB",
                       float(size) / float(expected));
      }
    }
  } else {
    ReadChildLines(child, [&on_line](const std::string& line) {
      // Progress lines come by the hundred and say nothing afterwards.
      if (!LineStartsWith(line, "@progress", 9)) AppendBuildLog(line + "\n");
      if (on_line) on_line(line);
    });
    code = PeekChildExit(child.pid);
  }
  // Cleared before the child is reaped, since the system may give its pid to another process
  // afterwards.
  SetBuildChild(ChildProcess{});
  ReapChild(child);
  AppendBuildLog("(exit " + std::to_string(code) + ")\n");
  return code == 0;
}

void ParseRecompilerLine(std::string& error_text, const std::string& line) {
  int i = 0, n = 0;
  char text[512];
  // 511 leaves room for the terminating zero in text. "@step 2 5 Linking" shows "Step 2 of 5:
  // Linking".
  if (sscanf(line.c_str(), "@step %d %d %511[^\n]", &i, &n, text) == 3) {
    SetBuildStatus("Step " + std::to_string(i) + " of " + std::to_string(n) + ": " + text, -1.0f);
    return;
  }
  int a = 0, b = 0;
  // b > 0 guards the division below; "@progress 30 120" gives 0.25.
  if (sscanf(line.c_str(), "@progress %d %d", &a, &b) == 2 && b > 0) {
    SetBuildStatus(
        "Step 4 of 5: Compiling, " + std::to_string(a) + " of " + std::to_string(b) + " files",
        float(a) / float(b));
    return;
  }
  // A later @error line replaces an earlier one, and lines of other kinds leave error_text alone.
  if (LineStartsWith(line, "@error ", 7)) error_text = line.substr(7);
}

// The callback holds a reference, so error_text must outlive it.
LineCallback BuildLineCallback(std::string& error_text) {
  return [&error_text](const std::string& line) { ParseRecompilerLine(error_text, line); };
}

}  // namespace QM
