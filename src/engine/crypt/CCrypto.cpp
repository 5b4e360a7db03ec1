/*
 * Derives a folder's AES-256 key and vector from its password and runs AES-256-CFB passes over
 * byte strings through OpenSSL. withPassword is the factory: it checks the round count, runs
 * PBKDF2 and hands both values to the private constructor. The string helper goes through crypt,
 * which reads key and vector with the locking getters and then works on those copies with a cipher
 * context of its own. Failures come back as POSIX errors.
 */
#include "engine/crypt/CCrypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/CacheConstants.h"

namespace korimo {

namespace {

// Rounds of the key derivation per byte of password.
constexpr std::int64_t roundsPerPasswordByte = 10000;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Locking needs a non-const Monitor, so the const getters reach it by this cast; they only copy a
// field and change none.
Monitor& monitorOf(const CCrypto& crypto) { return const_cast<CCrypto&>(crypto); }

}  // namespace

CCrypto::CCrypto(CryptoBytes key, CryptoBytes iv)
    : Monitor(lockRank::cipher, "CCrypto"), key_(std::move(key)), iv_(std::move(iv)) {}

Result<std::shared_ptr<CCrypto>> CCrypto::withPassword(std::string_view password) {
  std::string salt(password);
  salt += folderKeyTagPlainNames;

  // The product is taken in 64 bits and checked before the cast to int. 214748 bytes give
  // 2147480000 rounds, which fits; 214749 give 2147490000, above INT_MAX (2147483647), and are
  // refused.
  const std::int64_t rounds = static_cast<std::int64_t>(password.size()) * roundsPerPasswordByte;
  if (rounds > INT_MAX) return posixError(EINVAL);
  // No rounds (empty password) is refused by the derivation itself.
  if (rounds < 1) return posixError(EINVAL);

  CryptoBytes key(keyLength, 0);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha1(), static_cast<int>(key.size()), key.data()) != 1) {
    return posixError(EIO);
  }
  CryptoBytes iv(ivLength, 0);
  // iv[0] is key[0], iv[1] is key[2] and iv[15] is key[30], so the highest index stays inside the
  // 32-byte key.
  for (std::size_t i = 0; i < ivLength; ++i) iv[i] = key[2 * i];
  return std::shared_ptr<CCrypto>(new CCrypto(std::move(key), std::move(iv)));
}

std::optional<CryptoBytes> CCrypto::key() const {
  return synchronizedOn(monitorOf(*this), [&] { return key_; });
}

void CCrypto::setKey(std::optional<CryptoBytes> value) {
  synchronizedOn(*this, [&] { key_ = std::move(value); });
}

std::optional<CryptoBytes> CCrypto::iv() const {
  return synchronizedOn(monitorOf(*this), [&] { return iv_; });
}

void CCrypto::setIv(std::optional<CryptoBytes> value) {
  synchronizedOn(*this, [&] { iv_ = std::move(value); });
}

Result<CryptoBytes> CCrypto::crypt(CCryptOperation operation, std::span<const std::uint8_t> input) {
  // Both getters enter the monitor themselves. A caller may already hold it, as streamChunks does,
  // so the monitor has to admit the same thread again.
  const auto key = this->key();
  const auto iv = this->iv();
  if (!key || key->size() != keyLength || !iv || iv->size() != ivLength) return posixError(EINVAL);

  CryptoBytes output(input.size(), 0);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return posixError(ENOMEM);
  const int enc = operation == CCryptOperation::encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key->data(), iv->data(), enc) != 1) {
    return posixError(EIO);
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  // CFB is a stream mode: cutting the pass into several updates changes
  // nothing; it only keeps each update's length inside an int.
  constexpr std::size_t maxUpdate = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < input.size()) {
    const std::size_t part = std::min(maxUpdate, input.size() - done);
    int moved = 0;
    // The context carries the feedback from one update to the next, so the parts must be fed in
    // order. A stream mode gives back as many bytes as it takes; any other count would leave a gap
    // in the output.
    if (EVP_CipherUpdate(ctx.get(), output.data() + done, &moved, input.data() + done, static_cast<int>(part)) != 1 ||
        moved != static_cast<int>(part)) {
      return posixError(EIO);
    }
    done += part;
  }
  return output;
}

Result<std::string> CCrypto::cryptData(std::string_view input, CCryptOperation operation) {
  auto bytes = crypt(operation, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

bool operator==(const CCrypto& a, const CCrypto& b) {
  if (&a == &b) return true;
  // Each key is copied under its own monitor; never both monitors at once.
  return a.key() == b.key();
}

}  // namespace korimo
