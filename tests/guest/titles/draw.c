// A game's frames: a textured cube turning behind a translucent band, drawn
// by PICA command lists it writes itself (vertex program, attributes, a
// texture, combiners, depth and blending), cleared by fills and shown by
// display transfers into two framebuffers in turn, one frame per VBlank.
// The last frame's picture goes into the save data for the test to see.
//
// With DRAW_STATES the title runs until a quick load takes it back: once
// past the quick save it spoils the GPU state it set only once (program,
// texture, blend function), so that only a load that brings all of it back
// gives the right picture again.
#include "draw_texture.h"
#include "fs_game.h"
#include "pica_game.h"

#define FRAMES 24
#define WIDTH 240  // the top screen as the GPU sees it: 240 wide, 400 high
#define HEIGHT 400
#define COLOR_BUFFER 0x1F000000u
#define DEPTH_BUFFER 0x1F060000u
#define BUFFER_BYTES (WIDTH * HEIGHT * 4)
#define FB_BYTES (WIDTH * HEIGHT * 3)
#define TEX_SIZE DRAW_TEX_SIZE

// Linear heap layout.
#define FB0 0x00000
#define FB1 0x50000
#define VERTICES 0xA0000
#define INDICES (VERTICES + 0x400)
#define TEXTURE 0xA1000
#define LIST 0xA2000
#define PICTURE 0xA8000  // the last picture, copied out of its framebuffer
#define COPY 0xF8000     // the colour buffer copied by the GPU, read with the CPU
#ifdef DRAW_CPU_READ
#define LINEAR_BYTES (COPY + 0x5E000)
#else
#define LINEAR_BYTES COPY
#endif

typedef struct {
  float x, y, z;
  uint8_t rgba[4];
  float u, v;
} Vertex;  // 24 bytes, the attribute loader's stride

static uint32_t g_linear;

// --- a little geometry ---------------------------------------------------------

static float cosine(float x) { return qm_sine(x + 1.5707963f); }

typedef struct {
  float m[16];  // rows
} Mat;

static Mat mul(const Mat* a, const Mat* b) {
  Mat r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a->m[i * 4 + k] * b->m[k * 4 + j];
      r.m[i * 4 + j] = s;
    }
  return r;
}

static Mat identity(void) {
  Mat r = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  return r;
}

static Mat rotation(int axis, float angle) {
  Mat r = identity();
  float c = cosine(angle), s = qm_sine(angle);
  int a = axis == 0 ? 1 : 0, b = axis == 2 ? 1 : 2;
  r.m[a * 4 + a] = c;
  r.m[a * 4 + b] = -s;
  r.m[b * 4 + a] = s;
  r.m[b * 4 + b] = c;
  return r;
}

// The camera: perspective with depth = -z / w from 0 at the near plane to 1 at
// the far one, turned a quarter for the screen, which the GPU draws on its side.
static Mat camera(float distance) {
  const float near = 1, far = 10, f = 2.0f, aspect = 400.0f / 240.0f;
  Mat p = {{0, f, 0, 0,                                        // clip x: the screen's up
            -f / aspect, 0, 0, 0,                              // clip y: the screen's left
            0, 0, far / (far - near), near * far / (far - near),  //
            0, 0, -1, 0}};
  Mat t = identity();
  t.m[11] = -distance;
  return mul(&p, &t);
}

// --- the scene's data ----------------------------------------------------------

static void put_vertex(Vertex* v, float x, float y, float z, uint32_t rgba, float u, float t) {
  v->x = x, v->y = y, v->z = z;
  v->rgba[0] = (uint8_t)(rgba >> 24), v->rgba[1] = (uint8_t)(rgba >> 16);
  v->rgba[2] = (uint8_t)(rgba >> 8), v->rgba[3] = (uint8_t)rgba;
  v->u = u, v->v = t;
}

// A cube of side 2 (24 vertices, a colour per face, 36 indices), then the
// band's four corners as a strip.
static void make_geometry(void) {
  static const int8_t kFaces[6][4][3] = {
      {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},      {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},
      {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},      {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}},
      {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},      {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}},
  };
  static const uint32_t kColours[6] = {0xFFFFFFFF, 0xFF8080FF, 0x80FF80FF, 0x8080FFFF, 0xFFFF60FF, 0x60FFFFFF};
  static const float kUv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  Vertex* v = (Vertex*)(uintptr_t)(g_linear + VERTICES);
  uint16_t* index = (uint16_t*)(uintptr_t)(g_linear + INDICES);
  for (int f = 0; f < 6; ++f) {
    for (int c = 0; c < 4; ++c)
      put_vertex(&v[f * 4 + c], kFaces[f][c][0], kFaces[f][c][1], kFaces[f][c][2], kColours[f], kUv[c][0],
                 kUv[c][1]);
    static const uint8_t kTwo[6] = {0, 1, 2, 0, 2, 3};
    for (int i = 0; i < 6; ++i) index[f * 6 + i] = (uint16_t)(f * 4 + kTwo[i]);
  }
  // The band: bottom-left, bottom-right, top-left, top-right; 55 % opaque.
  put_vertex(&v[24], -2.2f, -0.35f, 0, 0xFFD028A0, 0, 0);
  put_vertex(&v[25], 2.2f, -0.35f, 0, 0x30C0FFA0, 0, 0);
  put_vertex(&v[26], -2.2f, 0.35f, 0, 0xFFD028A0, 0, 0);
  put_vertex(&v[27], 2.2f, 0.35f, 0, 0x30C0FFA0, 0, 0);
}

// Offset in pixels of (x, y) in a tiled picture `width` wide: 8x8 tiles in
// rows, Morton order inside each.
static uint32_t tiled(uint32_t x, uint32_t y, uint32_t width) {
  static const uint8_t kX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
  static const uint8_t kY[8] = {0, 2, 8, 10, 32, 34, 40, 42};
  return ((y >> 3) * (width >> 3) + (x >> 3)) * 64 + kX[x & 7] + kY[y & 7];
}

// Tiled RGBA8 texel offset of (x, y), y from the top of the picture: textures
// are stored bottom row first.
static uint32_t texel(uint32_t x, uint32_t y) { return tiled(x, TEX_SIZE - 1 - y, TEX_SIZE); }

static void make_texture(void) {
  uint8_t* t = (uint8_t*)(uintptr_t)(g_linear + TEXTURE);
  for (uint32_t y = 0; y < TEX_SIZE; ++y)
    for (uint32_t x = 0; x < TEX_SIZE; ++x) {
      uint8_t rgb[3];
      draw_texel_rgb(x, y, rgb);
      uint8_t* p = t + texel(x, y) * 4;
      p[0] = 255, p[1] = rgb[2], p[2] = rgb[1], p[3] = rgb[0];  // memory order A, B, G, R
    }
}

// --- command lists ---------------------------------------------------------------

// Vertex program: position by the matrix in c0-c3, colour bytes scaled by c4,
// the texture coordinate as it comes.
static void write_program(PicaList* l, int spoiled) {
  const uint32_t full = 0xF | 0x1B << 5 | 0x1B << 14;
  const uint32_t descriptors[5] = {full, (full & ~0xFu) | 8, (full & ~0xFu) | 4, (full & ~0xFu) | 2,
                                   (full & ~0xFu) | 1};
  uint32_t program[8];
  for (uint32_t i = 0; i < 4; ++i) program[i] = 0x02u << 26 | 0 << 21 | (0x20 + i) << 12 | 0 << 7 | (1 + i);
  program[4] = 0x08u << 26 | 1 << 21 | 0x24 << 12 | 1 << 7 | 0;  // mul o1, c4, v1
  program[5] = 0x13u << 26 | 2 << 21 | 2 << 12 | 0;                // mov o2, v2
  program[6] = 0x22u << 26;                                        // end
  if (spoiled) program[4] = 0x13u << 26 | 1 << 21 | 0x24 << 12 | 0;  // mov o1, c4: all but black
  pl_write(l, 0x2CB, 0);
  pl_port(l, 0x2CC, program, 7);
  pl_write(l, 0x2D5, 0);
  pl_port(l, 0x2D6, descriptors, 5);
}

// What the title sets once: target, viewport, program, attributes, texture.
static void write_setup(PicaList* l) {
  pl_write(l, 0x11D, pica_phys8(COLOR_BUFFER));
  pl_write(l, 0x11C, pica_phys8(DEPTH_BUFFER));
  pl_write(l, 0x117, 0 << 16);  // RGBA8
  pl_write(l, 0x116, 3);        // 24-bit depth, 8-bit stencil
  pl_write(l, 0x11E, WIDTH | (HEIGHT - 1) << 12);
  pl_write(l, 0x06E, WIDTH | (HEIGHT - 1) << 12);
  pl_write(l, 0x112, 0xF);
  pl_write(l, 0x113, 0xF);
  pl_write(l, 0x114, 3);
  pl_write(l, 0x115, 3);
  pl_write(l, 0x040, 0);  // no culling
  pl_write(l, 0x041, f24(WIDTH / 2.0f));
  pl_write(l, 0x042, f31(2.0f / WIDTH));
  pl_write(l, 0x043, f24(HEIGHT / 2.0f));
  pl_write(l, 0x044, f31(2.0f / HEIGHT));
  pl_write(l, 0x068, 0);
  pl_write(l, 0x04D, f24(-1));
  pl_write(l, 0x04E, 0);
  pl_write(l, 0x06D, 1);
  pl_write(l, 0x065, 0);  // no scissor
  pl_write(l, 0x104, 0);  // no alpha test
  pl_write(l, 0x105, 0);  // no stencil test
  pl_write(l, 0x102, 3);  // logic operation: copy
  // Source alpha over one minus source alpha, for colour and alpha.
  pl_write(l, 0x101, 0 | 0 << 8 | 6u << 16 | 7u << 20 | 6u << 24 | 7u << 28);

  write_program(l, 0);
  pl_write(l, 0x2BA, 0x7FFF0000);  // entry 0
  pl_write(l, 0x2BB, 0x76543210);
  pl_write(l, 0x2BC, 0xFEDCBA98);
  pl_write(l, 0x2B9, 0xA0000000 | 2);
  pl_write(l, 0x242, 2);
  pl_write(l, 0x04F, 3);
  const uint32_t maps[3] = {0x03020100, 0x0B0A0908, 0x1F1F0D0C};  // position, colour, texcoord 0
  pl_run(l, 0x050, maps, 3);
  pl_write(l, 0x2BD, 7);
  const float scale[4] = {1 / 255.0f, 1 / 255.0f, 1 / 255.0f, 1 / 255.0f};
  pl_uniforms(l, 4, scale, 1);

  // One loader: float x3, unsigned bytes x4, float x2.
  pl_write(l, 0x200, pica_phys8(g_linear + VERTICES));
  pl_write(l, 0x201, 0xB | 0xD << 4 | 0x7 << 8);
  pl_write(l, 0x202, 2u << 28);
  const uint32_t loader[3] = {0, 0x210, (uint32_t)sizeof(Vertex) << 16 | 3u << 28};
  pl_run(l, 0x203, loader, 3);
  const uint32_t none[3] = {0, 0, 0};
  for (uint32_t j = 1; j < 12; ++j) pl_run(l, 0x203 + 3 * j, none, 3);

  // Texture unit 0: bilinear, clamped.
  pl_write(l, 0x080, 1);
  pl_write(l, 0x081, 0);
  pl_write(l, 0x082, TEX_SIZE << 16 | TEX_SIZE);
  pl_write(l, 0x083, 2 | 2 << 2);
  pl_write(l, 0x085, pica_phys8(g_linear + TEXTURE));
  pl_write(l, 0x08E, 0);  // RGBA8
  pl_write(l, 0x0E0, 0);
  // Stages 1-5 pass the previous stage on.
  static const uint32_t kStage[5] = {0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
  const uint32_t pass[5] = {0x00F | 0x00F << 16, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) pl_run(l, kStage[i], pass, 5);
}

// Combiner stage 0: sources (three nibbles) and function, for colour and alpha.
static void stage0(PicaList* l, uint32_t sources, uint32_t function) {
  const uint32_t v[5] = {sources | sources << 16, 0, function | function << 16, 0, 0};
  pl_run(l, 0x0C0, v, 5);
}

static void write_frame(PicaList* l, uint32_t k) {
  // The cube, turning: texture times vertex colour, depth tested and written.
  Mat cam = camera(4.5f);
  Mat ry = rotation(1, 0.2f + 0.02f * (float)k), rx = rotation(0, 0.3f + 0.01f * (float)k);
  Mat model = mul(&ry, &rx);
  Mat m = mul(&cam, &model);
  pl_uniforms(l, 0, m.m, 4);
  stage0(l, 0x003, 1);
  pl_write(l, 0x100, 0);  // no blending
  pl_write(l, 0x107, 0xF00 | 1 | 4 << 4 | 1 << 12);
  pl_write(l, 0x227, 0x80000000u | (INDICES - VERTICES));  // 16-bit indices
  pl_write(l, 0x228, 36);
  pl_write(l, 0x22A, 0);
  pl_masked(l, 0x25E, 0 << 8, 0x2);  // triangles
  pl_write(l, 0x22F, 1);

  // The band through the cube, its right end nearer: vertex colour blended over
  // what is there, depth tested but not written.
  Mat tilt = rotation(2, 0.25f), turn = rotation(1, 0.6f);
  Mat band = mul(&tilt, &turn);
  m = mul(&cam, &band);
  pl_uniforms(l, 0, m.m, 4);
  stage0(l, 0x000, 0);
  pl_write(l, 0x100, 0x100);  // blending
  pl_write(l, 0x107, 0xF00 | 1 | 4 << 4);
  pl_write(l, 0x227, 0);
  pl_write(l, 0x228, 4);
  pl_write(l, 0x22A, 24);
  pl_masked(l, 0x25E, 1 << 8, 0x2);  // a strip
  pl_write(l, 0x22E, 1);
}

// Frame k's fills and list, queued.
static void queue_drawing(GspGame* g, uint32_t k, int setup) {
  PicaList l = {(uint32_t*)(uintptr_t)(g_linear + LIST), 0};
  if (setup) write_setup(&l);
  write_frame(&l, k);
  uint32_t bytes = pl_finish(&l);
  gx_fill2(g, COLOR_BUFFER, 0x182838FF, COLOR_BUFFER + BUFFER_BYTES, DEPTH_BUFFER, 0x00FFFFFF,
           DEPTH_BUFFER + BUFFER_BYTES);
  gx_list(g, l.words, bytes);
}

// One frame: fills, the list, the transfer to framebuffer fb, all at one
// trigger; the ids that never came, or 0.
static uint32_t make_frame(GspGame* g, uint32_t k, int setup, uint32_t fb) {
  queue_drawing(g, k, setup);
  gx_transfer(g, COLOR_BUFFER, fb, WIDTH | HEIGHT << 16, WIDTH | HEIGHT << 16, 0 << 8 | 1 << 12);
  gsp_trigger(g);
  return gsp_wait_for(g, 1 << 0 | 1 << 5 | 1 << 4);
}

// Shows framebuffer fb (entry e) and waits for the VBlank that takes it: a
// VBlank seen while the frame was made came before, so the flag decides.
static uint32_t show(GspGame* g, uint32_t e, uint32_t fb) {
  gsp_present_top(g, e, fb);
  uint32_t missing = 0;
  while (!missing && gsp_top_update_pending(g)) missing = gsp_wait_for(g, 1 << 2);
  return missing;
}

#ifdef DRAW_STATES
// The GPU state set once, spoiled: another program, the texture's bytes
// gone and a blend function that adds.
static uint32_t spoil(GspGame* g) {
  uint8_t* t = (uint8_t*)(uintptr_t)(g_linear + TEXTURE);
  for (uint32_t i = 0; i < TEX_SIZE * TEX_SIZE * 4; ++i) t[i] = 0;
  PicaList l = {(uint32_t*)(uintptr_t)(g_linear + LIST), 0};
  write_program(&l, 1);
  pl_write(&l, 0x101, 0 | 0 << 8 | 1u << 16 | 1u << 20 | 1u << 24 | 1u << 28);
  uint32_t bytes = pl_finish(&l);
  gx_list(g, l.words, bytes);
  gsp_trigger(g);
  return gsp_wait_for(g, 1 << 5);
}

static uint8_t g_marker[4];
static uint64_t g_started;

// The game goes on past the quick save until a load takes it back. The save
// data is not part of the state, so a marker there tells the two times apart.
// The spoiling waits for the clock, not for VBlanks: the host saves and loads
// by its clock too, and a loaded machine slows the VBlanks far more.
static void run_until_loaded(GspGame* g, uint32_t fb[2]) {
  uint32_t k = 0, missing = 0, loaded = 0, spoiled = 0;
  while (!missing && svc_get_system_tick() - g_started < 60 * TICKS_PER_SECOND) {
    if (svc_get_system_tick() - g_started >= 5 * TICKS_PER_SECOND && !spoiled) {
      uint32_t r = fs_load_file("/went_on.bin", g_marker, sizeof g_marker);
      if (r == 0) {
        loaded = 1;
        break;
      }
      say("states: past the quick save; the GPU state spoiled (%x)", spoil(g));
      spoiled = 1;
      fs_save_file("/went_on.bin", g_marker, sizeof g_marker);
    }
    missing = make_frame(g, k, k == 0, fb[k & 1]);
    if (!missing) missing = show(g, k & 1, fb[k & 1]);
    ++k;
  }
  say("states: %s", loaded ? "a quick load took the game back" : "no quick load came");
}
#endif

#ifdef DRAW_CPU_READ
// Bytes of the framebuffer picture that the display transfer would not have
// made from the tiled RGBA8 picture at colour: B, G, R of each pixel, the
// rows in the same order.
static uint32_t bytes_apart(uint32_t colour, const uint8_t* picture) {
  const volatile uint32_t* in = (const volatile uint32_t*)(uintptr_t)colour;
  uint32_t apart = 0;
  for (uint32_t y = 0; y < HEIGHT; ++y)
    for (uint32_t x = 0; x < WIDTH; ++x) {
      const uint32_t abgr = in[tiled(x, y, WIDTH)];  // memory order A, B, G, R
      const uint8_t* want = picture + (y * WIDTH + x) * 3;
      for (uint32_t c = 0; c < 3; ++c) apart += (uint8_t)(abgr >> (8 * (c + 1))) != want[c];
    }
  return apart;
}

// Pictures that never pass through a framebuffer, read with the CPU right
// after InvalidateDataCache over them: a TextureCopy of the colour buffer,
// then the last frame drawn again into the colour buffer alone. Both must
// match the last frame's picture read before.
static void read_gpu_pictures(GspGame* g, uint32_t last) {
  const uint8_t* picture = (const uint8_t*)(uintptr_t)(g_linear + PICTURE);
  const uint32_t copy = g_linear + COPY;
  // Lines of one row of tiles on both sides, no gaps: the hardware renderers
  // make this copy on the GPU.
  const uint32_t line = WIDTH * 8 * 4 / 16;
  gx_texture_copy(g, COLOR_BUFFER, copy, BUFFER_BYTES, line, line);
  gsp_trigger(g);
  uint32_t missing = gsp_wait_for(g, 1 << 4);
  if (missing) say("draw: the GPU copy's interrupt never came");
  uint32_t invalidated = gsp_invalidate_data_cache(g, copy, BUFFER_BYTES);
  if (invalidated) say("draw: InvalidateDataCache over the GPU copy failed (%x)", invalidated);
  say("draw: the GPU copy read with the CPU: %u bytes apart", bytes_apart(copy, picture));

  queue_drawing(g, last, 0);
  gsp_trigger(g);
  missing = gsp_wait_for(g, 1 << 0 | 1 << 5);
  if (missing) say("draw: the target's interrupts %x never came", missing);
  invalidated = gsp_invalidate_data_cache(g, COLOR_BUFFER, BUFFER_BYTES);
  if (invalidated) say("draw: InvalidateDataCache over the target failed (%x)", invalidated);
  say("draw: the target read with the CPU: %u bytes apart", bytes_apart(COLOR_BUFFER, picture));
}
#endif

int guest_main(uint32_t arg) {
  (void)arg;
  say("draw title starts");
#ifdef DRAW_STATES
  g_started = svc_get_system_tick();
#endif
  GspGame g;
  uint32_t r = gsp_start(&g);
  srv_init();
  uint32_t fs_open, fs = fs_start(&fs_open);
  g_linear = linear_alloc(LINEAR_BYTES);
  say("draw: gsp %x, fs %x, linear memory %s", r, fs, g_linear ? "given" : "refused");
  if (r || fs || !g_linear) return 1;
  make_geometry();
  make_texture();
  uint32_t fb[2] = {g_linear + FB0, g_linear + FB1};

#ifdef DRAW_QUIT
  PicaList l = {(uint32_t*)(uintptr_t)(g_linear + LIST), 0};
  write_setup(&l);
  write_frame(&l, 0);
  uint32_t bytes = pl_finish(&l);
  gx_list(&g, l.words, bytes);
  gsp_trigger(&g);
  say("draw: the first list sent; the title ends");
  (void)fb;
  return 0;
#endif
#ifdef DRAW_STATES
  run_until_loaded(&g, fb);
  // Frames after the load send only what changes per frame: the rest must
  // have come back with the state.
  uint32_t missing = 0, last = FRAMES - 1;
  for (uint32_t i = 0; i < 3 && !missing; ++i) {
    missing = make_frame(&g, last, 0, fb[i & 1]);
    if (!missing) missing = show(&g, i & 1, fb[i & 1]);
  }
  uint32_t shown = fb[0];
#else
  uint32_t missing = 0, last = FRAMES - 1, k;
  for (k = 0; k < FRAMES && !missing; ++k) {
    missing = make_frame(&g, k, k == 0, fb[k & 1]);
    if (!missing) missing = show(&g, k & 1, fb[k & 1]);
  }
  uint32_t shown = fb[last & 1];
  if (missing) say("draw: frame %u: interrupts %x never came", k - 1, missing);
  else say("draw: %u frames cleared, drawn, transferred and shown", k);
#ifdef DRAW_HOLD
  // The last frame stays on screen until the test has looked at the window
  // and put /stop.bin in the save data (a minute at most).
  say("draw: the last frame held");
  uint8_t stop[4];
  uint32_t held = 0;
  while (!missing && fs_load_file("/stop.bin", stop, sizeof stop) != 0 && held++ < 60 * 60)
    missing = gsp_wait_for(&g, 1 << 2);
  say("draw: %s", held <= 60 * 60 ? "let go" : "never let go");
#endif
#endif
#ifdef DRAW_CPU_READ
  // The picture is read with the CPU, its data cache over the framebuffer
  // invalidated first: what a renderer kept on the GPU reaches memory first.
  const uint32_t invalidated = gsp_invalidate_data_cache(&g, shown, FB_BYTES);
  if (invalidated) say("draw: InvalidateDataCache failed (%x)", invalidated);
  const volatile uint32_t* from = (const volatile uint32_t*)(uintptr_t)shown;
  volatile uint32_t* to = (volatile uint32_t*)(uintptr_t)(g_linear + PICTURE);
  for (uint32_t i = 0; i < FB_BYTES / 4; ++i) to[i] = from[i];
  read_gpu_pictures(&g, last);
#else
  // The picture is read as a game copies its framebuffer, through the GPU's
  // DMA: what a renderer kept on the GPU reaches memory first.
  gx_dma(&g, shown, g_linear + PICTURE, FB_BYTES);
  gsp_trigger(&g);
  if (gsp_wait_for(&g, 1 << 6)) say("draw: the picture's copy never came");
#endif
  uint32_t saved = fs_save_file("/top.bin", (const void*)(uintptr_t)(g_linear + PICTURE), FB_BYTES);
  say("draw: the last picture saved (%x)", saved);
  say("draw title ends");
  return 0;
}
