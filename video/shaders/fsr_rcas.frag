#version 450
// FSR 1.0 robust contrast-adaptive sharpening (RCAS), 32-bit floats, without
// its noise reduction. extra.x is the sharpness in stops (0 the strongest),
// extra.zw the rectangle's origin in the output.
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
  vec4 dst;
  vec4 src;
  ivec4 mode;
  vec4 extra;
};
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif

layout(location = 0) out vec4 frag_colour;

// The strongest negative lobe that cannot clip: 0.25 - 1/16.
const float LIMIT = 0.1875;

vec3 at(ivec2 p, ivec2 last) { return texelFetch(tex, clamp(p, ivec2(0), last), 0).rgb; }

void main() {
  ivec2 last = textureSize(tex, 0) - 1;
  ivec2 p = ivec2(floor(gl_FragCoord.xy - extra.zw));
  //   b
  // d e f
  //   h
  vec3 b = at(p + ivec2(0, -1), last);
  vec3 d = at(p + ivec2(-1, 0), last);
  vec3 e = at(p, last);
  vec3 f = at(p + ivec2(1, 0), last);
  vec3 h = at(p + ivec2(0, 1), last);
  vec3 mn = min(min(b, d), min(f, h));
  vec3 mx = max(max(b, d), max(f, h));
  // The lobe that takes the result just to 0 or just to 1, per channel; the
  // denominators are kept off zero for flat black and flat white.
  vec3 hit_min = min(mn, e) / max(4.0 * mx, vec3(1.0 / 65536.0));
  vec3 hit_max = (1.0 - max(mx, e)) / min(4.0 * mn - 4.0, vec3(-1.0 / 65536.0));
  vec3 lobes = max(-hit_min, hit_max);
  float lobe = max(-LIMIT, min(max(lobes.r, max(lobes.g, lobes.b)), 0.0)) * exp2(-extra.x);
  vec3 pix = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
  frag_colour = vec4(pix, 1.0);
}
