// A picture on its way to guest memory while a writer under test runs: what
// the writer put there must stand once the picture lands, and the picture
// must reach every other byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "render/pica_guest_pictures.h"
#include "runtime/runtime.h"

namespace qmtest {

constexpr uint8_t kPictureByte = 0x5C;

// Bytes as hex pairs, eight to a group, so that a difference reads at a glance.
inline std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    if (i && i % 8 == 0) out += ' ';
    snprintf(pair, sizeof pair, "%02x", p[i]);
    out += pair;
  }
  return out;
}

// Publishes a picture of kPictureByte over guest [start, end), made over
// the bytes there now, runs write, then lands the picture as a renderer
// does. Returns guest [start, end) as it stands then.
inline std::string land_picture_after(uint32_t start, uint32_t end,
                                      const std::function<void()>& write) {
  PicaPictureBase base;
  const uint64_t mark = pica_game_log_picture(start, end, &base);
  pica_pending_publish({{start, end, mark, base}});
  write();
  pica_store_picture(
      start, end, mark, [&](uint8_t* out) { memset(out, kPictureByte, end - start); }, true);
  pica_pending_publish({});
  return hex_bytes(guest_ptr(start), end - start);
}

// What land_picture_after gives when the writer wrote `written` after
// `before` bytes of a picture that runs on for `after` bytes more.
inline std::string picture_around(uint32_t before, const std::vector<uint8_t>& written,
                                  uint32_t after) {
  std::vector<uint8_t> out(before, kPictureByte);
  out.insert(out.end(), written.begin(), written.end());
  out.insert(out.end(), after, kPictureByte);
  return hex_bytes(out.data(), out.size());
}

}  // namespace qmtest
