# The committed regions are looked up while the kernel replaces them: the
# memory tests run again in the sanitizer builds.
qm_add_race_test(runtime_memory_test)
