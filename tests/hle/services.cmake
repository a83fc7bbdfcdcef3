# File-service tests that use the test dump builder; the race test runs again
# in the sanitizer builds.
target_link_libraries(hle_fs_romfs_test PRIVATE qm_mkdump)
target_link_libraries(hle_fs_race_test PRIVATE qm_mkdump)

qm_add_race_test(hle_fs_race_test)

# Guest threads of the scripted test module make the requests.
target_link_libraries(hle_fs_guest_test PRIVATE qm_mkdump)
add_dependencies(hle_fs_guest_test qmmod_kscript)
