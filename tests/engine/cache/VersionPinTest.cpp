#include "engine/cache/VersionPin.h"

#include <gtest/gtest.h>

#include <string>

namespace korimo {
namespace {

// What a copy of the pinned version is checked against, by what its
// replies told: the service's own digest first, a stored one where the
// ETag is none, nothing where neither is to be had.
TEST(VersionPinTest, TheCopysDigestComesFromTheETagBeforeTheStoredOne) {
  const std::string plain = "\"0123456789ABCDEF0123456789abcdef\"";
  const std::string stored = "fedcba9876543210fedcba9876543210";
  struct Case {
    const char* what;
    std::string etag;
    bool etagIsNoDigest;
    std::string storedMd5;
    std::string expected;
  };
  const Case cases[] = {
      {"a plain ETag beats a stale stored digest", plain, false, stored, "0123456789abcdef0123456789abcdef"},
      {"a plain ETag alone", plain, false, "", "0123456789abcdef0123456789abcdef"},
      {"encryption with keys: the stored digest", plain, true, stored, stored},
      {"encryption with keys and nothing stored", plain, true, "", ""},
      {"a multipart ETag: the stored digest", "\"0123456789abcdef0123456789abcdef-3\"", false, stored, stored},
      {"a multipart ETag and nothing stored", "\"0123456789abcdef0123456789abcdef-3\"", false, "", ""},
  };
  for (const Case& c : cases) {
    VersionPin pin;
    ASSERT_TRUE(pin.pin(c.etag)) << c.what;
    pin.noteContent(c.etag, c.etagIsNoDigest, c.storedMd5);
    EXPECT_EQ(pin.contentMd5(), c.expected) << c.what;
  }
}

// What a reply told is the pinned version's only: a reply of another
// version leaves it, and a dropped version takes it along.
TEST(VersionPinTest, WhatARepliesToldGoesWithItsVersion) {
  const std::string first = "\"11111111111111111111111111111111-2\"";
  const std::string second = "\"22222222222222222222222222222222-2\"";
  const std::string stored = "33333333333333333333333333333333";
  VersionPin pin;
  ASSERT_TRUE(pin.pin(first));
  pin.noteContent(second, false, stored);
  EXPECT_EQ(pin.contentMd5(), "") << "a reply of another version told nothing of the pinned one";
  pin.noteContent(first, false, stored);
  EXPECT_EQ(pin.contentMd5(), stored);
  pin.drop(first);
  ASSERT_TRUE(pin.pin(second));
  EXPECT_EQ(pin.contentMd5(), "") << "the stored digest went with its version";
}

}  // namespace
}  // namespace korimo
