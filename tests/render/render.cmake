# Translated vertex shaders on llvmpipe through EGL (no display) against the
# CPU interpreter, and their Vulkan dialect through glslang and the SPIR-V
# validator.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_GLSLANG_LIBS REQUIRED IMPORTED_TARGET glslang SPIRV-Tools)
qm_add_test(render_vsgen_gl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vsgen_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/glsl_spirv.cpp
  LIBS OpenGL::OpenGL OpenGL::EGL PkgConfig::QM_GLSLANG_LIBS SPIRV glslang-default-resource-limits)
# The GPU interpreter shader on llvmpipe (EGL, no display) and on lavapipe,
# with the words each vertex runs, against the CPU interpreter.
qm_add_test(render_pica_vs_gpu
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pica_vs_gpu.cpp ${CMAKE_CURRENT_LIST_DIR}/glsl_spirv.cpp
  LIBS OpenGL::OpenGL OpenGL::EGL PkgConfig::QM_GLSLANG_LIBS SPIRV glslang-default-resource-limits)
# The PICA fragment shader on llvmpipe against hand-computed values and the
# software rasteriser; the Vulkan builds of the PICA shaders validated.
qm_add_test(render_pica_fragment_gl SOURCES ${CMAKE_CURRENT_LIST_DIR}/pica_fragment_gl.cpp
  LIBS OpenGL::OpenGL OpenGL::EGL PkgConfig::QM_GLSLANG_LIBS)

# The OpenGL renderer's set-up, programs, compile worker and program cache on
# llvmpipe through three sharing EGL contexts (no display).
qm_add_test(render_gl_programs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_programs.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
# Shader keys and the module table with the real libshaderc.so.1 on lavapipe,
# and with small stand-in libraries whose compiles fail (one lacks an entry
# point, one cannot be opened for a symbol left unresolved); its cases with the compile threads once more in the ThreadSanitizer
# build.
add_library(vsgen_fake_shaderc SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_shaderc.c)
add_library(vsgen_fake_shaderc_lacking SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_shaderc.c)
target_compile_definitions(vsgen_fake_shaderc_lacking PRIVATE FAKE_SHADERC_LACKS_BYTES)
add_library(vsgen_fake_shaderc_unresolved SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_shaderc.c)
target_compile_definitions(vsgen_fake_shaderc_unresolved PRIVATE FAKE_SHADERC_UNRESOLVED)
set(_vsgen_module_defs FAKE_SHADERC="$<TARGET_FILE:vsgen_fake_shaderc>"
  FAKE_SHADERC_LACKING="$<TARGET_FILE:vsgen_fake_shaderc_lacking>"
  FAKE_SHADERC_UNRESOLVED="$<TARGET_FILE:vsgen_fake_shaderc_unresolved>")
qm_add_test(render_vsgen_module SOURCES ${CMAKE_CURRENT_LIST_DIR}/vsgen_module.cpp)
target_compile_definitions(render_vsgen_module PRIVATE ${_vsgen_module_defs})
set_target_properties(render_vsgen_module PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
add_dependencies(render_vsgen_module vsgen_fake_shaderc vsgen_fake_shaderc_lacking
  vsgen_fake_shaderc_unresolved qm_shaderc_shared)
qm_sanitizer_target_allowed(thread _vsgen_tsan)
if(_vsgen_tsan)
  qm_add_test(render_vsgen_module_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/vsgen_module.cpp LABELS tsan)
  target_compile_definitions(render_vsgen_module_threads PRIVATE ${_vsgen_module_defs}
    QM_VSGEN_THREADS_ONLY)
  set_target_properties(render_vsgen_module_threads PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
  add_dependencies(render_vsgen_module_threads vsgen_fake_shaderc vsgen_fake_shaderc_lacking
    vsgen_fake_shaderc_unresolved qm_shaderc_shared)
endif()
# The OpenGL renderer's render targets, write-back, framebuffer and state
# caches and fixed-function state on llvmpipe (EGL, no display).
qm_add_test(render_gl_targets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_targets.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)

# The OpenGL renderer's textures, samplers, fills, transfers and screen
# captures on llvmpipe, against the GX runner's own work in guest memory.
qm_add_test(render_gl_transfers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_transfers.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
# The captures between the GX, presenter and game threads, in the
# ThreadSanitizer build.
qm_sanitizer_target_allowed(thread _gl_captures_tsan)
if(_gl_captures_tsan)
  qm_add_test(render_gl_captures_race
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_captures_race.cpp
      ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
    LIBS OpenGL::EGL LABELS tsan)
endif()
