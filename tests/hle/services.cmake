# File-service tests that use the test dump builder, and the race test built
# again with AddressSanitizer and ThreadSanitizer (the fs sources are compiled
# into those programs so that they are instrumented too).
target_link_libraries(hle_fs_romfs_test PRIVATE qm_mkdump)
target_link_libraries(hle_fs_race_test PRIVATE qm_mkdump)

file(GLOB _qm_fs_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hle/fs/*.cpp)
qm_add_sanitizer_tests(hle_fs_race SUITE QM_FS_RACE_SUITE FsRace
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_race_test.cpp ${_qm_fs_sources} LIBS qm_mkdump)

# Guest threads of the scripted test module make the requests.
target_link_libraries(hle_fs_guest_test PRIVATE qm_mkdump)
add_dependencies(hle_fs_guest_test qmmod_kscript)
