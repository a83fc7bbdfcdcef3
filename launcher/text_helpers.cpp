// Small text and folder helpers shared by the launcher's jobs; none keeps state.
#include <cstdint>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

// Trims text, picks out fields, version numbers and log lines, and inspects save folders for the
// other launcher code. The character tests know ASCII only and do not depend on the locale.
// Missing or unreadable input shows in the result: a field that is not found gives empty text, and
// a folder that cannot be listed gives a result without a save.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineBlank(char c) { return IsBlank(c) || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

fs::path KitFolder() { return UserFolder() / "qm" / "recomp-kit"; }
fs::path ReportFolder() { return UserFolder() / "qm" / "report"; }

// Line ends are trimmed only at the back, spaces and tabs at both ends. Then one pair of enclosing
// quotes is dropped, and blanks inside the quotes stay.
std::string TrimSpace(std::string text) {
  while (!text.empty() && IsLineBlank(text.back())) text.pop_back();
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  text.erase(0, first);
  // The size test keeps a lone quote from counting as both the first and the last.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

std::string JsonFieldText(const std::string& text, const std::string& key) {
  // A plain text search, not a JSON parse: the first place where the quoted key occurs wins, at
  // whatever depth.
  size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  size_t colon = text.find(':', at);
  if (colon == std::string::npos) return "";
  size_t i = colon + 1;
  while (i < text.size() && IsLineBlank(text[i])) ++i;
  if (i == text.size()) return "";
  if (text[i] == '"') {
    size_t end = text.find('"', i + 1);
    if (end == std::string::npos) return "";
    return text.substr(i + 1, end - i - 1);
  }
  // A bare value ends at a comma, brace or line end, so 42 followed by } gives "42".
  size_t end = text.find_first_of(",}\n\r", i);
  return TrimSpace(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
}

std::string HexString(const uint8_t digest[32]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    // High half first: 0xA7 becomes "a7".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

// Strips a leading v from the caller's own text too. "v1.12.3-beta" gives 1, 12, 3 and leaves
// "1.12.3-beta"; text that does not start with a number gives an empty list.
std::vector<int32_t> ParseVersion(std::string& text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  std::vector<int32_t> parts;
  size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) {
    // A release name is outside input: an overlong number stays at the top
    // rather than wrapping round to a small or negative one.
    int64_t v = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      v = v * 10 + (text[i] - '0');
      // Held down after each digit, so v * 10 cannot overflow the 64 bits either.
      if (v > INT32_MAX) v = INT32_MAX;
    }
    parts.push_back(int32_t(v));
    if (i + 1 < text.size() && text[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return parts;
}

std::vector<std::string> SplitLogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line at the end, while empty lines in between are kept.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The stamp is "[hh:mm:ss.mmm +seconds] "; a "] " far into the line is
    // part of the message.
    if (line.size() > 1 && line[0] == '[') {
      // In "[12:00:01.250 +3.5] exit: " the closing bracket is at 18, so 20 characters go.
      size_t close = line.find("] ");
      if (close != std::string::npos && close <= 31) line.erase(0, close + 2);
    }
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

SaveFolderInfo ScanSaveFolder(const fs::path& folder) {
  SaveFolderInfo info;
  info.folder = folder;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (char& c : name) c = Lower(c);
    if (name != "gamedata.bin") continue;
    std::error_code fec;
    if (!fs::is_regular_file(it->path(), fec)) continue;
    // Set before the time is read, so a save whose time is unreadable still counts.
    info.has_save = 1;
    auto written = fs::last_write_time(it->path(), fec);
    if (fec) continue;
    int64_t ticks = int64_t(written.time_since_epoch().count());
    if (ticks > info.newest_write) info.newest_write = ticks;
  }
  return info;
}

std::string CanonicalFolderText(const fs::path& folder) {
  std::error_code ec;
  // Resolves links in the part that exists and accepts a missing rest, so a folder reached in two
  // ways gives the same text.
  fs::path p = fs::weakly_canonical(folder, ec);
  if (ec || p.empty()) {
    std::error_code aec;
    p = fs::absolute(folder, aec);
  }
  // Trailing separators go because AddSaveCandidate looks for the separator right after the
  // prefix; a bare "/" stays.
  std::string text = p.string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

}  // namespace QM
