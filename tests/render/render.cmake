# Translated vertex shaders on llvmpipe through EGL (no display) against the
# CPU interpreter, and their Vulkan dialect through glslang and the SPIR-V
# validator.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_GLSLANG_LIBS REQUIRED IMPORTED_TARGET glslang SPIRV-Tools)
qm_add_test(render_vsgen_gl SOURCES ${CMAKE_CURRENT_LIST_DIR}/vsgen_gl.cpp
  LIBS OpenGL::OpenGL OpenGL::EGL PkgConfig::QM_GLSLANG_LIBS SPIRV glslang-default-resource-limits)

# The OpenGL renderer's set-up, programs, compile worker and program cache on
# llvmpipe through three sharing EGL contexts (no display).
qm_add_test(render_gl_programs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_programs.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
