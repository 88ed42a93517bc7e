// Whole-array loops built twice, for AVX2 and for the plain instruction set, and picked when
// the library loads. Either build does the same operations on the same values (AVX2 brings
// no fused multiply-add), so the results are the same bits on every machine; only the
// number of lanes a step takes differs.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define VEXO_ARRAY_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define VEXO_ARRAY_LOOP
#endif
