# Game-layer tests that need more than their own source: the hooks through
# the real run loop with a test module, and the guest-call trap with a guest
# program.
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)
add_dependencies(game_hooks_run_test qmmod_game_code)
