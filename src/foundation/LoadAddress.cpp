/*
 * Finds where the executable is mapped and logs it. The loader's images are first copied into a
 * vector, then compared by resolved path with the wanted file, and the first match gives the
 * address that is formatted as hexadecimal text.
 */
#include "foundation/LoadAddress.h"

#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "foundation/Log.h"

namespace korimo {

namespace {

struct LoadedImage {
  std::string name;  // empty for the main program
  std::uint64_t address = 0;
};

int collectImage(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto* images = static_cast<std::vector<LoadedImage>*>(data);
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Only PT_LOAD segments are mapped from the file, and the lowest one marks the image's start.
    if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
  }
  // Without a loadable segment the maximum would wrap the sum below, so the bare base is used.
  if (lowest == std::numeric_limits<std::uint64_t>::max()) lowest = 0;
  // dlpi_addr is an offset added to the file's own addresses: offset 0 with lowest segment
  // 0x400000 gives 0x400000, while offset 0x7f0000000000 with lowest 0 gives the offset itself.
  images->push_back({info->dlpi_name != nullptr ? info->dlpi_name : "",
                     static_cast<std::uint64_t>(info->dlpi_addr) + lowest});
  // A nonzero answer would end the walk at this image.
  return 0;
}

// The path with symbolic links resolved; the path itself when that fails.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

std::uint64_t loadAddressOfExecutable(const std::optional<std::string>& executablePath) {
  if (!executablePath || executablePath->empty()) return missingExecutableLoadAddress;
  const std::string wanted = resolved(*executablePath);

  // Collect first: nothing but copying runs under the loader's lock.
  std::vector<LoadedImage> images;
  dl_iterate_phdr(&collectImage, &images);

  for (std::size_t i = 0; i < images.size(); ++i) {
    const LoadedImage& image = images[i];
    std::string name;
    // The loader lists the main program first with an empty name, so its path comes from
    // /proc/self/exe; a later nameless image has no path to compare.
    if (i == 0 && image.name.empty()) {
      name = resolved("/proc/self/exe");
    } else if (image.name.empty()) {
      continue;
    } else {
      name = resolved(image.name);
    }
    if (name == wanted) return image.address;
  }
  return 0;
}

std::string dumpLoadAddresses2String(const std::optional<std::string>& bundleIdentifier,
                                     const std::optional<std::string>& executablePath) {
  const std::string identifier =
      bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : "unknown";
  // Sixteen hexadecimal digits and the terminator fit easily.
  char address[32];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(loadAddressOfExecutable(executablePath)));
  return identifier + " : load address (0x" + address + ")";
}

void dumpLoadAddresses(const std::optional<std::string>& bundleIdentifier,
                       const std::optional<std::string>& executablePath) {
  writeLog(dumpLoadAddresses2String(bundleIdentifier, executablePath));
}

}  // namespace korimo
