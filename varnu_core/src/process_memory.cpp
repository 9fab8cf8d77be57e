#include "process_memory.hpp"

#include "log.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace varnu {
namespace {

bool is_directory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_file(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The first line of a file; empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A whole non-negative decimal number, or none ("max", "-1", anything else).
std::optional<unsigned long long> whole_number(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (~0ULL - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The group's directory under a hierarchy's mount, or the mount itself where the group is not
// there (a namespaced view: the mount shows the process's own group as its root) or its path
// climbs out of the mount.
std::string group_directory(const std::string& mount, const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return mount;
  const std::string directory = path == "/" ? mount : mount + path;
  return is_directory(directory) ? directory : mount;
}

// Calls `read(directory)` for the group's directory and each one above it up to the mount.
template <class Read>
void up_the_hierarchy(const std::string& mount, const std::string& directory, Read read) {
  std::string at = directory;
  for (;;) {
    read(at);
    if (at.size() <= mount.size()) return;
    const std::size_t slash = at.rfind('/');
    if (slash == std::string::npos || slash < mount.size()) return;
    at.resize(std::max(slash, mount.size()));
  }
}

// Lowers the memory limit to what `limit_file` holds, noting where it was read and the file its
// group counts its usage in.
void lower_memory(GroupLimits& limits, const std::string& limit_file, const std::string& usage_file) {
  const std::optional<unsigned long long> bytes = whole_number(first_line(limit_file));
  if (!bytes || *bytes == 0) return;
  const std::size_t value = static_cast<std::size_t>(std::min<unsigned long long>(*bytes, SIZE_MAX));
  if (limits.memory != 0 && limits.memory <= value) return;
  limits.memory = value;
  limits.memory_limit_file = limit_file;
  limits.memory_usage_file = usage_file;
}

void lower_processors(GroupLimits& limits, std::optional<unsigned long long> quota,
                      std::optional<unsigned long long> period, const std::string& file) {
  if (!quota || !period || *quota == 0 || *period == 0) return;
  const double value = static_cast<double>(*quota) / static_cast<double>(*period);
  if (limits.processors != 0 && limits.processors <= value) return;
  limits.processors = value;
  limits.processors_file = file;
}

// A cgroup v2 group: memory.max, and memory.high, above which the kernel holds the group's
// allocations back and reclaims its memory (a service manager's MemoryHigh=): the process runs
// at speed only below both. cpu.max is "quota period" or "max period".
void read_v2(const std::string& cgroups, const std::string& path, GroupLimits& limits) {
  std::string mount = cgroups;
  if (!is_file(mount + "/cgroup.controllers")) mount = cgroups + "/unified";  // a hybrid host's
  if (!is_file(mount + "/cgroup.controllers")) return;
  up_the_hierarchy(mount, group_directory(mount, path), [&limits](const std::string& group) {
    lower_memory(limits, group + "/memory.max", group + "/memory.current");
    lower_memory(limits, group + "/memory.high", group + "/memory.current");
    std::istringstream cpu(first_line(group + "/cpu.max"));
    std::string quota, period;
    cpu >> quota >> period;
    lower_processors(limits, whole_number(quota), whole_number(period), group + "/cpu.max");
  });
}

// The mount of a cgroup v1 hierarchy of `controllers` ("cpu,cpuacct") holding `controller`:
// mounted under the list's name or the controller's own; empty when neither is there.
std::string v1_mount(const std::string& cgroups, const std::string& controllers, std::string_view controller) {
  for (const std::string& name : {controllers, std::string(controller)}) {
    if (is_directory(cgroups + "/" + name)) return cgroups + "/" + name;
  }
  return {};
}

bool names(const std::string& controllers, std::string_view controller) {
  std::size_t begin = 0;
  while (begin <= controllers.size()) {
    const std::size_t end = std::min(controllers.find(',', begin), controllers.size());
    if (std::string_view(controllers).substr(begin, end - begin) == controller) return true;
    begin = end + 1;
  }
  return false;
}

// A cgroup v1 group of a hierarchy holding the memory or the cpu controller.
void read_v1(const std::string& cgroups, const std::string& controllers, const std::string& path,
             GroupLimits& limits) {
  if (names(controllers, "memory")) {
    const std::string mount = v1_mount(cgroups, controllers, "memory");
    if (!mount.empty()) {
      up_the_hierarchy(mount, group_directory(mount, path), [&limits](const std::string& group) {
        lower_memory(limits, group + "/memory.limit_in_bytes", group + "/memory.usage_in_bytes");
      });
    }
  }
  if (names(controllers, "cpu")) {
    const std::string mount = v1_mount(cgroups, controllers, "cpu");
    if (!mount.empty()) {
      up_the_hierarchy(mount, group_directory(mount, path), [&limits](const std::string& group) {
        lower_processors(limits, whole_number(first_line(group + "/cpu.cfs_quota_us")),
                         whole_number(first_line(group + "/cpu.cfs_period_us")), group + "/cpu.cfs_quota_us");
      });
    }
  }
}

std::size_t machine_memory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page_size > 0 ? std::size_t(pages) * std::size_t(page_size) : std::size_t(8) << 30;
}

// The processors the process's affinity allows.
unsigned affinity_processors() noexcept {
  for (int count = 1024; count <= (1 << 16); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
    CPU_FREE(set);
    if (got > 0) return static_cast<unsigned>(got);
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

struct Usable {
  std::size_t memory = 0;
  unsigned processors = 0;
  unsigned affinity = 0;
  GroupLimits limits;
};

Usable resolve() noexcept {
  GroupLimits limits = read_group_limits("");
  Usable usable;
  usable.memory = limits.memory > 0 ? std::min(machine_memory(), limits.memory) : machine_memory();
  usable.processors = usable.affinity = affinity_processors();
  if (limits.processors > 0) {
    usable.processors = std::min(usable.processors, static_cast<unsigned>(std::max(1.0, std::ceil(limits.processors))));
  }
  usable.limits = std::move(limits);
  return usable;
}

// Resolved as the library is loaded (zero until then: the accessors then ask the machine).
const Usable g_usable = resolve();

}  // namespace

GroupLimits read_group_limits(const std::string& root) noexcept {
  GroupLimits limits;
  try {
    const std::string cgroups = root + "/sys/fs/cgroup";
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
      // "id:controllers:path"; the path may hold colons of its own.
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string id = line.substr(0, first);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (id == "0" && controllers.empty()) {
        read_v2(cgroups, path, limits);
      } else {
        read_v1(cgroups, controllers, path, limits);
      }
    }
  } catch (...) {
    // What was read so far stands; the rest sets no limit.
  }
  return limits;
}

std::size_t usable_memory() noexcept { return g_usable.memory > 0 ? g_usable.memory : machine_memory(); }

unsigned usable_processors() noexcept { return g_usable.processors > 0 ? g_usable.processors : affinity_processors(); }

std::optional<std::size_t> read_group_memory_in_use(const GroupLimits& limits) noexcept {
  if (limits.memory_usage_file.empty()) return std::nullopt;
  try {
    const std::optional<unsigned long long> usage = whole_number(first_line(limits.memory_usage_file));
    if (!usage) return std::nullopt;
    // File pages on the inactive list go first when the group nears its limit, without writing.
    const std::string directory = limits.memory_usage_file.substr(0, limits.memory_usage_file.rfind('/'));
    const bool v1 = limits.memory_usage_file.ends_with("/memory.usage_in_bytes");
    const std::string_view field = v1 ? "total_inactive_file " : "inactive_file ";
    unsigned long long inactive = 0;
    std::ifstream stat(directory + "/memory.stat");
    std::string line;
    while (std::getline(stat, line)) {
      if (line.starts_with(field)) {
        inactive = whole_number(std::string_view(line).substr(field.size())).value_or(0);
        break;
      }
    }
    return static_cast<std::size_t>(*usage - std::min(*usage, inactive));
  } catch (...) {
    return std::nullopt;
  }
}

bool memory_limited_by_group() noexcept {
  // A limit above the machine's memory (cgroup v1's "no limit" is a huge number) bounds nothing.
  return g_usable.limits.memory > 0 && g_usable.limits.memory < machine_memory();
}

std::optional<std::size_t> group_memory_in_use() noexcept {
  if (!memory_limited_by_group()) return std::nullopt;
  return read_group_memory_in_use(g_usable.limits);
}

void log_usable_resources() {
  if (!log::enabled(log::Level::Debug)) return;
  const GroupLimits& limits = g_usable.limits;
  const bool group_bounds = memory_limited_by_group();
  std::string text = "memory the process may use: " + std::to_string(usable_memory() >> 20) + " MiB (" +
                     (group_bounds ? "the limit in " + limits.memory_limit_file + ", its usage in " + limits.memory_usage_file
                                   : "the machine's, sysconf; no group sets a lower limit") +
                     "); processors: " + std::to_string(usable_processors()) + " (" +
                     std::to_string(g_usable.affinity) + " allowed by the affinity, sched_getaffinity";
  if (limits.processors > 0) text += "; a quota of " + std::to_string(limits.processors) + " in " + limits.processors_file;
  text += ")";
  log::debug("varnu_core::process_memory", text);
}

void give_pages_back(void* p, std::size_t bytes) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (p != nullptr && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace varnu
