# The presentation programs drawn on lavapipe (SPIR-V) and on llvmpipe under
# Xvfb (GL texts), checked against the same CPU references.
qm_add_test(video_programs_vk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_vk.cpp ${CMAKE_CURRENT_LIST_DIR}/program_cases.cpp)
find_package(OpenGL REQUIRED)
qm_add_test(video_programs_gl XVFB
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/program_cases.cpp
  LIBS OpenGL::GL)
# The shared queue with a second thread, once as built and once under
# ThreadSanitizer with the sources it runs.
qm_add_test(video_queue_share SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_share.cpp)
qm_sanitizer_target_allowed(thread _queue_tsan)
if(_queue_tsan)
  add_executable(video_queue_share_tsan ${CMAKE_CURRENT_LIST_DIR}/queue_share.cpp
    ${CMAKE_SOURCE_DIR}/video/vk_queue.cpp ${CMAKE_SOURCE_DIR}/video/vk_diag.cpp
    ${CMAKE_SOURCE_DIR}/video/vk_descriptors.cpp ${CMAKE_SOURCE_DIR}/video/video_switches.cpp
    ${CMAKE_SOURCE_DIR}/runtime/activity.cpp)
  target_include_directories(video_queue_share_tsan PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(video_queue_share_tsan PRIVATE -fsanitize=thread -g)
  target_link_options(video_queue_share_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(video_queue_share_tsan PRIVATE GTest::gtest GTest::gtest_main Vulkan::Vulkan Threads::Threads)
  add_test(NAME tsan.QueueShare COMMAND video_queue_share_tsan)
  set_tests_properties(tsan.QueueShare PROPERTIES TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66;QM_TEST_NO_VALIDATION=1")
endif()
# The window and the OpenGL presenter under Xvfb; frames compared with the
# pictures in tests/video/golden (QM_BLESS_GOLDEN=1 writes them anew).
find_package(PNG REQUIRED)
qm_add_test(video_window_gl XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_gl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shots.cpp LIBS PNG::PNG)
# The Vulkan presenter on lavapipe under Xvfb: starts, swapchains, stereo, HDR.
qm_add_test(video_vk_presenter XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_presenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_validation.cpp)
# The presenter's remakes and close against a GX thread, under ThreadSanitizer
# with the presenter's and the shared queue's sources.
qm_sanitizer_target_allowed(thread _presenter_tsan)
if(_presenter_tsan)
  set(_vk_presenter_sources vk_presenter.cpp vk_swapchain.cpp vk_queue.cpp vk_diag.cpp
    vk_descriptors.cpp vk_caches.cpp video_switches.cpp)
  list(TRANSFORM _vk_presenter_sources PREPEND ${CMAKE_SOURCE_DIR}/video/)
  qm_add_test(video_vk_presenter_gx_tsan XVFB
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_presenter_gx.cpp ${_vk_presenter_sources})
  target_compile_options(video_vk_presenter_gx_tsan PRIVATE -fsanitize=thread -g)
  target_link_options(video_vk_presenter_gx_tsan PRIVATE -fsanitize=thread)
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
