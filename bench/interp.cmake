# The interpreter benchmark runs the same code on libunicorn for comparison,
# and the CRC-32 guest program when the tests built it.
pkg_check_modules(UNICORN_BENCH REQUIRED IMPORTED_TARGET unicorn)
target_link_libraries(interp_bench PRIVATE PkgConfig::UNICORN_BENCH)
if(TARGET guest_crc32_arm)
  add_dependencies(interp_bench guest_crc32_arm)
endif()
