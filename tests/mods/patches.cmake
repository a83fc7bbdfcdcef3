# Hostile patches under AddressSanitizer and UBSan, with the patch code
# compiled into the test; allocations above 1 MiB are errors there.
qm_sanitizer_target_allowed(address _patch_asan)
if(_patch_asan)
  add_executable(mods_patch_hostile ${CMAKE_CURRENT_LIST_DIR}/patch_hostile.cpp
    ${CMAKE_SOURCE_DIR}/mods/patches.cpp)
  target_include_directories(mods_patch_hostile PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(mods_patch_hostile PRIVATE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(mods_patch_hostile PRIVATE -fsanitize=address,undefined)
  target_link_libraries(mods_patch_hostile PRIVATE GTest::gtest GTest::gtest_main ZLIB::ZLIB)
  gtest_discover_tests(mods_patch_hostile TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=max_allocation_size_mb=1:allocator_may_return_null=0:detect_leaks=1")
endif()
