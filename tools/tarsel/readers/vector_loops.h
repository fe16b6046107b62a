// The readers' loops over every word of a recording, built a second time for the AVX2
// instructions of the x86-64 processors that have them, the processor's own choosing at run
// time which one runs. Both give the same values: AVX2 only does more words per step.
// Where the toolchain cannot choose at run time (Windows, other processors), the plain
// build is the only one.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define TARSEL_VECTOR_AVX2 1
// A function built for AVX2 and for the baseline processor, chosen when it is first called.
#define TARSEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TARSEL_VECTOR_AVX2 0
#define TARSEL_VECTOR_CLONES
#endif
