# Vertex shading on llvmpipe: the GPU interpreter against a translated shader.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
add_executable(pica_vs_gpu_bench ${CMAKE_CURRENT_LIST_DIR}/pica_vs_gpu.cpp)
target_link_libraries(pica_vs_gpu_bench PRIVATE quillmere_core benchmark::benchmark
  benchmark::benchmark_main OpenGL::OpenGL OpenGL::EGL)
