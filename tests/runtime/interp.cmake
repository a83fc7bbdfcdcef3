# Fallback interpreter: the differential test against libunicorn's ARM1176
# model, and the guest programs run fully interpreted.
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

qm_add_test(runtime_interp_diff
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interp_diff.cpp
  LIBS PkgConfig::UNICORN
  TIMEOUT 900)

include(${CMAKE_SOURCE_DIR}/cmake/GuestPrograms.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)

set(_guest ${CMAKE_SOURCE_DIR}/tests/guest)
set(_guest_programs crc32 sort divide floats)
set(_guest_sources_crc32 ${_guest}/crc32.c ${_guest}/mix.S)
set(_guest_sources_sort ${_guest}/sort.c)
set(_guest_sources_divide ${_guest}/divide.c)
set(_guest_sources_floats ${_guest}/floats.c)
set(_guest_targets)
foreach(p ${_guest_programs})
  qm_add_guest_program(guest_${p}_arm SOURCES ${_guest_sources_${p}})
  qm_add_guest_program(guest_${p}_thumb SOURCES ${_guest_sources_${p}} THUMB)
  list(APPEND _guest_targets guest_${p}_arm guest_${p}_thumb)
endforeach()

# The same C runs on the host for the expected results.
set(_guest_host_c ${_guest}/crc32.c ${_guest}/sort.c ${_guest}/divide.c ${_guest}/floats.c)
set_source_files_properties(${_guest_host_c} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-math-errno")
qm_add_test(runtime_interp_guest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interp_guest.cpp ${_guest_host_c})
target_compile_definitions(runtime_interp_guest PRIVATE QM_GUEST_DIR="${CMAKE_BINARY_DIR}/guest")
add_dependencies(runtime_interp_guest qmmod_empty ${_guest_targets})
