# File-service tests that use the test dump builder, and the race test built
# again with AddressSanitizer and ThreadSanitizer (the fs sources are compiled
# into those programs so that they are instrumented too).
target_link_libraries(hle_fs_romfs_test PRIVATE qm_mkdump)
target_link_libraries(hle_fs_race_test PRIVATE qm_mkdump)

file(GLOB _qm_fs_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hle/fs/*.cpp)
foreach(_san address thread)
  if(QM_ASAN AND _san STREQUAL "thread")
    continue()  # ThreadSanitizer cannot join an AddressSanitizer build
  endif()
  set(_name hle_fs_race_${_san}_test)
  string(SUBSTRING ${_san} 0 1 _first)
  string(TOUPPER ${_first} _first)
  string(SUBSTRING ${_san} 1 -1 _rest)
  qm_add_test(${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_race_test.cpp ${_qm_fs_sources}
              LIBS qm_mkdump)
  target_compile_definitions(${_name} PRIVATE QM_FS_RACE_SUITE=FsRace${_first}${_rest})
  target_compile_options(${_name} PRIVATE -fsanitize=${_san} -fno-omit-frame-pointer)
  target_link_options(${_name} PRIVATE -fsanitize=${_san})
endforeach()

# Guest threads of the scripted test module make the requests.
target_link_libraries(hle_fs_guest_test PRIVATE qm_mkdump)
add_dependencies(hle_fs_guest_test qmmod_kscript)
