#version 450
// A screen or picture scaled into a rectangle with the chosen filter, then the
// optional colour adjustment.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
  vec4 dst;
  vec4 src;    // texture width, height; output pixels per texel in x, y
  ivec4 mode;  // x filter (0 nearest, 1 linear, 2 sharp bilinear, 4 FXAA), y alpha blend,
               // z rotate, w colours
  vec4 extra;  // brightness, contrast, saturation
};
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif

VARYING(0) in vec2 uv;
layout(location = 0) out vec4 frag_colour;

float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

vec3 fetch(vec2 u) { return texture(tex, u).rgb; }

// Edge smoothing from the four diagonal neighbours; flat and faint areas are
// left alone so text and flat colour stay crisp.
vec3 fxaa(vec2 u, vec2 r) {
  vec3 m = fetch(u);
  float lm = luma(m);
  float nw = luma(fetch(u + vec2(-1.0, -1.0) * r));
  float ne = luma(fetch(u + vec2(1.0, -1.0) * r));
  float sw = luma(fetch(u + vec2(-1.0, 1.0) * r));
  float se = luma(fetch(u + vec2(1.0, 1.0) * r));
  float lo = min(lm, min(min(nw, ne), min(sw, se)));
  float hi = max(lm, max(max(nw, ne), max(sw, se)));
  if (hi - lo < max(0.0312, hi * 0.125)) return m;
  vec2 dir = vec2(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
  float reduce = max((nw + ne + sw + se) * 0.03125, 1.0 / 128.0);
  dir = clamp(dir / (min(abs(dir.x), abs(dir.y)) + reduce), -8.0, 8.0) * r;
  vec3 a = 0.5 * (fetch(u + dir * (1.0 / 3.0 - 0.5)) + fetch(u + dir * (2.0 / 3.0 - 0.5)));
  vec3 b = 0.5 * a + 0.25 * (fetch(u - 0.5 * dir) + fetch(u + 0.5 * dir));
  float lb = luma(b);
  return (lb < lo || lb > hi) ? a : b;
}

void main() {
  vec2 size = src.xy;
  vec2 t = uv * size;
  vec2 q = uv;
  if (mode.x == 0) {
    q = (floor(t) + 0.5) / size;
  } else if (mode.x == 2) {
    // Nearest inside each texel, a blend only in a band one output pixel wide
    // at its edges.
    vec2 scale = max(src.zw, vec2(1.0));
    vec2 region = 0.5 - 0.5 / scale;
    vec2 base = floor(t - 0.5);
    vec2 f = t - 0.5 - base;
    f = clamp((f - region) / (1.0 - 2.0 * region), 0.0, 1.0);
    q = (base + 0.5 + f) / size;
  }
  vec4 c = mode.x == 4 ? vec4(fxaa(uv, 1.0 / size), 1.0) : texture(tex, q);
  if (mode.w == 1) {
    vec3 a = c.rgb * extra.x;
    a = (a - 0.5) * extra.y + 0.5;
    a = mix(vec3(luma(a)), a, extra.z);
    c.rgb = clamp(a, 0.0, 1.0);
  }
  if (mode.y == 0) c.a = 1.0;
  frag_colour = c;
}
