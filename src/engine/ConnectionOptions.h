// The settings object of a connection and the saved description of a mount.
#pragma once

#include <nlohmann/json.hpp>

namespace korimo {

// For the service connection a string dictionary holding "remotePath"
// ("/" followed by the bucket name). A connection class without settings
// answers null, which equals nothing, not even another null.
using ConnectionOptions = nlohmann::json;

// A saved connection entry (a JSON object with "MountFSClassName",
// "MountFSOptions" and more).
using MountDescription = nlohmann::json;

}  // namespace korimo
