// What the windowed program does around the toolkit's start.
#pragma once

// A failed toolkit assertion is written to the debug channel and the program goes on: the
// toolkit's own handler offers to stop the process, which would lose the unsaved profile.
void installAssertionHandler();

// GTK sets the numeric locale from the environment when it starts; numbers are read and written
// with "." everywhere, so LC_NUMERIC goes back to "C" for the process.
void afterToolkitStart();
