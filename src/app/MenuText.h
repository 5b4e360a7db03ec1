// Texts for menus and alerts: localised titles, outside names made safe for
// Qt menus ("&" would start a mnemonic), and the printf-style count formats
// of the string tables.
#pragma once

#include <QString>

#include <string>
#include <vector>

namespace korimo {

// A menu title from any text: every "&" doubled, so it shows as itself.
QString menuTitle(const std::string& text);
// The localised text of `key` as a menu title.
QString localizedMenuTitle(const char* key);
// Fills the integer directives (%d, %i, %ld, %lu, %u, %zu, %@) of `format` in
// order with `numbers`; "%%" stays a percent sign. Other text is kept.
std::string formatCounts(const std::string& format, const std::vector<long long>& numbers);
// Fills the first text directive (%@ or %s) of `format` with `text`.
std::string formatText(const std::string& format, const std::string& text);
// Fills the text directives of `format` in order with `texts` (text that is
// filled in is never read as a directive).
std::string formatTexts(const std::string& format, const std::vector<std::string>& texts);

}  // namespace korimo
