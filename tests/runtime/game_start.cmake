# The game process started for real from a built dump and a test module; it
# opens its window, so under Xvfb.
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)
qm_add_test_module(qmmod_game_spin SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_start/spin_module.cpp)
qm_add_test_module(qmmod_game_return SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_start/spin_module.cpp
  DEFINES QMMOD_RETURN)
qm_add_test(runtime_game_start XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_start/game_start.cpp
  LIBS qm_mkdump)
add_dependencies(runtime_game_start qmmod_game_spin qmmod_game_return)
