# End-to-end titles: the test titles run by the real quillmere executable,
# judged by the "game:" lines of the session log.
include(${CMAKE_SOURCE_DIR}/cmake/TestTitles.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)
set(_e2e_dir ${CMAKE_CURRENT_LIST_DIR})
set(_e2e_out ${CMAKE_BINARY_DIR}/e2e)

# The native module standing in for some of the compute title's functions.
get_target_property(_e2e_compute_elf e2e_compute QM_GUEST_ELF)
add_custom_command(
  OUTPUT ${_e2e_out}/compute_symbols.h
  COMMAND qm_e2e_symbols ${_e2e_compute_elf} ${_e2e_out}/compute_symbols.h arm_int_work arm_float_work
          arm_double_work thumb_int_work thumb_double_work
  DEPENDS qm_e2e_symbols e2e_compute ${_e2e_compute_elf}
  COMMENT "Function addresses of the compute title"
  VERBATIM)
qm_add_test_module(qmmod_e2e_compute SOURCES ${_e2e_dir}/compute_module.cpp ${_e2e_out}/compute_symbols.h)
target_include_directories(qmmod_e2e_compute PRIVATE ${_e2e_out})
set_source_files_properties(${_e2e_dir}/compute_module.cpp ${_e2e_dir}/kernels_host.cpp
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-frounding-math")

# Where the hostile titles' fatal svcs are, for the address in the kernel's stop line.
set(_e2e_svc_symbols)
foreach(_pair "hostile;qm_svc_break;qm_svc_send_sync_request" "hostile_svc;qm_svc_unimplemented")
  list(POP_FRONT _pair _title)
  get_target_property(_elf e2e_${_title} QM_GUEST_ELF)
  add_custom_command(
    OUTPUT ${_e2e_out}/${_title}_symbols.h
    COMMAND qm_e2e_symbols ${_elf} ${_e2e_out}/${_title}_symbols.h ${_pair}
    DEPENDS qm_e2e_symbols e2e_${_title} ${_elf}
    COMMENT "Function addresses of the ${_title} title"
    VERBATIM)
  list(APPEND _e2e_svc_symbols ${_e2e_out}/${_title}_symbols.h)
endforeach()

qm_add_test(e2e_titles XVFB SOURCES ${_e2e_dir}/titles_e2e.cpp ${_e2e_dir}/kernels_host.cpp ${_e2e_svc_symbols}
            TIMEOUT 600)
add_dependencies(e2e_titles e2e_dumps qmmod_empty qmmod_e2e_compute)
target_include_directories(e2e_titles PRIVATE ${_e2e_out})

qm_add_test(e2e_quick_save XVFB SOURCES ${_e2e_dir}/states_e2e.cpp)
add_dependencies(e2e_quick_save e2e_dumps qmmod_empty)

find_package(X11 REQUIRED)
qm_add_test(e2e_screens XVFB SOURCES ${_e2e_dir}/screens_e2e.cpp ${_e2e_dir}/held_window.cpp LIBS X11::X11
            TIMEOUT 300)
add_dependencies(e2e_screens e2e_dumps qmmod_empty)

qm_add_test(e2e_packs XVFB SOURCES ${_e2e_dir}/packs_e2e.cpp ${_e2e_dir}/held_window.cpp LIBS X11::X11
            TIMEOUT 300)
add_dependencies(e2e_packs e2e_dumps qmmod_empty)
