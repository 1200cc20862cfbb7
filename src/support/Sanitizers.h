// Which sanitizer the code is being built for: GCC says so with macros,
// clang with features. ZAS_ADDRESS_SANITIZER and ZAS_THREAD_SANITIZER are
// defined (as 1) under AddressSanitizer and ThreadSanitizer.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZAS_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZAS_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ZAS_ADDRESS_SANITIZER)
#define ZAS_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ZAS_THREAD_SANITIZER)
#define ZAS_THREAD_SANITIZER 1
#endif
#endif
