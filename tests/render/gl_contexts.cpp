// Three sharing OpenGL 4.5 core contexts on llvmpipe through EGL's surfaceless
// platform, standing in for the presenter's: a root, the renderer's and the
// compile worker's. Kept apart from the GL headers the renderer uses.
#define EGL_EGLEXT_PROTOTYPES 1
#include "tests/render/gl_contexts.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdlib.h>

namespace qmtest {
namespace {

// Creates the contexts once, after which a thread takes one by index and releases it when
// finished. Contexts 1 and 2 share with 0, so textures and fences pass between them, but
// framebuffer objects don't. These globals have no lock: creation must finish before other threads
// bind.
EGLDisplay g_display = EGL_NO_DISPLAY;
EGLContext g_contexts[3] = {EGL_NO_CONTEXT, EGL_NO_CONTEXT, EGL_NO_CONTEXT};

EGLContext make(EGLContext share) {
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  return eglCreateContext(g_display, EGL_NO_CONFIG_KHR, share, attributes);
}

}  // namespace

bool gl_contexts_make(std::string* error) {
  // The last 0 keeps a value already in the environment. Both must be set before EGL initialises
  // and picks its driver.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("GALLIUM_DRIVER", "llvmpipe", 0);
  g_display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (g_display == EGL_NO_DISPLAY || !eglInitialize(g_display, nullptr, nullptr)) {
    *error = "no surfaceless EGL display";
    return false;
  }
  // Contexts are created for the bound API, which is OpenGL ES by default.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    *error = "EGL without OpenGL";
    return false;
  }
  g_contexts[0] = make(EGL_NO_CONTEXT);
  // Without a root the loop is skipped and slot 2 stays empty, which the check below reports.
  for (int i = 1; i < 3 && g_contexts[0] != EGL_NO_CONTEXT; ++i) g_contexts[i] = make(g_contexts[0]);
  if (g_contexts[2] == EGL_NO_CONTEXT) {
    *error = "no OpenGL 4.5 core contexts";
    return false;
  }
  return true;
}

int gl_contexts_bind(int which) {
  if (which < 0 || which > 2 || g_contexts[which] == EGL_NO_CONTEXT) return -1;
  // Fails if the context is current on another thread. With no surfaces, drawing needs a
  // framebuffer object.
  return eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, g_contexts[which]) ? 0 : -1;
}

void gl_contexts_release() {
  if (g_display != EGL_NO_DISPLAY)
    eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void* gl_contexts_proc(const char* name) {
  return reinterpret_cast<void*>(eglGetProcAddress(name));
}

}  // namespace qmtest
