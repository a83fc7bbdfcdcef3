# The dump reader benchmark builds its Z3DS fixture with the mkdump builder.
if(TARGET dump_bench)
  target_link_libraries(dump_bench PRIVATE qm_mkdump)
endif()
