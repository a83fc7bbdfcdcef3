# The GX stress, range and worker-pool tests run again in the sanitizer builds.
qm_add_race_test(gpu_gx_stress_test)
qm_add_race_test(gpu_gx_ranges_test)
qm_add_race_test(gpu_pica_pool_test)
