// The printf-style directives of the string tables' texts (%@, %s, %d, %i,
// %u with the l, z and q length letters, and the positional "%n$" forms of
// them) filled in by the caller; "%%" is a percent sign. Text that is filled
// in is never read as a directive. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace korimo {

// Answers the text for a directive: `index` counts from 0 (the n of "%n$"
// minus one, else the directive's place among the unnumbered ones), `kind`
// is its conversion letter ('@', 's', 'd', 'i' or 'u'). None keeps the
// directive as it stands.
using DirectiveFill = std::function<std::optional<std::string>(std::size_t index, char kind)>;

std::string fillDirectives(const std::string& format, const DirectiveFill& fill);

}  // namespace korimo
