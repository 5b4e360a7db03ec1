// What the headers of an object's reply say of its content beyond the
// ETag (S3ContentTags), and the MD5 of a file that an upload stores with
// the object under kStoredMd5Header.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Result.h"
#include "platform/s3/S3Api.h"

namespace korimo::platform {

struct S3Response;

// The content tags of `reply`: encryption with KMS (`aws:kms`,
// `aws:kms:dsse`) or a customer's key (any customer algorithm), and the
// stored MD5 where it is 32 hexadecimal digits (lower-cased).
S3ContentTags contentTagsOf(const S3Response& reply);

// The MD5 of the first `size` bytes of the open file `fd` (read with
// pread, so its position stays), in lower-case hexadecimal; an error when
// they cannot all be read.
Result<std::string> md5OfFileStart(int fd, std::uint64_t size);

}  // namespace korimo::platform
