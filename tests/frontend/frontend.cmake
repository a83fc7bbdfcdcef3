# The lease client and the leased output against a small Wayland compositor
# of the test's own (libwayland-server) speaking drm-lease-v1.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
qm_add_test(frontend_lease
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lease_client.cpp ${CMAKE_CURRENT_LIST_DIR}/leased_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_drm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_compositor.cpp
  LIBS PkgConfig::WAYLAND_SERVER)
