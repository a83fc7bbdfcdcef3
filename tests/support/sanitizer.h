// Whether this test program runs under a sanitizer: some tests cannot (the
// sanitizer takes the fault signals over, or slows the game below the real
// rates a test measures).
#pragma once

namespace qmtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

}  // namespace qmtest
