# Test modules standing in for the recompiler's output.
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)

set(_mod ${CMAKE_CURRENT_LIST_DIR})
# No entries at all: every guest instruction runs on the interpreter.
qm_add_test_module(qmmod_empty SOURCES ${_mod}/empty_module.cpp)
# A loop of trivial ARM functions (run-loop tests and the dispatch benchmark).
qm_add_test_module(qmmod_chain SOURCES ${_mod}/chain_module.cpp)
# Functions that exit in every way the run loop knows, with region spans.
qm_add_test_module(qmmod_scenes SOURCES ${_mod}/scenes_module.cpp)
# Variants of one descriptor for the loader's checks.
foreach(v ok bad_version bad_size other_identity null_descriptor no_symbol digest
          big_region wrapping_region)
  qm_add_test_module(qmmod_${v} SOURCES ${_mod}/variant_module.cpp DEFINES QMMOD_${v})
endforeach()
# The game's timer and job-queue code, for the game layer's hooks.
qm_add_test_module(qmmod_game_code SOURCES ${_mod}/game_code_module.cpp)
