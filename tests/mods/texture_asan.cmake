# The damaged-input tests and the worker tests once more under
# AddressSanitizer, with the texture pack sources compiled into each test.
qm_sanitizer_target_allowed(address _texture_asan)
if(_texture_asan)
  set(_texture_asan_sources
    ${CMAKE_SOURCE_DIR}/mods/city_hash.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_hash.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_pack_index.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_pack.cpp
    ${CMAKE_SOURCE_DIR}/mods/texture_dump.cpp)
  foreach(_test texture_damage texture_pack_workers)
    set(_name mods_${_test}_asan_test)
    add_executable(${_name} ${CMAKE_CURRENT_LIST_DIR}/${_test}_test.cpp ${_texture_asan_sources})
    target_compile_options(${_name} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
    target_link_options(${_name} PRIVATE -fsanitize=address)
    target_link_libraries(${_name} PRIVATE quillmere_core qm_test_support
      GTest::gtest GTest::gtest_main PkgConfig::PNG ZLIB::ZLIB)
    target_compile_definitions(${_name} PRIVATE
      QM_BIN="$<TARGET_FILE:quillmere>" QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${_name} TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS mods ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
  endforeach()
endif()
