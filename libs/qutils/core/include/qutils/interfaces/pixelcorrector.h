// Colour correction a caller hands to a pixel conversion: it sees every run of colour pixels
// (three floats each) before the run is quantised and may change the run in place.
#pragma once

class PixelCorrector {
public:
  // Not used by the conversion.
  virtual void reserved0() {}
  // count pixels of colour and, when alpha is not null, of alpha (three floats each); x and y
  // are the region coordinates of the first pixel; flag is 1 for a non-zero conversion mode.
  virtual void correctRun(float *colour, float *alpha, int count, int x, int y, int flag) = 0;
  virtual void beginCorrection(int a, int b) = 0;
  virtual void endCorrection(int a) = 0;

protected:
  ~PixelCorrector() = default;
};
