# InvalidateDataCache with the GX thread idle or busy, on each renderer
# (OpenGL on llvmpipe through EGL, with the test doubles of its contexts).
find_package(OpenGL REQUIRED COMPONENTS EGL)
add_executable(gx_invalidate_bench ${CMAKE_CURRENT_LIST_DIR}/gx_invalidate.cpp
  ${CMAKE_SOURCE_DIR}/tests/render/gl_renderer.cpp ${CMAKE_SOURCE_DIR}/tests/render/gl_contexts.cpp)
target_link_libraries(gx_invalidate_bench PRIVATE quillmere_core qm_test_support
  benchmark::benchmark benchmark::benchmark_main OpenGL::EGL)
