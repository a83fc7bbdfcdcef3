# The launcher's threads: spawning from several at once, the jobs' stop, the
# texture-pack job polled and cancelled.
qm_add_sanitizer_tests(launcher_race SUITE QM_LAUNCHER_RACE_SUITE LauncherRace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_race.cpp
          ${CMAKE_SOURCE_DIR}/launcher/child_process.cpp
          ${CMAKE_SOURCE_DIR}/launcher/launcher_state.cpp
          ${CMAKE_SOURCE_DIR}/launcher/downloads.cpp
          ${CMAKE_SOURCE_DIR}/launcher/pack_download.cpp
          ${CMAKE_SOURCE_DIR}/launcher/pack_zip.cpp)
