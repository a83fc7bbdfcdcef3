// The OpenGL presenter's calls outside itself, for the files of video/ and its tests.
#pragma once

#include "video/video_gl.h"
#include "video/video_internal.h"

typedef void* SDL_GLContext;

// Each starts as the real one (SDL, the OpenGL renderer's captures, the
// overlay); tests put doubles in their place.
struct VideoGlCalls {
  void* (*get_proc)(const char* name);
  // A context on the window with the attributes set now (version, sharing).
  SDL_GLContext (*create_context)(SDL_Window* window);
  int (*make_current)(SDL_Window* window, SDL_GLContext context);
  void (*delete_context)(SDL_GLContext context);
  void (*swap)(SDL_Window* window);
  void (*lock_captures)(int lock);
  int (*find_capture)(uint32_t address, GLuint* texture, int32_t* width, int32_t* height,
                      GLsync* fence);
  void (*set_present_fence)(GLsync fence);
  void (*overlay_render)(int width, int height);
};
extern VideoGlCalls video_gl_calls;
VideoGlCalls video_gl_default_calls();

// What the presenter made, for tests.
struct VideoGlObjects {
  GLuint present, qm, fsr_easu, fsr_rcas;
  GLuint output;  // the frame's texture, the window's size, rows top down
};
VideoGlObjects video_gl_objects();
