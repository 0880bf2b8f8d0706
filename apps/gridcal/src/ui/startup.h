// What the windowed program does once the toolkit has started.
#pragma once

// GTK sets the numeric locale from the environment when it starts; numbers are read and written
// with "." everywhere, so LC_NUMERIC goes back to "C" for the process.
void afterToolkitStart();
