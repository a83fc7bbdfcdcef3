# RomFS tests build their game images and dumps with the test dump builder.
foreach(_t mods_layered_fs_test mods_romfs_notes_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE qm_mkdump)
  endif()
endforeach()

# Damaged images and patches, and reads from several threads, with the
# RomFS code compiled into the program so that the sanitizers see it.
qm_add_sanitizer_tests(mods_layered_fs_hostile SUITE QM_LFS_SUITE LayeredFsHostile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layered_fs_hostile.cpp ${CMAKE_SOURCE_DIR}/mods/layered_fs.cpp
          ${CMAKE_SOURCE_DIR}/mods/layered_fs_read.cpp ${CMAKE_SOURCE_DIR}/mods/romfs_notes.cpp
          ${CMAKE_SOURCE_DIR}/mods/patches.cpp
  LIBS qm_mkdump)
