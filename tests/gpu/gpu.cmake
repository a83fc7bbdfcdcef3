# The GX stress test built again with AddressSanitizer and ThreadSanitizer,
# the GPU front end's sources compiled in so that they are instrumented too.
file(GLOB _qm_gpu_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/gpu/*.cpp)
qm_add_sanitizer_tests(gpu_gx_stress SUITE QM_GX_STRESS_SUITE GxStress
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/gx_stress_test.cpp ${_qm_gpu_sources})
qm_add_sanitizer_tests(gpu_gx_ranges SUITE QM_GX_RANGES_SUITE GxRanges
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/gx_ranges_test.cpp ${_qm_gpu_sources})
qm_add_sanitizer_tests(gpu_pica_pool SUITE QM_POOL_SUITE PicaPool
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/pica_pool_test.cpp ${_qm_gpu_sources})
