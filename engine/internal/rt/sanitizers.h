// Which sanitizer the build runs under, the same with GCC (which defines
// __SANITIZE_*__) and clang (which answers __has_feature): VRX_ASAN for the
// address sanitizer, VRX_TSAN for the thread sanitizer.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VRX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRX_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VRX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRX_TSAN 1
#endif
#endif
