# The layered RomFS benchmark builds its game dumps with the mkdump builder.
if(TARGET layered_fs_bench)
  target_link_libraries(layered_fs_bench PRIVATE qm_mkdump)
endif()
