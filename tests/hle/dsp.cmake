# The end-to-end DSP test runs a scripted guest thread.
add_dependencies(hle_dsp_e2e_test qmmod_kscript)
