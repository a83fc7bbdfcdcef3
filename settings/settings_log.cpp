// The settings log lines: the summary after a load and the change list after a save.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace {

constexpr size_t kSmallFileCap = 1 << 20;
constexpr size_t kSummaryWrap = 200;
constexpr size_t kSummaryLineMax = 399;
constexpr size_t kSummaryItemMax = 299;
constexpr size_t kChangeLineMax = 1199;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CutTo(std::string& s, size_t max) {
  if (s.size() > max) s.resize(max);
}

}  // namespace

std::vector<SettingsLogEntry> settings_log_entries(const char* text) {
  std::vector<SettingsLogEntry> entries;
  if (!text) return entries;
  char section[64] = "";
  const char* p = text;
  while (*p) {
    size_t len = strcspn(p, "\r\n");
    const char* line = p;
    const char* end = p + len;
    p = *end ? end + 1 : end;
    while (line < end && IsBlank(*line)) line++;
    if (line == end || *line == '#' || *line == ';') continue;
    if (*line == '[') {
      const char* close = static_cast<const char*>(memchr(line + 1, ']', size_t(end - line - 1)));
      size_t n = size_t((close ? close : end) - (line + 1));
      if (n > sizeof section - 1) n = sizeof section - 1;
      memcpy(section, line + 1, n);
      section[n] = 0;
      continue;
    }
    const char* eq = static_cast<const char*>(memchr(line, '=', size_t(end - line)));
    if (!eq) continue;
    const char* key_end = eq;
    while (key_end > line && IsBlank(key_end[-1])) key_end--;
    const char* value = eq + 1;
    while (value < end && IsBlank(*value)) value++;
    SettingsLogEntry e;
    snprintf(e.name, sizeof e.name, "[%s] %.*s", section, int(key_end - line), line);
    snprintf(e.value, sizeof e.value, "%.*s", int(end - value), value);
    entries.push_back(e);
  }
  return entries;
}

char* log_read_small_file(const char* path) {
  if (!path || !*path) return nullptr;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  char* text = static_cast<char*>(malloc(kSmallFileCap));
  if (!text) {
    fclose(f);
    return nullptr;
  }
  size_t got = fread(text, 1, kSmallFileCap - 1, f);
  fclose(f);
  text[got] = 0;
  return text;
}

void log_settings_summary(const char* path) {
  char* text = log_read_small_file(path);
  std::vector<SettingsLogEntry> entries = settings_log_entries(text);
  free(text);
  if (entries.empty()) {
    fprintf(stderr, "settings: none in %s (the defaults)\n", path ? path : "(no file)");
    return;
  }
  std::string remembered, line;
  for (const SettingsLogEntry& e : entries) {
    const char* space = strchr(e.name, ' ');
    std::string item;
    if (!space) {
      item = std::string(e.name) + "=" + e.value;
    } else {
      std::string part(e.name, size_t(space - e.name));
      CutTo(part, 63);
      if (part == remembered) {
        item = std::string(space + 1) + "=" + e.value;
      } else {
        remembered = part;
        item = std::string(e.name) + "=" + e.value;
      }
    }
    CutTo(item, kSummaryItemMax);
    if (line.empty()) {
      line = item;
    } else if (line.size() + item.size() + 2 <= kSummaryWrap) {
      line += ", " + item;
    } else {
      fprintf(stderr, "settings: %s\n", line.c_str());
      line = item;
    }
    CutTo(line, kSummaryLineMax);
  }
  fprintf(stderr, "settings: %s\n", line.c_str());
}

void log_settings_changes(const char* old_text, const char* new_text) {
  std::vector<SettingsLogEntry> before = settings_log_entries(old_text);
  std::vector<SettingsLogEntry> after = settings_log_entries(new_text);
  std::string line;
  bool any = false;
  auto append = [&](const char* name, const char* from, const char* to) {
    if (line.size() >= kChangeLineMax + 1) return;
    if (any) line += "; ";
    line += std::string(name) + " " + from + " -> " + to;
    any = true;
    CutTo(line, kChangeLineMax);
  };
  for (const SettingsLogEntry& n : after) {
    const SettingsLogEntry* o = nullptr;
    for (const SettingsLogEntry& c : before)
      if (strcmp(c.name, n.name) == 0) {
        o = &c;
        break;
      }
    if (!o)
      append(n.name, "(new)", n.value);
    else if (strcmp(o->value, n.value) != 0)
      append(n.name, o->value, n.value);
  }
  for (const SettingsLogEntry& o : before) {
    bool kept = false;
    for (const SettingsLogEntry& n : after)
      if (strcmp(o.name, n.name) == 0) {
        kept = true;
        break;
      }
    if (!kept) append(o.name, o.value, "(removed)");
  }
  if (any) fprintf(stderr, "settings: changed: %s\n", line.c_str());
}
