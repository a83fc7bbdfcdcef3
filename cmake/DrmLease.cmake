# The drm-lease-v1 interface descriptions, generated from the protocol's XML.
# Only headers and data tables: the Wayland client library itself is opened at
# run time, so nothing here links it.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_check_modules(LIBDRM REQUIRED libdrm)
set(_xml ${WAYLAND_PROTOCOLS_DIR}/staging/drm-lease/drm-lease-v1.xml)
set(_out ${CMAKE_BINARY_DIR}/generated/drm_lease)
file(MAKE_DIRECTORY ${_out})
add_custom_command(
  OUTPUT ${_out}/drm-lease-v1-client.h ${_out}/drm-lease-v1-server.h ${_out}/drm-lease-v1-protocol.c
  COMMAND ${WAYLAND_SCANNER} client-header ${_xml} ${_out}/drm-lease-v1-client.h
  COMMAND ${WAYLAND_SCANNER} server-header ${_xml} ${_out}/drm-lease-v1-server.h
  COMMAND ${WAYLAND_SCANNER} private-code ${_xml} ${_out}/drm-lease-v1-protocol.c
  DEPENDS ${_xml}
  COMMENT "drm-lease-v1 interface descriptions")
# Also for other builds of the same sources (the AddressSanitizer executable).
set(QM_DRM_LEASE_SOURCES ${_out}/drm-lease-v1-protocol.c ${_out}/drm-lease-v1-client.h
  ${_out}/drm-lease-v1-server.h)
set(QM_DRM_LEASE_INCLUDE_DIRS ${_out} ${LIBDRM_INCLUDE_DIRS})
# The scanner's C output keeps its own translation unit: its file-local tables
# have generic names.
set_source_files_properties(${_out}/drm-lease-v1-protocol.c PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(qm_frontend PRIVATE ${QM_DRM_LEASE_SOURCES})
target_include_directories(qm_frontend PUBLIC ${QM_DRM_LEASE_INCLUDE_DIRS})
target_link_libraries(qm_frontend PUBLIC Vulkan::Vulkan)
