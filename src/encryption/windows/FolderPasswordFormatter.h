// The formatter of the folder password fields of the encryption windows:
// a password longer than maxFolderPasswordLength UTF-8 bytes is refused as
// a whole edit (a paste is not cut short into another password), since the
// key derivation grows with every byte.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QValidator>

namespace korimo {

class FolderPasswordFormatter : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

}  // namespace korimo
