// What the process may use: the limits its control groups set, read as a host shows them (cgroup v1
// and v2, a limit on the group or on a group above it, a namespaced view), and the memory and
// processors the library takes from them.

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process_memory.hpp"

using namespace varnu;
namespace fs = std::filesystem;

namespace {

// 1073741824 bytes. The group files give limits in plain bytes, so 2147483648 there is 2 * kGiB
// and 1610612736 is 3 * kGiB / 2.
constexpr std::size_t kGiB = std::size_t(1) << 30;

// A directory standing for "/", holding what a host shows of its groups.
class FakeRoot {
 public:
  FakeRoot() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string that ends in
    // them.
    std::string pattern = (fs::temp_directory_path() / "varnu-groups-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~FakeRoot() { fs::remove_all(root_); }
  // A copy would share the directory, and the first of the two destroyed would delete it under the
  // other.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // Writes `text` to the file at `path` (from the root), making its directories.
  void write(const std::string& path, const std::string& text) const {
    // The leading slash is dropped because joining an absolute path replaces the left side, and
    // the write would then go to the host's real /proc or /sys.
    const fs::path at = fs::path(root_) / path.substr(1);
    fs::create_directories(at.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // anything reads it.
    std::ofstream(at) << text;
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// One host layout and the limits expected from it. Zero in memory or processors means that no
// limit was found, not that nothing may be used.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path from the root, contents
  std::size_t memory;
  // Quota over period, which may be a fraction: 250000 over 100000 is 2.5.
  double processors;
};

const std::string kV2 = "/sys/fs/cgroup/";
const std::string kV1Memory = "/sys/fs/cgroup/memory/";
// The v2 cases place a cgroup.controllers file at the top of the v2 hierarchy: here when v2 is
// mounted directly, under unified/ on a hybrid host.
const std::pair<std::string, std::string> kV2Mount{kV2 + "cgroup.controllers", "cpu memory pids\n"};

}  // namespace

TEST(ProcessMemory, TheLowestLimitUpTheGroupsHierarchiesIsRead) {
  // Most cases put competing values at several levels, so reading only the process's own group
  // would fail them. In the batch job the group allows 2 GiB, its grandparent 1.5 GiB and the root
  // 9223372036854771712, which is 2^63 less one 4096-byte page, v1's way of showing no limit; 1.5
  // GiB wins. The last case holds text with trailing letters, a negative number, a zero period and
  // a number too large for 64 bits, and each must count as no limit rather than as a small or
  // wrapped one.
  const std::vector<Case> cases = {
      {"no groups shown", {}, 0, 0},
      {"v2 at the root, no limit", {{"/proc/self/cgroup", "0::/\n"}, kV2Mount}, 0, 0},
      {"v2 service, its own limit",
       {{"/proc/self/cgroup", "0::/system.slice/lab.service\n"},
        kV2Mount,
        {kV2 + "system.slice/memory.max", "max\n"},
        {kV2 + "system.slice/lab.service/memory.max", "2147483648\n"}},
       2 * kGiB,
       0},
      {"v2 service, the limit on its parent",
       {{"/proc/self/cgroup", "0::/system.slice/lab.service\n"},
        kV2Mount,
        {kV2 + "system.slice/memory.max", "1073741824\n"},
        {kV2 + "system.slice/lab.service/memory.max", "max\n"}},
       kGiB,
       0},
      {"v2, memory.high below memory.max",
       {{"/proc/self/cgroup", "0::/app\n"},
        kV2Mount,
        {kV2 + "app/memory.max", "4294967296\n"},
        {kV2 + "app/memory.high", "3221225472\n"}},
       3 * kGiB,
       0},
      {"v2 namespaced: the group is the mount's root",
       {{"/proc/self/cgroup", "0::/kubepods/pod7/abc\n"}, kV2Mount, {kV2 + "memory.max", "1610612736\n"}},
       3 * kGiB / 2,
       0},
      {"v2, a path climbing out of the mount is read at its root",
       {{"/proc/self/cgroup", "0::/../../elsewhere\n"},
        kV2Mount,
        {kV2 + "memory.max", "1073741824\n"},
        {"/sys/fs/elsewhere/memory.max", "1024\n"}},
       kGiB,
       0},
      {"v2 on a hybrid host, under unified/",
       {{"/proc/self/cgroup", "0::/job\n"},
        {kV2 + "unified/cgroup.controllers", "memory\n"},
        {kV2 + "unified/job/memory.max", "1073741824\n"}},
       kGiB,
       0},
      {"v1 batch job, the lowest of the job's and its parents'",
       {{"/proc/self/cgroup", "4:memory:/slurm/uid_0/job_7\n0::/\n"},
        {kV1Memory + "slurm/uid_0/job_7/memory.limit_in_bytes", "2147483648\n"},
        {kV1Memory + "slurm/memory.limit_in_bytes", "1610612736\n"},
        {kV1Memory + "memory.limit_in_bytes", "9223372036854771712\n"}},
       3 * kGiB / 2,
       0},
      {"v1, the group not under the mount: its root",
       {{"/proc/self/cgroup", "9:name=systemd:/\n4:memory:/docker/abc\n"},
        {kV1Memory + "memory.limit_in_bytes", "536870912\n"}},
       kGiB / 2,
       0},
      {"v1 and v2 together, the lower",
       {{"/proc/self/cgroup", "4:memory:/job\n0::/job\n"},
        {kV1Memory + "job/memory.limit_in_bytes", "2147483648\n"},
        {kV2 + "unified/cgroup.controllers", "\n"},
        {kV2 + "unified/job/memory.max", "1073741824\n"}},
       kGiB,
       0},
      {"v2 CPU quota, the lowest up the hierarchy",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        kV2Mount,
        {kV2 + "a/cpu.max", "250000 100000\n"},
        {kV2 + "a/b/cpu.max", "max 100000\n"}},
       0,
       2.5},
      {"v1 CPU quota, a hierarchy of two controllers",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0,
       1.5},
      {"what is not a limit sets none",
       {{"/proc/self/cgroup", "garbage\n0::/g\n::\n4:memory\n"},
        kV2Mount,
        {kV2 + "g/memory.max", "12abc\n"},
        {kV2 + "g/memory.high", "-5\n"},
        {kV2 + "g/cpu.max", "100000 0\n"},
        {kV2 + "memory.max", "99999999999999999999999\n"}},
       0,
       0},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one case's files from setting limits in the next.
    const FakeRoot root;
    for (const auto& [path, text] : c.files) root.write(path, text);
    const GroupLimits limits = read_group_limits(root.path());
    EXPECT_EQ(limits.memory, c.memory) << c.name;
    EXPECT_DOUBLE_EQ(limits.processors, c.processors) << c.name;
  }
}

// The usage has to come from the group whose limit won, since that is the one that runs out first.
// With the limit on the parent, the child's usage of 1 byte must be ignored in favour of the
// parent's 900000000, which is taken whole as there is no memory.stat to subtract from.
TEST(ProcessMemory, TheLimitingGroupsUsageIsReadLessWhatItCouldDropAtOnce) {
  struct UsageCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Empty when there is no limit or its usage cannot be read, which is distinct from 0, a group
    // that was read and has nothing in use.
    std::optional<std::size_t> in_use;
  };
  // In the first case v1 must subtract total_inactive_file, which covers the group's descendants
  // as its usage does: 600000000 - 100000000 = 500000000. Taking inactive_file instead would give
  // 599999995. Where usage is 1000 and inactive pages are 5000, the result stops at 0, because an
  // unsigned subtraction would wrap to a huge number.
  const std::vector<UsageCase> cases = {
      {"v1 batch job: usage less the group's inactive file pages",
       {{"/proc/self/cgroup", "4:memory:/slurm/job_7\n"},
        {kV1Memory + "slurm/job_7/memory.limit_in_bytes", "1073741824\n"},
        {kV1Memory + "slurm/job_7/memory.usage_in_bytes", "600000000\n"},
        {kV1Memory + "slurm/job_7/memory.stat", "cache 1\ninactive_file 5\ntotal_inactive_file 100000000\n"}},
       500000000},
      {"v1, the limit on the parent: the parent's usage, all its children's processes",
       {{"/proc/self/cgroup", "4:memory:/slurm/job_7\n"},
        {kV1Memory + "slurm/memory.limit_in_bytes", "1073741824\n"},
        {kV1Memory + "slurm/memory.usage_in_bytes", "900000000\n"},
        {kV1Memory + "slurm/job_7/memory.limit_in_bytes", "9223372036854771712\n"},
        {kV1Memory + "slurm/job_7/memory.usage_in_bytes", "1\n"}},
       900000000},
      {"v2 service: memory.current less inactive_file",
       {{"/proc/self/cgroup", "0::/system.slice/app.service\n"},
        kV2Mount,
        {kV2 + "system.slice/app.service/memory.max", "2147483648\n"},
        {kV2 + "system.slice/app.service/memory.current", "300000000\n"},
        {kV2 + "system.slice/app.service/memory.stat", "anon 1\ninactive_file 50000000\n"}},
       250000000},
      {"v2, more inactive file pages than usage counts: nothing in use",
       {{"/proc/self/cgroup", "0::/app\n"},
        kV2Mount,
        {kV2 + "app/memory.high", "2147483648\n"},
        {kV2 + "app/memory.current", "1000\n"},
        {kV2 + "app/memory.stat", "inactive_file 5000\n"}},
       0},
      {"a limit whose usage cannot be read",
       {{"/proc/self/cgroup", "0::/app\n"}, kV2Mount, {kV2 + "app/memory.max", "2147483648\n"}},
       std::nullopt},
      {"no limit: nothing to read",
       {{"/proc/self/cgroup", "0::/app\n"}, kV2Mount, {kV2 + "app/memory.current", "1000\n"}},
       std::nullopt},
  };
  for (const UsageCase& c : cases) {
    const FakeRoot root;
    for (const auto& [path, text] : c.files) root.write(path, text);
    const GroupLimits limits = read_group_limits(root.path());
    // The usage files are read only now, from what the limits carry, so the root must outlive this
    // call.
    EXPECT_EQ(read_group_memory_in_use(limits), c.in_use) << c.name;
  }
}

TEST(ProcessMemory, WhatTheProcessMayUseIsWithinTheMachineAndItsGroups) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const std::size_t machine = std::size_t(pages) * std::size_t(sysconf(_SC_PAGE_SIZE));
  const GroupLimits own = read_group_limits("");
  // A group limit of 0 means none, so it must stay out of the minimum, which would otherwise be 0.
  EXPECT_EQ(usable_memory(), own.memory > 0 ? std::min(machine, own.memory) : machine);
  cpu_set_t set;
  // Asserted because the mask is uninitialised until this call fills it, and the count below would
  // be meaningless.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(usable_processors(), 1u);
  // An upper bound and not an equality: a CPU quota can bring the number below the processors in
  // the affinity mask, though not below one.
  EXPECT_LE(usable_processors(), static_cast<unsigned>(CPU_COUNT(&set)));
}
