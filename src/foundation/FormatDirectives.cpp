/*
 * Scans the format once from left to right and appends to a separate output, so filled-in text is
 * not scanned again.
 */
#include "foundation/FormatDirectives.h"

#include <cctype>
#include <string_view>

namespace korimo {

std::string fillDirectives(const std::string& format, const DirectiveFill& fill) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::optional<std::size_t> position;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    if (j > i + 1 && j < format.size() && format[j] == '$') {
      // "%2$@" gives position 2 and asks fill for index 1.
      position = std::stoul(format.substr(i + 1, j - i - 1));
      ++j;
    } else {
      // Digits without "$" are no position, so "%5d" fails the letter test and stays as text.
      j = i + 1;
    }
    while (j < format.size() && (format[j] == 'l' || format[j] == 'z' || format[j] == 'q')) ++j;
    if (j < format.size() && std::string_view("@sdiu").find(format[j]) != std::string_view::npos &&
        (!position || *position > 0)) {
      // next advances even when fill declines, so later unnumbered directives keep their index.
      const std::size_t index = position ? *position - 1 : next++;
      if (auto text = fill(index, format[j])) {
        out += *text;
        i = j;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace korimo
