# The launcher's threads: spawning from several at once, the jobs' stop, the
# texture-pack job polled and cancelled; again in the sanitizer builds.
qm_add_race_test(launcher_race SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_race.cpp)
