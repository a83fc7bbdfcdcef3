# The soc:U race test built again with AddressSanitizer and ThreadSanitizer
# (the service's source is compiled into those programs so that it is
# instrumented too); the guest-thread test runs the scripted test module.
foreach(_san address thread)
  if(QM_ASAN AND _san STREQUAL "thread")
    continue()  # ThreadSanitizer cannot join an AddressSanitizer build
  endif()
  set(_name hle_soc_race_${_san}_test)
  string(SUBSTRING ${_san} 0 1 _first)
  string(TOUPPER ${_first} _first)
  string(SUBSTRING ${_san} 1 -1 _rest)
  qm_add_test(${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/soc_race_test.cpp ${CMAKE_SOURCE_DIR}/hle/services/soc.cpp)
  target_compile_definitions(${_name} PRIVATE QM_SOC_RACE_SUITE=SocRace${_first}${_rest})
  target_compile_options(${_name} PRIVATE -fsanitize=${_san} -fno-omit-frame-pointer)
  target_link_options(${_name} PRIVATE -fsanitize=${_san})
endforeach()

add_dependencies(hle_soc_guest_test qmmod_kscript)
