#include "windows/ImageNamed.h"

#include <QHash>

#include "platform/resources/DataDirectory.h"

namespace korimo {

QPixmap imageNamed(const QString& name) {
  // Made once and never freed: pixmaps must not outlive the application
  // object at static teardown.
  static auto* cachePtr = new QHash<QString, QPixmap>();
  auto& cache = *cachePtr;
  if (name.isEmpty()) return {};
  auto found = cache.constFind(name);
  if (found != cache.constEnd()) return *found;
  QPixmap image;
  // A name never leaves the images folder.
  if (!name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.'))) {
    if (auto data = platform::dataDirectory()) {
      const auto file = *data / "images" / (name.toStdString() + ".png");
      image.load(QString::fromStdString(file.string()));
    }
  }
  cache.insert(name, image);
  return image;
}

}  // namespace korimo
