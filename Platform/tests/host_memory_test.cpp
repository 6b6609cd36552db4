// Device memory of the host device layer follows what the process may use:
// the least of the host's figures, every level of its memory cgroup (v1 and
// v2) and its address-space limit; and the launch failure a test can inject.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/device_api.h"
#include "tests/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t GiB = std::size_t{1} << 30;
constexpr std::size_t MiB = std::size_t{1} << 20;

// A folder standing in for "/" below `scratch`: the files given, relative to it.
fs::path fakeRoot(const testscratch::Folder& scratch, const std::string& name,
                  const std::map<std::string, std::string>& files) {
    // The previous tree of the same name is removed first, so files of one case never remain for
    // the next.
    const fs::path root = scratch.path() / name;
    fs::remove_all(root);
    for (const auto& [path, text] : files) {
        const fs::path file = root / path;
        // Parent folders are created per file, so a case lists only the files it needs.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    return root;
}

// 8 GiB total and 5 GiB available; MemFree's 1 GiB differs, so the expected figures show available
// comes from MemAvailable.
const std::string kMeminfo = "MemTotal:        8388608 kB\nMemFree:         1048576 kB\nMemAvailable:    5242880 kB\n";
const std::string kMountsV2 =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
    "31 23 0:27 / /proc rw - proc proc rw\n";
// Adds one per run, so the counter shows how many launches actually executed.
__global__ void countLaunch(int* n) { *n += 1; }

// Two v1 controllers; only the memory one is mounted where the cases place limit files.
const std::string kMountsV1 =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

}  // namespace

TEST(HostMemoryLimits, LeastOfHostCgroupAndAddressSpace) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
    // Expected figures are the least over the host, each cgroup level and the address-space limit:
    // in the v2 parent case step leaves 3 GiB minus 1 GiB = 2 GiB and job 2 GiB minus 1.5 GiB =
    // 512 MiB, so total 2 GiB, available 512 MiB; "max" adds no bound, and usage past a limit
    // gives 0.
    struct Case {
        const char* name;
        // Paths relative to the fake root; with a v1 mount rooted at /docker/a, /docker/a/job maps
        // to memory/job (2 GiB minus 256 MiB) and its parent is the mount point (1 GiB minus 512
        // MiB), giving 1 GiB and 512 MiB, while /docker/ab/job is not below it, so only the mount
        // point's 2 GiB and 1 GiB count and the memoryb files do not; "0::job" gives host figures.
        std::map<std::string, std::string> files;
        // SIZE_MAX in all but the last case; there statm's 1000 pages and a limit of 1000 pages
        // plus 64 MiB leave 64 MiB available and the limit as total.
        std::size_t addressSpaceLimit;
        // Inactive file cache counts as room: step 2 GiB used minus 1.5 GiB leaves 1.5 GiB, job
        // 3.5 GiB minus 0.5 GiB leaves 1 GiB of 4 GiB, so 2 GiB and 1 GiB; cache above usage
        // clamps usage at 0; v1 uses total_inactive_file, 1 GiB minus 256 MiB leaving 256 MiB.
        std::size_t total, available;
    } cases[] = {
        {"host only", {{"proc/meminfo", kMeminfo}}, SIZE_MAX, 8 * GiB, 5 * GiB},
        {"cgroup v2: the parent is tighter than the process's own",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV2},
          {"proc/self/cgroup", "0::/job/step\n"},
          {"sys/fs/cgroup/job/step/memory.max", "3221225472\n"},
          {"sys/fs/cgroup/job/step/memory.current", "1073741824\n"},
          {"sys/fs/cgroup/job/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/job/memory.current", "1610612736\n"}},
         SIZE_MAX, 2 * GiB, 512 * MiB},
        {"cgroup v2 without a limit",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV2},
          {"proc/self/cgroup", "0::/job\n"},
          {"sys/fs/cgroup/job/memory.max", "max\n"},
          {"sys/fs/cgroup/job/memory.current", "1073741824\n"}},
         SIZE_MAX, 8 * GiB, 5 * GiB},
        {"cgroup v1 limit",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV1},
          {"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/job\n0::/\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "4294967296\n"}},
         SIZE_MAX, 1 * GiB, 768 * MiB},
        {"cgroup v1 usage beyond the limit",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV1},
          {"proc/self/cgroup", "4:memory:/job\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1073745920\n"}},
         SIZE_MAX, 1 * GiB, 0},
        // The inactive page cache is room: the kernel reclaims it before the limit.
        {"cgroup v2: inactive page cache at every level",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV2},
          {"proc/self/cgroup", "0::/job/step\n"},
          {"sys/fs/cgroup/job/step/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/job/step/memory.current", "2147483648\n"},
          {"sys/fs/cgroup/job/step/memory.stat", "anon 536870912\nfile 1610612736\ninactive_file 1610612736\n"},
          {"sys/fs/cgroup/job/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/job/memory.current", "3758096384\n"},
          {"sys/fs/cgroup/job/memory.stat", "anon 3221225472\ninactive_anon 0\ninactive_file 536870912\n"}},
         SIZE_MAX, 2 * GiB, 1 * GiB},
        {"cgroup v2: more inactive page cache than usage",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV2},
          {"proc/self/cgroup", "0::/job\n"},
          {"sys/fs/cgroup/job/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/job/memory.current", "104857600\n"},
          {"sys/fs/cgroup/job/memory.stat", "inactive_file 209715200\n"}},
         SIZE_MAX, 1 * GiB, 1 * GiB},
        {"cgroup v1: the hierarchical inactive page cache",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV1},
          {"proc/self/cgroup", "4:memory:/job\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/job/memory.stat",
           "cache 805306368\ninactive_file 1048576\ntotal_cache 805306368\ntotal_inactive_file 268435456\n"}},
         SIZE_MAX, 1 * GiB, 256 * MiB},
        // Mounts whose root is not the hierarchy's root.
        {"cgroup v1 mounted from a sub-hierarchy",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", "36 32 0:33 /docker/a /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/docker/a/job\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "536870912\n"}},
         SIZE_MAX, 1 * GiB, 512 * MiB},
        {"cgroup v1 path beside the mount's root, not below it",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", "36 32 0:33 /docker/a /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
          {"proc/self/cgroup", "4:memory:/docker/ab/job\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memoryb/job/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memoryb/job/memory.usage_in_bytes", "1073741824\n"}},
         SIZE_MAX, 2 * GiB, 1 * GiB},
        {"cgroup v2 path without its leading slash",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV2},
          {"proc/self/cgroup", "0::job\n"},
          {"sys/fs/cgroupjob/memory.max", "1073741824\n"},
          {"sys/fs/cgroupjob/memory.current", "1073741824\n"}},
         SIZE_MAX, 8 * GiB, 5 * GiB},
        {"cgroup v2 level without a usage file bounds the total only",
         {{"proc/meminfo", kMeminfo},
          {"proc/self/mountinfo", kMountsV2},
          {"proc/self/cgroup", "0::/job\n"},
          {"sys/fs/cgroup/job/memory.max", "2147483648\n"}},
         SIZE_MAX, 2 * GiB, 2 * GiB},
        {"address-space limit",
         {{"proc/meminfo", kMeminfo}, {"proc/self/statm", "1000 200 100 1 0 50 0\n"}},
         1000 * page + 64 * MiB, 1000 * page + 64 * MiB, 64 * MiB},
    };
    const testscratch::Folder scratch("host_memory");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the name "case"; fakeRoot wipes it first.
        const fs::path root = fakeRoot(scratch, "case", c.files);
        const device::HostMemoryLimits lim = device::hostMemoryLimits(root.string(), c.addressSpaceLimit);
        EXPECT_EQ(lim.total, c.total);
        EXPECT_EQ(lim.available, c.available);
    }
}

// The running process under a real address-space limit (in a child process of
// its own): the device reports no more than the headroom and refuses an
// allocation beyond it with the runtime's out-of-memory error.
TEST(HostMemoryLimits, AddressSpaceLimitBoundsTheDevice) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve the address space for themselves";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Runs in the child; each failed check exits with its own code from 2 to 8, so the parent's
    // result tells which check failed.
    auto child = [] {
            std::size_t vm = 0;
            std::ifstream("/proc/self/statm") >> vm;
            // statm's first field is the size in pages, converted here to bytes.
            vm *= static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
            // Soft and hard limits at the current size plus 256 MiB, leaving at most 256 MiB of
            // address space.
            const rlimit limit{vm + 256 * MiB, vm + 256 * MiB};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
            std::size_t free = 0, total = 0;
            if (cudaMemGetInfo(&free, &total) != cudaSuccess) std::_Exit(3);
            if (free > 256 * MiB || total > vm + 256 * MiB) std::_Exit(4);
            void* big = nullptr;
            // 512 MiB exceeds the 256 MiB headroom, so it must fail with the out-of-memory error
            // and leave that error pending.
            if (cudaMalloc(&big, 512 * MiB) != cudaErrorMemoryAllocation) std::_Exit(5);
            if (cudaGetLastError() != cudaErrorMemoryAllocation) std::_Exit(6);
            void* small = nullptr;
            if (cudaMalloc(&small, 16 * MiB) != cudaSuccess) std::_Exit(7);
            std::size_t after = 0;
            cudaMemGetInfo(&after, &total);
            if (after > free - 16 * MiB) std::_Exit(8);  // the allocation is counted at once
            cudaFree(small);
            // _Exit ends the child without destructors or atexit handlers, so only the exit code
            // reaches the parent.
            std::_Exit(0);
    };
    // The empty pattern requires no particular stderr output.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(InjectedLaunchFailure, TheNthMatchingLaunchFailsOnceAndNothingRuns) {
    int* n = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&n), sizeof(int)), cudaSuccess);
    // The counter in device memory starts at zero so the final read counts only these launches.
    ASSERT_EQ(cudaMemset(n, 0, sizeof(int)), cudaSuccess);
    // The second matching launch of countLaunch is to fail with cudaErrorLaunchOutOfResources.
    device::injectLaunchFailure("countLaunch", 2, cudaErrorLaunchOutOfResources);
    std::vector<cudaError_t> results;
    for (int i = 0; i < 3; ++i) results.push_back(device::launch<countLaunch>(dim3(1), dim3(1), n));
    // Only the second of three launches fails; the third succeeds, so the injection fires once.
    EXPECT_EQ(results, (std::vector<cudaError_t>{cudaSuccess, cudaErrorLaunchOutOfResources, cudaSuccess}));
    // The failure is pending once; reading it clears it, as the next check shows.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not sticky";
    int ran = 0;
    ASSERT_EQ(cudaMemcpy(&ran, n, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    // Two launches ran the kernel; the failed launch ran nothing.
    EXPECT_EQ(ran, 2);
    cudaFree(n);
}
