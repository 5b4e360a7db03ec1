// The cipher of one encrypted folder: an AES-256 key derived from the folder
// password, and the initialization vector taken from the key's even bytes.
// One pass of AES-256 in CFB mode (128-bit feedback, no padding) from that
// vector encrypts or decrypts any byte string; the output always has the
// input's length. File contents are cut into 65536-byte blocks, each one
// such pass of its own (see cacheObj::encryptAndWrite).
//
// Lock: the object is its own monitor; it guards `key_` and `iv_`. Every
// crypt call copies them under the monitor and runs its own cryptor outside
// it, so one object serves any number of threads. Writers of encrypted
// blocks additionally hold the monitor for each block (synchronizedOn).
// Lock order: docs/locking.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Monitor.h"
#include "foundation/Result.h"

namespace korimo {

using CryptoBytes = std::vector<std::uint8_t>;

enum class CCryptOperation : std::uint8_t {
  encrypt = 0,
  decrypt = 1,
};

class CCrypto : public Monitor {
 public:
  static constexpr std::size_t keyLength = 32;
  static constexpr std::size_t ivLength = 16;

  // Derives key and vector from the folder password (UTF-8): PBKDF2 with
  // HMAC-SHA1, salt = password + folderKeyTagPlainNames, 10000 rounds per
  // password byte, 32 bytes of key. Fails for an empty password (no rounds)
  // and for a password longer than 214748 bytes (the round count overflows).
  static Result<std::shared_ptr<CCrypto>> withPassword(std::string_view password);

  // Copies of the key (32 bytes) and vector (16 bytes); absent only when a
  // setter cleared them. A cipher without a usable key refuses every pass.
  std::optional<CryptoBytes> key() const;
  void setKey(std::optional<CryptoBytes> value);
  std::optional<CryptoBytes> iv() const;
  void setIv(std::optional<CryptoBytes> value);

  // One AES-256-CFB pass over the whole input from the vector. Empty input
  // answers empty output. Fails (EINVAL) when key or vector is absent or of
  // the wrong length, (EIO) when the cipher library fails.
  Result<CryptoBytes> crypt(CCryptOperation operation, std::span<const std::uint8_t> input);
  Result<CryptoBytes> encrypt(std::span<const std::uint8_t> input) { return crypt(CCryptOperation::encrypt, input); }
  Result<CryptoBytes> decrypt(std::span<const std::uint8_t> input) { return crypt(CCryptOperation::decrypt, input); }
  // The same pass over bytes held in a string (file names, the marker).
  Result<std::string> cryptData(std::string_view input, CCryptOperation operation);
  Result<std::string> encryptData(std::string_view input) { return cryptData(input, CCryptOperation::encrypt); }
  Result<std::string> decryptData(std::string_view input) { return cryptData(input, CCryptOperation::decrypt); }

  // Equal when the key bytes are equal; two ciphers without a key are equal.
  friend bool operator==(const CCrypto& a, const CCrypto& b);

 private:
  CCrypto(CryptoBytes key, CryptoBytes iv);

  // protected by the object's monitor
  std::optional<CryptoBytes> key_;
  std::optional<CryptoBytes> iv_;
};

}  // namespace korimo
