// Shared set-up of every libcurl handle of the program: the library is
// initialised once, TLS peers are always verified, and the CA bundle named by
// SSL_CERT_FILE (when set) is trusted in place of the system's.
#pragma once

typedef void CURL;

namespace korimo::platform {

// Once per process, before the first handle; safe from any thread.
void ensureCurlInitialised();

// Applies the common options to a fresh or reset handle: verification on, CA
// bundle, no signals, HTTP/1.1 keep-alive.
void applyCurlDefaults(CURL* handle);

// Whether the connection `handle` keeps open for its next request has bytes
// waiting that no request asked for (or was closed by the server): after a
// complete reply, anything more on that connection would be read as the
// answer to the next request, so such a connection is never used again.
// False for a handle that keeps no connection. Never waits.
bool keptConnectionHoldsUnaskedBytes(CURL* handle);

}  // namespace korimo::platform
