/*
 * Sends failed toolkit assertions to the debug output and sets the C library's numeric locale,
 * each through one call for the whole process.
 */
#include "ui/startup.h"

#include <clocale>

#include <wx/debug.h>
#include <wx/string.h>

#include "qutils/debugprint.h"

namespace {

void logAssertion(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message) {
  // The UTF-8 buffers are temporaries that live until this call returns.
  QUtils::debugPrintf("%s(%d): assert \"%s\" failed in %s(): %s\n", static_cast<const char*>(file.utf8_str()), line,
                      static_cast<const char*>(condition.utf8_str()), static_cast<const char*>(function.utf8_str()),
                      static_cast<const char*>(message.utf8_str()));
}

}  // namespace

void installAssertionHandler() { wxSetAssertHandler(logAssertion); }

void afterToolkitStart() { std::setlocale(LC_NUMERIC, "C"); }
