# The fills, transfers and captures built again with ThreadSanitizer: the
# presenter's capture calls beside the GX thread's transfers. The renderer's
# files under test are compiled in so that they are instrumented too.
qm_sanitizer_target_allowed(thread _transfers_tsan)
if(_transfers_tsan)
  qm_add_test(render_transfers_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfers_test.cpp
    ${CMAKE_SOURCE_DIR}/render/pica_vk_captures.cpp ${CMAKE_SOURCE_DIR}/render/pica_vk_transfers.cpp)
  target_compile_definitions(render_transfers_thread_test PRIVATE
    QM_TRANSFERS_SUITE=TransfersThread)
  target_compile_options(render_transfers_thread_test PRIVATE -fsanitize=thread -g)
  target_link_options(render_transfers_thread_test PRIVATE -fsanitize=thread)
endif()
