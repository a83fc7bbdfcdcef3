# The GX stress, range and worker-pool tests run again in the sanitizer builds.
qm_add_race_test(gpu_gx_stress_test)
qm_add_race_test(gpu_gx_ranges_test)
qm_add_race_test(gpu_pica_pool_test)
# The software combiner and lighting tests once more in the AddressSanitizer
# build: a NaN lookup input turned into a table index is seen only by UBSan.
qm_test_labels(gpu_pica_sw_combiner_test asan)
# Guest threads of the scripted test module ask for the write-backs.
add_dependencies(gpu_gx_write_back_guest_test qmmod_kscript)
# The plain model of the GX commands that tests judge the engine and the
# renderers by (tests/gpu/gx_model.h).
add_library(qm_gx_model STATIC ${CMAKE_CURRENT_LIST_DIR}/gx_model.cpp)
target_link_libraries(qm_gx_model PUBLIC quillmere_core)
target_include_directories(qm_gx_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(gpu_gx_model_test PRIVATE qm_gx_model)
