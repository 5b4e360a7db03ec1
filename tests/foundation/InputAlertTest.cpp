/*
 * Exercises InputAlert against a presenter that returns a scripted response instead of opening a
 * window. Most tests install a FakePresenter through setInputAlertPresenter, call askPassword on
 * the fixture's alert, then compare the answer and, where it matters, the description that reached
 * the presenter. The installed presenter is shared state, so the fixture clears it after each of
 * its tests. The rule for enabling the first button needs no presenter and is checked directly.
 */
#include "foundation/InputAlert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StderrCapture.h"
#include "foundation/Localizer.h"

namespace korimo {
namespace {

// Answers a preset response and records what it was asked to show.
class FakePresenter : public InputAlertPresenter {
 public:
  explicit FakePresenter(InputAlertResponse response) : response_(std::move(response)) {}
  InputAlertResponse runModal(const InputAlertDescription& description) override {
    shown.push_back(description);
    return response_;
  }
  std::vector<InputAlertDescription> shown;

 private:
  InputAlertResponse response_;
};

class InputAlertTest : public testing::Test {
 protected:
  std::shared_ptr<FakePresenter> install(int button, std::string text, bool boxOn) {
    // The test keeps a pointer to the same object that is installed, so it can read `shown` after
    // the call. Installing again replaces the earlier fake, which lets one test script several
    // answers in turn.
    auto fake = std::make_shared<FakePresenter>(InputAlertResponse{button, std::move(text), boxOn});
    setInputAlertPresenter(fake);
    return fake;
  }
  void TearDown() override { setInputAlertPresenter(nullptr); }

  InputAlert alert_ = InputAlert::inputAlertWithPrompt("Password for bucket", "OK", "Cancel");
};

TEST_F(InputAlertTest, PromptAndButtonsInOrder) {
  EXPECT_EQ(alert_.messageText(), "Password for bucket");
  EXPECT_EQ(alert_.buttonTitles(), (std::vector<std::string>{"OK", "Cancel"}));
}

TEST_F(InputAlertTest, AskPasswordAnswersTextOnlyForFirstButton) {
  auto fake = install(alertFirstButtonReturn, "s3cret", false);
  EXPECT_EQ(alert_.askPassword(), "s3cret");
  ASSERT_EQ(fake->shown.size(), 1u);
  const InputAlertDescription& d = fake->shown[0];
  EXPECT_EQ(d.messageText, "Password for bucket");
  EXPECT_EQ(d.buttonTitles, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_TRUE(d.secureField);
  EXPECT_FALSE(d.showsSaveCheckBox);

  // The response carries the same text, but the second button was chosen, so the text must be
  // dropped: nullopt, not an empty string.
  install(alertSecondButtonReturn, "s3cret", false);
  EXPECT_EQ(alert_.askPassword(), std::nullopt);
}

TEST_F(InputAlertTest, SaveCheckBoxAnswer) {
  struct Case {
    bool needSave;
    int button;
    bool boxOn;
    bool saveBefore;
    std::optional<std::string> answer;
    bool saveAfter;
  };
  const std::vector<Case> cases = {
      {true, alertFirstButtonReturn, true, false, "pw", true},
      {true, alertFirstButtonReturn, false, true, "pw", false},
      {true, alertSecondButtonReturn, true, false, std::nullopt, false},   // unchanged
      {true, alertSecondButtonReturn, false, true, std::nullopt, true},    // unchanged
      {false, alertFirstButtonReturn, true, false, "pw", false},           // no box: unchanged
  };
  for (const auto& c : cases) {
    // A new fake for each row starts with an empty `shown`, so the size check below means one
    // dialog per call.
    auto fake = install(c.button, "pw", c.boxOn);
    bool save = c.saveBefore;
    EXPECT_EQ(alert_.askPassword(c.needSave, &save), c.answer);
    EXPECT_EQ(save, c.saveAfter) << "needSave " << c.needSave << " button " << c.button;
    ASSERT_EQ(fake->shown.size(), 1u);
    EXPECT_EQ(fake->shown[0].showsSaveCheckBox, c.needSave);
    if (c.needSave) {
      EXPECT_EQ(fake->shown[0].saveCheckBoxTitle,
                Localizer::localizedStringForKey("add-to-keychain-label"));
      EXPECT_FALSE(fake->shown[0].saveCheckBoxTitle.empty());
    }
  }
}

TEST_F(InputAlertTest, NoPlaceForTheSaveAnswer) {
  // The box is on but the caller gave nowhere to store it; the text must still come back.
  install(alertFirstButtonReturn, "pw", true);
  EXPECT_EQ(alert_.askPassword(true, nullptr), "pw");
}

TEST_F(InputAlertTest, WithoutPresenterAnswersNoneAndLogs) {
  setInputAlertPresenter(nullptr);
  test::StderrCapture capture;
  // Starts as true so that a stray write of false would be noticed.
  bool save = true;
  EXPECT_EQ(alert_.askPassword(true, &save), std::nullopt);
  const std::string log = capture.finish();
  EXPECT_TRUE(save);
  EXPECT_NE(log.find("no alert presenter"), std::string::npos) << log;
}

TEST(InputAlertRuleTest, FirstButtonEnabledExactlyForNonEmptyText) {
  EXPECT_FALSE(InputAlert::firstButtonEnabled(""));
  EXPECT_TRUE(InputAlert::firstButtonEnabled("x"));
  // A single space counts as text: nothing is trimmed before the test for emptiness.
  EXPECT_TRUE(InputAlert::firstButtonEnabled(" "));
}

}  // namespace
}  // namespace korimo
