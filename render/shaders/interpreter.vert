#version 450
// Stands in for the GPU interpreter of PICA vertex programs until it exists:
// the same bindings and constants, but it takes input attribute 0 as the
// position and attribute 1 as the colour, as 16-byte records per vertex.
layout(constant_id = 0) const uint SC_ON = 0;
layout(constant_id = 1) const uint SC_1 = 0;
layout(constant_id = 2) const uint SC_2 = 0;
layout(constant_id = 3) const uint SC_3 = 0;
layout(constant_id = 4) const uint SC_4 = 0;
layout(constant_id = 5) const uint SC_5 = 0;
layout(constant_id = 6) const uint SC_6 = 0;
layout(constant_id = 7) const uint SC_7 = 0;
layout(constant_id = 8) const uint SC_8 = 0;
layout(constant_id = 9) const uint SC_9 = 0;
layout(constant_id = 10) const uint SC_10 = 0;
layout(constant_id = 11) const uint SC_11 = 0;
layout(constant_id = 12) const uint SC_12 = 0;
layout(constant_id = 13) const uint SC_13 = 0;
layout(constant_id = 14) const uint SC_14 = 0;
layout(constant_id = 15) const uint SC_15 = 0;
layout(constant_id = 16) const uint SC_16 = 0;
layout(constant_id = 17) const uint SC_17 = 0;
layout(constant_id = 18) const uint SC_18 = 0;
layout(constant_id = 19) const uint SC_19 = 0;
layout(constant_id = 20) const uint SC_20 = 0;
layout(constant_id = 21) const uint SC_21 = 0;
layout(constant_id = 22) const uint SC_22 = 0;
layout(constant_id = 23) const uint SC_23 = 0;
layout(constant_id = 24) const uint SC_24 = 0;
layout(constant_id = 25) const uint SC_25 = 0;
layout(constant_id = 26) const uint SC_26 = 0;
layout(constant_id = 27) const uint SC_27 = 0;
layout(constant_id = 28) const uint SC_28 = 0;
layout(constant_id = 29) const uint SC_29 = 0;
layout(constant_id = 30) const uint SC_30 = 0;
layout(constant_id = 31) const uint SC_31 = 0;
layout(constant_id = 32) const uint SC_32 = 0;
layout(constant_id = 33) const uint SC_33 = 0;
layout(constant_id = 34) const uint SC_34 = 0;
layout(constant_id = 35) const uint SC_35 = 0;
layout(constant_id = 36) const uint SC_36 = 0;
layout(constant_id = 37) const uint SC_37 = 0;

layout(std140, set = 0, binding = 5) uniform VsDraw {
  vec4 c[96];
  uvec4 ib;
  uvec4 iu;
  uvec4 perm;
  vec4 xf;
  vec4 extra[26];
} vs;
layout(std430, set = 0, binding = 6) readonly buffer Prog { uint words[]; } prog;
layout(std430, set = 0, binding = 7) readonly buffer Attrs { vec4 v[]; } attrs;

layout(location = 0) out vec4 v_col;
layout(location = 1) out vec4 v_uv01;
layout(location = 2) out vec3 v_uv2tw;
layout(location = 3) out vec4 v_quat;
layout(location = 4) out vec3 v_view;

void main() {
  uint sum = SC_ON + SC_1 + SC_2 + SC_3 + SC_4 + SC_5 + SC_6 + SC_7 + SC_8 + SC_9 + SC_10 +
             SC_11 + SC_12 + SC_13 + SC_14 + SC_15 + SC_16 + SC_17 + SC_18 + SC_19 + SC_20 +
             SC_21 + SC_22 + SC_23 + SC_24 + SC_25 + SC_26 + SC_27 + SC_28 + SC_29 + SC_30 +
             SC_31 + SC_32 + SC_33 + SC_34 + SC_35 + SC_36 + SC_37;
  vec4 pos = attrs.v[gl_VertexIndex * 2];
  v_col = attrs.v[gl_VertexIndex * 2 + 1];
  // Keeps every binding live, so the stand-in is checked against the layout.
  if (sum == 0xFFFFFFFFu || prog.words.length() == 0) v_col = vs.c[0];
  v_uv01 = vec4(0);
  v_uv2tw = vec3(0);
  v_quat = vec4(0, 0, 0, 1);
  v_view = vec3(0);
  gl_Position = vec4(pos.x, pos.y, -pos.z, pos.w);
}
