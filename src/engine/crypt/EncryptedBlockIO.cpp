// Block-wise encrypted I/O on a cached file's local copy. The file holds the
// ciphertext of the plaintext programs see, of the same length, cut into
// 65536-byte blocks that are each one cipher pass from the folder's vector.
// A region of plaintext is decrypted (or re-encrypted) block by block; one
// decrypted region and one written region stay in memory so that reads and
// sequential writes inside them need no new decryption.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "engine/crypt/CCrypto.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Block length of the encrypted-file format. Fixed: it is part of what is on
// disk and in the bucket.
constexpr std::int64_t kBlock = 65536;

std::int64_t alignedDown(std::int64_t value) { return value / kBlock * kBlock; }

// The error of a failed open (-errno): a name that holds no regular file of
// this user (a link, say) is a lost file, an input/output error.
Error openFailure(int negativeErrno) {
  const int code = -negativeErrno;
  return posixError(code == ELOOP || code == EPERM ? EIO : code);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; answers the errno of a failed close, or 0.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads up to `count` bytes at `offset`, stopping only at the end of the
// file. Answers the bytes read or the errno of a failed read.
Result<Bytes> readAt(int fd, std::int64_t offset, std::size_t count) {
  Bytes out(count);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

Status writeAt(int fd, std::int64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    if (put == 0) return posixError(EIO);
    done += static_cast<std::size_t>(put);
  }
  return Status::success();
}

// Encrypts one block holding the cipher's monitor, as every block written
// to a file is.
Result<Bytes> encryptBlock(CCrypto& crypto, std::span<const std::uint8_t> plain) {
  return synchronizedOn(crypto, [&] { return crypto.encrypt(plain); });
}

// The debug lines of a write's steps name the function they belong to.
constexpr std::string_view kWriteFunction = "encryptAndWrite";

// Whether a region in memory starting at `start` holds all of the `n`
// bytes at `offset`.
bool regionCovers(const std::optional<std::int64_t>& start, const std::optional<Bytes>& buffer, std::int64_t offset,
                  std::int64_t n) {
  if (!start || !buffer) return false;
  const std::int64_t end = *start + static_cast<std::int64_t>(buffer->size());
  return *start <= offset && offset < end && offset + n <= end;
}

void copyInto(Bytes& buffer, std::int64_t at, std::span<const std::uint8_t> data) {
  std::memcpy(buffer.data() + at, data.data(), data.size());
}

}  // namespace

void cacheObj::dropPlaintextBuffers() {
  synchronizedOn(*this, [&] {
    _lastReadOffset.reset();
    _lastReadData.reset();
    _lastWriteOffset.reset();
    _lastWriteData.reset();
    _plaintextStamp.reset();
  });
}

// The regions in memory are only as good as the file they came from: when
// the file was truncated, replaced or changed behind them, they go.
void cacheObj::dropBuffersIfFileChanged() {
  if (!_lastReadData && !_lastWriteData) return;
  struct stat st {};
  bool same = false;
  if (_plaintextStamp && ::stat(localUrl_.c_str(), &st) == 0) {
    PlaintextFileStamp now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    same = now == *_plaintextStamp;
  }
  if (!same) {
    debugLog("local file changed, plaintext buffers dropped", __func__);
    dropPlaintextBuffers();
  }
}

void cacheObj::stampPlaintextBuffers(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    _plaintextStamp.reset();
    return;
  }
  _plaintextStamp = PlaintextFileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                       static_cast<std::int64_t>(st.st_size),
                                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                       static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

Result<Bytes> cacheObj::readAndDecrypt(std::int64_t offset, std::int64_t length, const std::shared_ptr<CCrypto>& crypto) {
  debugLog("offset : " + std::to_string(offset) + ", length : " + std::to_string(length), __func__);
  if (!crypto) return posixError(EINVAL);
  std::lock_guard<Monitor> guard(*this);
  return readAndDecryptLocked(offset, length, *crypto);
}

Result<Bytes> cacheObj::readAndDecryptLocked(std::int64_t offset, std::int64_t length, CCrypto& crypto) {
  if (offset < 0 || length < 0 || offset > std::numeric_limits<std::int64_t>::max() - length - 2 * kBlock) {
    return posixError(EINVAL);
  }
  dropBuffersIfFileChanged();

  if (_lastReadOffset && _lastReadData) {
    const std::int64_t start = *_lastReadOffset;
    const std::int64_t end = start + static_cast<std::int64_t>(_lastReadData->size());
    if (start <= offset && offset < end && offset + length <= end) {
      debugLog("already in memory", __func__);
      auto from = _lastReadData->begin() + (offset - start);
      return Bytes(from, from + length);
    }
  }

  const std::int64_t aligned = alignedDown(offset);
  const std::int64_t readLength = ((offset + length - aligned) / kBlock + 1) * kBlock;
  FileDescriptor file(openOwnRegularFile(localUrl_, O_RDONLY));
  if (!file.valid()) return openFailure(file.get());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return posixError(errno);
  // Never allocate for more than the file holds from `aligned` on.
  const std::int64_t there = std::max<std::int64_t>(0, static_cast<std::int64_t>(st.st_size) - aligned);
  debugLog("read encrypted from offset : " + std::to_string(aligned) + ", length : " + std::to_string(readLength),
           __func__);
  auto cipher = readAt(file.get(), aligned, static_cast<std::size_t>(std::min(readLength, there)));
  if (!cipher) {
    _lastReadOffset.reset();
    _lastReadData.reset();
    return cipher.error();
  }
  if (cipher->empty()) return Bytes{};

  Bytes plain;
  plain.reserve(cipher->size());
  for (std::size_t i = 0; i < cipher->size(); i += static_cast<std::size_t>(kBlock)) {
    const std::size_t n = std::min(static_cast<std::size_t>(kBlock), cipher->size() - i);
    auto block = crypto.decrypt(std::span(cipher->data() + i, n));
    if (!block) {
      // The previous offset stays; without data the region is not used.
      _lastReadData.reset();
      debugLog("decrypt error!", __func__);
      return posixError(EIO);
    }
    plain.insert(plain.end(), block->begin(), block->end());
  }
  _lastReadData = std::move(plain);
  _lastReadOffset = aligned;
  stampPlaintextBuffers(file.get());

  const std::int64_t inner = offset - aligned;
  const auto have = static_cast<std::int64_t>(_lastReadData->size());
  if (inner >= have) return Bytes{};
  auto from = _lastReadData->begin() + inner;
  return Bytes(from, from + std::min(length, have - inner));
}

// Extends the file to `upTo` (a block boundary beyond its end) with the
// ciphertext of zeros, so that the gap reads back as zeros: the block the
// file ends in is completed, the blocks after it are whole zero blocks.
Status cacheObj::fillGapWithEncryptedZeros(int fd, std::int64_t upTo, CCrypto& crypto) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return posixError(errno);
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (size >= upTo) return Status::success();
  debugLog("fill gap with encrypted zeros from " + std::to_string(size) + " to " + std::to_string(upTo), __func__);

  std::int64_t position = alignedDown(size);
  if (position < size) {
    auto tail = readAt(fd, position, static_cast<std::size_t>(size - position));
    if (!tail) return tail.error();
    if (static_cast<std::int64_t>(tail->size()) != size - position) return posixError(EIO);
    auto plain = crypto.decrypt(*tail);
    if (!plain) return posixError(EIO);
    plain->resize(static_cast<std::size_t>(kBlock), 0);
    auto block = encryptBlock(crypto, *plain);
    if (!block) return posixError(EIO);
    if (auto written = writeAt(fd, position, *block); !written) return written;
    position += kBlock;
  }
  if (position < upTo) {
    const Bytes zeros(static_cast<std::size_t>(kBlock), 0);
    auto zeroBlock = encryptBlock(crypto, zeros);
    if (!zeroBlock) return posixError(EIO);
    for (; position < upTo; position += kBlock) {
      if (auto written = writeAt(fd, position, *zeroBlock); !written) return written;
    }
  }
  return Status::success();
}

bool cacheObj::holdsCipherText() {
  // Decided by the stored form alone, as reads decide it: a file shown
  // under a name with an encrypted suffix (another client's object that
  // decodes to no usable name) is read decrypted, so it is written
  // encrypted too, never with plain bytes under an encrypted name.
  const std::optional<std::string> encrypted = encryptedPath();
  if (!encrypted) return false;
  const std::string extension = pathExtension(*encrypted);
  return extension == encryptedFileExtension || extension == encryptedNameFileExtension;
}

Status cacheObj::resizeEncrypted(std::int64_t length, const std::shared_ptr<CCrypto>& crypto) {
  if (!crypto) return posixError(EINVAL);
  if (length < 0 || length > std::numeric_limits<std::int64_t>::max() - 2 * kBlock) return posixError(EINVAL);
  std::lock_guard<Monitor> guard(*this);
  // Whatever the outcome, the file is the only truth afterwards.
  dropPlaintextBuffers();
  FileDescriptor file(openOwnRegularFile(localUrl_, O_RDWR));
  if (!file.valid()) return openFailure(file.get());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return posixError(errno);
  if (length > static_cast<std::int64_t>(st.st_size)) {
    // Whole blocks of encrypted zeros up to the block the new end falls in;
    // the cut below leaves the prefix of the last one.
    const std::int64_t upTo = alignedDown(length + kBlock - 1);
    if (Status filled = fillGapWithEncryptedZeros(file.get(), upTo, *crypto); !filled) return filled;
  }
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) return posixError(errno);
  if (int closed = file.close(); closed != 0) return posixError(closed);
  return Status::success();
}

// Takes the new bytes into the write region when it holds all of them, or
// else starts the write region from the read region when that does; a
// write region that does not hold them goes. The read region goes in every
// case: it no longer matches the file once the write reaches it.
void cacheObj::mergeIntoRegionsInMemory(std::span<const std::uint8_t> data, std::int64_t offset) {
  const auto n = static_cast<std::int64_t>(data.size());
  if (regionCovers(_lastWriteOffset, _lastWriteData, offset, n)) {
    copyInto(*_lastWriteData, offset - *_lastWriteOffset, data);
    debugLog("already in memory, just update", kWriteFunction);
    _lastReadOffset.reset();
    _lastReadData.reset();
  } else {
    _lastWriteOffset.reset();
    _lastWriteData.reset();
    if (regionCovers(_lastReadOffset, _lastReadData, offset, n)) {
      debugLog("already in read memory, just update", kWriteFunction);
      _lastWriteData = *_lastReadData;
      _lastWriteOffset = *_lastReadOffset;
      copyInto(*_lastWriteData, offset - *_lastReadOffset, data);
    }
    _lastReadOffset.reset();
    _lastReadData.reset();
  }
}

// Makes the write region when no region in memory held the new bytes: the
// bytes alone when they are whole blocks, else the blocks they touch,
// decrypted from the file (zeros where it ends), with the bytes copied in.
Status cacheObj::loadWriteRegion(int fd, std::span<const std::uint8_t> data, std::int64_t offset, CCrypto& crypto) {
  const auto n = static_cast<std::int64_t>(data.size());
  if (offset % kBlock == 0 && n % kBlock == 0) {
    _lastWriteData = Bytes(data.begin(), data.end());
    _lastWriteOffset = offset;
    debugLog("data aligned, read not required", kWriteFunction);
    return Status::success();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return posixError(errno);
  const auto size = static_cast<std::int64_t>(st.st_size);
  const std::int64_t aligned = alignedDown(offset);
  const std::int64_t inner = offset - aligned;
  Bytes buffer;
  if (aligned < size) {
    const std::int64_t readLength = ((n + inner) / kBlock + 1) * kBlock;
    debugLog("read encrypted data: offset: " + std::to_string(aligned) + " length : " + std::to_string(readLength),
             kWriteFunction);
    auto plain = readAndDecryptLocked(aligned, readLength, crypto);
    if (!plain) return plain.error();
    buffer = std::move(plain.value());
    if (static_cast<std::int64_t>(buffer.size()) < inner + n) buffer.resize(static_cast<std::size_t>(inner + n), 0);
  } else {
    debugLog("offset set at end file, read not required", kWriteFunction);
    buffer.assign(static_cast<std::size_t>(inner + n), 0);
  }
  copyInto(buffer, inner, data);
  _lastWriteOffset = aligned;
  _lastWriteData = std::move(buffer);
  _lastReadOffset.reset();
  _lastReadData.reset();
  return Status::success();
}

// Writes the write region to the file, each block encrypted on its own,
// after filling any gap before it with encrypted zeros.
Status cacheObj::writeRegionEncrypted(int fd, CCrypto& crypto) {
  const std::int64_t start = *_lastWriteOffset;
  const Bytes& buffer = *_lastWriteData;
  debugLog("write data offset: " + std::to_string(start) + " length : " + std::to_string(buffer.size()),
           kWriteFunction);
  if (auto filled = fillGapWithEncryptedZeros(fd, start, crypto); !filled) return filled.error();
  for (std::size_t i = 0; i < buffer.size(); i += static_cast<std::size_t>(kBlock)) {
    const std::size_t length = std::min(static_cast<std::size_t>(kBlock), buffer.size() - i);
    auto block = encryptBlock(crypto, std::span(buffer.data() + i, length));
    if (!block) return posixError(EIO);
    const std::int64_t at = start + static_cast<std::int64_t>(i);
    debugLog("write encrypted data offset: " + std::to_string(at) + " length : " + std::to_string(length),
             kWriteFunction);
    if (auto written = writeAt(fd, at, *block); !written) return written.error();
  }
  return Status::success();
}

Status cacheObj::encryptAndWrite(std::span<const std::uint8_t> data, std::int64_t offset,
                                 const std::shared_ptr<CCrypto>& crypto) {
  const auto n = static_cast<std::int64_t>(data.size());
  debugLog("offset : " + std::to_string(offset) + ", length : " + std::to_string(n), __func__);
  if (!crypto) return posixError(EINVAL);
  if (offset < 0 || offset > std::numeric_limits<std::int64_t>::max() - n - 2 * kBlock) return posixError(EINVAL);
  // Writing nothing changes nothing, not even the length of the file.
  if (n == 0) return Status::success();

  std::lock_guard<Monitor> guard(*this);
  dropBuffersIfFileChanged();
  mergeIntoRegionsInMemory(data, offset);

  // From here on a failure leaves the file as the only truth: a region in
  // memory that did not reach the file must not be written out later.
  auto fail = [&](Error error) -> Status {
    dropPlaintextBuffers();
    return error;
  };

  FileDescriptor file(openOwnRegularFile(localUrl_, O_RDWR));
  if (!file.valid()) return fail(openFailure(file.get()));
  if (!_lastWriteData) {
    if (Status loaded = loadWriteRegion(file.get(), data, offset, *crypto); !loaded) return fail(loaded.error());
  }
  if (Status written = writeRegionEncrypted(file.get(), *crypto); !written) return fail(written.error());
  stampPlaintextBuffers(file.get());
  if (int closeError = file.close(); closeError != 0) return fail(posixError(closeError));
  return Status::success();
}

}  // namespace korimo
