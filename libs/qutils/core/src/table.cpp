/*
 * Sorts int and double arrays in place in ascending order. The public functions turn away null and
 * ranges of fewer than two elements, then pass inclusive bounds to a quicksort on the middle
 * element. That quicksort leaves ranges of at most ten elements to a selection sort.
 */
#include "qutils/table.h"

#include <utility>

namespace QUtils {

namespace {

template <class T>
void selectionSort(T* v, int first, int last) {
  for (int i = first; i < last; i++) {
    int best = i;
    for (int j = i + 1; j <= last; j++)
      if (v[j] < v[best]) best = j;
    if (best != i) std::swap(v[i], v[best]);
  }
}

template <class T>
void quickSort(T* v, int first, int last) {
  while (first < last) {
    if (last - first < 10) {
      selectionSort(v, first, last);
      return;
    }
    int mid = first + (last - first) / 2;
    std::swap(v[mid], v[last]);
    const T pivot = v[last];
    int up = first;
    int down = last - 1;
    for (;;) {
      while (v[up] < pivot) up++;  // stops at the latest at last, which holds the pivot
      while (down > first && pivot < v[down]) down--;
      if (up >= down) break;
      std::swap(v[up], v[down]);
      up++;
      down--;
    }
    std::swap(v[up], v[last]);
    int p = up;
    // Recursing only into the smaller part and looping on the larger keeps the depth near log2(n)
    // even for unlucky pivots.
    if (p - first < last - p) {
      quickSort(v, first, p - 1);
      first = p + 1;
    } else {
      quickSort(v, p + 1, last);
      last = p - 1;
    }
  }
}

}  // namespace

void sortInts(int* values, int n) {
  if (values && n > 1) quickSort(values, 0, n - 1);
}

void sortDoubles(double* values, int n) {
  if (values && n > 1) quickSort(values, 0, n - 1);
}

// last is the index of the final element, not a count.
void sortDoublesRange(double* values, int first, int last) {
  if (values && first < last) quickSort(values, first, last);
}

}  // namespace QUtils
