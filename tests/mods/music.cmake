# Damaged music files in the AddressSanitizer build; no single allocation may
# pass 64 MiB (a small quarantine keeps the peak a measure of what the decoders
# hold).
qm_sanitizer_target_allowed(address _music_asan)
if(_music_asan)
  qm_add_test(mods_music_damage SOURCES ${CMAKE_CURRENT_LIST_DIR}/music_damage.cpp LABELS asan
    ENVIRONMENT "ASAN_OPTIONS=max_allocation_size_mb=64:allocator_may_return_null=0:quarantine_size_mb=16:detect_leaks=1")
endif()

# The cache tests build game dumps with the test dump builder.
target_link_libraries(mods_music_cache_test PRIVATE qm_mkdump)
