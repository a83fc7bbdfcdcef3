# The presentation programs drawn on lavapipe (SPIR-V) and on llvmpipe under
# Xvfb (GL texts), checked against the same CPU references.
qm_add_test(video_programs_vk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_vk.cpp ${CMAKE_CURRENT_LIST_DIR}/program_cases.cpp)
find_package(OpenGL REQUIRED)
qm_add_test(video_programs_gl XVFB
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/program_cases.cpp
  LIBS OpenGL::GL)
# The shared queue with a second thread, again in the ThreadSanitizer build
# (without the validation layer, which is not instrumented).
qm_add_test(video_queue_share SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_share.cpp LABELS tsan)
if(QM_SANITIZE STREQUAL "tsan")
  qm_test_environment(video_queue_share QM_TEST_NO_VALIDATION=1)
endif()
# The window and the OpenGL presenter under Xvfb; frames compared with the
# pictures in tests/video/golden (QM_BLESS_GOLDEN=1 writes them anew).
find_package(PNG REQUIRED)
qm_add_test(video_window_gl XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_gl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shots.cpp LIBS PNG::PNG)
# The Vulkan presenter on lavapipe under Xvfb: starts, swapchains, stereo, HDR.
qm_add_test(video_vk_presenter XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_presenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_validation.cpp)
# The presenter's remakes and close against a GX thread, in the
# ThreadSanitizer build.
qm_sanitizer_target_allowed(thread _presenter_tsan)
if(_presenter_tsan)
  qm_add_test(video_vk_presenter_gx XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_presenter_gx.cpp LABELS tsan)
endif()
find_package(X11 REQUIRED)
# The frame's Vulkan sequence on lavapipe under Xvfb: pictures read back from
# the swapchain image and compared with the expected ones, and its seams.
qm_add_test(video_vk_frame XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_validation.cpp ${CMAKE_CURRENT_LIST_DIR}/shots.cpp
  LIBS PNG::PNG X11::X11)
# The per-tick frame and its events on a real window, with doubles for the
# menu, the screens and the presenter.
qm_add_test(video_frame XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp)
