// Small name rules of folder encryption shared by the translation, the
// jobs and the windows.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korimo {

// Whether a decoded stored name may be used as a path component: not
// empty, not "." or "..", no "/" or NUL, valid UTF-8.
bool isUsableDecodedName(std::string_view name);

// The numbered variant n of a path: "a/report 1.pdf" for "a/report.pdf",
// "a/README 1" for "a/README".
std::string numberedVariant(const std::string& path, int n);

}  // namespace korimo
