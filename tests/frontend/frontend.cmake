# The lease client and the leased output against a small Wayland compositor
# of the test's own (libwayland-server) speaking drm-lease-v1.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
qm_add_test(frontend_lease
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lease_client.cpp ${CMAKE_CURRENT_LIST_DIR}/leased_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_drm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_compositor.cpp
  LIBS PkgConfig::WAYLAND_SERVER)
# The whole second display on lavapipe under Xvfb: an X window stands in for
# the leased panel and its pixels are read back.
find_package(X11 REQUIRED)
qm_add_test(frontend_display_window XVFB
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_window.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_drm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_compositor.cpp
  LIBS PkgConfig::WAYLAND_SERVER X11::X11)
