include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)
qm_add_test_module(qmmod_kscript SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_script_module.cpp)
foreach(_t hle_kernel_thread_test hle_ipc_test hle_kernel_state_test)
  if(TARGET ${_t})
    add_dependencies(${_t} qmmod_kscript)
  endif()
endforeach()
# Loads end host threads while others take their slots and thread records:
# the sanitizer stages watch that hand-over.
qm_add_race_test(hle_kernel_state_test)
