include_guard(GLOBAL)

# qm_add_test_module(<name> SOURCES ...)
# A shared library that stands in for the recompiled game code: it exports
# qm_aot_module (and, if it likes, qm_aot_region_spans) with host functions
# written by hand against GuestCpu. The library is built as
#   ${CMAKE_BINARY_DIR}/test_modules/<name>.so
# so a test finds it at QM_BUILD_DIR "/test_modules/<name>.so"; a test that
# loads it should add_dependencies(<test target> <name>).
# Exports are marked with QM_AOT_EXPORT (runtime/aot_interface.h); everything
# else stays hidden.
function(qm_add_test_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEFINES" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_modules
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(M_DEFINES)
    target_compile_definitions(${name} PRIVATE ${M_DEFINES})
  endif()
endfunction()
