/*
 * Shows styled rich text whose height follows from the width a layout gives it. setRichText parses
 * the HTML, lays one text style over the result and then asks for a new layout pass. The size
 * methods form a chain: sizeHint calls heightForWidth, which turns the view's width into a text
 * width and measures a copy of the document at that width. Clicks on links come out as
 * linkActivated.
 */
#include "windows/MyTextView.h"

#include <QApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace korimo {
namespace {

const QColor accountTextColor(0x0d, 0x1f, 0x31);
const QColor accountLinkColor(0x00, 0x64, 0xe9);
constexpr qreal textPointSize = 13;
constexpr qreal lineSpacing = 3;
// Width asked for when nothing else decides (layouts give the real one).
constexpr int preferredWidth = 320;

}  // namespace

MyTextView::MyTextView(QWidget* parent) : QTextBrowser(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setReadOnly(true);
  // With this off a click does not load the target into the view itself, which would replace the
  // text; anchorClicked is still emitted.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                          Qt::LinksAccessibleByKeyboard);
  setWordWrapMode(QTextOption::WordWrap);
  setLineWrapMode(QTextEdit::WidgetWidth);
  document()->setDocumentMargin(0);

  // No background of its own: the window shows through.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  QPalette colors = palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Text, accountTextColor);
  colors.setColor(QPalette::Link, accountLinkColor);
  setPalette(colors);

  // Fixed vertically, because the scroll bars are off and lines beyond the given height would be
  // cut off.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  connect(this, &QTextBrowser::anchorClicked, this,
          [this](const QUrl& link) { emit linkActivated(link.toString()); });
}

void MyTextView::setRichText(const QString& html, Qt::Alignment alignment) {
  QTextDocument* doc = document();
  doc->setHtml(html);

  QTextCursor all(doc);
  all.select(QTextCursor::Document);

  QTextBlockFormat paragraph;
  paragraph.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
  paragraph.setAlignment(alignment);
  // Merging sets the spacing and alignment and keeps the other paragraph properties that came from
  // the HTML.
  all.mergeBlockFormat(paragraph);

  QFont font = QApplication::font();
  font.setPointSizeF(textPointSize);
  QTextCharFormat characters;
  // FontPropertiesAll overrides the font of the HTML too, so bold or italic markup takes on the
  // application font's weight and slant.
  characters.setFont(font, QTextCharFormat::FontPropertiesAll);
  characters.setForeground(accountTextColor);
  all.mergeCharFormat(characters);

  // Links keep their target and take the link colour.
  std::vector<std::pair<int, int>> links;
  // The ranges are collected first because recolouring changes the fragments being walked. The
  // positions stay valid, since formatting moves no text. This has to follow the merge above,
  // which paints links in the text colour too.
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && fragment.charFormat().isAnchor())
        links.emplace_back(fragment.position(), fragment.position() + fragment.length());
    }
  }
  for (const auto& [from, to] : links) {
    QTextCursor link(doc);
    link.setPosition(from);
    link.setPosition(to, QTextCursor::KeepAnchor);
    QTextCharFormat colored;
    colored.setForeground(accountLinkColor);
    link.mergeCharFormat(colored);
  }

  updateGeometry();
  update();
}

QSizeF MyTextView::textSizeAt(qreal textWidth) const {
  // A copy laid out at that width: the view's own document is laid out only
  // once the view has been shown and resized.
  std::unique_ptr<QTextDocument> copy(document()->clone());
  copy->setDocumentMargin(document()->documentMargin());
  copy->setTextWidth(textWidth);
  const QSizeF used = copy->size();
  // A short line reports its own width: 90 wide in a 320 wide layout gives 90, while wrapped text
  // is capped at the laid-out width.
  return QSizeF(std::min<qreal>(copy->idealWidth(), used.width()), used.height());
}

qreal MyTextView::textWidthFor(int width) const {
  const QMargins margins = contentsMargins() + viewportMargins();
  // At least 1, since a negative text width would mean no wrapping to QTextDocument.
  return std::max(1, width - margins.left() - margins.right());
}

QSize MyTextView::intrinsicContentSize() const {
  const QSizeF used = textSizeAt(textWidthFor(width()));
  return QSize(static_cast<int>(std::ceil(used.width())), static_cast<int>(std::ceil(used.height())));
}

int MyTextView::heightForWidth(int width) const {
  const QMargins margins = contentsMargins() + viewportMargins();
  // Rounded up so that the last line is not clipped: text 47.2 high with margins of 1 above and
  // below gives 48 + 2 = 50.
  return static_cast<int>(std::ceil(textSizeAt(textWidthFor(width)).height())) + margins.top() + margins.bottom();
}

QSize MyTextView::sizeHint() const {
  // Before the view has a width of its own (a window's first layout), the
  // height at the preferred width; afterwards the height at its width.
  const bool sized = testAttribute(Qt::WA_Resized) && width() > 0;
  // Until the first resize, width() is a Qt default that says nothing about the coming layout.
  return QSize(preferredWidth, heightForWidth(sized ? width() : preferredWidth));
}

// The zero width lets a layout narrow the view and wrap the text further, but the height it needs
// is kept.
QSize MyTextView::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

}  // namespace korimo
