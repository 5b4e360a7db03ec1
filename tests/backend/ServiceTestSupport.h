// Support for tests of the service connection against the local test
// service: fixed keys the S3 side accepts and the options of a connection.
// The fixture that mounts a bucket on either route is ServiceMountTest.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/UserDefaults.h"
#include "support/FrozenClock.h"
#include "support/RecordingSyncServer.h"
#include "support/RemoteOptions.h"
#include "support/TestService.h"

namespace korimo::test {

// Keys the S3 side accepts, valid for an hour.
inline void logInWithFixedKeys() {
  synchronizedOn(availableBucketsLock(), [] {
    auto& c = sharedCredentials();
    c.AccessKeyId = "S3RVER";
    c.SecretAccessKey = "S3RVER";
    c.Expires = Clock::shared().now() + std::chrono::hours(1);
  });
}

}  // namespace korimo::test
