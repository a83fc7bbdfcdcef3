# The OpenGL renderer's screen transfers on llvmpipe through EGL.
find_package(OpenGL REQUIRED COMPONENTS EGL)
add_executable(render_gl_capture_bench ${CMAKE_CURRENT_LIST_DIR}/render_gl_capture.cpp
  ${CMAKE_SOURCE_DIR}/tests/render/gl_renderer.cpp ${CMAKE_SOURCE_DIR}/tests/render/gl_contexts.cpp)
target_link_libraries(render_gl_capture_bench PRIVATE quillmere_core qm_test_support
  benchmark::benchmark benchmark::benchmark_main OpenGL::EGL)
