# The pipeline table (compile workers against the drawing thread) and the cache
# files (damaged files) run again in the sanitizer builds.
qm_add_race_test(render_pipeline_table_test)
qm_add_race_test(render_cache_files_test)
