#version 450
// The menu's triangles: ImGui positions in pixels, mapped to clip space.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;
layout(push_constant) uniform Block {
  vec2 scale;
  vec2 translate;
} pc;
layout(location = 0) out vec4 colour;
layout(location = 1) out vec2 uv;
void main() {
  colour = in_colour;
  uv = in_uv;
  gl_Position = vec4(in_pos * pc.scale + pc.translate, 0.0, 1.0);
}
