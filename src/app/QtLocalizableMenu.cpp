/*
 * Wraps a QMenu tree for retitling: a menu wrapper hands out item wrappers, an item wrapper hands
 * out its submenu's, and the same validator is passed down. The Qt objects are held by QPointer,
 * so once one is deleted its wrapper reads as an empty title and setting a title does nothing.
 * Text passes through one pair of functions that drop or double "&".
 */
#include "app/QtLocalizableMenu.h"

#include <QAction>
#include <QMenu>

namespace korimo {

std::string plainMenuText(const QString& qtText) {
  QString out;
  out.reserve(qtText.size());
  for (qsizetype i = 0; i < qtText.size(); ++i) {
    if (qtText[i] == QLatin1Char('&')) {
      // "Save && E&xit" becomes "Save & Exit": a pair gives one "&" and its second half is
      // skipped, while a single one vanishes, even at the end of the text.
      if (i + 1 < qtText.size() && qtText[i + 1] == QLatin1Char('&')) {
        out.append(QLatin1Char('&'));
        ++i;
      }
      continue;  // a lone "&" marks a mnemonic
    }
    out.append(qtText[i]);
  }
  return out.toStdString();
}

QString qtMenuText(const std::string& plain) {
  return QString::fromStdString(plain).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QtLocalizableMenuItem::QtLocalizableMenuItem(QAction* action, MenuValidator validator)
    : action_(action), validator_(std::move(validator)) {}

QtLocalizableMenuItem::~QtLocalizableMenuItem() = default;

std::string QtLocalizableMenuItem::title() const { return action_ ? plainMenuText(action_->text()) : std::string(); }

void QtLocalizableMenuItem::setTitle(const std::string& title) {
  if (action_) action_->setText(qtMenuText(title));
}

LocalizableMenu* QtLocalizableMenuItem::submenu() const {
  if (!action_ || action_->menu() == nullptr) return nullptr;
  // Built at the first request and kept, so later calls return the same pointer.
  if (!submenu_) submenu_ = std::make_unique<QtLocalizableMenu>(action_->menu(), validator_);
  return submenu_.get();
}

bool QtLocalizableMenuItem::isTargetApplicationDelegate() const {
  // Without a validator the answer is false even for a marked action, since validate() could do
  // nothing for it.
  return action_ && validator_ && action_->property(delegateTargetProperty).toBool();
}

void QtLocalizableMenuItem::validate() {
  if (action_ && validator_) validator_(action_);
}

QtLocalizableMenu::QtLocalizableMenu(QMenu* menu, MenuValidator validator)
    : menu_(menu), validator_(std::move(validator)) {}

QtLocalizableMenu::~QtLocalizableMenu() = default;

std::string QtLocalizableMenu::title() const { return menu_ ? plainMenuText(menu_->title()) : std::string(); }

void QtLocalizableMenu::setTitle(const std::string& title) {
  if (menu_) menu_->setTitle(qtMenuText(title));
}

std::vector<LocalizableMenuItem*> QtLocalizableMenu::items() const {
  std::vector<LocalizableMenuItem*> out;
  if (!menu_) return out;
  for (QAction* action : menu_->actions()) {
    auto& slot = items_[action];
    if (!slot) slot = std::make_unique<QtLocalizableMenuItem>(action, validator_);
    out.push_back(slot.get());
  }
  return out;
}

}  // namespace korimo
