# The music benchmark builds its game dump with the mkdump builder.
if(TARGET music_bench)
  target_link_libraries(music_bench PRIVATE qm_mkdump)
endif()
