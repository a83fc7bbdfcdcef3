# The touch frame's replays through the front end on both hardware renderers:
# OpenGL on llvmpipe (EGL, no display, in a child) and Vulkan on lavapipe.
# The child's shader compiles and draws on llvmpipe are all processor work:
# seconds alone, minutes on a machine whose cores run other tests.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
qm_add_test(render_touch_frame_hw
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/touch_frame_hw.cpp ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp
  LIBS OpenGL::EGL
  TIMEOUT 600)
