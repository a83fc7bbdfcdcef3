# The damaged-input and the worker tests once more in the AddressSanitizer build.
qm_test_labels(mods_texture_damage_test asan)
qm_test_labels(mods_texture_pack_workers_test asan)
