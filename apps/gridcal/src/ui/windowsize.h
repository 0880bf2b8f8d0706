// Window sizes that follow the content: the toolkit's fonts decide how much room a text or a
// column needs, so a window grows to its content's best size, within the display.
#pragma once

#include <initializer_list>

#include <wx/gdicmn.h>

class wxTopLevelWindow;
class wxWindow;

// The rectangle moved, not resized, to lie inside the area: pushed left and up until its right and
// bottom edges are inside, then right and down until its left and top edges are.
wxRect keptInside(const wxRect& window, const wxRect& area);

// The client area of the display that shows the point (the first display when none does).
wxRect displayArea(const wxPoint& point);

// Grows the window (never shrinks it) to the size its sizer asks for when the given children
// count with their best sizes instead of smaller minimum sizes, at most the display's client
// area. Hidden children are left out, as the sizer leaves them out.
void growToContent(wxTopLevelWindow& window, std::initializer_list<wxWindow*> contents);
