// The custom controls of the account and connection windows, off screen:
// the focus hook of the fields, the login window's field frames, the
// three-image button, the rich-text label, the window shake and the
// connection manager's button. Pixels are read from QWidget::grab().
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <memory>

#include "app/AppTestSupport.h"
#include "windows/ConnectionButtonCell.h"
#include "windows/FieldFrame.h"
#include "windows/FocusingTextField.h"
#include "windows/ImageNamed.h"
#include "windows/LoginWindow.h"
#include "windows/MyButton.h"
#include "windows/MyTextView.h"
#include "windows/SignupWindow.h"
#include "windows/WindowShake.h"

namespace korimo {
namespace {

// The shake test steps the animation with literal times out of 500 ms, so a changed duration stops
// the build here instead of turning into puzzling position failures there.
static_assert(shakeDuration == std::chrono::milliseconds(500));

// A new QPixmap holds undefined pixels until it is filled. It also needs a running application, so
// this may be called from a test body or a local object but not for a static.
QPixmap solid(int width, int height, QColor color) {
  QPixmap image(width, height);
  image.fill(color);
  return image;
}

// Each call renders the widget afresh, so the colour belongs to its state at that moment. The
// coordinates are image pixels, which match widget coordinates at a device pixel ratio of 1.
QColor pixel(QWidget& widget, int x, int y) { return widget.grab().toImage().pixelColor(x, y); }

// A widget reports hasFocus() only while its window is the active one, so the focus tests must
// wait for activation. The result is false when the wait times out, and callers assert on it
// before going on.
bool showActive(QWidget& window) {
  window.show();
  window.activateWindow();
  return QTest::qWaitForWindowActive(&window);
}

class CustomControlsTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the application exists before the first widget or pixmap is
  // made.
  void SetUp() override { test::testApplication(); }
};

TEST_F(CustomControlsTest, FocusGainSchedulesEditStateOnlyOnALoginWindowDelegate) {
  LoginWindow login;  // never shown: only the fields below can ask it
  int updates = 0;
  QObject::connect(&login, &LoginWindow::editStateUpdated, [&] { ++updates; });
  QObject other;
  SignupWindow signup;

  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  auto* field = new FocusingTextField(&host);
  auto* secure = new FocusingSecureTextField(&host);
  auto* plain = new QLineEdit(&host);
  for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(secure), static_cast<QWidget*>(plain)})
    layout->addWidget(w);
  // Without an active host the setFocus() calls below would bring no focus events, and the cases
  // expecting 0 would pass for the wrong reason.
  ASSERT_TRUE(showActive(host));
  EXPECT_EQ(secure->echoMode(), QLineEdit::Password);

  // The delegate is a plain QObject pointer, so any object can be set. Three of the four cases
  // expect no update; the sign-up window shows that being an account window is not enough.
  struct Case {
    const char* what;
    QObject* delegate;
    int expected;
  } cases[] = {{"no delegate", nullptr, 0},
               {"plain object", &other, 0},
               {"sign-up window", &signup, 0},
               {"login window", &login, 1}};
  for (QLineEdit* edit : {static_cast<QLineEdit*>(field), static_cast<QLineEdit*>(secure)}) {
    for (const auto& c : cases) {
      // setDelegate is not part of QLineEdit, so the field is cast back to its own class. A cast
      // that does not fit gives null and is passed over.
      if (auto* f = qobject_cast<FocusingTextField*>(edit)) f->setDelegate(c.delegate);
      if (auto* f = qobject_cast<FocusingSecureTextField*>(edit)) f->setDelegate(c.delegate);
      // Focus has to leave the field first: setFocus() on a widget that already has it sends no
      // new focus event. The counter is cleared after this move, so it counts the gain below
      // alone.
      plain->setFocus();
      updates = 0;
      edit->setFocus();
      ASSERT_TRUE(edit->hasFocus());
      // No events have been processed since setFocus(), so a count above 0 here would mean that
      // the update was sent directly instead of being scheduled.
      EXPECT_EQ(updates, 0) << c.what << ": not before the delay";
      // The wait must outlast the field's delay. It runs in full for the cases expecting 0 too,
      // since an early look could not tell "nothing" from "not yet".
      QTest::qWait(250);
      EXPECT_EQ(updates, c.expected) << c.what;
    }
  }

  // Every focus gain schedules its own call.
  field->setDelegate(&login);
  // Focus goes plain, field, plain, field without events being processed between, so both calls
  // are pending together. A field that merged them would stop at 1 and the wait for 2 would time
  // out.
  updates = 0;
  plain->setFocus();
  field->setFocus();
  plain->setFocus();
  field->setFocus();
  EXPECT_TRUE(test::pumpUntil([&] { return updates == 2; }, std::chrono::seconds(2)));

  // A delegate gone before the delay ends gets nothing (and nothing breaks).
  auto gone = std::make_unique<LoginWindow>();
  field->setDelegate(gone.get());
  plain->setFocus();
  field->setFocus();
  // The window is destroyed while the field's call is still pending. The field must notice this by
  // itself, as nobody resets its delegate; the null read below shows that it does.
  gone.reset();
  EXPECT_EQ(field->delegate(), nullptr);
  // Keeps the event loop running past the delay, so that a pending call still holding the
  // destroyed window would be made inside this test.
  QTest::qWait(200);
}

TEST_F(CustomControlsTest, LoginWindowFramesFollowTheEditedField) {
  LoginWindow window;
  ASSERT_TRUE(showActive(window));
  auto* login = window.findChild<QLineEdit*>(QStringLiteral("login"));
  auto* pass = window.findChild<QLineEdit*>(QStringLiteral("pass"));
  auto* loginFrame = window.findChild<FieldFrame*>(QStringLiteral("loginFrame"));
  auto* passFrame = window.findChild<FieldFrame*>(QStringLiteral("passFrame"));
  // findChild gives null for a wrong name or type, so the four pointers are checked before the
  // first one is used.
  ASSERT_TRUE(login && pass && loginFrame && passFrame);
  EXPECT_TRUE(qobject_cast<FocusingTextField*>(login));
  EXPECT_TRUE(qobject_cast<FocusingSecureTextField*>(pass));

  login->setFocus();
  // The frame changes some time after the focus does, because the field schedules its update.
  // Hence the polling here and after the next focus change, where a direct check would come too
  // early.
  ASSERT_TRUE(test::pumpUntil([&] { return loginFrame->isActive(); }, std::chrono::seconds(2)));
  EXPECT_FALSE(passFrame->isActive());
  EXPECT_EQ(loginFrame->leftImageName(), QStringLiteral("fieldActiveLeft"));
  EXPECT_EQ(passFrame->centerImageName(), QStringLiteral("fieldCenter"));

  pass->setFocus();
  ASSERT_TRUE(test::pumpUntil([&] { return passFrame->isActive(); }, std::chrono::seconds(2)));
  EXPECT_FALSE(loginFrame->isActive());
  EXPECT_EQ(passFrame->rightImageName(), QStringLiteral("fieldActiveRight"));

  // The frames are drawn from their images: blue border while active, grey
  // otherwise.
  auto borderBlueness = [](FieldFrame* frame) {
    // Samples the middle of the top pixel row, where the border runs. Blue minus red is 0 for a
    // pure grey of any brightness and large for a blue, so the bounds 80 and 40 separate the two
    // without fixing exact colours.
    const QColor border = frame->grab().toImage().pixelColor(frame->width() / 2, 0);
    return border.blue() - border.red();
  };
  EXPECT_GT(borderBlueness(passFrame), 80);
  EXPECT_LT(borderBlueness(loginFrame), 40);

  // Another window active (an alert): both fields inactive.
  QWidget alert;
  // Activating this second window takes the active state from the login window, although the
  // password field remains the one last focused there.
  ASSERT_TRUE(showActive(alert));
  ASSERT_TRUE(test::pumpUntil([&] { return !passFrame->isActive(); }, std::chrono::seconds(2)));
  EXPECT_FALSE(loginFrame->isActive());
}

// One colour for each state, red for enabled and green for disabled, so a single pixel tells which
// triple was drawn. The pieces are as high as the tested buttons, 36, and the centre is one pixel
// wide, so the button has to spread it between the sides.
struct ButtonImages {
  QPixmap on = solid(8, 36, QColor(220, 0, 0));
  QPixmap onCenter = solid(1, 36, QColor(220, 0, 0));
  QPixmap off = solid(8, 36, QColor(0, 160, 0));
  QPixmap offCenter = solid(1, 36, QColor(0, 160, 0));
  void apply(MyButton& button) const {
    button.setImageL(on);
    button.setImageC(onCenter);
    button.setImageR(on);
    button.setDisabledImageL(off);
    button.setDisabledImageC(offCenter);
    button.setDisabledImageR(off);
  }
};

// Pixels of the middle band that are (near) white: the title.
int whitePixels(const QImage& image) {
  int count = 0;
  // For a 160 by 36 button this covers x 40 to 119 and y 9 to 26. The limit of 200 on each channel
  // lets in the lighter edge pixels of the letters, while the red (220, 0, 0) and green (0, 160,
  // 0) images fail it on their other channels.
  for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
    for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 200 && c.blue() > 200) ++count;
    }
  return count;
}

TEST_F(CustomControlsTest, MyButtonDrawsTheTripleOfItsStateUnderAWhiteTitle) {
  MyButton button(QStringLiteral("Log in"));
  ButtonImages images;
  images.apply(button);
  button.resize(160, 36);

  // The third step returns to enabled, to show that the disabled images do not stick.
  struct Step {
    bool enabled;
    QColor expected;
  } steps[] = {{true, QColor(220, 0, 0)}, {false, QColor(0, 160, 0)}, {true, QColor(220, 0, 0)}};
  for (const auto& step : steps) {
    button.setEnabled(step.enabled);
    // Rendered without any background (as in a translucent window): the
    // images must not depend on what lies below them.
    QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground leaves unpainted pixels transparent. The colour
    // comparison below includes alpha, so a gap or a see-through image fails it.
    button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // One probe for each piece: x 2 lies in the left one (0 to 7), 80 in the centre and 157 in the
    // right one (152 to 159). Row 2 is above the title.
    for (int x : {2, 80, 157})
      EXPECT_EQ(image.pixelColor(x, 2), step.expected)
          << step.enabled << " x " << x << ": " << image.pixelColor(x, 2).name(QColor::HexArgb).toStdString();
    EXPECT_GT(whitePixels(image), 20) << "title drawn while " << (step.enabled ? "enabled" : "disabled");
  }
}

TEST_F(CustomControlsTest, MyButtonWithoutImagesStillShowsItsTitle) {
  MyButton titled(QStringLiteral("Log in"));
  // The same button without a title serves as the reference: size and state are equal, so a
  // difference between the two pictures can come only from the title.
  MyButton untitled;
  titled.resize(160, 36);
  untitled.resize(160, 36);
  for (bool enabled : {true, false}) {
    titled.setEnabled(enabled);
    untitled.setEnabled(enabled);
    EXPECT_NE(titled.grab().toImage(), untitled.grab().toImage()) << enabled;
  }
  // Only the disabled triple set: the enabled button falls back as well.
  MyButton half(QStringLiteral("Log in"));
  ButtonImages images;
  half.setDisabledImageL(images.off);
  half.setDisabledImageC(images.offCenter);
  half.setDisabledImageR(images.off);
  half.resize(160, 36);
  // The disabled images must not stand in for the missing enabled ones. Once the button is
  // disabled, the same pixel does turn green.
  EXPECT_NE(pixel(half, 80, 2), QColor(0, 160, 0));
  half.setEnabled(false);
  EXPECT_EQ(pixel(half, 80, 2), QColor(0, 160, 0));
}

TEST_F(CustomControlsTest, AccountButtonImagesComeFromTheDataFolder) {
  for (const char* name : {"buttonPrimaryLeft", "buttonPrimaryCenter", "buttonPrimaryRight", "buttonLoadingLeft",
                           "buttonLoadingCenter", "buttonLoadingRight", "fieldLeft", "fieldCenter", "fieldRight",
                           "fieldActiveLeft", "fieldActiveCenter", "fieldActiveRight",
                           "connection-manager-button-left", "connection-manager-button-center",
                           "connection-manager-button-right", "connection-manager-button-left-highlighted",
                           "connection-manager-button-center-highlighted",
                           "connection-manager-button-right-highlighted"}) {
    // An image that cannot be loaded comes back as a null pixmap, with no error raised, so a
    // missing file would otherwise show up only as a blank part of a control.
    EXPECT_FALSE(imageNamed(QString::fromLatin1(name)).isNull()) << name;
  }
  EXPECT_TRUE(imageNamed(QStringLiteral("no-such-image")).isNull());
  // A name that steps out of the folder is answered like an unknown one, with a null pixmap.
  EXPECT_TRUE(imageNamed(QStringLiteral("../icons/korimo")).isNull());

  LoginWindow window;
  auto* button = window.findChild<MyButton*>(QStringLiteral("loginBtn"));
  ASSERT_NE(button, nullptr);
  // Pixmaps have no equality operator, so the pictures are compared as images, pixel by pixel.
  EXPECT_EQ(button->imageC().toImage(), imageNamed(QStringLiteral("buttonPrimaryCenter")).toImage());
  EXPECT_EQ(button->disabledImageL().toImage(), imageNamed(QStringLiteral("buttonLoadingLeft")).toImage());
}

// Words in the view's font until the line is between 1.3 and 1.8 times
// `width` wide: two lines at that width.
QString twoLinesAt(int width) {
  // Must match the 13 points the view gives its text, or the measured width says nothing about
  // where the view breaks its lines. For width 200 the text ends between 260 and 360 pixels, which
  // leaves room for the space lost when a word wraps.
  QFont font = QApplication::font();
  font.setPointSizeF(13);
  const QFontMetrics metrics(font);
  QString text;
  while (metrics.horizontalAdvance(text) < width * 13 / 10) text += QStringLiteral("word ");
  EXPECT_LT(metrics.horizontalAdvance(text), width * 18 / 10);
  return text.trimmed();
}

TEST_F(CustomControlsTest, MyTextViewReportsTheHeightOfItsLaidOutLines) {
  MyTextView view;
  view.resize(200, 10);
  view.setRichText(QStringLiteral("word"));
  const int oneLine = view.intrinsicContentSize().height();
  ASSERT_GT(oneLine, 0);

  view.setRichText(twoLinesAt(200));
  // One frame is too low for the text and one far too high. The reported height must come from the
  // laid out lines and so be the same in both.
  for (int frameHeight : {10, 400}) {
    view.resize(200, frameHeight);
    const int twoLines = view.intrinsicContentSize().height();
    // The bounds are loose around twice the height because line spacing and margins do not simply
    // double. With a line of 20 pixels, two lines must come to more than 34 and less than 52.
    EXPECT_GT(twoLines, oneLine * 17 / 10) << frameHeight;
    EXPECT_LT(twoLines, oneLine * 26 / 10) << frameHeight;
    EXPECT_LE(view.intrinsicContentSize().width(), 200);
    EXPECT_EQ(view.heightForWidth(200), twoLines);
    EXPECT_EQ(view.sizeHint().height(), twoLines);
  }
  // Wider: one line again.
  EXPECT_EQ(view.heightForWidth(2000), oneLine);
}

TEST_F(CustomControlsTest, MyTextViewStylesTextAndLinksAndReportsClicksWithoutOpening) {
  MyTextView view;
  view.resize(300, 60);
  view.setRichText(QStringLiteral("Don't have an account? <a href=\"#signup\">Sign up</a>"));
  EXPECT_TRUE(view.isReadOnly());
  EXPECT_FALSE(view.openLinks());
  EXPECT_TRUE(view.textInteractionFlags() & Qt::TextSelectableByMouse);

  QTextCursor cursor(view.document());
  // charFormat() describes the character before the cursor, so position 2 reads the "o" of
  // "Don't".
  cursor.setPosition(2);
  EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(0x0d, 0x1f, 0x31));
  EXPECT_EQ(cursor.charFormat().font().pointSizeF(), 13);
  // With this type the 3 is extra distance between lines, added to the font's own height, and not
  // a line height in itself.
  EXPECT_EQ(cursor.blockFormat().lineHeightType(), QTextBlockFormat::LineDistanceHeight);
  EXPECT_EQ(cursor.blockFormat().lineHeight(), 3);
  const int linkAt = static_cast<int>(view.toPlainText().indexOf(QStringLiteral("Sign up")));
  // The link text starts at index 23, so the cursor goes to 25 and reads the "i" of "Sign", well
  // inside the link. The click below uses the same position.
  cursor.setPosition(linkAt + 2);
  EXPECT_TRUE(cursor.charFormat().isAnchor());
  EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(0x00, 0x64, 0xe9));

  ASSERT_TRUE(showActive(view));
  QString clicked;
  QObject::connect(&view, &MyTextView::linkActivated, [&](const QString& link) { clicked = link; });
  const QPoint onLink = view.cursorRect(cursor).center();
  // cursorRect() is in viewport coordinates, so the click is sent to the viewport and not to the
  // view around it.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, onLink);
  EXPECT_EQ(clicked, QStringLiteral("#signup"));
  EXPECT_EQ(view.source(), QUrl());  // nothing was opened
  EXPECT_EQ(view.toPlainText(), QStringLiteral("Don't have an account? Sign up"));
}

TEST_F(CustomControlsTest, ShakeSwingsFivePercentEachWayFourTimesAndEndsWhereItStarted) {
  QWidget window;
  window.resize(400, 300);
  window.move(100, 120);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Read back after the window is exposed, since the window system may have placed it elsewhere
  // than asked. The positions below are relative to this point.
  const QPoint start = window.pos();
  const int d = 20;  // 5 % of 400

  // A child asks: the window shakes.
  auto* child = new QLineEdit(&window);
  shake(child);
  QPropertyAnimation* animation = runningShake(&window);
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->duration(), 500);

  // Stepped through its key times: left, right, four times over, then home.
  int lefts = 0, rights = 0;
  for (int i = 1; i <= 8; ++i) {
    // The swings sit at ninths of the duration: i = 1 gives 56 ms, i = 2 gives 111 and i = 8 gives
    // 444, with the ninth key being home at 500. Rounding to whole milliseconds misses a key
    // slightly, hence the tolerance of one pixel below.
    animation->setCurrentTime(static_cast<int>(std::lround(500.0 * i / 9)));
    const QPoint at = window.pos();
    EXPECT_EQ(at.y(), start.y()) << i;
    const int expected = start.x() + (i % 2 == 1 ? -d : d);
    EXPECT_NEAR(at.x(), expected, 1) << i;
    (i % 2 == 1 ? lefts : rights) += std::abs(at.x() - expected) <= 1 ? 1 : 0;
  }
  EXPECT_EQ(lefts, 4);
  EXPECT_EQ(rights, 4);
  // Looks between the key times as well: the window stays on its row and does not swing further
  // than d.
  for (int t = 0; t <= 500; t += 7) {
    animation->setCurrentTime(t);
    EXPECT_EQ(window.pos().y(), start.y()) << t;
    EXPECT_LE(std::abs(window.pos().x() - start.x()), d) << t;
  }
  animation->setCurrentTime(500);
  EXPECT_EQ(window.pos(), start);

  // A second shake in the middle of one starts over from the same place.
  shake(&window);
  QPropertyAnimation* first = runningShake(&window);
  ASSERT_NE(first, nullptr);
  first->setCurrentTime(56);  // at x - d
  ASSERT_NE(window.pos(), start);
  // The window is d to the left at this moment. Were its current place taken as the new start,
  // each interrupted shake would leave it shifted; both ends of the new animation must be the old
  // start.
  shake(&window);
  QPropertyAnimation* second = runningShake(&window);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(window.pos(), start);
  EXPECT_EQ(second->keyValueAt(0).toPoint(), start);
  EXPECT_EQ(second->keyValueAt(1).toPoint(), start);
  // Left to run on its own, it ends at the start within about half a second.
  EXPECT_TRUE(test::pumpUntil([&] { return runningShake(&window) == nullptr; }, std::chrono::seconds(3)));
  EXPECT_EQ(window.pos(), start);
  // Ten positions: the start, eight swings and home.
  EXPECT_EQ(shakeKeyPositions(QPoint(0, 5), 400).size(), 10u);

  shake(nullptr);  // nothing to shake
}

TEST_F(CustomControlsTest, ConnectionButtonLaysOutImageAndTitle) {
  // The title starts at 50 and ends 8 before the right edge: 200 - 50 - 8 = 142 and 500 - 58 =
  // 442. For 40 the result would be -18, and the width stops at 0. The image keeps its place and
  // size whatever the bounds.
  struct Case {
    QRect bounds;
    QRect title;
  } cases[] = {{QRect(0, 0, 200, 52), QRect(50, 0, 142, 52)},
               {QRect(0, 0, 500, 80), QRect(50, 0, 442, 80)},
               {QRect(0, 0, 40, 52), QRect(50, 0, 0, 52)}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionButtonCell::imageRectForBounds(c.bounds), QRect(8, 8, 36, 36));
    const QRect title = ConnectionButtonCell::titleRectForBounds(c.bounds);
    EXPECT_EQ(title.x(), c.title.x()) << c.bounds.width();
    EXPECT_EQ(title.width(), c.title.width()) << c.bounds.width();
  }
}

TEST_F(CustomControlsTest, ConnectionButtonSwitchesSlicesWhilePressed) {
  ConnectionButtonCell button(QStringLiteral("B"));
  button.resize(200, 52);
  ASSERT_TRUE(showActive(button));
  const QPoint probe(150, 44);  // inside the card, clear of the title
  const QColor normal = pixel(button, probe.x(), probe.y());
  EXPECT_FALSE(button.isPressed());
  EXPECT_EQ(button.centerSliceName(), QStringLiteral("connection-manager-button-center"));

  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(100, 26));
  EXPECT_TRUE(button.isPressed());
  EXPECT_EQ(button.leftSliceName(), QStringLiteral("connection-manager-button-left-highlighted"));
  EXPECT_EQ(button.rightSliceName(), QStringLiteral("connection-manager-button-right-highlighted"));
  const QColor highlighted = pixel(button, probe.x(), probe.y());
  EXPECT_NE(highlighted, normal);
  // Row 44 of the button shows row 44 of the slice, so the picture is not scaled in height. Column
  // 0 can stand for x 150 because the centre slice is spread across the width.
  EXPECT_EQ(highlighted,
            imageNamed(QStringLiteral("connection-manager-button-center-highlighted")).toImage().pixelColor(0, 44));

  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(100, 26));
  EXPECT_FALSE(button.isPressed());
  EXPECT_EQ(button.centerSliceName(), QStringLiteral("connection-manager-button-center"));
  // Released, the button must be drawn as before the press, not merely name the normal slices
  // again.
  EXPECT_EQ(pixel(button, probe.x(), probe.y()), normal);
  EXPECT_EQ(normal, imageNamed(QStringLiteral("connection-manager-button-center")).toImage().pixelColor(0, 44));
}

}  // namespace
}  // namespace korimo
