/*
 * Turns string-table texts into what menus and alerts show. The formatters share
 * replaceDirectives(), which scans the format once from left to right and asks a callback for each
 * directive's text. The callbacks differ in the kinds they accept, and a directive they refuse
 * stays in the output as written.
 */
#include "app/MenuText.h"

#include "foundation/Localizer.h"

namespace korimo {

QString menuTitle(const std::string& text) { return QString::fromStdString(text).replace("&", "&&"); }

QString localizedMenuTitle(const char* key) { return menuTitle(Localizer::localizedStringForKey(key)); }

namespace {

// Replaces directives one by one; `fill` answers the text for the n-th one
// (or none to keep it as it stands).
template <class Fill>
std::string replaceDirectives(const std::string& format, Fill fill) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has nothing to introduce and is copied like ordinary text.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Skips length modifiers, so "%ld" and "%zu" are judged by their last letter alone.
    std::size_t j = i + 1;
    while (j < format.size() && (format[j] == 'l' || format[j] == 'z')) ++j;
    if (j < format.size() && std::string_view("diu@s").find(format[j]) != std::string_view::npos) {
      if (auto text = fill(n++, format[j])) {
        // The text goes straight to the output and i moves on in the format, so a "%d" inside
        // filled-in text is not scanned.
        out += *text;
        i = j;
        continue;
      }
    }
    // Only the percent sign is copied here; the following rounds copy the rest, so "%5d" comes out
    // unchanged.
    out += format[i];
  }
  return out;
}

}  // namespace

std::string formatCounts(const std::string& format, const std::vector<long long>& numbers) {
  return replaceDirectives(format, [&](std::size_t n, char kind) -> std::optional<std::string> {
    if (kind == 's' || n >= numbers.size()) return std::nullopt;
    return std::to_string(numbers[n]);
  });
}

std::string formatText(const std::string& format, const std::string& text) { return formatTexts(format, {text}); }

std::string formatTexts(const std::string& format, const std::vector<std::string>& texts) {
  return replaceDirectives(format, [&](std::size_t n, char kind) -> std::optional<std::string> {
    if (n >= texts.size() || (kind != '@' && kind != 's')) return std::nullopt;
    return texts[n];
  });
}

}  // namespace korimo
