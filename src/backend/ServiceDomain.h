// The service domain that every request URL is built from.
#pragma once

#include <string>

namespace korimo {

// A host name (letters, digits, "-", dot-separated labels of at most 63
// characters) with an optional ":port" (1-65535): only such a domain is put
// into a request URL.
bool isValidServiceDomain(const std::string& domain);

}  // namespace korimo
