# The GPU interpreter's cost per draw on the OpenGL renderer, llvmpipe through EGL.
find_package(OpenGL REQUIRED COMPONENTS EGL)
add_executable(render_interp_gl_bench ${CMAKE_CURRENT_LIST_DIR}/render_interp_gl.cpp
  ${CMAKE_SOURCE_DIR}/tests/render/gl_renderer.cpp ${CMAKE_SOURCE_DIR}/tests/render/gl_contexts.cpp)
target_link_libraries(render_interp_gl_bench PRIVATE quillmere_core qm_test_support
  benchmark::benchmark benchmark::benchmark_main OpenGL::EGL)
