// Assertions on Status and Result values for the tests: the error of a
// failure is printed with the assertion, and a failure's error can be
// compared directly.
//
//   ASSERT_TRUE(test::succeeded(adapter.removeFileAtPath("/x")));
//   EXPECT_EQ(test::errorOf(adapter.removeFileAtPath("/")), posixError(EISDIR));
#pragma once

#include <gtest/gtest.h>

#include "foundation/Result.h"

namespace korimo::test {

template <class Answer>
::testing::AssertionResult succeeded(const Answer& answer) {
  if (answer.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << answer.error();
}

// The error of a failure; an empty Error{} for a success, so that comparing
// it with an expected error fails.
template <class Answer>
Error errorOf(const Answer& answer) {
  return answer.ok() ? Error{} : answer.error();
}

// A failure's error as an adapter rewords a service reply: the message as
// its domain, code -1, and nothing of the userInfo but the description.
template <class Answer>
Error rewordedErrorOf(const Answer& answer) {
  Error e = errorOf(answer);
  for (auto it = e.userInfo.begin(); it != e.userInfo.end();) {
    it = it->first == "NSLocalizedDescription" ? std::next(it) : e.userInfo.erase(it);
  }
  return e;
}

// A service message reworded by an adapter (see rewordedErrorOf).
inline Error serviceMessage(const std::string& message) {
  return Error{message, -1, {{"NSLocalizedDescription", message}}};
}

// The error code of a failure (an errno value for the file operations); 0
// for a success.
template <class Answer>
int errnoOf(const Answer& answer) {
  return answer ? 0 : answer.error().code;
}

// A Result's success or error without its value.
template <class T>
Status statusOf(const Result<T>& result) {
  return result.ok() ? Status::success() : Status(result.error());
}

}  // namespace korimo::test
