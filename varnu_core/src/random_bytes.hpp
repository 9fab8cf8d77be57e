#pragma once
// Bytes no one else can know or predict (keys of keyed hashes), from the kernel's random source.

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstddef>
#include <span>

namespace varnu {

// Where the bytes come from: the getrandom call, and the device read where that call is refused,
// which is read only when it is the character device of that number (in a chroot, a plain file
// may stand in its place). Tests replace them to make either fail, or serve.
struct RandomSources {
  ssize_t (*getrandom)(void* buffer, size_t length, unsigned int flags);
  const char* device = "/dev/urandom";
  dev_t device_number = makedev(1, 9);  // the kernel's urandom
};

// The sources of the running system: the kernel's getrandom and /dev/urandom.
RandomSources system_random_sources();

// Fills `out` from getrandom; where the kernel or a sandbox refuses that call (ENOSYS where it
// lacks it, EPERM under a seccomp filter, any other error alike), from the device. Throws
// std::runtime_error naming both failures when neither serves.
void random_bytes(std::span<std::byte> out, const RandomSources& sources = system_random_sources());

}  // namespace varnu
