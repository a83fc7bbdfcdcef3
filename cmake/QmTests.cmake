find_package(GTest REQUIRED)
include(GoogleTest)

# Helpers shared by tests: child processes, temporary folders, files.
file(GLOB _qm_support_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(qm_test_support STATIC ${_qm_support_src})
target_include_directories(qm_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(qm_test_support PRIVATE
  QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
# The golden pictures read and write PNG and the scene folders.
target_link_libraries(qm_test_support PUBLIC qm_pica_scenes PkgConfig::PNG)

# qm_sanitizer_target_allowed(<address|thread> <out-var>)
# Programs built once more with a sanitizer of their own exist only where that
# mixes with the build: in a plain build, and (AddressSanitizer ones) in the
# whole-tree AddressSanitizer build. ThreadSanitizer joins no other sanitizer.
function(qm_sanitizer_target_allowed kind out)
  if(QM_SANITIZE STREQUAL "" OR (kind STREQUAL "address" AND QM_SANITIZE STREQUAL "asan"))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# qm_add_test(<name> SOURCES ... [LIBS ...] [XVFB] [LABELS ...])
# One GoogleTest executable, its cases registered with CTest one by one.
# XVFB runs it under xvfb-run (for tests that need a display). Every case is
# labelled with the name's first word, its subsystem (hle, e2e, runtime ...).
function(qm_add_test name)
  cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  string(REGEX MATCH "^[a-z0-9]+" _subsystem ${name})
  list(APPEND T_LABELS ${_subsystem})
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
    # -noreset: Xvfb otherwise resets as its last client leaves, and a test
    # that closes SDL's video and opens it again meets a server in its reset.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "xvfb-run;-a;-s;-screen 0 1280x1024x24 -noreset")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# qm_add_sanitizer_tests(<prefix> SUITE <macro> <Suite> SOURCES ... [LIBS ...])
# One test program built twice more, with AddressSanitizer (<prefix>_address_test)
# and ThreadSanitizer (<prefix>_thread_test); in a plain build only, as a
# whole-tree sanitizer build instruments the plain program already.
# List the sources under test too, so that they are instrumented; <macro> is
# defined to <Suite>Address or <Suite>Thread so the two name their suites apart.
function(qm_add_sanitizer_tests prefix)
  cmake_parse_arguments(T "" "" "SUITE;SOURCES;LIBS" ${ARGN})
  list(GET T_SUITE 0 _macro)
  list(GET T_SUITE 1 _suite)
  if(NOT QM_SANITIZE STREQUAL "")
    return()
  endif()
  foreach(_san address thread)
    set(_name ${prefix}_${_san}_test)
    string(SUBSTRING ${_san} 0 1 _first)
    string(TOUPPER ${_first} _first)
    string(SUBSTRING ${_san} 1 -1 _rest)
    qm_add_test(${_name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
    target_compile_definitions(${_name} PRIVATE ${_macro}=${_suite}${_first}${_rest})
    target_compile_options(${_name} PRIVATE -fsanitize=${_san} -fno-omit-frame-pointer)
    target_link_options(${_name} PRIVATE -fsanitize=${_san})
  endforeach()
endfunction()
