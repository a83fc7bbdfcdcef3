# The dispatch benchmark runs the chain test module.
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)
if(NOT TARGET qmmod_chain)
  qm_add_test_module(qmmod_chain SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/chain_module.cpp)
endif()
if(TARGET dispatch_bench)
  add_dependencies(dispatch_bench qmmod_chain)
endif()
