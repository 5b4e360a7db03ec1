/*
 * Converts colours between RGBColor and QColor channel by channel, as fractions rather than bytes.
 */
#include "app/QtColorAdapter.h"

namespace korimo {

QColor toQColor(const RGBColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

RGBColor fromQColor(const QColor& color) {
  // A colour held as HSV or CMYK is converted once here, not at each channel read.
  const QColor rgb = color.toRgb();
  return RGBColor{rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF()};
}

QColor qColorFromHexRGB(std::string_view text) { return toQColor(colorFromHexRGB(text)); }

}  // namespace korimo
