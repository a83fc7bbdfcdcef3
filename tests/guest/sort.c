// Sorting: a quicksort with insertion sort for short runs over signed words,
// and a shell sort over halfwords.
#include "guest_program.h"

// Sorts two generated arrays in place. The words are partitioned by quick until a run has at most
// 12 elements, which insertion finishes; the halfwords go through a gapped insertion sort. The
// output holds hashes that depend on element order, plus a few sampled elements.
static int32_t words[3000];
static uint16_t halves[2000];

static void insertion(int32_t* a, int n) {
  for (int i = 1; i < n; ++i) {
    int32_t v = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

static void quick(int32_t* a, int n) {
  while (n > 12) {
    int32_t x = a[0], y = a[n / 2], z = a[n - 1];
    // Takes the median of the three samples: 5, 9, 7 gives 7.
    int32_t pivot = x < y ? (y < z ? y : (x < z ? z : x)) : (x < z ? x : (y < z ? z : y));
    int i = 0, j = n - 1;
    // The scans need no bounds test: the pivot stops them in the first pass, and swapped elements
    // do later.
    for (;;) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i >= j) break;
      int32_t t = a[i];
      a[i] = a[j];
      a[j] = t;
      ++i;
      --j;
    }
    // Now a[0..j] holds nothing above the pivot and the rest nothing below it; the loop itself
    // takes the right part.
    quick(a, j + 1);
    a += j + 1;
    n -= j + 1;
  }
  insertion(a, n);
}

QM_GUEST_PROGRAM(sort_run) {
  uint32_t s = 99;
  int n = (int)(sizeof words / sizeof words[0]);
  for (int i = 0; i < n; ++i) words[i] = (int32_t)guest_lcg(&s) >> (i % 7);
  quick(words, n);
  uint32_t sorted = 1, sum = 0;
  for (int i = 0; i < n; ++i) {
    if (i && words[i - 1] > words[i]) sorted = 0;
    sum = sum * 31 + (uint32_t)words[i];
  }
  int w = 0;
  out[w++] = sorted;
  out[w++] = sum;
  out[w++] = (uint32_t)words[0];
  out[w++] = (uint32_t)words[n / 2];
  out[w++] = (uint32_t)words[n - 1];
  int m = (int)(sizeof halves / sizeof halves[0]);
  for (int i = 0; i < m; ++i) halves[i] = (uint16_t)(guest_lcg(&s) >> 13);
  // Gaps run 1000, 500, 250 and so on down to 1, where the last pass is a plain insertion sort.
  for (int gap = m / 2; gap > 0; gap /= 2) {
    for (int i = gap; i < m; ++i) {
      uint16_t v = halves[i];
      int j = i;
      while (j >= gap && halves[j - gap] > v) {
        halves[j] = halves[j - gap];
        j -= gap;
      }
      halves[j] = v;
    }
  }
  uint32_t hs = 0;
  for (int i = 0; i < m; ++i) hs = hs * 33 + halves[i];
  out[w++] = hs;
  out[w++] = halves[0] | ((uint32_t)halves[m - 1] << 16);
}
