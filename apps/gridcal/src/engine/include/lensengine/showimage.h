// How the photo analysis shows the user what it found: a record with a caption, the working
// image and the detected points, handed to an implementation the application supplies.
#pragma once

#include "lensengine/modelfits.h"
#include "qutils/image/gray8bit.h"

struct ShowImageRecord {
  char caption[1024];        // at most 1023 characters, NUL-terminated
  Gray8bit* image;           // owned by the caller of show, valid only during the call; may be null
  GridPointTable* points;    // pixel coordinates; null when the analysis failed
};

class ShowImageInterface {
 public:
  virtual ~ShowImageInterface() = default;
  // Called synchronously; may block until the user is done. Keeps nothing of the record's image
  // or points beyond the call.
  virtual void show(ShowImageRecord record) = 0;
};
