// A read-only, selectable rich-text view serving as a label with links: no
// frame, no background, no scroll bars; its size hint is the size of the
// laid-out text at the view's current width (height for width), so layouts
// give it exactly the lines it needs. Links are never opened by the view:
// a click emits linkActivated with the link's target.
//
// setRichText applies the account windows' text style over the whole text:
// system font at 13 pt, word wrapping, 3 pt between lines, colour #0d1f31,
// links in #0064e9 (with the pointing-hand cursor over them). Only text of
// our own may be passed as HTML; outside text must be escaped first.
//
// Threading: GUI thread only; no locks.
#pragma once

#include <QTextBrowser>

namespace korimo {

class MyTextView : public QTextBrowser {
  Q_OBJECT

 public:
  explicit MyTextView(QWidget* parent = nullptr);

  // Replaces the text with `html` in the style above; `alignment` applies
  // to every paragraph (the sign-up window centres its texts).
  void setRichText(const QString& html, Qt::Alignment alignment = Qt::AlignLeft);

  // Size of the text laid out at the view's current width (without
  // margins), whatever the view's height.
  QSize intrinsicContentSize() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void linkActivated(const QString& link);

 private:
  // Size the text uses when laid out `textWidth` wide.
  QSizeF textSizeAt(qreal textWidth) const;
  // The text width inside a view `width` wide.
  qreal textWidthFor(int width) const;
};

}  // namespace korimo
