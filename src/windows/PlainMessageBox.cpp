#include "windows/PlainMessageBox.h"

#include <QLabel>
#include <QMessageBox>

namespace korimo {

void setPlainInformativeText(QMessageBox* box, const std::string& text) {
  if (!box) return;
  const QString plain = QString::fromStdString(text);
  box->setInformativeText(plain);
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setText(plain);
    return;
  }
  // A Qt without that label: the text escaped, so nothing in it is markup.
  box->setInformativeText(Qt::convertFromPlainText(plain));
}

}  // namespace korimo
