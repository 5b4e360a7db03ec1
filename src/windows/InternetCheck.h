// The internet check the windows run before they talk to the service. The
// application plugs in its check (which shows the no-internet alert) at
// start; until then the windows go ahead as if the internet were up.
//
// Lock: an internal mutex guards the installed check; it is held only to
// copy or replace it, never while the check runs. Any thread.
#pragma once

#include <functional>

namespace korimo {

void setWindowsInternetCheck(std::function<bool()> check);

// Runs the installed check: true when the internet is up (or no check is
// installed), false when it is down and the user was told.
bool windowsInternetCheck();

}  // namespace korimo
