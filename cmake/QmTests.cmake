find_package(GTest REQUIRED)
include(GoogleTest)

# Helpers shared by tests: child processes, temporary folders, files.
file(GLOB _qm_support_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# Its own tests are a program of their own (support_<name>_test).
list(FILTER _qm_support_src EXCLUDE REGEX "_test\\.cpp$")
add_library(qm_test_support STATIC ${_qm_support_src})
target_include_directories(qm_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(qm_test_support PRIVATE
  QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
# The golden pictures read and write PNG and the scene folders.
target_link_libraries(qm_test_support PUBLIC qm_pica_scenes PkgConfig::PNG GTest::gtest)

# qm_sanitizer_target_allowed(<address|thread> <out-var>)
# Programs that make sense only under one sanitizer (their limits are the
# sanitizer's options, or they exist to let it watch threads) are built in that
# sanitizer's whole-tree build alone: scripts/sanitize.sh makes it.
function(qm_sanitizer_target_allowed kind out)
  if((kind STREQUAL "address" AND QM_SANITIZE STREQUAL "asan")
     OR (kind STREQUAL "thread" AND QM_SANITIZE STREQUAL "tsan"))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# qm_add_test(<name> SOURCES ... [LIBS ...] [XVFB] [TIMEOUT s] [LABELS ...] [ENVIRONMENT ...])
# One GoogleTest executable, its cases registered with CTest one by one.
# XVFB runs it under xvfb-run (for tests that need a display). Every case is
# labelled with the name's first word, its subsystem (hle, e2e, runtime ...).
# The labels asan and tsan mark the programs CI's sanitizer stages run in
# those builds; each label's programs are listed in
# <build>/test_labels/<label>.txt for scripts/sanitize.sh. The cases are
# registered at the end of tests/, so fragments may add labels and variables
# to a program the glob made (qm_test_labels, qm_test_environment).
function(qm_add_test name)
  cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  string(REGEX MATCH "^[a-z0-9]+" _subsystem ${name})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE quillmere_core qm_test_support GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    QM_BIN="$<TARGET_FILE:quillmere>"
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(${name} quillmere)
  # The code under test keeps the build's optimisation; the tests' own code is
  # compiled for speed of building.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_XVFB)
    # -noreset: Xvfb otherwise resets as its last client leaves, and a test
    # that closes SDL's video and opens it again meets a server in its reset.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "xvfb-run;-a;-s;-screen 0 1280x1024x24 -noreset")
  endif()
  set_target_properties(${name} PROPERTIES QM_TEST_TIMEOUT ${T_TIMEOUT})
  qm_test_labels(${name} ${_subsystem} ${T_LABELS})
  if(T_ENVIRONMENT)
    qm_test_environment(${name} ${T_ENVIRONMENT})
  endif()
  # A deferred call reads its arguments when it runs: the name goes in as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}/tests]] CALL qm_discover_tests [[${name}]])")
endfunction()

# qm_add_tests_together(<name> <source>...)
# Plain tests compiled as one program and one translation unit, made by
# cmake/TestUnity.cmake; tests/CMakeLists.txt chooses which may share one.
function(qm_add_tests_together name)
  set(_dir ${CMAKE_BINARY_DIR}/tests/unity)
  set(_list ${_dir}/${name}.txt)
  set(_unit ${_dir}/${name}.cpp)
  string(REPLACE ";" "\n" _lines "${ARGN}")
  file(CONFIGURE OUTPUT ${_list} CONTENT "${_lines}\n")
  add_custom_command(OUTPUT ${_unit}
    COMMAND ${CMAKE_COMMAND} -DLIST=${_list} -DOUT=${_unit} -P ${CMAKE_SOURCE_DIR}/cmake/TestUnity.cmake
    DEPENDS ${ARGN} ${_list} ${CMAKE_SOURCE_DIR}/cmake/TestUnity.cmake
    COMMENT "Gathering ${name}")
  qm_add_test(${name} SOURCES ${_unit})
endfunction()

function(qm_discover_tests name)
  get_target_property(_timeout ${name} QM_TEST_TIMEOUT)
  get_target_property(_labels ${name} QM_TEST_LABELS)
  get_target_property(_env ${name} QM_TEST_ENVIRONMENT)
  # A program given more than the usual time is a long one: its cases start
  # first, so that no long case is left to run alone at a run's end (a fresh
  # build has no times of its own to order by).
  set(_cost)
  if(_timeout GREATER 300)
    set(_cost COST ${_timeout})
  endif()
  # QM_TEST_PROCESSORS: how many of ctest's slots each case takes.
  get_target_property(_processors ${name} QM_TEST_PROCESSORS)
  if(_processors)
    list(APPEND _cost PROCESSORS ${_processors})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} ${_cost})
  # Labels and variables are lists, which the discovery's own properties
  # flatten: a file ctest reads after the program's cases sets them whole.
  set(_props "LABELS [==[${_labels}]==]")
  if(_env)
    string(APPEND _props " ENVIRONMENT [==[${_env}]==]")
  endif()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${_file} "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${_props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# qm_test_labels(<program> <label>...): more labels for a program's cases.
function(qm_test_labels name)
  set_property(TARGET ${name} APPEND PROPERTY QM_TEST_LABELS ${ARGN})
  foreach(_label ${ARGN})
    set_property(GLOBAL APPEND PROPERTY QM_LABEL_PROGRAMS_${_label} ${name})
    set_property(GLOBAL APPEND PROPERTY QM_TEST_LABELS ${_label})
  endforeach()
endfunction()

# qm_test_environment(<program> <VAR=value>...): variables for its cases.
function(qm_test_environment name)
  set_property(TARGET ${name} APPEND PROPERTY QM_TEST_ENVIRONMENT ${ARGN})
endfunction()

# qm_add_race_test(<name> SOURCES ...)
# A program whose cases run threads against each other. The plain build runs
# it as it is; CI runs it again in the AddressSanitizer and ThreadSanitizer
# builds, where the whole tree is instrumented (labels asan and tsan). A
# program the tests/ folder's glob made already (<sub>/<x>_test.cpp) only gets
# the labels.
function(qm_add_race_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET ${name})
    qm_add_test(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  elseif(T_LIBS)
    target_link_libraries(${name} PRIVATE ${T_LIBS})
  endif()
  qm_test_labels(${name} asan tsan)
endfunction()

# qm_write_test_labels()
# After every test program is declared: the lists scripts/sanitize.sh reads.
function(qm_write_test_labels)
  get_property(_labels GLOBAL PROPERTY QM_TEST_LABELS)
  if(_labels)
    list(REMOVE_DUPLICATES _labels)
  endif()
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/test_labels)
  foreach(_label ${_labels})
    get_property(_programs GLOBAL PROPERTY QM_LABEL_PROGRAMS_${_label})
    list(REMOVE_DUPLICATES _programs)
    list(JOIN _programs "\n" _text)
    file(WRITE ${CMAKE_BINARY_DIR}/test_labels/${_label}.txt "${_text}\n")
  endforeach()
endfunction()
