# The game-file and build tests make their game files with the dump builder.
foreach(t launcher_game_file_test launcher_native_build_test launcher_fps60_install_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qm_mkdump)
  endif()
endforeach()
