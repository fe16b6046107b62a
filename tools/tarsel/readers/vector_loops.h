// The readers' loops over every word of a recording, built a second time for the AVX2
// instructions of the x86-64 processors that have them, the processor's own choosing at run
// time which one runs. Both give the same values: AVX2 only does more words per step.
// Where the toolchain cannot choose at run time (Windows, other processors), the plain
// build is the only one.
#pragma once

// ThreadSanitizer's builds take the baseline build of the cloned loops alone: the choice
// between the clones is made by a resolver that the loader runs while it loads the program,
// before ThreadSanitizer's runtime is ready for the calls its instrumentation adds to it.
#if defined(__SANITIZE_THREAD__)
#define TARSEL_VECTOR_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARSEL_VECTOR_UNDER_TSAN 1
#endif
#endif

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define TARSEL_VECTOR_AVX2 1
#ifdef TARSEL_VECTOR_UNDER_TSAN
#define TARSEL_VECTOR_CLONES
#else
// A function built for AVX2 and for the baseline processor, chosen when it is first called.
#define TARSEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#else
#define TARSEL_VECTOR_AVX2 0
#define TARSEL_VECTOR_CLONES
#endif
