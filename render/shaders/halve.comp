#version 450
// Each output pixel the mean of its 2x2 block, truncated as the transfer
// engine takes it (a linear blit would round).
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba8) uniform readonly image2D source;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D destination;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(destination)))) return;
  uvec4 sum = uvec4(0u);
  for (int i = 0; i < 4; ++i)
    sum += uvec4(imageLoad(source, 2 * p + ivec2(i & 1, i >> 1)) * 255.0 + 0.5);
  imageStore(destination, p, vec4(sum >> 2u) / 255.0);
}
