// Permission checks that root would pass: the check runs in a child process that, when this one is
// root, gives root up for the user nobody first.
#pragma once

#include <functional>
#include <string>

namespace QUtilsTest {

// Runs body in a child process, as nobody when this process is root, with a fresh scratch folder
// that the child's user owns. The child's failures (printed as they happen) fail the test; a root
// that cannot give its rights up skips it.
void runUnprivileged(const std::function<void(const std::string& folder)>& body);

}  // namespace QUtilsTest
