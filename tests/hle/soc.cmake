# The soc:U race test built again with AddressSanitizer and ThreadSanitizer;
# the guest-thread test runs the scripted test module.
qm_add_sanitizer_tests(hle_soc_race SUITE QM_SOC_RACE_SUITE SocRace
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/soc_race_test.cpp ${CMAKE_SOURCE_DIR}/hle/services/soc.cpp)

add_dependencies(hle_soc_guest_test qmmod_kscript)
