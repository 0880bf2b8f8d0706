/*
 * Assigns one manual-analysis record to another; the target keeps its own photo size, which in a
 * fresh copy is still -1.
 */
#include "app/manual/analysisrecord.h"

ManualAnalysisRecord& ManualAnalysisRecord::operator=(const ManualAnalysisRecord& other) {
  if (this == &other) return *this;
  photo = other.photo;
  gradient = other.gradient;
  marks = other.marks;
  marksValid = other.marksValid;
  lines = other.lines;
  selectedLine = other.selectedLine;
  return *this;
}
