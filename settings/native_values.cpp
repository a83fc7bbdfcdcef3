// The [native] display numbers as the menu offers them, for every reader of
// settings.ini in either process.
#include <cmath>

#include "settings/settings.h"

namespace {

// Truncated and clamped; a value that is no number (nan, inf, text) gives def.
int32_t NativeInt(const IniDocument& ini, const char* key, int32_t def, int32_t lo, int32_t hi) {
  const double v = ini.GetNumber("native", key, NAN);
  if (!std::isfinite(v)) return def;
  const double t = std::trunc(v);
  return t < lo ? lo : t > hi ? hi : int32_t(t);
}

}  // namespace

int32_t AnisoFloor(int32_t n) { return n < 2 ? 1 : n < 4 ? 2 : n < 8 ? 4 : n < 16 ? 8 : 16; }

int32_t NativeResolution(const IniDocument& ini, int32_t def) {
  return NativeInt(ini, "resolution", def, 0, 10);
}

int32_t NativeVolume(const IniDocument& ini, int32_t def) {
  return NativeInt(ini, "volume", def, 0, 100);
}

int32_t NativeAniso(const IniDocument& ini, int32_t def) {
  return AnisoFloor(NativeInt(ini, "aniso", def, 1, 16));
}

int32_t NativeTextureDetail(const IniDocument& ini) {
  const int32_t n = NativeInt(ini, "texture_detail", 1, 1, 4);
  return n > 3 ? 4 : n >= 2 ? 2 : 1;
}
