# The OpenGL draw's data in the draw-data buffer on llvmpipe, both buffer modes.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
qm_add_test(render_gl_draw_data
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_draw_data.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
# The scene corpus through the front end with the OpenGL renderer on llvmpipe.
qm_add_test(render_gl_golden
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_golden.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
# The draw's road with its GL calls counted, on llvmpipe.
qm_add_test(render_gl_draw
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_draw.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
# The corpus drawn by the OpenGL renderer on llvmpipe (in a child) and by the
# Vulkan renderer on lavapipe, the two pictures compared.
qm_add_test(render_gl_vk_golden
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_vk_golden.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
set_target_properties(render_gl_vk_golden PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
add_dependencies(render_gl_vk_golden qm_shaderc_shared)
# What the GPU draws reaches guest memory as the software renderer leaves it:
# sequences of GX commands, CPU writes, frees and resolution changes on each
# renderer (each in a child), the guest bytes compared.
qm_add_test(render_screen_pictures
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_pictures.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL)
set_target_properties(render_screen_pictures PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
add_dependencies(render_screen_pictures qm_shaderc_shared)
