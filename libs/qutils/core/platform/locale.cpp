/*
 * Reads the calling thread's decimal point and switches its numeric rules to "C" and back, with
 * ThreadLocaleSwitch carrying both locale objects between the two calls.
 */
#include "core/platform/locale.h"

#include <langinfo.h>
#include <locale.h>

namespace QUtils::platform {

const char* threadDecimalPoint()
{
    locale_t current = uselocale(static_cast<locale_t>(nullptr));
    // LC_GLOBAL_LOCALE is no valid argument for nl_langinfo_l.
    const char* point = current == LC_GLOBAL_LOCALE ? nl_langinfo(RADIXCHAR) : nl_langinfo_l(RADIXCHAR, current);
    return point ? point : ".";
}

bool switchThreadNumericToC(ThreadLocaleSwitch& state)
{
    state = ThreadLocaleSwitch{};
    locale_t current = uselocale(static_cast<locale_t>(nullptr));
    locale_t copy = duplocale(current);
    if (copy == static_cast<locale_t>(nullptr))
        return false;
    // On success newlocale takes over copy; only failure leaves it to free.
    locale_t numericC = newlocale(LC_NUMERIC_MASK, "C", copy);
    if (numericC == static_cast<locale_t>(nullptr)) {
        freelocale(copy);
        return false;
    }
    state.previous = uselocale(numericC);
    state.installed = numericC;
    return true;
}

void restoreThreadLocale(ThreadLocaleSwitch& state)
{
    if (!state.installed)
        return;
    // The thread must leave the installed locale before it is freed.
    uselocale(static_cast<locale_t>(state.previous));
    freelocale(static_cast<locale_t>(state.installed));
    state = ThreadLocaleSwitch{};
}

}  // namespace QUtils::platform
