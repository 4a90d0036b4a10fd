/* Checks for the C tests of the public header: each failed check prints where
 * and what, and counts into failures, which the test's main returns. */
#ifndef ZAD_TESTS_CAPI_CHECK_H
#define ZAD_TESTS_CAPI_CHECK_H
#include <stdio.h>
#include <string.h>

/* Compares numbers and strings for plain C tests and lets a test run on after a mismatch, with a
   static counter that is separate in each source file that includes it. */
static int failures = 0;

/* Both values are stored as long long first, so each argument is evaluated once and a uint32_t of
   0xFFFFFFFF does not equal -1. */
#define CHECK_EQ(got, want)                                                        \
  do {                                                                             \
    long long g_ = (long long)(got), w_ = (long long)(want);                       \
    if (g_ != w_) {                                                                \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__,    \
              #got, g_, w_);                                                       \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

/* Takes non-null strings, as strcmp needs. A mismatch evaluates both arguments again for the
   message, so they must have no side effects. */
#define CHECK_STR(got, want)                                                       \
  do {                                                                             \
    if (strcmp((got), (want)) != 0) {                                              \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, \
              #got, (got), (want));                                                \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

#endif
