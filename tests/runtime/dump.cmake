# Dump reader, boot and SHA-256 tests: they build their fixtures with the
# mkdump builder library; the process test also runs the mkdump tool.
foreach(t runtime_sha256_test runtime_dump_reader_test runtime_boot_game_test runtime_boot_process_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qm_mkdump)
    target_compile_definitions(${t} PRIVATE MKDUMP_BIN="$<TARGET_FILE:mkdump>")
    add_dependencies(${t} mkdump)
  endif()
endforeach()

# The reader and boot tests once more under AddressSanitizer, with the reader,
# boot and builder sources compiled into the test itself.
qm_sanitizer_target_allowed(address _dump_asan)
if(_dump_asan)
  set(_dump_asan_sources
    ${CMAKE_CURRENT_LIST_DIR}/dump_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boot_game_test.cpp
    ${CMAKE_SOURCE_DIR}/runtime/dump.cpp
    ${CMAKE_SOURCE_DIR}/runtime/boot.cpp
    ${CMAKE_SOURCE_DIR}/runtime/sha256.cpp
    ${CMAKE_SOURCE_DIR}/tools/mkdump/mkdump_builder.cpp)
  add_executable(runtime_dump_asan_test ${_dump_asan_sources})
  target_compile_options(runtime_dump_asan_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(runtime_dump_asan_test PRIVATE -fsanitize=address)
  target_link_libraries(runtime_dump_asan_test PRIVATE quillmere_core GTest::gtest GTest::gtest_main
    GTest::gmock PkgConfig::ZSTD)
  target_compile_definitions(runtime_dump_asan_test PRIVATE
    QM_BIN="$<TARGET_FILE:quillmere>" QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(runtime_dump_asan_test TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
endif()
