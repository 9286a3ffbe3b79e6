#pragma once
// What the fuzz targets share: a broken property ends the run the way a crash does.

#include <cstdio>
#include <cstdlib>

// Reports the failed condition, then aborts so that libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
