#pragma once
// What the process may use, as the library sees it: memory and processors, within the limits its
// host set (control groups, processor affinity), and pages of memory the library kept for a while
// given back to the system before it lets go of them.

#include <cstddef>
#include <optional>
#include <string>

namespace varnu {

// The limits the process's control groups set on it: the lowest up each group's hierarchy.
struct GroupLimits {
  std::size_t memory = 0;  // bytes; 0 where no group sets a limit
  double processors = 0;   // processors' worth of CPU time (a quota over its period); 0 where none
  // The file that sets the memory limit (the lowest), and the file its group counts the memory
  // in use by all its processes in (cgroup v1 memory.usage_in_bytes, v2 memory.current); empty
  // where no group sets a limit.
  std::string memory_limit_file;
  std::string memory_usage_file;
  std::string processors_file;  // the file of the quota that sets `processors`
};

// Reads the limits of the groups named in `root`/proc/self/cgroup from the hierarchies mounted
// under `root`/sys/fs/cgroup ("" for the process's own), both cgroup v1 (memory.limit_in_bytes,
// cpu.cfs_quota_us over cpu.cfs_period_us) and v2 (memory.max and memory.high, cpu.max), in the
// group and each group above it. A group that is not where its path says (a namespaced view,
// where the hierarchy's mount shows only the process's own group) is read at the mount's root.
// Throws nothing; what cannot be read sets no limit.
GroupLimits read_group_limits(const std::string& root) noexcept;

// The memory in use by the group whose limit `limits` names (all its processes together): its
// usage file less the file pages it could drop at once (memory.stat's inactive_file, v1's
// total_inactive_file); none where no group sets a limit or the usage cannot be read.
std::optional<std::size_t> read_group_memory_in_use(const GroupLimits& limits) noexcept;

// The memory this process may use: the machine's, or its groups' limit when lower. Resolved when
// the library is loaded, before anything needs it: reading it never allocates nor throws. The
// budgets of what the library keeps between requests, and of the draws it admits at once, are
// parts of it.
std::size_t usable_memory() noexcept;

// The processors this process may use: those its affinity allows, or fewer for a CPU quota (at
// least one). Resolved as usable_memory() is. The runtime's workers and draw lanes are as many.
unsigned usable_processors() noexcept;

// Whether a control group's limit, below the machine's memory, sets usable_memory().
bool memory_limited_by_group() noexcept;

// The memory the process's limiting group has in use now, all its processes together
// (read_group_memory_in_use of the limits resolved at load); none where no group sets a limit.
// Reads files: not for code that must not allocate.
std::optional<std::size_t> group_memory_in_use() noexcept;

// Logs at debug level the memory and processors found at load, and where they were read.
void log_usable_resources();

// The whole pages inside [p, p + bytes) read as zero again and stop counting as the process's
// memory; p must be a block (or part of one) the caller owns and no longer reads.
//
// glibc returns freed memory to the system only from the top of a heap: a large block freed below
// a block still in use stays resident, however long the process lives. The library gives back
// the pages of what it kept for a while (spare column buffers) before it
// frees it, so that what it kept leaves the process's memory when it lets go, wherever it lay.
void give_pages_back(void* p, std::size_t bytes) noexcept;

}  // namespace varnu
