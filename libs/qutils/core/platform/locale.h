// Per-thread numeric locale: the decimal point the calling thread formats with, and a switch of
// that thread alone to the "C" numeric rules and back.
#pragma once

namespace QUtils::platform {

// The decimal-point text of the calling thread's current locale ("." or "," ...); never null.
const char* threadDecimalPoint();

// What a switch installed and what it replaced; both null when nothing was switched.
struct ThreadLocaleSwitch {
    void* previous = nullptr;   // the thread's locale object before the switch
    void* installed = nullptr;  // the locale object made for the switch (owned)
};

// Makes the calling thread use a copy of its locale whose numeric category is "C".
// False (and the thread unchanged) when the locale object cannot be made.
bool switchThreadNumericToC(ThreadLocaleSwitch& state);

// Puts back the locale object that switchThreadNumericToC replaced and frees the installed one.
void restoreThreadLocale(ThreadLocaleSwitch& state);

}  // namespace QUtils::platform
