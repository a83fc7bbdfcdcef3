# RomFS tests build their game images and dumps with the test dump builder.
foreach(_t mods_layered_fs_test mods_romfs_notes_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE qm_mkdump)
  endif()
endforeach()
