# Dump reader, boot and SHA-256 tests: they build their fixtures with the
# mkdump builder library; the process test also runs the mkdump tool.
foreach(t runtime_sha256_test runtime_dump_reader_test runtime_boot_game_test runtime_boot_process_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qm_mkdump)
    target_compile_definitions(${t} PRIVATE MKDUMP_BIN="$<TARGET_FILE:mkdump>")
    add_dependencies(${t} mkdump)
  endif()
endforeach()

# The reader and boot tests once more in the AddressSanitizer build.
qm_test_labels(runtime_dump_reader_test asan)
qm_test_labels(runtime_boot_game_test asan)

# The boot test also looks into the test titles' dumps.
if(TARGET runtime_boot_game_test)
  add_dependencies(runtime_boot_game_test e2e_dumps)
endif()
