// The show interface of parameter editing: every show request becomes a modal run of the tuning
// viewer over a black copy of the image, on a working copy of the entry.
#pragma once

#include "lensengine/calibrationentry.h"
#include "lensengine/showimage.h"

class wxWindow;

class EditImageParams : public ShowImageInterface {
 public:
  // The entry is the caller's working copy; the viewer writes it only on OK.
  explicit EditImageParams(CalibrationEntry* entry);
  ~EditImageParams() override;

  // Blackens the image, opens the tuning viewer with tuning on and sets accepted after OK.
  void show(ShowImageRecord record) override;

  wxWindow* parent = nullptr;  // set by the caller right after construction
  CalibrationEntry* entry;
  bool accepted = false;
};
