# Hostile patches in the AddressSanitizer build, where allocations above 1 MiB
# are errors.
qm_sanitizer_target_allowed(address _patch_asan)
if(_patch_asan)
  qm_add_test(mods_patch_hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch_hostile.cpp LABELS asan
    ENVIRONMENT "ASAN_OPTIONS=max_allocation_size_mb=1:allocator_may_return_null=0:detect_leaks=1")
endif()
