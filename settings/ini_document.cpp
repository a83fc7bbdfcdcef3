// The INI document: lines kept as read, lookups by scanning, single-line edits.
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime/runtime.h"
#include "settings/settings.h"
#include "settings/settings_internal.h"

std::mutex& settings_store_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Numbers are read and written with '.' whatever locale the process set.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Views into the document's lines: a lookup scans every line, so it must not
// copy them.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) b++;
  while (e > b && IsBlank(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// A header's name, when the line is one.
bool HeaderName(std::string_view line, std::string_view* name) {
  std::string_view t = TrimView(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  if (name) *name = t.substr(1, t.size() - 2);
  return true;
}

// A key line's trimmed key and raw value.
bool KeyLine(std::string_view line, std::string_view* key, std::string_view* raw) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = TrimView(line.substr(0, eq));
  if (raw) *raw = TrimView(line.substr(eq + 1));
  return true;
}

std::string StripDoubledAt(std::string s) {
  if (s.size() >= 2 && s[0] == '@' && s[1] == '@') s.erase(0, 1);
  return s;
}

struct Block {
  std::string name;
  size_t begin;  // first line after the header (or 0 for the lines above any header)
  size_t end;
  bool above_first_header;
};

std::vector<Block> Blocks(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  blocks.push_back({"General", 0, lines.size(), true});
  std::string_view name;
  for (size_t i = 0; i < lines.size(); i++) {
    if (!HeaderName(lines[i], &name)) continue;
    blocks.back().end = i;
    blocks.push_back({std::string(name), i + 1, lines.size(), false});
  }
  return blocks;
}

}  // namespace

std::string IniTrim(const std::string& s) { return std::string(TrimView(s)); }

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    AppendUtf8(out, 0xFFFD);  // no such code point: the replacement character
  }
}

std::string IniEscape(const std::string& value) {
  std::string out;
  bool needs_quotes = false;
  // The reader takes every hex digit after "\x", so a hex digit right after a
  // hex escape is escaped too, or the two would read back as one code point.
  bool after_hex_escape = false;
  char buf[8];
  for (unsigned char c : value) {
    bool hex_escape = false;
    switch (c) {
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (after_hex_escape && IsHexDigit(char(c)))) {
          snprintf(buf, sizeof buf, "\\x%x", c);
          out += buf;
          hex_escape = true;
        } else {
          if (c == ',' || c == ';' || c == '=') needs_quotes = true;
          out += char(c);
        }
    }
    after_hex_escape = hex_escape;
  }
  if (needs_quotes || (!out.empty() && (out.front() == ' ' || out.back() == ' ')))
    return "\"" + out + "\"";
  return out;
}

std::vector<std::string> IniUnescapeList(const std::string& raw) {
  std::vector<std::string> result;
  std::string cur;
  bool in_quotes = false, no_trim = false;
  size_t protect = 0;
  const size_t n = raw.size();
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < n && IsBlank(raw[i])) i++;
  };
  auto trim_tail = [&] {
    while (cur.size() > protect && IsBlank(cur.back())) cur.pop_back();
  };
  skip_blanks();
  while (i < n) {
    char c = raw[i];
    if (c == '\\') {
      if (i + 1 >= n) break;  // a lone backslash at the end is dropped
      char d = raw[i + 1];
      i += 2;
      switch (d) {
        case 'a':
          cur += '\a';
          break;
        case 'b':
          cur += '\b';
          break;
        case 'f':
          cur += '\f';
          break;
        case 'n':
          cur += '\n';
          break;
        case 'r':
          cur += '\r';
          break;
        case 't':
          cur += '\t';
          break;
        case 'v':
          cur += '\v';
          break;
        case '"':
        case '?':
        case '\'':
        case '\\':
          cur += d;
          break;
        case 'x': {
          // Unbounded digits: saturate instead of overflowing.
          uint64_t v = 0;
          while (i < n && IsHexDigit(raw[i])) {
            v = std::min<uint64_t>(v * 16 + HexValue(raw[i]), 0xFFFFFFFFull);
            i++;
          }
          AppendUtf8(cur, unsigned(v));
          break;
        }
        default:
          if (d >= '0' && d <= '7') {
            uint64_t v = uint64_t(d - '0');
            while (i < n && raw[i] >= '0' && raw[i] <= '7') {
              v = std::min<uint64_t>(v * 8 + uint64_t(raw[i] - '0'), 0xFFFFFFFFull);
              i++;
            }
            AppendUtf8(cur, unsigned(v));
          }
          // any other escape disappears with its backslash
      }
      protect = cur.size();
      continue;
    }
    if (c == '"') {
      i++;
      if (!in_quotes) {
        in_quotes = true;
        no_trim = true;
      } else {
        protect = cur.size();
        skip_blanks();
        in_quotes = false;
      }
      continue;
    }
    if (c == ',' && !in_quotes) {
      i++;
      if (!no_trim) trim_tail();
      result.push_back(cur);
      cur.clear();
      skip_blanks();
      no_trim = false;
      protect = 0;
      continue;
    }
    cur += c;
    i++;
  }
  if (!no_trim) trim_tail();
  result.push_back(cur);
  return result;
}

IniDocument IniDocument::Load(const std::string& path) {
  IniDocument doc(path);
  std::string buf;
  {
    std::lock_guard<std::mutex> lock(settings_store_lock());
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
      // A missing file is a new one; any other failure hides what is there.
      doc.unreadable_ = errno != ENOENT;
      return doc;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) buf.append(chunk, got);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
      doc.unreadable_ = true;
      return doc;
    }
  }
  size_t start = 0;
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string line = buf.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines_.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return doc;
}

bool IniDocument::FindValue(const std::string& section, const std::string& key,
                            std::string* raw) const {
  std::string_view current = "General", k, v;
  for (const std::string& line : lines_) {
    if (HeaderName(line, &current)) continue;
    if (current != section || !KeyLine(line, &k, &v) || k != key) continue;
    if (raw) *raw = v;
    return true;
  }
  if (raw) raw->clear();
  return false;
}

std::string IniDocument::GetString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
  std::string raw;
  if (!FindValue(section, key, &raw)) return def;
  std::vector<std::string> parts = IniUnescapeList(raw);
  if (parts.size() != 1) return def;
  return StripDoubledAt(parts[0]);
}

bool IniDocument::GetBool(const std::string& section, const std::string& key, bool def) const {
  std::string s = GetString(section, key, "");
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return def;
}

double IniDocument::GetNumber(const std::string& section, const std::string& key,
                              double def) const {
  std::string s = GetString(section, key, "");
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(s.c_str(), &end, CLocale());
  if (end == s.c_str()) return def;
  // Digits too many for a double are a huge number, not an infinity: readers
  // clamp the one and take the other as no number at all.
  if (errno == ERANGE && std::isinf(v)) v = std::copysign(DBL_MAX, v);
  return v;
}

std::vector<std::string> IniDocument::GetStringList(const std::string& section,
                                                    const std::string& key) const {
  std::string raw;
  if (!FindValue(section, key, &raw) || raw.empty() || raw == "@Invalid()") return {};
  std::vector<std::string> parts = IniUnescapeList(raw);
  for (std::string& p : parts) p = StripDoubledAt(std::move(p));
  return parts;
}

void IniDocument::SetRaw(const std::string& section, const std::string& key,
                         const std::string& raw) {
  std::string line = key + "=" + raw;
  std::vector<Block> blocks = Blocks(lines_);
  std::string_view k;
  for (const Block& b : blocks) {
    if (b.name != section) continue;
    for (size_t i = b.begin; i < b.end; i++) {
      if (KeyLine(lines_[i], &k, nullptr) && k == key) {
        lines_[i] = line;
        return;
      }
    }
  }
  const Block* last = nullptr;
  for (const Block& b : blocks) {
    if (b.name != section) continue;
    if (b.above_first_header && b.begin == b.end) continue;
    last = &b;
  }
  if (last) {
    size_t pos = last->end;
    while (pos > last->begin && lines_[pos - 1].empty()) pos--;
    lines_.insert(lines_.begin() + long(pos), line);
    return;
  }
  if (section == "General") {
    lines_.insert(lines_.begin(), {"[General]", line, ""});
    return;
  }
  if (!lines_.empty() && !lines_.back().empty()) lines_.push_back("");
  lines_.push_back("[" + section + "]");
  lines_.push_back(line);
}

void IniDocument::SetString(const std::string& section, const std::string& key,
                            const std::string& value) {
  std::string v = !value.empty() && value[0] == '@' ? "@" + value : value;
  SetRaw(section, key, IniEscape(v));
}

void IniDocument::SetBool(const std::string& section, const std::string& key, bool value) {
  SetRaw(section, key, value ? "true" : "false");
}

void IniDocument::SetNumber(const std::string& section, const std::string& key, double value) {
  char buf[64];
  if (!std::isnan(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  } else {
    locale_t old = uselocale(CLocale());
    snprintf(buf, sizeof buf, "%.9g", value);
    uselocale(old);
  }
  SetRaw(section, key, buf);
}

void IniDocument::SetStringList(const std::string& section, const std::string& key,
                                const std::vector<std::string>& values) {
  if (values.empty()) {
    SetRaw(section, key, "@Invalid()");
    return;
  }
  std::string raw;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) raw += ", ";
    const std::string& v = values[i];
    raw += IniEscape(!v.empty() && v[0] == '@' ? "@" + v : v);
  }
  SetRaw(section, key, raw);
}

void IniDocument::GetGeneralBool(const char* key, bool* field) const {
  *field = GetBool("General", key, *field);
}

void IniDocument::GetGeneralFloat(const char* key, float* field) const {
  double v = GetNumber("General", key, double(*field));
  // nan, inf and values beyond float's range keep the field as it was
  if (std::isfinite(v) && std::fabs(v) <= double(FLT_MAX)) *field = float(v);
}

void IniDocument::SetGeneralBool(const char* key, bool value) { SetBool("General", key, value); }

void IniDocument::SetGeneralNumber(const char* key, double value) {
  SetNumber("General", key, value);
}

bool IniDocument::Save() const {
  // Saved, a document of a file that could not be read would replace the
  // user's settings with the few keys set since.
  if (unreadable_) return false;
  std::lock_guard<std::mutex> lock(settings_store_lock());
  std::string tmp = path_ + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  // Every write is checked and the data reaches the disk before the rename:
  // a short write must never replace the good file.
  bool ok = true;
  for (const std::string& line : lines_) {
    // Loading drops one carriage return before each line feed: a line that
    // ends in one of its own keeps it only with another written after it.
    const bool own_cr = !line.empty() && line.back() == '\r';
    if (fwrite(line.data(), 1, line.size(), f) != line.size() || (own_cr && fputc('\r', f) == EOF) ||
        fputc('\n', f) == EOF) {
      ok = false;
      break;
    }
  }
  if (ok && (fflush(f) != 0 || ferror(f) || fsync(fileno(f)) != 0)) ok = false;
  if (fclose(f) != 0) ok = false;
  if (!ok || native_rename_file(tmp.c_str(), path_.c_str()) != 0) {
    remove(tmp.c_str());
    return false;
  }
  return true;
}
