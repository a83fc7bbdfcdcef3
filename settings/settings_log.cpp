// The settings log lines: the summary after a load and the change list after a save.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/runtime.h"
#include "settings/settings.h"

namespace {

// 1 MiB including the closing zero byte; the rest of a longer file is not read.
constexpr size_t kSmallFileCap = 1 << 20;
// Limits joining only: a single item may be longer and then has a line to itself.
constexpr size_t kSummaryWrap = 200;
constexpr size_t kSummaryLineMax = 399;
constexpr size_t kSummaryItemMax = 299;
constexpr size_t kChangeLineMax = 1199;

// The entries of a settings text, freed with the list.
class Entries {
 public:
  explicit Entries(const char* text) : entries_(log_parse_ini(text, &count_)) {}
  ~Entries() { free(entries_); }
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  const LogIniEntry* begin() const { return entries_; }
  const LogIniEntry* end() const { return entries_ + count_; }
  bool empty() const { return count_ == 0; }

 private:
  // Must stay declared before entries_: members are initialised in this order, and the other way
  // round the zero here would overwrite the count the parser has just stored.
  int count_ = 0;
  LogIniEntry* entries_;
};

void CutTo(std::string& s, size_t max) {
  if (s.size() > max) s.resize(max);
}

}  // namespace

// An empty file gives an empty string, not null; the caller frees the result.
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
  Entries entries(text);
  // Freed before the entries are used, so they must not point into this text.
  free(text);
  if (entries.empty()) {
    fprintf(stderr, "settings: none in %s (the defaults)\n", path && *path ? path : "(no file)");
    return;
  }
  std::string remembered, line;
  for (const LogIniEntry& e : entries) {
    // A name is split at its first space, and the part before it is left out while it repeats:
    // "native volume" and "native aniso" come out as "native volume=50, aniso=4". A name without a
    // space leaves the remembered part as it was.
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
  // The loop prints a line only when the next item does not fit, so the last one is still waiting
  // here.
  fprintf(stderr, "settings: %s\n", line.c_str());
}

// Matches entries by name in two passes: new and changed ones in the order of the new text, then
// the removed ones in the order of the old. Nothing is printed when the texts hold the same
// entries.
void log_settings_changes(const char* old_text, const char* new_text) {
  Entries before(old_text);
  Entries after(new_text);
  std::string line;
  bool any = false;
  // The flag any both places the separator before later changes and decides at the end whether
  // there is a line to print.
  auto append = [&](const char* name, const char* from, const char* to) {
    if (line.size() >= kChangeLineMax + 1) return;
    if (any) line += "; ";
    line += std::string(name) + " " + from + " -> " + to;
    any = true;
    CutTo(line, kChangeLineMax);
  };
  for (const LogIniEntry& n : after) {
    const LogIniEntry* o = nullptr;
    // The first entry of that name counts when the old text holds it more than once.
    for (const LogIniEntry& c : before)
      if (strcmp(c.name, n.name) == 0) {
        o = &c;
        break;
      }
    if (!o)
      append(n.name, "(new)", n.value);
    else if (strcmp(o->value, n.value) != 0)
      append(n.name, o->value, n.value);
  }
  for (const LogIniEntry& o : before) {
    bool kept = false;
    for (const LogIniEntry& n : after)
      if (strcmp(o.name, n.name) == 0) {
        kept = true;
        break;
      }
    if (!kept) append(o.name, o.value, "(removed)");
  }
  if (any) fprintf(stderr, "settings: changed: %s\n", line.c_str());
}
