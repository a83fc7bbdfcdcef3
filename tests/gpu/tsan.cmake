# The GX stress test once more with the GPU front end built under
# ThreadSanitizer: the GSP lock, its conditions, the relay and command queue
# words and the counters the reports read must show no data race. The rest of
# the tree stays as built; its locks are still seen through the interceptors.
if(NOT QM_ASAN)
  file(GLOB _qm_gpu_tsan_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/gpu/*.cpp)
  add_executable(gpu_gx_stress_tsan ${CMAKE_CURRENT_LIST_DIR}/gx_stress_test.cpp ${_qm_gpu_tsan_src})
  target_compile_options(gpu_gx_stress_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(gpu_gx_stress_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(gpu_gx_stress_tsan PRIVATE quillmere_core qm_test_support GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(gpu_gx_stress_tsan PRIVATE QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME tsan.GxStress COMMAND gpu_gx_stress_tsan)
  set_tests_properties(tsan.GxStress PROPERTIES TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1")
endif()
