# The end-to-end DSP test runs a scripted guest thread; the race test runs
# again in the sanitizer builds.
add_dependencies(hle_dsp_e2e_test qmmod_kscript)
qm_add_race_test(hle_dsp_race_test)
