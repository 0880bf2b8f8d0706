#include "viewer/canvas.h"

// Mouse and keys are not handled here yet: the events go on to the window (and its accelerators).
void IrrscopeOpenGLCanvas::onMouse(wxMouseEvent& event) { event.Skip(); }
void IrrscopeOpenGLCanvas::onMouseCaptureLost(wxMouseCaptureLostEvent& event) { event.Skip(); }
void IrrscopeOpenGLCanvas::onKey(wxKeyEvent& event) { event.Skip(); }
