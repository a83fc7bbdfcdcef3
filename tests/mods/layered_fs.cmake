# RomFS tests build their game images and dumps with the test dump builder.
foreach(_t mods_layered_fs_test mods_romfs_notes_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE qm_mkdump)
  endif()
endforeach()

# Damaged images and patches, and reads from several threads; again in the
# sanitizer builds.
qm_add_race_test(mods_layered_fs_hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/layered_fs_hostile.cpp
  LIBS qm_mkdump)
