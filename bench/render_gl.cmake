# The OpenGL renderer's program requests and cache reading on llvmpipe through
# EGL, with the test doubles of its contexts and shaders.
find_package(OpenGL REQUIRED COMPONENTS EGL)
add_executable(render_gl_programs_bench ${CMAKE_CURRENT_LIST_DIR}/render_gl_programs.cpp
  ${CMAKE_SOURCE_DIR}/tests/render/gl_renderer.cpp ${CMAKE_SOURCE_DIR}/tests/render/gl_contexts.cpp)
target_link_libraries(render_gl_programs_bench PRIVATE quillmere_core qm_test_support
  benchmark::benchmark benchmark::benchmark_main OpenGL::EGL)
add_executable(render_gl_textures_bench ${CMAKE_CURRENT_LIST_DIR}/render_gl_textures.cpp
  ${CMAKE_SOURCE_DIR}/tests/render/gl_renderer.cpp ${CMAKE_SOURCE_DIR}/tests/render/gl_contexts.cpp)
target_link_libraries(render_gl_textures_bench PRIVATE quillmere_core benchmark::benchmark
  benchmark::benchmark_main OpenGL::EGL)
