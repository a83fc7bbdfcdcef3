// An OpenGL 4.5 core context on Mesa's llvmpipe through EGL's surfaceless
// platform: no display, no window. One per test program, made current on the
// thread that asks for it first.
#pragma once

#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <stdlib.h>

#include <string>

namespace qmtest {

struct EglGl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::string error;  // why there is no context
  std::string renderer;

  static EglGl& get() {
    static EglGl gl;
    return gl;
  }
  bool ok() const { return context != EGL_NO_CONTEXT; }

 private:
  EglGl() {
    // llvmpipe whatever GPU the machine has, so results are the same everywhere.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
      error = "no surfaceless EGL display";
      return;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
      error = "EGL without OpenGL";
      return;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      error = "no OpenGL 4.5 core context";
      context = EGL_NO_CONTEXT;
      return;
    }
    if (const GLubyte* r = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(r);
  }
};

}  // namespace qmtest
