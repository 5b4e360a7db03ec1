// Names and numbers shared by the volumes folder, the encrypted-folder
// marker and the folder cipher. Fixed forever: folders encrypted with one
// pair of tags cannot be opened with another.
#pragma once

#include <atomic>

namespace korimo {

inline constexpr const char* volumesFolderName = ".KorimoClient";
inline constexpr const char* encryptedFolderMarkerName = ".VQEncrypted";
inline constexpr int markerVerifierLength = 73;
inline constexpr int maxHintLength = 128;
// Longest folder password (UTF-8 bytes) a window takes or a new marker is
// made with: the key derivation costs 10000 rounds per byte. Passwords are
// stored and derived as before; only the length is bounded.
inline constexpr int maxFolderPasswordLength = 128;
inline constexpr const char* folderKeyTagPlainNames = "5C0F2B7E-91A4-4D36-8E5B-3A7D19C4F620";
inline constexpr const char* folderKeyTagEncryptedNames = "5C0F2B7E-91A4-4D36-8E5B-3A7D19C4F621";
// Chunk length of the folder jobs; equal to the encrypted-file block size.
std::atomic<int>& cryptoBlockSize();

}  // namespace korimo
