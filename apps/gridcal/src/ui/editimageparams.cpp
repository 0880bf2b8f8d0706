/*
 * Zeroes the pixels of each image it is asked to show, runs the tuning viewer on it and notes an
 * OK.
 */
#include "ui/editimageparams.h"

#include <cstring>

#include <wx/string.h>

#include "ui/viewerdialog.h"

EditImageParams::EditImageParams(CalibrationEntry* entry) : entry(entry) {}

EditImageParams::~EditImageParams() = default;

void EditImageParams::show(ShowImageRecord record) {
  // Clears width times height bytes, one per pixel, in the record's own image.
  if (record.image && record.image->data)
    std::memset(record.image->data, 0, size_t(record.image->width) * size_t(record.image->height));
  if (showTuningViewer(parent, wxString::FromUTF8(record.caption), record.image, record.points, entry, true) == 1)
    accepted = true;
}
