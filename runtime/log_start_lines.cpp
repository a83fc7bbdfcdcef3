// The session log's start lines (which build, how started, where, on what
// system), the drive namer and the small INI reader of the settings summary.
#include <SDL2/SDL.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

#ifndef QM_BUILD_ID
#define QM_BUILD_ID "local"
#endif
#ifndef QM_BUILD_DATE
// Without a date from the build, this is the day this source file was last compiled, so an
// incremental build that leaves it alone keeps the older date.
#define QM_BUILD_DATE __DATE__
#endif

namespace {

// The magic is kept as an unsigned 32-bit number, the form log_describe_drive brings statfs's
// value to before it compares.
struct DriveName {
  unsigned long magic;
  const char* name;
};
constexpr DriveName DRIVES[] = {
    {0xEF53, "ext4"},
    {0x9123683E, "Btrfs"},
    {0x58465342, "XFS"},
    {0xF2F52010, "F2FS"},
    {0x01021994, "tmpfs"},
    {0x6969, "NFS, a network drive"},
    {0xFF534D42, "CIFS, a network drive"},
    {0xFE534D42, "SMB, a network drive"},
    {0x65735546,
     "FUSE (a file system run by a program: cloud drives, ntfs-3g, Android's shared storage)"},
    {0x01021997, "9p (WSL's view of a Windows drive)"},
    {0x4D44, "FAT"},
    {0x2011BAB0, "exFAT"},
    {0x7366746E, "NTFS (ntfs3)"},
    {0x5346544E, "NTFS"},
    {0x794C7630, "overlayfs"},
    {0x73717368, "squashfs"},
    {0x9660, "ISO 9660"},
    {0xCA451A4E, "bcachefs"},
    {0x2FC12FC1, "ZFS"},
};

// A variable set to an empty string counts as set.
bool env_set(const char* name) { return getenv(name) != nullptr; }

// First line of a small file, cut at CR or LF; "" when it cannot be read.
void read_short_file(const char* path, char* out, size_t size) {
  out[0] = 0;
  FILE* f = fopen(path, "r");
  if (!f) return;
  if (!fgets(out, int(size), f)) out[0] = 0;
  fclose(f);
  out[strcspn(out, "\r\n")] = 0;
}

// "Linux" goes in first and stays when the file cannot be opened or has no PRETTY_NAME line, so
// out is usable on each path.
void os_pretty_name(char* out, size_t size) {
  snprintf(out, size, "Linux");
  FILE* f = fopen("/etc/os-release", "r");
  if (!f) return;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "PRETTY_NAME=", 12) != 0) continue;
    char* v = line + 12;
    v[strcspn(v, "\r\n")] = 0;
    size_t n = strlen(v);
    // Quotes go only as a matching pair. The length check keeps a lone quote from counting as both
    // the opening and the closing one. Escapes inside the quotes stay as written.
    if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
      v[n - 1] = 0;
      v++;
    }
    snprintf(out, size, "%.255s", v);
    break;
  }
  fclose(f);
}

// An unset variable and an unknown value both fall through to the last text.
const char* started_by_text() {
  const char* by = getenv("QM_STARTED_BY");
  if (by && strcmp(by, "launcher") == 0) return "the launcher's Play";
  if (by && strcmp(by, "direct") == 0) return "the direct start (quillmere-direct)";
  if (by && strcmp(by, "skip") == 0)
    return "Quillmere, the launcher skipped (its Skip the launcher)";
  return "itself (quillmere --play, no launcher)";
}

}  // namespace

void log_describe_drive(const char* path, char* out, size_t size) {
  if (size == 0) return;
  struct statfs st;
  if (statfs(path, &st) != 0) {
    snprintf(out, size, "a drive the system did not name (%s)", strerror(errno));
    return;
  }
  // f_type is signed, so a magic with its top bit set can arrive sign-extended: 0xFFFFFFFFFF534D42
  // is cut to 0xFF534D42 here and matches its table entry.
  unsigned long magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
  for (const DriveName& d : DRIVES) {
    if (d.magic == magic) {
      snprintf(out, size, "a drive with %s", d.name);
      return;
    }
  }
  // An unlisted file system is still reported by its number, in hex as in the table.
  snprintf(out, size, "a drive with file system %#lx", magic);
}

void log_start_lines() {
  // Which build.
  char packaging[600];
  // SDL allocates this path, ends it with a separator and may return null. It serves the build
  // check and the portable check, and is freed after the second.
  char* base = SDL_GetBasePath();
  if (const char* appimage = getenv("APPIMAGE")) {
    const char* slash = strrchr(appimage, '/');
    snprintf(packaging, sizeof packaging, "the AppImage %s", slash ? slash + 1 : appimage);
  } else {
    bool from_source = false;
    if (base) {
      // No slash is added, since the base path already ends in one.
      char cache[4200];
      snprintf(cache, sizeof cache, "%sCMakeCache.txt", base);
      from_source = access(cache, F_OK) == 0;
    }
    snprintf(packaging, sizeof packaging, "%s",
             from_source ? "built from source" : "a Linux build");
  }
  fprintf(stderr, "native: Quillmere %s, %s, build %s (%s), %s\n", QM_PRODUCT_VERSION, "Linux x64",
          QM_BUILD_ID, QM_BUILD_DATE, packaging);

  // How it was started.
  bool steam = env_set("SteamGameId") || env_set("SteamOverlayGameId") ||
               env_set("SteamClientLaunch") || env_set("SteamAppId") || env_set("SteamEnv");
  const char* gantry = getenv("GANTRY");
  const char* gantry_version = getenv("GANTRY_VERSION");
  // The version appears only when GANTRY is set too; a version of 1.2 then gives ", through Gantry
  // 1.2".
  fprintf(stderr, "start: started by %s%s%s%s%s\n", started_by_text(),
          steam ? ", through Steam" : ", not through Steam", gantry ? ", through Gantry" : "",
          gantry && gantry_version ? " " : "", gantry && gantry_version ? gantry_version : "");

  // Where.
  char cwd[4096];
  // This can fail, for example when the path does not fit; the line then shows "?" and the drive
  // is looked up through ".".
  bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  bool portable = false;
  if (have_cwd && base) {
    size_t n = strlen(cwd);
    // True when the base path is the working folder plus one slash. With cwd "/opt/q", n is 6:
    // "/opt/q/" passes, while "/opt/q2/" fails at base[6].
    portable = strncmp(base, cwd, n) == 0 && base[n] == '/' && base[n + 1] == 0;
  }
  char drive[300];
  log_describe_drive(have_cwd ? cwd : ".", drive, sizeof drive);
  fprintf(stderr, "start: the folder %s (user/ there%s), on %s\n", have_cwd ? cwd : "?",
          portable ? ", beside the program: portable" : "", drive);
  SDL_free(base);

  const char* path = log_file_path();
  // A null and an empty path both mean no log file. The count printed is the nine older logs plus
  // this one, 10.
  if (path && path[0])
    fprintf(stderr,
            "start: this session's log: %s (the newest %d are kept; one without an \"exit:\" line "
            "at its end ended in a crash, or its process was ended)\n",
            path, LOG_KEEP_OLDER + 1);
  else
    fprintf(stderr,
            "start: no log file of its own (user/logs could not be written): these lines go only "
            "where stderr goes\n");

  // On what system.
  char os[256];
  os_pretty_name(os, sizeof os);
  utsname u;
  const char* kernel = uname(&u) == 0 ? u.release : "?";
  char vendor[64], product[64];
  read_short_file("/sys/devices/virtual/dmi/id/sys_vendor", vendor, sizeof vendor);
  read_short_file("/sys/devices/virtual/dmi/id/product_name", product, sizeof product);
  const char* device = "";
  const char* steam_deck = getenv("SteamDeck");
  // These exact comparisons rely on read_short_file having cut the line end. The environment
  // variable is asked only when neither model matches.
  if (strcmp(vendor, "Valve") == 0 && strcmp(product, "Jupiter") == 0)
    device = ", a Steam Deck LCD";
  else if (strcmp(vendor, "Valve") == 0 && strcmp(product, "Galileo") == 0)
    device = ", a Steam Deck OLED";
  else if (steam_deck && strcmp(steam_deck, "1") == 0)
    device = ", Steam says a Steam Deck";
  fprintf(stderr, "pc: %s, kernel %s%s\n", os, kernel, device);
}

// Returns a malloc'd array in file order that the caller must free, or null with a count of 0 for
// null text, no entries or no memory at the start. Repeated keys each keep their own entry.
LogIniEntry* log_parse_ini(const char* text, int* count) {
  *count = 0;
  if (!text) return nullptr;
  int capacity = 64;
  auto* entries = static_cast<LogIniEntry*>(malloc(sizeof(LogIniEntry) * size_t(capacity)));
  if (!entries) return nullptr;
  // Keys before the first header get an empty section, so "a=1" there is named "[] a".
  char section[64] = {};
  const char* p = text;
  while (*p) {
    size_t len = strcspn(p, "\r\n");
    const char* line = p;
    const char* end = p + len;
    // Steps over one line-end character. After CR LF the next pass starts at the LF, sees an empty
    // line and skips it.
    p = *end ? end + 1 : end;
    while (line < end && (*line == ' ' || *line == '\t')) line++;
    if (line == end || *line == '#' || *line == ';') continue;
    if (*line == '[') {
      // The search stops at the line's end, so a header without "]" takes the rest of its line as
      // the name.
      const char* close = static_cast<const char*>(memchr(line + 1, ']', size_t(end - line - 1)));
      size_t n = size_t((close ? close : end) - (line + 1));
      if (n > 63) n = 63;
      memcpy(section, line + 1, n);
      section[n] = 0;
      continue;
    }
    // The first "=" splits the line, so a value may itself contain "=".
    const char* eq = static_cast<const char*>(memchr(line, '=', size_t(end - line)));
    if (!eq) continue;
    const char* key_end = eq;
    while (key_end > line && (key_end[-1] == ' ' || key_end[-1] == '\t')) key_end--;
    const char* value = eq + 1;
    while (value < end && (*value == ' ' || *value == '\t')) value++;
    if (*count == capacity) {
      auto* grown =
          static_cast<LogIniEntry*>(realloc(entries, sizeof(LogIniEntry) * size_t(capacity) * 2));
      // A failed realloc leaves the old block valid, which is why its result is held apart from
      // entries.
      if (!grown) break;  // keep what was read
      entries = grown;
      capacity *= 2;
    }
    LogIniEntry& e = entries[(*count)++];
    // The key is not NUL-terminated inside the text, so the precision bounds it: "width = 5" under
    // [Video] becomes "[Video] width".
    snprintf(e.name, sizeof e.name, "[%s] %.*s", section, int(key_end - line), line);
    size_t vn = size_t(end - value);
    // Leaves room for the NUL; a longer value is cut. Trailing blanks are kept.
    if (vn > sizeof e.value - 1) vn = sizeof e.value - 1;
    memcpy(e.value, value, vn);
    e.value[vn] = 0;
  }
  if (*count == 0) {
    free(entries);
    return nullptr;
  }
  return entries;
}
