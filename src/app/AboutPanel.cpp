/*
 * Builds the About dialog and hands out one shared instance. The constructor stacks an optional
 * icon, the name, the version and a Close button. Closing the shared dialog deletes it, which
 * empties the guarded pointer, so the next request builds a fresh one.
 */
#include "app/AboutPanel.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>

#include "foundation/Localizer.h"
#include "platform/resources/DataDirectory.h"
#include "windows/WindowFront.h"

namespace korimo {

namespace {

// Returned by reference so the caller can store a new dialog in it; QPointer turns null when that
// dialog is destroyed.
QPointer<AboutPanel>& openPanel() {
  static QPointer<AboutPanel> panel;
  return panel;
}

// PlainText stops QLabel from detecting markup, so a text like "<b>1</b>" shows literally.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setAlignment(Qt::AlignHCenter);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

std::string AboutPanel::programVersion() {
#ifdef KORIMO_VERSION
  return KORIMO_VERSION;
#else
  const QString version = QCoreApplication::applicationVersion();
  return version.isEmpty() ? std::string("?") : version.toStdString();
#endif
}

AboutPanel::AboutPanel(QWidget* parent) : QDialog(parent) {
  const QString appName = QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size()));
  setWindowTitle(appName);
  auto* layout = new QVBoxLayout(this);

  // Without a data folder or a loadable image, the dialog simply has no icon row.
  if (auto data = platform::dataDirectory()) {
    QPixmap icon(QString::fromStdString((*data / "icons" / "korimo.png").string()));
    if (!icon.isNull()) {
      auto* iconLabel = new QLabel(this);
      iconLabel->setPixmap(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      iconLabel->setAlignment(Qt::AlignHCenter);
      layout->addWidget(iconLabel);
    }
  }
  name_ = plainLabel(appName, this);
  // font() gives a copy, so the bold version must be set back.
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  layout->addWidget(name_);
  version_ = plainLabel(QString::fromStdString(programVersion()), this);
  layout->addWidget(version_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role, so its click arrives as rejected.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  layout->addWidget(buttons);
}

AboutPanel* AboutPanel::showAboutController() {
  QPointer<AboutPanel>& panel = openPanel();
  if (!panel) {
    panel = new AboutPanel;
    panel->setAttribute(Qt::WA_DeleteOnClose);
  }
  bringWindowToFront(panel);
  return panel;
}

}  // namespace korimo
