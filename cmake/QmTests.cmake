find_package(GTest REQUIRED)
include(GoogleTest)

# Helpers shared by tests: child processes, temporary folders, files.
file(GLOB _qm_support_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(qm_test_support STATIC ${_qm_support_src})
target_include_directories(qm_test_support PUBLIC ${CMAKE_SOURCE_DIR})

# qm_add_test(<name> SOURCES ... [LIBS ...] [XVFB] [LABELS ...])
# One GoogleTest executable, its cases registered with CTest one by one.
# XVFB runs it under xvfb-run (for tests that need a display).
function(qm_add_test name)
  cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE quillmere_core qm_test_support GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    QM_BIN="$<TARGET_FILE:quillmere>"
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} quillmere)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_XVFB)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "xvfb-run;-a")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
