/*
 * Builds menu titles that show an ampersand as written, and fills numbers or texts into format
 * strings through a callback that picks the argument for each directive.
 */
#include "windows/MenuText.h"

#include "foundation/FormatDirectives.h"
#include "foundation/Localizer.h"

namespace korimo {

// Qt reads a single ampersand in a menu title as a shortcut marker, so "Save & Quit" becomes "Save
// && Quit".
QString menuTitle(const std::string& text) { return QString::fromStdString(text).replace("&", "&&"); }

QString localizedMenuTitle(const char* key) { return menuTitle(Localizer::localizedStringForKey(key)); }

std::string formatCounts(const std::string& format, const std::vector<long long>& numbers) {
  return fillDirectives(format, [&](std::size_t n, char kind) -> std::optional<std::string> {
    // The bounds test comes before numbers[n] is read, so too short a list yields no value.
    if (kind == 's' || n >= numbers.size()) return std::nullopt;
    return std::to_string(numbers[n]);
  });
}

std::string formatText(const std::string& format, const std::string& text) { return formatTexts(format, {text}); }

std::string formatTexts(const std::string& format, const std::vector<std::string>& texts) {
  return fillDirectives(format, [&](std::size_t n, char kind) -> std::optional<std::string> {
    if (n >= texts.size() || (kind != '@' && kind != 's')) return std::nullopt;
    return texts[n];
  });
}

}  // namespace korimo
