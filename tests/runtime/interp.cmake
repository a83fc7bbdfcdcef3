# Fallback interpreter: the differential test against libunicorn's ARM1176
# model, and the guest programs run fully interpreted.
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

qm_add_test(runtime_interp_diff
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interp_diff.cpp
  LIBS PkgConfig::UNICORN
  TIMEOUT 900)
