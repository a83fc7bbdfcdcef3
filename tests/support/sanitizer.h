// Whether this test program runs under a sanitizer: some tests cannot (the
// sanitizer takes the fault signals over, or slows the game below the real
// rates a test measures).
#pragma once

namespace qmtest {

// GCC names the sanitizers by macros; clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_TEST_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QM_TEST_UNDER_SANITIZER)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

}  // namespace qmtest
