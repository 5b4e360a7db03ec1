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

}  // namespace korimo::platform
