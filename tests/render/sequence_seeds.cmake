# The generator of sequences alone, its text held to gcc's digest; labelled
# asan so that CI's clang build runs it too (render_sequence_seeds_test).
file(GLOB _roads CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sequences/road_*.cpp)
target_sources(render_sequence_seeds_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sequences/sequence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequences/generator.cpp ${_roads})
qm_test_labels(render_sequence_seeds_test asan)
