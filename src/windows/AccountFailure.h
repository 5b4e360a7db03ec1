// What the login and sign-up windows say and log when the service refused
// or could not be reached: the error and the server it came from. The log
// line names the server and the error, never the password (nor anything
// else the user typed).
//
// No state, no locks; any thread.
#pragma once

#include <string>

namespace korimo {

struct Error;

// The alert's detail: the error's text, then a line naming the server, and
// when the server was not reached at all (no connection, unknown host, no
// answer in time) a line saying what to check.
std::string accountFailureDetail(const Error& error);

// Writes one log line: `what` ("Login", "Sign-up") failed at the server,
// with the error's text and its technical detail when it has one.
void logAccountFailure(const std::string& what, const Error& error);

}  // namespace korimo
