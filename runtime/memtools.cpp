// Memory tools for people who study or patch the game's memory, all switched
// on by environment variables and reporting on stderr: a string search, a
// step-by-step value scanner, timed writes and a one-time hex dump.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/render.h"
#include "runtime/state_internal.h"
#include "video/video.h"

namespace {

// The scan tests a range's start address against these two limits: a range that starts below
// kScanLow is skipped whole, even if it reaches past it, and one that starts inside is read to its
// own end.
constexpr uint32_t kScanLow = 0x100000;
constexpr uint32_t kScanHigh = 0x1EFFFFFF;
constexpr uint32_t kFindLow = 0x400000;
constexpr uint32_t kPokeLow = 0x100000;
constexpr size_t kFirstCandidates = 0x100000;
constexpr int kFindMatches = 40;
constexpr int kShownCandidates = 60;

enum Kind { KIND_U32, KIND_U8, KIND_U16, KIND_F32 };

struct Candidate {
  uint32_t address;
  double last;
};

// Main thread only (the frame loop's cheats step).
struct Tools {
  bool started = false;
  double start = 0;
  int scan = -1;  // -1 undecided, 0 off, 1 scanning, 2 finished
  Kind kind = KIND_U32;
  int steps = 0;
  Candidate* list = nullptr;
  size_t count = 0, capacity = 0;
  std::string scan_text;
  bool poke_read = false;
  char poke[512] = {};
  uint32_t once = 0;
  int dump = -1;  // -1 undecided, 0 off, 1 waiting, 2 done
  uint32_t dump_address = 0, dump_length = 0;
  double dump_time = 0;
} g_tools;

double input_clock() {
  if (!g_tools.started) {
    g_tools.started = true;
    g_tools.start = native_now_seconds();
  }
  double t = 0;
  input_test_clock(g_tools.start, &t);
  return t;
}

int width_of(Kind k) { return k == KIND_U8 ? 1 : k == KIND_U16 ? 2 : 4; }

// Copies the bytes out with memcpy, so alignment does not matter. The address is not checked here:
// callers pass addresses taken from the collected memory ranges.
double read_value(Kind k, uint32_t address) {
  const uint8_t* p = guest_ptr(address);
  switch (k) {
    case KIND_U8:
      return *p;
    case KIND_U16: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    case KIND_F32: {
      float v;
      memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
    }
  }
}

bool push_candidate(uint32_t address, double value) {
  if (g_tools.count == g_tools.capacity) {
    size_t capacity = g_tools.capacity ? g_tools.capacity * 2 : kFirstCandidates;
    // The result of realloc goes into its own variable first, so a failure leaves the old list and
    // its count usable.
    auto* grown = static_cast<Candidate*>(realloc(g_tools.list, capacity * sizeof(Candidate)));
    if (!grown) return false;
    g_tools.list = grown;
    g_tools.capacity = capacity;
  }
  g_tools.list[g_tools.count++] = Candidate{address, value};
  return true;
}

// Builds the list from the collected ranges. There is no earlier value yet, so v is compared with
// itself: "~" matches each cell read, while "<", ">" and "!" match none.
void first_scan(const char* condition) {
  std::vector<StateRange> ranges(STATE_MAX_RANGES);
  int n = state_collect_memory_ranges(ranges.data());
  bool show = getenv("ZUM_QM_MEMSCAN_RANGES") != nullptr;
  const uint32_t size = uint32_t(width_of(g_tools.kind));
  for (int i = 0; i < n; ++i) {
    const StateRange& r = ranges[i];
    if (r.address < kScanLow || r.address > kScanHigh) continue;
    if (show)
      fprintf(stderr, "memscan: range %08x-%08x\n", r.address, uint32_t(r.address + r.length));
    // 64-bit sums keep a range that ends at the top of the address space from wrapping. Cells are
    // spaced by their width from the range start: u32 in a range of 10 bytes reads offsets 0 and
    // 4.
    for (uint64_t a = r.address; a + size <= uint64_t(r.address) + r.length; a += size) {
      double v = read_value(g_tools.kind, uint32_t(a));
      // A NaN differs from itself, so "!" would otherwise match it.
      if (g_tools.kind == KIND_F32 && std::isnan(v)) continue;
      if (state_memscan_compare(condition, v, v) && !push_candidate(uint32_t(a), v)) break;
    }
  }
}

// Filters the list in place: kept cannot pass i, so no unread entry is overwritten. The new value
// replaces last, so the next step compares with this step and not with the first.
void next_scan(const char* condition) {
  size_t kept = 0;
  for (size_t i = 0; i < g_tools.count; ++i) {
    Candidate c = g_tools.list[i];
    double v = read_value(g_tools.kind, c.address);
    if (!state_memscan_compare(condition, v, c.last)) continue;
    g_tools.list[kept++] = Candidate{c.address, v};
  }
  g_tools.count = kept;
}

// Runs at most one step per call, once its time has come. With "5:=100,8:<" the call at 5 s keeps
// cells equal to 100, and the one at 8 s keeps those that have dropped since.
void scan_step(double now) {
  if (g_tools.scan < 0) {
    const char* list = getenv("ZUM_QM_MEMSCAN");
    g_tools.scan = list ? 1 : 0;
    g_tools.scan_text = list ? list : "";
    const char* kind = getenv("ZUM_QM_MEMSCAN_KIND");
    if (kind && strcmp(kind, "u8") == 0) g_tools.kind = KIND_U8;
    if (kind && strcmp(kind, "u16") == 0) g_tools.kind = KIND_U16;
    if (kind && strcmp(kind, "f32") == 0) g_tools.kind = KIND_F32;
  }
  if (g_tools.scan != 1) return;
  const char* p = g_tools.scan_text.c_str();
  for (int i = 0; i < g_tools.steps && p; ++i) {
    p = strchr(p, ',');
    if (p) ++p;
  }
  if (!p || !*p) {
    g_tools.scan = 2;
    return;
  }
  char* end = nullptr;
  double at = strtod(p, &end);
  // An entry whose time lies ahead leaves steps as it is, so the next call looks at it again.
  if (end == p || *end != ':' || at > now) return;
  const char* text = end + 1;
  size_t len = strcspn(text, ",");
  char condition[64];
  snprintf(condition, sizeof condition, "%.*s", int(len < 63 ? len : 63), text);
  if (g_tools.steps++ == 0) {
    first_scan(condition);
  } else {
    next_scan(condition);
  }
  fprintf(stderr, "memscan: at %.1f s, step \"%s\": %zu left\n", now, condition, g_tools.count);
  for (size_t i = 0; i < g_tools.count && i < size_t(kShownCandidates); ++i) {
    fprintf(stderr, "memscan:   %08x = %g\n", g_tools.list[i].address, g_tools.list[i].last);
  }
}

// One entry: "address:type:value[@time][!]", hexadecimal address, decimal value.
void poke_step(double now) {
  if (!g_tools.poke_read) {
    g_tools.poke_read = true;
    const char* v = getenv("ZUM_QM_POKE");
    snprintf(g_tools.poke, sizeof g_tools.poke, "%s", v ? v : "");
  }
  const char* p = g_tools.poke;
  // The entries are parsed again on each call, so one without "!" is written again on later calls
  // too. "400000:u8:5@10!" writes the byte 5 a single time, at 10 s or later.
  for (int index = 0; *p; ++index) {
    const char* entry_end = p + strcspn(p, ",");
    char* after = nullptr;
    unsigned long address = strtoul(p, &after, 16);
    if (after == p || *after != ':') return;
    const char* type = after + 1;
    size_t type_len = strcspn(type, ":,@!");
    char kind[8];
    snprintf(kind, sizeof kind, "%.*s", int(type_len < 7 ? type_len : 7), type);
    const char* rest = type + type_len;
    double value = 0;
    long long integer = 0;
    if (*rest == ':') {
      value = strtod(rest + 1, nullptr);
      integer = strtoll(rest + 1, nullptr, 10);
    }
    const char* at = static_cast<const char*>(memchr(p, '@', size_t(entry_end - p)));
    double time = at ? strtod(at + 1, nullptr) : 0;
    bool once = memchr(p, '!', size_t(entry_end - p)) != nullptr;
    p = *entry_end ? entry_end + 1 : entry_end;

    int width = strcmp(kind, "u8") == 0 ? 1 : strcmp(kind, "u16") == 0 ? 2 : 4;
    // address is tested before the casts to 32 bits, which would fold a larger number onto a valid
    // address.
    if (now < time || address < kPokeLow || address > 0xFFFFFFFFul ||
        !guest_range_ok(uint32_t(address), uint32_t(width))) {
      continue;
    }
    // The bit is set after the checks above, so an entry that waits for its time or its memory is
    // not used up.
    if (once && index < 32) {
      if (g_tools.once & (1u << index)) continue;
      g_tools.once |= 1u << index;
    }
    uint8_t bytes[4];
    if (strcmp(kind, "u8") == 0) {
      // Integers are cut to the width: 300 as u8 writes 44, and -1 as u32 writes 0xFFFFFFFF.
      bytes[0] = uint8_t(integer);
    } else if (strcmp(kind, "u16") == 0) {
      uint16_t v = uint16_t(integer);
      memcpy(bytes, &v, 2);
    } else if (strcmp(kind, "f32") == 0) {
      float v = float(value);
      memcpy(bytes, &v, 4);
    } else {
      uint32_t v = uint32_t(integer);
      memcpy(bytes, &v, 4);
    }
    pica_game_write(uint32_t(address), bytes, uint32_t(width));
  }
}

void dump_step(double now) {
  if (g_tools.dump < 0) {
    // Stays off unless the setting "address:length[@time]" passes the checks below, which run
    // once. The address is hexadecimal; base 0 lets the length be written as 256 or 0x100.
    g_tools.dump = 0;
    if (const char* v = getenv("ZUM_QM_DUMP")) {
      char* end = nullptr;
      unsigned long address = strtoul(v, &end, 16);
      if (end != v && *end == ':') {
        const char* len_text = end + 1;
        unsigned long length = strtoul(len_text, &end, 0);
        if (end != len_text && length >= 1 && length <= 4096 && address <= 0xFFFFFFFFul &&
            guest_range_ok(uint32_t(address), length)) {
          g_tools.dump_address = uint32_t(address);
          g_tools.dump_length = uint32_t(length);
          g_tools.dump_time = *end == '@' ? strtod(end + 1, nullptr) : 0;
          g_tools.dump = 1;
        }
      }
    }
  }
  if (g_tools.dump != 1 || now < g_tools.dump_time) return;
  g_tools.dump = 2;
  const uint8_t* p = guest_ptr(g_tools.dump_address);
  for (uint32_t i = 0; i < g_tools.dump_length; i += 16) {
    char line[96];
    int n = snprintf(line, sizeof line, "dump: %08x:", g_tools.dump_address + i);
    for (uint32_t k = i; k < i + 16 && k < g_tools.dump_length; ++k) {
      n += snprintf(line + n, sizeof line - size_t(n), " %02x", p[k]);
    }
    fprintf(stderr, "%s\n", line);
  }
}

}  // namespace

double (*state_tools_clock)() = input_clock;

// Tells whether a cell passes a condition: "r10-20" includes both ends, "~" means unchanged, and
// an empty or unknown condition matches nothing. Equality is exact, so "=0.1" misses an f32 cell
// set to 0.1, whose widened value differs.
bool state_memscan_compare(const char* condition, double value, double previous) {
  switch (condition[0]) {
    case '!':
      return value != previous;
    case '<':
      return value < previous;
    case '>':
      return value > previous;
    case '~':
      return value == previous;
    case '=': {
      double target;
      return sscanf(condition + 1, "%lf", &target) == 1 && value == target;
    }
    case 'r': {
      double low, high;
      return sscanf(condition + 1, "%lf-%lf", &low, &high) == 2 && low <= value && value <= high;
    }
    default:
      return false;
  }
}

// One clock reading serves the three tools. The scan goes first, so it reads memory before the
// pokes of the same call.
void state_memscan() {
  double now = state_tools_clock();
  scan_step(now);
  poke_step(now);
  dump_step(now);
}

void state_findstr() {
  const char* v = getenv("ZUM_QM_FINDSTR");
  if (!v || !native_guest_base) return;
  char text[512];
  snprintf(text, sizeof text, "%s", v);
  std::vector<StateRange> ranges(STATE_MAX_RANGES);
  int n = state_collect_memory_ranges(ranges.data());
  for (char* s = text; s;) {
    char* bar = strchr(s, '|');
    if (bar) *bar = 0;
    size_t len = strlen(s);
    int found = 0;
    for (int i = 0; i < n && found < kFindMatches && len; ++i) {
      const StateRange& r = ranges[i];
      if (r.address < kFindLow) continue;
      const uint8_t* base = guest_ptr(r.address);
      const uint64_t range_end = uint64_t(r.address) + r.length;
      for (size_t off = 0; found < kFindMatches && off + len <= r.length;) {
        const void* hit = memmem(base + off, r.length - off, s, len);
        if (!hit) break;
        size_t at = size_t(static_cast<const uint8_t*>(hit) - base);
        uint32_t address = r.address + uint32_t(at);
        fprintf(stderr, "findstr: \"%s\" at %08x:", s, address);
        // Signed 64-bit positions let the window start below address 0 without wrapping. It covers
        // 32 bytes on both sides, counted from the hit and not aligned: a 4-byte text prints up to
        // 17 words.
        for (int64_t w = int64_t(address) - 32; w + 4 <= int64_t(address) + int64_t(len) + 32;
             w += 4) {
          if (w < int64_t(r.address) || uint64_t(w) + 4 > range_end) continue;
          uint32_t word;
          memcpy(&word, guest_ptr(uint32_t(w)), 4);
          fprintf(stderr, " %08x", word);
        }
        fprintf(stderr, "\n");
        found++;
        // Going on one byte after the hit finds overlapping ones: "aa" in "aaa" is found at 0 and
        // 1.
        off = at + 1;
      }
    }
    if (len && !found) fprintf(stderr, "findstr: \"%s\" not found\n", s);
    s = bar ? bar + 1 : nullptr;
  }
}

void state_memscan_reset_for_tests() {
  // The list must be freed before the assignment, which drops the pointer. Tools{} also sets scan,
  // dump and poke_read back to undecided, so the environment is read again.
  free(g_tools.list);
  g_tools = Tools{};
  state_tools_clock = input_clock;
}
