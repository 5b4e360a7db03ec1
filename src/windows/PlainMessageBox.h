// The informative text of a message box as plain text. QMessageBox's
// setTextFormat covers only the main text: its informative label guesses
// the format and opens links, so outside text (a service's error message)
// could show markup or links. GUI thread.
#pragma once

#include <string>

class QMessageBox;

namespace korimo {

void setPlainInformativeText(QMessageBox* box, const std::string& text);

}  // namespace korimo
