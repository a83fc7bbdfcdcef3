# The end-to-end DSP test runs a scripted guest thread; the race test is built
# again with AddressSanitizer and ThreadSanitizer (the DSP sources compiled in,
# so that they are instrumented too).
add_dependencies(hle_dsp_e2e_test qmmod_kscript)

file(GLOB _qm_dsp_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hle/dsp/*.cpp)
qm_add_sanitizer_tests(hle_dsp_race SUITE QM_DSP_RACE_SUITE DspRace
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsp_race_test.cpp ${_qm_dsp_sources})
