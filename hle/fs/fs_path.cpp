// Guest path arguments as host text, confinement of paths to their archive,
// and the guest's directory entry layout.
#include <cstring>

#include "hle/fs/fs_internal.h"
#include "hle/hle.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Appends one code point as UTF-8; false when it does not fit (with its NUL).
bool put_utf8(char* out, size_t cap, size_t* len, uint32_t cp) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = char(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = char(0xC0 | (cp >> 6));
    b[1] = char(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = char(0xE0 | (cp >> 12));
    b[1] = char(0x80 | ((cp >> 6) & 0x3F));
    b[2] = char(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = char(0xF0 | (cp >> 18));
    b[1] = char(0x80 | ((cp >> 12) & 0x3F));
    b[2] = char(0x80 | ((cp >> 6) & 0x3F));
    b[3] = char(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (*len + n + 1 > cap) return false;
  memcpy(out + *len, b, n);
  *len += n;
  return true;
}

// After the first zero, only zeros may follow: anything else would be a path
// that the host sees cut short at the NUL.
bool only_zeros(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

}  // namespace

int fs_path_text(uint32_t type, uint32_t size, uint32_t address, char out[512]) {
  // A request's static buffer holds at most this much: a larger path would
  // have every byte after its text read, up to gigabytes of guest memory.
  constexpr uint32_t kPathSizeMax = 0x3FFFF;
  out[0] = 0;
  if ((type != 2 && type != 3 && type != 4) || size == 0) return 0;
  if (size > kPathSizeMax) return -1;
  if (!native_guest_base || !guest_range_ok(address, size)) return -1;
  const uint8_t* p = pica_game_read(address, size);
  // No path yet: what the caller does with one must wait for its request
  // to be issued again.
  if (kernel_read_cut_short()) return -1;
  size_t len = 0;
  if (type == 2) {
    if (size > 255) return -1;
    static const char hex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < size; ++i) {
      out[len++] = hex[p[i] >> 4];
      out[len++] = hex[p[i] & 15];
    }
    out[len] = 0;
    return int(len);
  }
  if (type == 3) {
    const uint8_t* z = static_cast<const uint8_t*>(memchr(p, 0, size));
    size_t n = z ? size_t(z - p) : size;
    if (z && !only_zeros(z, size - n)) return -1;
    if (n > FS_PATH_TEXT_MAX - 1) return -1;
    memcpy(out, p, n);
    out[n] = 0;
    return int(n);
  }
  // UTF-16LE: surrogate pairs become one 4-byte sequence so that names round-trip
  // with the directory listing; a lone surrogate is encoded by itself.
  uint32_t units = size / 2;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t u = p[2 * i] | (uint32_t(p[2 * i + 1]) << 8);
    if (u == 0) {
      if (!only_zeros(p + 2 * i, size_t(units - i) * 2)) {
        out[0] = 0;
        return -1;
      }
      break;
    }
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = p[2 * i + 2] | (uint32_t(p[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (!put_utf8(out, FS_PATH_TEXT_MAX - 3, &len, u)) {  // the text ends before 508 bytes
      out[0] = 0;
      return -1;
    }
  }
  out[len] = 0;
  return int(len);
}

bool fs_path_text_is_safe(const char* text) {
  const char* s = text;
  while (*s) {
    const char* e = strchr(s, '/');
    size_t n = e ? size_t(e - s) : strlen(s);
    if (n == 2 && s[0] == '.' && s[1] == '.') return false;
    if (!e) break;
    s = e + 1;
  }
  return true;
}

const char* fs_saved_folder_rest(const char* path, const char* folder) {
  // The save folder itself may be named with ".." (ZUM_SAVE_DIR="../saves"):
  // only what follows it is held to the guest's rule.
  const char* s = fs_save_dir();
  size_t n = strlen(s), f = strlen(folder);
  if (strncmp(path, s, n) != 0 || path[n] != '/') return nullptr;
  path += n + 1;
  if (strncmp(path, folder, f) != 0 || (path[f] != 0 && path[f] != '/')) return nullptr;
  return fs_path_text_is_safe(path + f) ? path + f : nullptr;
}

bool fs_saved_host_path_ok(const char* path) {
  for (const char* folder : {"savedata", "extdata", "sdmc"}) {
    if (fs_saved_folder_rest(path, folder)) return true;
  }
  return false;
}

int fs_join_path(const char* root, const char* text, char* out, size_t out_size) {
  if (out_size) out[0] = 0;
  // An empty root is the RomFS or a system title: a path there would be a
  // host path as given.
  if (!root[0] || !fs_path_text_is_safe(text)) return -1;
  // A path without its leading slash would name a sibling of the root.
  const char* sep = (text[0] && text[0] != '/') ? "/" : "";
  size_t need = strlen(root) + strlen(sep) + strlen(text);
  if (need + 1 > out_size) return -1;
  snprintf(out, out_size, "%s%s%s", root, sep, text);
  return 0;
}

size_t fs_utf8_to_utf16(const char* text, uint16_t* out, size_t max_units) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  while (*s) {
    uint32_t cp = 0xFFFD;
    size_t used = 1;
    uint8_t c = s[0];
    if (c < 0x80) {
      cp = c;
    } else {
      size_t extra = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2
                                                    : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
      if (extra) {
        uint32_t v = c & (0x3F >> extra);
        size_t i = 1;
        for (; i <= extra; ++i) {
          if ((s[i] & 0xC0) != 0x80) break;
          v = (v << 6) | (s[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const uint32_t min_of[4] = {0, 0x80, 0x800, 0x10000};
        if (i > extra && v >= min_of[extra] && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
          cp = v;
          used = extra + 1;
        }
      }
    }
    if (cp >= 0x10000) {
      if (n + 2 > max_units) break;
      cp -= 0x10000;
      out[n++] = uint16_t(0xD800 + (cp >> 10));
      out[n++] = uint16_t(0xDC00 + (cp & 0x3FF));
    } else {
      if (n + 1 > max_units) break;
      out[n++] = uint16_t(cp);
    }
    s += used;
  }
  return n;
}

void fs_encode_dir_entry(const char* name, bool is_dir, uint64_t size, uint8_t out[FS_DIR_ENTRY_SIZE]) {
  memset(out, 0, FS_DIR_ENTRY_SIZE);
  uint16_t units[FS_DIR_NAME_UNITS];
  size_t n = fs_utf8_to_utf16(name, units, FS_DIR_NAME_UNITS);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = uint8_t(units[i]);
    out[2 * i + 1] = uint8_t(units[i] >> 8);
  }
  out[0x21C] = is_dir ? 1 : 0;
  uint32_t s32 = uint32_t(size);
  memcpy(out + 0x220, &s32, 4);
}
