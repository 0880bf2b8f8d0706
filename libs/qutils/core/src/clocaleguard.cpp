/*
 * Puts the thread's number formatting into the C locale for the guard's lifetime, unless the
 * decimal point is already ".". The destructor restores the saved state only if the switch
 * succeeded.
 */
#include "qutils/clocaleguard.h"

#include <cstring>

#include "core/platform/locale.h"

namespace QUtils {

CLocaleGuard::CLocaleGuard()
{
    if (std::strcmp(platform::threadDecimalPoint(), ".") == 0)
        return;
    platform::ThreadLocaleSwitch state;
    if (!platform::switchThreadNumericToC(state))
        return;
    previous_ = state.previous;
    installed_ = state.installed;
    switched_ = 1;
}

CLocaleGuard::~CLocaleGuard()
{
    if (!switched_)
        return;
    platform::ThreadLocaleSwitch state{previous_, installed_};
    platform::restoreThreadLocale(state);
    switched_ = 0;
}

}  // namespace QUtils
