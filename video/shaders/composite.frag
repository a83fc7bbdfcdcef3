#version 450
// The frame's last pass with HDR or stereoscopic 3D: the game picture and the
// overlay (premultiplied) into the swapchain's SDR, HDR10 or scRGB format.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
  vec4 dst;
  vec4 src;
  ivec4 mode;  // x: 0 SDR, 1 HDR10, 2 scRGB; y: 1 undoes an sRGB encoding
  vec4 extra;  // paper white (nits), peak (nits), knee, desaturation
};
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D game;
layout(set = 0, binding = 1) uniform sampler2D ui;
#else
uniform sampler2D game;
uniform sampler2D ui;
#endif

VARYING(0) in vec2 uv;
layout(location = 0) out vec4 frag_colour;

vec3 srgb_to_linear(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

vec3 linear(vec3 c) { return pow(max(c, vec3(0.0)), vec3(2.2)); }

// SMPTE ST 2084 of a fraction of 10000 nits.
vec3 pq(vec3 y) {
  const float m1 = 0.1593017578125, m2 = 78.84375;
  const float c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  vec3 p = pow(clamp(y, 0.0, 1.0), vec3(m1));
  return pow((c1 + c2 * p) / (1.0 + c3 * p), vec3(m2));
}

void main() {
  vec4 g = texture(game, uv);
  vec4 u = texture(ui, uv);
  if (mode.x == 0) {
    vec3 c = g.rgb * (1.0 - u.a) + u.rgb;
    if (mode.y == 1) c = srgb_to_linear(c);
    frag_colour = vec4(c, 1.0);
    return;
  }
  float paper = extra.x, peak = extra.y, knee = extra.z, desat = extra.w;
  vec3 lin = linear(g.rgb);
  // Highlights above the knee grow towards the display's peak. Black has no
  // hue to keep, and a knee at or above 1 expands nothing.
  float ratio = paper > 0.0 ? peak / paper : 1.0;
  float y = dot(lin, vec3(0.2126, 0.7152, 0.0722));
  vec3 expanded = lin;
  if (y > knee && ratio > 1.0 && y > 0.0 && knee < 1.0) {
    float t = min((y - knee) / (1.0 - knee), 1.0);
    float y2 = y + (ratio - 1.0) * t * t;
    expanded = mix(lin * (y2 / y), vec3(y2), desat * t);
  }
  // Under the overlay the picture keeps paper white so menus stay readable.
  vec3 game_nits = mix(expanded, lin, smoothstep(0.0, 0.25, u.a)) * paper;
  vec3 ui_nits = u.a > 0.0 ? linear(u.rgb / u.a) * paper : vec3(0.0);
  vec3 nits = game_nits * (1.0 - u.a) + ui_nits * u.a;
  if (mode.x == 1) {
    vec3 bt2020 = vec3(dot(vec3(0.6274, 0.3293, 0.0433), nits),
                       dot(vec3(0.0691, 0.9195, 0.0114), nits),
                       dot(vec3(0.0164, 0.0880, 0.8956), nits));
    frag_colour = vec4(pq(bt2020 / 10000.0), 1.0);
  } else {
    frag_colour = vec4(nits / 80.0, 1.0);
  }
}
