# The damaged-input tests once more under AddressSanitizer, with the texture
# pack sources compiled into the test itself.
qm_sanitizer_target_allowed(address _texture_asan)
if(_texture_asan)
  set(_texture_asan_sources
    ${CMAKE_CURRENT_LIST_DIR}/texture_damage_test.cpp
    ${CMAKE_SOURCE_DIR}/mods/city_hash.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_hash.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_pack_index.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_pack.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_dump.cpp)
  add_executable(mods_texture_damage_asan_test ${_texture_asan_sources})
  target_compile_options(mods_texture_damage_asan_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(mods_texture_damage_asan_test PRIVATE -fsanitize=address)
  target_link_libraries(mods_texture_damage_asan_test PRIVATE quillmere_core qm_test_support
    GTest::gtest GTest::gtest_main PkgConfig::PNG ZLIB::ZLIB)
  target_compile_definitions(mods_texture_damage_asan_test PRIVATE
    QM_BIN="$<TARGET_FILE:quillmere>" QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(mods_texture_damage_asan_test TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
endif()
