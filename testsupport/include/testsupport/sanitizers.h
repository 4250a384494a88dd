// Which sanitizer instruments this build, for the few tests that scale their load to its slowdown
// or cannot run under it. GCC names them in macros, clang answers __has_feature.
#pragma once

namespace testsupport {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_TEST_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define VT_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VT_TEST_THREAD_SANITIZER)
#define VT_TEST_THREAD_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VT_TEST_ADDRESS_SANITIZER)
#define VT_TEST_ADDRESS_SANITIZER 1
#endif

#if defined(VT_TEST_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#if defined(VT_TEST_THREAD_SANITIZER) || defined(VT_TEST_ADDRESS_SANITIZER)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
