#pragma once
// Hot loops built twice, for plain x86-64 and for AVX2/FMA machines; the better one is
// picked when the program loads, so the program still runs on any x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BNK_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define BNK_CLONES
#endif
