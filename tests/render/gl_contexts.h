// Sharing OpenGL contexts for the renderer's tests (see gl_contexts.cpp).
#pragma once

#include <string>

namespace qmtest {

enum { GL_CONTEXT_ROOT = 0, GL_CONTEXT_3D = 1, GL_CONTEXT_WORKER = 2 };
bool gl_contexts_make(std::string* error);
int gl_contexts_bind(int which);  // 0, or -1
void gl_contexts_release();       // none current on this thread
void* gl_contexts_proc(const char* name);

}  // namespace qmtest
