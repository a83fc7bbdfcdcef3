// The REPORT page's list of session logs: one recognisable row per log,
// newest first, with the running session's own log at the top.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "game/game.h"
#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

// Turns the folder of session logs into rows for display. ListSessionLogs keeps the regular files
// whose names fit, sorts them by name, then reads each one whole and passes its lines through
// FindLastScene for the closing line, the play time and the last known place. The date and time in
// a label come from the file name, not from the file's own timestamp. Nothing is cached, so each
// call reads the folder and its logs again.
constexpr size_t kSessionLogNameLength = 29;  // "quillmere_YYYY-MM-DD_hh-mm-ss"

std::string LocalDate(time_t t) {
  struct tm tm_local;
  char text[32] = "";
  // The text stays empty if the time cannot be converted.
  if (localtime_r(&t, &tm_local)) strftime(text, sizeof text, "%Y-%m-%d", &tm_local);
  return text;
}

bool IsLogName(const std::string& name) {
  return name.starts_with("quillmere_") && name.size() > 4 && name.ends_with(".log");
}

// The seconds since the start written in the log's name, or -1.
long long SecondsSinceNamed(const std::string& name, time_t now) {
  struct tm start = {};
  // Offset 10 skips "quillmere_", so the name must have passed IsLogName. Fewer than six numbers
  // gives -1.
  if (sscanf(name.c_str() + 10, "%4d-%2d-%2d_%2d-%2d-%2d", &start.tm_year, &start.tm_mon,
             &start.tm_mday, &start.tm_hour, &start.tm_min, &start.tm_sec) != 6) {
    return -1;
  }
  // struct tm counts years from 1900 and months from 0: 2024 becomes 124 and March becomes 2.
  start.tm_year -= 1900;
  start.tm_mon -= 1;
  // Lets mktime work out whether daylight saving applied at that time.
  start.tm_isdst = -1;
  time_t t = mktime(&start);
  // A start later than now, as after a clock change, would give a negative duration.
  if (t == time_t(-1) || t > now) return -1;
  return (long long)(now - t);
}

}  // namespace

// The bare file name, to match the names taken from the folder listing.
std::string CurrentLogName() { return fs::path(log_file_path()).filename().string(); }

LogSummary FindLastScene(const std::vector<std::string>& lines) {
  return FindLastScene(lines, qm_discord_area_name);
}

LogSummary FindLastScene(const std::vector<std::string>& lines,
                         const char* (*area_name)(const char* folder)) {
  static constexpr char kStart[] = "native: Quillmere ";  // 18 bytes
  static constexpr char kWhere[] = "where: packs/maps/";  // 18 bytes
  LogSummary s;
  for (const std::string& line : lines) {
    if (s.version.empty() && line.size() > 17 && line.starts_with(kStart)) {
      // Without a comma the length is huge and substr takes the rest of the line. The first such
      // line sets the version and later ones leave it.
      s.version = line.substr(18, line.find(',', 18) - 18);
      continue;
    }
    if (line.size() <= 5) continue;
    if (line.starts_with("exit: ")) {
      s.closed = true;
      size_t after = line.rfind(" after ");
      // The last " after " on the line counts, and 7 is its length: "exit: closed after 0:12:05"
      // gives 0:12:05.
      if (after != std::string::npos) s.played = TrimSpace(line.substr(after + 7));
      continue;
    }
    if (line.size() > 18 && line.starts_with(kWhere)) {
      size_t slash = line.find('/', 18);
      if (slash == std::string::npos) continue;
      // Folders the game layer does not name leave the last known place.
      const char* area = area_name ? area_name(line.substr(18, slash - 18).c_str()) : nullptr;
      // Later lines overwrite earlier ones, so the last place with a name remains.
      if (area && *area) s.last_scene = area;
    }
  }
  return s;
}

std::vector<SessionLogEntry> ListSessionLogs(const fs::path& folder, time_t now,
                                             const std::string& current_name) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    // Follows a link, and asks the file system when the listing did not say.
    if (IsLogName(name) && it->is_regular_file(type_ec)) names.push_back(std::move(name));
  }
  // Descending bytes: newest first for dated names, longer first on a tie.
  std::sort(names.begin(), names.end(), std::greater<>());

  const std::string today = LocalDate(now), yesterday = LocalDate(now - 86400);
  std::vector<SessionLogEntry> rows;
  for (const std::string& name : names) {
    SessionLogEntry row;
    row.file_name = name;
    row.this_session = name == current_name;
    std::string time_text;
    if (name.size() < kSessionLogNameLength) {
      row.label = name;
    } else {
      std::string day = name.substr(10, 10);
      // The day starts at 10 and the time at 21, so a name ending in _14-07-09.log gives 14:07:09.
      // The length test above keeps both substr calls in range.
      time_text = name.substr(21, 8);
      std::replace(time_text.begin(), time_text.end(), '-', ':');
      if (day == today)
        day = "Today";
      else if (day == yesterday)
        day = "Yesterday";
      row.label = day + ", " + time_text;
    }
    LogSummary s = FindLastScene(SplitLogLines(ReadWholeFile(folder / name)));
    if (!row.this_session) {
      row.unclean_end = !s.closed;
      row.summary = !s.closed
                        ? "ended without its last line: a crash, a freeze, or the game was ended"
                    : s.played.empty() ? "closed normally"
                                       : "played " + s.played;
      if (!s.last_scene.empty()) row.summary += ", last in " + s.last_scene;
      rows.push_back(std::move(row));
      continue;
    }
    // The running session has no end line yet; that is not a crash.
    if (name.size() >= kSessionLogNameLength) row.label = "This session, started " + time_text;
    row.summary = "playing now";
    long long elapsed = name.size() > kSessionLogNameLength ? SecondsSinceNamed(name, now) : -1;
    if (elapsed >= 0) {
      char text[64];
      // Hours are not padded: 3725 seconds become 1:02:05.
      snprintf(text, sizeof text, ", %lld:%02lld:%02lld so far", elapsed / 3600, elapsed / 60 % 60,
               elapsed % 60);
      row.summary += text;
    }
    if (!s.last_scene.empty()) row.summary += ", in " + s.last_scene;
    // Put in front wherever its name would sort, while the other rows keep their order.
    rows.insert(rows.begin(), std::move(row));
  }
  return rows;
}

std::vector<SessionLogEntry> ListSessionLogs() {
  return ListSessionLogs(LogsFolder(), time(nullptr), CurrentLogName());
}

}  // namespace QM
