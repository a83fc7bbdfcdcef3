# The soc:U race test runs again in the sanitizer builds; the guest-thread
# test runs the scripted test module.
qm_add_race_test(hle_soc_race_test)

add_dependencies(hle_soc_guest_test qmmod_kscript)
