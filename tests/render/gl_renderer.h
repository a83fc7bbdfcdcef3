// The OpenGL renderer on llvmpipe for tests and benchmarks (gl_renderer.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace qmtest {

// A whole vertex shader for the translation table; n tells texts apart.
std::string gl_translation(int n);
// Contexts, entry points, the renderer's doubles, then pica_gl_init on the
// calling thread (its GX thread): its result, or -2 without OpenGL.
int gl_start_renderer();
// The same without the set-up: 0, or -2 without OpenGL.
int gl_prepare_renderer();
// Asks until the program is ready (a generous bound for a loaded machine).
uint32_t gl_request_until_ready(uint32_t kind, uint64_t key, uint32_t flags,
                                const uint32_t* words);

}  // namespace qmtest
