# Game-layer tests that need more than their own source: the hooks through
# the real run loop with a test module, and the guest-call trap with a guest
# program.
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)
add_dependencies(game_hooks_run_test qmmod_game_code)
include(${CMAKE_SOURCE_DIR}/cmake/GuestPrograms.cmake)
qm_add_guest_program(guest_limiter_calls SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest/limiter_calls.S)
target_compile_definitions(game_guest_call_test PRIVATE QM_GUEST_DIR="${CMAKE_BINARY_DIR}/guest")
add_dependencies(game_guest_call_test qmmod_empty guest_limiter_calls)
# The frame signature, touch frame and shortcut tests once more in the
# AddressSanitizer build: an empty signature given as a null pointer is seen
# only by UBSan.
qm_test_labels(game_frame_signature_test asan)
qm_test_labels(game_touch_frame_test asan)
qm_test_labels(game_touch_shortcuts_test asan)
