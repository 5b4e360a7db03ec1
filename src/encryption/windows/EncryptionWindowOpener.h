// The entry point of the file manager's encryption requests: one call per
// request with the full path of the chosen item on a mounted volume. The
// folder is the path relative to the owning volume ("/" for its mount
// point). Encrypt, decrypt and unlock open their window (or bring forward
// the one open for that connection and folder) after the internet check;
// lock locks the folder and forgets its saved password. A path on no
// mounted volume is logged as "not found connection for path <path>".
//
// GUI thread only.
#pragma once

#include <string>

namespace korimo {

enum class EncryptionRequest { encrypt, decrypt, unlock, lock };

void handleEncryptionRequest(EncryptionRequest request, const std::string& fullPath);

}  // namespace korimo
