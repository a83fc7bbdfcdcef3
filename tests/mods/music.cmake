# Damaged music files under AddressSanitizer and UBSan, with the conversion
# code compiled into the test; no single allocation may pass 64 MiB (a small
# quarantine keeps the peak a measure of what the decoders hold).
qm_sanitizer_target_allowed(address _music_asan)
if(_music_asan)
  set(_music_asan_sources
    ${CMAKE_CURRENT_LIST_DIR}/music_damage.cpp
    ${CMAKE_SOURCE_DIR}/mods/music_decode.cpp
    ${CMAKE_SOURCE_DIR}/mods/dsp_adpcm.cpp
    ${CMAKE_SOURCE_DIR}/mods/bcwav.cpp)
  add_executable(mods_music_damage ${_music_asan_sources})
  target_compile_options(mods_music_damage PRIVATE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(mods_music_damage PRIVATE -fsanitize=address,undefined)
  target_link_libraries(mods_music_damage PRIVATE quillmere_core qm_test_support
    GTest::gtest GTest::gtest_main)
  gtest_discover_tests(mods_music_damage TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=max_allocation_size_mb=64:allocator_may_return_null=0:quarantine_size_mb=16:detect_leaks=1")
endif()

# The cache tests build game dumps with the test dump builder.
target_link_libraries(mods_music_cache_test PRIVATE qm_mkdump)
