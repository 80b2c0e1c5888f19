// Marks a loop-heavy function to be compiled three times, for AVX-512 (x86-64-v4), AVX2
// (x86-64-v3) and baseline x86-64, the program picking the version the CPU runs when it loads.
// The release build targets baseline x86-64 so that one binary runs on every machine; the
// elementwise work between the encoder's matrix products would otherwise run on 128-bit vectors.
// Applies to plain functions only: the body of an OpenMP loop is outlined before cloning, so a
// parallel loop calls a marked function per row.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TAVRIK_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TAVRIK_VECTOR_CLONES
#endif
