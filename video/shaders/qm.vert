#version 450
// The one-screen layout's quads: a rectangle of a source, turned in quarter turns.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
  vec4 dst;     // x0, y0, x1, y1 in normalised device coordinates
  vec4 src;     // left, top, right, bottom texture coordinates, screen-oriented
  vec4 style;   // opacity, key low or gain, key high, mode
  ivec4 flags;  // feather and hard edges, circle radius, quarter turns, 0
  vec4 color;
};

VARYING(0) out vec2 uv;
VARYING(1) out vec2 local;

void main() {
  vec2 c = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
  int turn = flags.z & 3;
  vec2 t = c;
  if (turn == 1) t = vec2(c.y, 1.0 - c.x);
  else if (turn == 2) t = vec2(1.0 - c.x, 1.0 - c.y);
  else if (turn == 3) t = vec2(1.0 - c.y, c.x);
  uv = mix(src.xy, src.zw, t);
  local = c;
  gl_Position = vec4(mix(dst.xy, dst.zw, c), 0.0, 1.0);
}
