// The cell of one row of the connections list: the icon, the title and a
// subtitle line beneath it; a row whose connection is not mounted is drawn
// dimmed while it is not selected.
//
// The colours change only when the background style is set (the list does
// so whenever a row's selection or focus changes); setting `disabled` alone
// recolours nothing. GUI thread only.
#pragma once

#include <QWidget>

class QLabel;

namespace korimo {

class ConnectionCell : public QWidget {
  Q_OBJECT
 public:
  // light: an ordinary row; dark: a selected row of the focused list.
  enum class BackgroundStyle { light = 0, dark = 1, raised = 2, lowered = 3 };

  explicit ConnectionCell(QWidget* parent = nullptr);

  QLabel* textField() const { return textField_; }
  QLabel* imageView() const { return imageView_; }
  QLabel* subtitle() const { return subtitle_; }

  bool disabled() const { return disabled_; }
  void setDisabled(bool disabled) { disabled_ = disabled; }

  BackgroundStyle backgroundStyle() const { return backgroundStyle_; }
  void setBackgroundStyle(BackgroundStyle style);
  // The opacity the icon is drawn with (1.0 or 0.45).
  qreal imageAlpha() const;

 private:
  QLabel* textField_ = nullptr;
  QLabel* imageView_ = nullptr;
  QLabel* subtitle_ = nullptr;
  bool disabled_ = false;
  BackgroundStyle backgroundStyle_ = BackgroundStyle::light;
};

}  // namespace korimo
