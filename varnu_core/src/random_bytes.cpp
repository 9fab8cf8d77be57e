#include "random_bytes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnu {
namespace {

// Fills `out` from getrandom; false, with the error's text in `failure`, when the call is refused.
bool from_getrandom(std::span<std::byte> out, const RandomSources& sources, std::string& failure) {
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = sources.getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      failure = "no bytes";
      return false;
    } else if (errno != EINTR) {
      failure = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Fills `out` from the device; false, with the error's text in `failure`, when it cannot be read
// whole.
bool from_device(std::span<std::byte> out, const RandomSources& sources, std::string& failure) {
  // Opened without waiting (a pipe in its place would wait for a writer) and checked before a
  // byte is read.
  const int fd = ::open(sources.device, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    failure = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != sources.device_number) {
    ::close(fd);
    failure = "it is not the kernel's random device";
    return false;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      failure = "it ended after " + std::to_string(got) + " of " + std::to_string(out.size()) + " bytes";
      break;
    } else if (errno != EINTR) {
      failure = std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

RandomSources system_random_sources() { return RandomSources{&::getrandom}; }

void random_bytes(std::span<std::byte> out, const RandomSources& sources) {
  std::string refused;
  if (from_getrandom(out, sources, refused)) return;
  std::string unread;
  if (from_device(out, sources, unread)) return;
  throw std::runtime_error("cannot draw random bytes: getrandom failed (" + refused + ") and " + sources.device +
                           " cannot be read (" + unread + ")");
}

}  // namespace varnu
