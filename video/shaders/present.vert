#version 450
// A quad as a 4-vertex triangle strip with no vertex buffer: the corner comes
// from the vertex index.
#ifndef VARYING
#define VARYING(n) layout(location = n)
#endif
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
  vec4 dst;    // x0, y0, x1, y1 in normalised device coordinates
  vec4 src;    // texture size, output pixels per texel
  ivec4 mode;  // filter, alpha blend, rotate, colours
  vec4 extra;
};

VARYING(0) out vec2 uv;

void main() {
  vec2 c = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
  // A screen buffer lies on its side: turn it upright while sampling.
  uv = mode.z == 1 ? vec2(1.0 - c.y, 1.0 - c.x) : c;
  gl_Position = vec4(mix(dst.xy, dst.zw, c), 0.0, 1.0);
}
