# The presentation programs drawn on lavapipe (SPIR-V) and on llvmpipe under
# Xvfb (GL texts), checked against the same CPU references.
qm_add_test(video_programs_vk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_vk.cpp ${CMAKE_CURRENT_LIST_DIR}/program_cases.cpp)
find_package(OpenGL REQUIRED)
qm_add_test(video_programs_gl XVFB
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/program_cases.cpp
  LIBS OpenGL::GL)
