# The menu through its renderer back ends, headless: OpenGL on llvmpipe through
# EGL, Vulkan on lavapipe.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
qm_add_test(overlay_backends_gl SOURCES ${CMAKE_CURRENT_LIST_DIR}/backends_gl.cpp LIBS OpenGL::EGL OpenGL::OpenGL)
qm_add_test(overlay_backends_vk SOURCES ${CMAKE_CURRENT_LIST_DIR}/backends_vk.cpp)
