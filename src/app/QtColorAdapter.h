// The foundation's toolkit-free colours (foundation/ColorHex.h) as QColor.
// Pure functions, any thread.
#pragma once

#include <QColor>

#include <string_view>

#include "foundation/ColorHex.h"

namespace korimo {

QColor toQColor(const RGBColor& color);
RGBColor fromQColor(const QColor& color);
// colorFromHexRGB as a QColor ("#rrggbb"; text without hex digits is black).
QColor qColorFromHexRGB(std::string_view text);

}  // namespace korimo
