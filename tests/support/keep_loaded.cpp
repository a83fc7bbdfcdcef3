// Preloaded into the AddressSanitizer test runs (scripts/sanitize.sh) so that
// no library is ever unloaded. The Vulkan loader and Mesa unload drivers and
// layers whose own data still points at what they allocated; once they are
// gone, LeakSanitizer takes those blocks for leaks and cannot name the
// library to leave them out.
extern "C" int dlclose(void*) { return 0; }
