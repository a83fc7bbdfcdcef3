#version 450
layout(location = 0) in vec4 colour;
layout(location = 1) in vec2 uv;
layout(set = 0, binding = 0) uniform sampler2D font_atlas;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = colour * texture(font_atlas, uv); }
