// The token both drivers pick after a step (turbo_bench.cpp and peer/peer_driver.cpp, the same
// code on both sides): the first index of the largest logit, as the plain loop
// `if (v[i] > v[best]) best = i` picks it, NaNs left aside. The plain loop's compare waits each
// time on the load of v[best], so over a 51 866-token vocabulary it took about 0.2 ms, a
// twentieth of a one-thread Q4_K step; here the largest value comes from sixteen running
// maxima and then its first index from a plain search. C++17 and SSE (every x86-64), as the
// peer's driver is built.
#pragma once

#include <xmmintrin.h>

inline int largest_logit(const float* v, int n) {
  if (n <= 0) return 0;
  // _mm_max_ps(a, b) gives b where either is NaN: a NaN read is left out.
  __m128 m[4];
  for (__m128& r : m) r = _mm_set1_ps(v[0]);
  int i = 0;
  for (; i + 16 <= n; i += 16)
    for (int k = 0; k < 4; ++k) m[k] = _mm_max_ps(_mm_loadu_ps(v + i + 4 * k), m[k]);
  float lanes[4];
  _mm_storeu_ps(lanes, _mm_max_ps(_mm_max_ps(m[0], m[1]), _mm_max_ps(m[2], m[3])));
  float top = lanes[0];
  for (int k = 1; k < 4; ++k) top = lanes[k] > top ? lanes[k] : top;
  for (; i < n; ++i) top = v[i] > top ? v[i] : top;
  for (int j = 0; j < n; ++j)
    if (v[j] == top) return j;
  return 0;  // only when v[0] is NaN (the plain loop keeps 0 then too)
}
