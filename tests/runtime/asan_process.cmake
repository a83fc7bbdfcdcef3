# The boot's process tests run the real executable: in the AddressSanitizer
# build that is quillmere instrumented, so a damaged dump must be refused
# cleanly by the real program, not only by the reader compiled into a test.
# Its own exit code keeps a sanitizer report apart from the game's failure (1).
qm_test_labels(runtime_boot_process_test asan)
if(QM_SANITIZE STREQUAL "asan")
  qm_test_environment(runtime_boot_process_test "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=99")
endif()
