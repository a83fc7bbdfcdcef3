// An OpenGL 4.5 core context in a hidden SDL window on the display (llvmpipe
// under Xvfb here): what the OpenGL presenter asks of the machine, made
// without it.
#pragma once

#include <SDL2/SDL.h>

#include <string>

namespace qmtest {

struct SdlGl {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  std::string error;  // why there is no context
  SdlGl() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      error = SDL_GetError();
      return;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    window = SDL_CreateWindow("gl context", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window) context = SDL_GL_CreateContext(window);
    if (!context) error = SDL_GetError();
  }
  ~SdlGl() {
    if (context) SDL_GL_DeleteContext(context);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
  SdlGl(const SdlGl&) = delete;
  SdlGl& operator=(const SdlGl&) = delete;
};

}  // namespace qmtest
