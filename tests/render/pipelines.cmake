# The pipeline table built again with ThreadSanitizer (compile workers against
# the drawing thread) and the cache files with AddressSanitizer (damaged files),
# the files under test compiled in so that they are instrumented too.
set(_qm_pipeline_sources ${CMAKE_SOURCE_DIR}/render/pica_vk_pipelines.cpp
                         ${CMAKE_SOURCE_DIR}/render/pica_vk_cache_files.cpp
                         ${CMAKE_SOURCE_DIR}/render/pica_vk_key.cpp
                         ${CMAKE_SOURCE_DIR}/render/pica_specialisation_words.cpp)
qm_add_sanitizer_tests(render_pipeline_table SUITE QM_PIPELINE_TABLE_SUITE PipelineTable
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_table_test.cpp
                               ${_qm_pipeline_sources})
qm_add_sanitizer_tests(render_cache_files SUITE QM_CACHE_FILES_SUITE CacheFiles
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_files_test.cpp
                               ${_qm_pipeline_sources})
