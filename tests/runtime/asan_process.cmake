# The whole executable built once more with AddressSanitizer, and the boot's
# process tests run against it: a damaged dump must be refused cleanly by the
# real program, not only by the reader compiled into a test.
# Only in a plain build: a whole-tree sanitizer build instruments quillmere itself.
if(QM_SANITIZE STREQUAL "")
  set(_qm_asan_sources ${CMAKE_SOURCE_DIR}/runtime/entry/main.cpp)
  foreach(sub ${QM_SUBSYSTEMS})
    file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${sub}/*.cpp)
    list(FILTER _src EXCLUDE REGEX ".*/runtime/entry/.*")
    list(APPEND _qm_asan_sources ${_src})
  endforeach()
  add_executable(quillmere_asan ${_qm_asan_sources} ${QM_DRM_LEASE_SOURCES})
  target_include_directories(quillmere_asan PRIVATE ${CMAKE_SOURCE_DIR} ${QM_SHADER_GEN_DIR}
    ${QM_RENDER_SHADER_GEN_DIR} ${QM_OVERLAY_SHADER_GEN_DIR} ${QM_DRM_LEASE_INCLUDE_DIRS})
  add_dependencies(quillmere_asan qm_video qm_render qm_overlay)  # their generated shader headers
  target_compile_options(quillmere_asan PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(quillmere_asan PRIVATE -fsanitize=address -rdynamic)
  target_link_libraries(quillmere_asan PRIVATE PkgConfig::ZSTD PkgConfig::PNG PkgConfig::SNDFILE
    PkgConfig::FLAC PkgConfig::STB PkgConfig::IMGUI ZLIB::ZLIB SDL2::SDL2
    Vulkan::Vulkan Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(runtime_boot_process_test quillmere_asan)
  add_test(NAME asan.BootProcess COMMAND runtime_boot_process_test)
  set_tests_properties(asan.BootProcess PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_TEST_BIN=$<TARGET_FILE:quillmere_asan>;ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=99")
endif()
