#version 450
// The one-screen layout's quads: feathered or hard edges, a circular mask,
// colour keying and fills.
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
  vec4 style;   // opacity, key low or gain, key high, mode
  ivec4 flags;  // x: feather % in bits 0-7, hard edges in bits 8-11; y: circle radius %
  vec4 color;
};
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif

VARYING(0) in vec2 uv;
VARYING(1) in vec2 local;
layout(location = 0) out vec4 frag_colour;

float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float max3(vec3 v) { return max(v.r, max(v.g, v.b)); }

float feather() {
  float width = float(flags.x & 0xFF) / 100.0;
  if (width <= 0.0) return 1.0;
  // A hard edge sits a whole quad away from its fade, so it never fades.
  vec4 e = vec4(local.x, local.y, 1.0 - local.x, 1.0 - local.y);
  if ((flags.x & 0x100) != 0) e.x += 1.0;
  if ((flags.x & 0x200) != 0) e.y += 1.0;
  if ((flags.x & 0x400) != 0) e.z += 1.0;
  if ((flags.x & 0x800) != 0) e.w += 1.0;
  return smoothstep(0.0, width, min(e.x, e.z)) * smoothstep(0.0, width, min(e.y, e.w));
}

float circle() {
  if (flags.y <= 0) return 1.0;
  float radius = float(flags.y) / 100.0;
  return 1.0 - smoothstep(radius - 0.04, radius, length(local - 0.5));
}

// Light over black becomes colour plus coverage, so it can be blended.
vec4 covered(vec3 lit, float alpha) {
  float cover = pow(max3(lit), 0.6);
  return vec4(cover > 0.0 ? lit / cover : vec3(0.0), alpha * cover);
}

void main() {
  float opacity = style.x;
  int m = int(style.w + 0.5);
  if (m == 2) {
    frag_colour = vec4(color.rgb, color.a * opacity * feather());
    return;
  }
  vec4 s = texture(tex, uv);
  float alpha = feather() * circle();
  if (m == 3) {
    frag_colour = covered(min(s.rgb * style.y, vec3(1.0)), alpha * opacity);
  } else if (m == 4) {
    vec3 lit = min(s.rgb * s.a * color.rgb * color.a * style.y, vec3(1.0));
    lit = mix(lit, vec3(luma(lit)), style.z);
    frag_colour = covered(lit, alpha * opacity);
  } else if (m == 5) {
    frag_colour = vec4(min(s.rgb * color.rgb, vec3(1.0)), min(s.a * color.a, 1.0) * alpha * opacity);
  } else if (m == 6) {
    vec3 lit = min(s.rgb * s.a * color.rgb * color.a * alpha * opacity, vec3(1.0));
    float cover = max3(lit);
    frag_colour = vec4(cover > 0.0 ? lit / cover : vec3(0.0), cover);
  } else {
    if (m == 1) alpha *= smoothstep(style.y, style.z, max3(s.rgb));
    vec3 rgb = s.rgb;
    if (m == 0 && style.y > 1.0) rgb = rgb * style.y / max(1.0, max3(rgb * style.y));
    frag_colour = vec4(rgb, alpha * opacity);
  }
}
