// Host device layer: the GPU runtime's behaviour, as far as the code can observe
// it, on the host. Launches run blocks in parallel on a pool of worker threads;
// kernels that use the block barrier run their threads as fibers on the block's
// worker.
#include "platform/host_runtime.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define SOLVER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOLVER_ASAN 1
#endif
#endif
#ifdef SOLVER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace device {
namespace {

struct Allocation {
    std::size_t size;
    cudaMemoryType type;
};

struct Registry {
    std::mutex mutex;
    std::map<std::uintptr_t, Allocation> blocks;
    std::size_t deviceBytes = 0;
    std::size_t pinnedBytes = 0;  // pinned host memory: from the same memory as the device's here
};

Registry& registry() {
    static Registry r;
    return r;
}

// Serialises device work from several host threads, as the legacy default
// stream does; also orders it (mutex release/acquire gives happens-before).
std::mutex& deviceMutex() {
    static std::mutex m;
    return m;
}

struct LaunchFailure {
    std::string kernel;  // empty: none
    unsigned long long n = 0;
    unsigned long long seen = 0;
    cudaError_t code = cudaSuccess;
};

struct Settings {
    std::atomic<BlockOrder> order{BlockOrder::Forward};
    std::atomic<std::uint64_t> seed{0};
    std::atomic<int> workers{0};
    std::atomic<std::size_t> budget{0};
    std::atomic<bool> poison{false};
    std::atomic<bool> logLaunches{false};
    std::mutex logMutex;
    std::vector<LaunchRecord> log;
    std::atomic<bool> failureArmed{false};
    std::mutex failureMutex;
    LaunchFailure failure;

    Settings() { applyEnvironment(); }

private:
    // Test hooks that reach a process from outside (a run of the Python module).
    void applyEnvironment() {
        if (const char* budgetText = std::getenv("SOLVER_HOST_DEVICE_MEMORY"); budgetText && *budgetText) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long bytes = std::strtoull(budgetText, &end, 10);
            if (errno == 0 && end && *end == '\0' && budgetText[0] != '-')
                budget = static_cast<std::size_t>(bytes);
            else
                std::fprintf(stderr, "SOLVER_HOST_DEVICE_MEMORY=\"%s\" is not a byte count; ignored\n", budgetText);
        }
        if (const char* spec = std::getenv("SOLVER_HOST_DEVICE_FAIL_LAUNCH"); spec && *spec) {
            std::string text = spec;
            unsigned long long n = 1;
            if (const auto colon = text.rfind(':'); colon != std::string::npos) {
                char* end = nullptr;
                n = std::strtoull(text.c_str() + colon + 1, &end, 10);
                if (!end || *end != '\0' || n == 0) {
                    std::fprintf(stderr, "SOLVER_HOST_DEVICE_FAIL_LAUNCH=\"%s\" is not \"kernel:n\"; ignored\n", spec);
                    return;
                }
                text.resize(colon);
            }
            failure = LaunchFailure{text, n, 0, cudaErrorLaunchOutOfResources};
            failureArmed = !text.empty();
        }
    }
};

Settings& settings() {
    static Settings s;
    return s;
}

thread_local cudaError_t tls_lastError = cudaSuccess;
std::atomic<int> g_sticky{cudaSuccess};
// Text of the kernel failure (assertion, trap) that made the sticky error;
// written and read under the device mutex.
std::string g_stickyText;

cudaError_t sticky() { return static_cast<cudaError_t>(g_sticky.load(std::memory_order_acquire)); }

cudaError_t setError(cudaError_t e) {
    if (e != cudaSuccess) tls_lastError = e;
    return e;
}

// ---------------------------------------------------------------------------
// What the process may use of the host's memory.

constexpr std::size_t kUnlimited = SIZE_MAX;
// cgroup v1 writes "no limit" as the largest page-aligned signed value.
constexpr std::uint64_t kCgroupNoLimit = std::uint64_t{1} << 60;

std::size_t pageSize() {
    const long page = sysconf(_SC_PAGE_SIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// The first whitespace-separated word of a file.
std::string firstWord(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// A limit or usage file: a byte count, or "max" (no limit).
std::size_t readBytes(const std::string& path, bool* present) {
    const std::string word = firstWord(path);
    *present = !word.empty();
    if (word.empty() || word == "max") return kUnlimited;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (!end || *end != '\0') {
        *present = false;
        return kUnlimited;
    }
    return v >= kCgroupNoLimit ? kUnlimited : static_cast<std::size_t>(v);
}

// mountinfo writes blanks and backslashes in paths as octal escapes.
std::string unescapeMountPath(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One level of the process's memory cgroup: its limit, usage and statistics
// files, and the statistic that counts its reclaimable page cache.
struct CgroupLevel {
    std::string limit;
    std::string usage;
    std::string stat;
    const char* inactiveFile;
};

// The value of `key` in a memory.stat file ("key value" lines); 0 when absent.
std::size_t statValue(const std::string& path, const char* key) {
    std::ifstream in(path);
    std::string name;
    unsigned long long value = 0;
    while (in >> name >> value)
        if (name == key) return static_cast<std::size_t>(value);
    return 0;
}

// The memory cgroup folders of the process, its own first and then every
// parent up to the mount (cgroup v2, else v1).
std::vector<CgroupLevel> cgroupLevels(const std::string& root) {
    struct Mount {
        std::string base;  // mount root within the hierarchy
        std::string point;
    };
    std::vector<std::pair<Mount, bool>> mounts;  // (mount, v2)
    {
        std::ifstream in(root + "/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            const auto dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
            std::string id, parent, device, base, point, fstype, source, options;
            if (!(head >> id >> parent >> device >> base >> point) || !(tail >> fstype >> source >> options))
                continue;
            const Mount m{unescapeMountPath(base), unescapeMountPath(point)};
            if (fstype == "cgroup2") {
                mounts.push_back({m, true});
            } else if (fstype == "cgroup") {
                std::istringstream opts(options);
                for (std::string o; std::getline(opts, o, ',');)
                    if (o == "memory") mounts.push_back({m, false});
            }
        }
    }
    std::string v2Path, v1Path;
    bool haveV2 = false, haveV1 = false;
    {
        std::ifstream in(root + "/proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            const auto a = line.find(':');
            const auto b = a == std::string::npos ? std::string::npos : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            const std::string hid = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
            const std::string path = line.substr(b + 1);
            if (hid == "0" && controllers.empty()) {
                v2Path = path;
                haveV2 = true;
            }
            std::istringstream list(controllers);
            for (std::string c; std::getline(list, c, ',');)
                if (c == "memory") {
                    v1Path = path;
                    haveV1 = true;
                }
        }
    }
    auto levelsUnder = [&](const Mount& m, const std::string& path, const char* limitName, const char* usageName,
                           const char* inactiveFile) {
        // The path below the mount's root: only when it lies under it (on a
        // '/' boundary, so that a root "/a" does not take "/ab/c").
        const bool under = m.base == "/" ? !path.empty() && path[0] == '/'
                                         : path.compare(0, m.base.size(), m.base) == 0 &&
                                               (path.size() == m.base.size() || path[m.base.size()] == '/');
        std::string relative;
        if (under) relative = m.base == "/" ? path : path.substr(m.base.size());
        std::vector<CgroupLevel> levels;
        std::string dir = relative;
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        for (;;) {
            const std::string folder = root + m.point + dir;
            levels.push_back({folder + "/" + limitName, folder + "/" + usageName, folder + "/memory.stat", inactiveFile});
            if (dir.empty()) break;
            const std::size_t slash = dir.rfind('/');
            dir.resize(slash == std::string::npos ? 0 : slash);
        }
        return levels;
    };
    std::vector<CgroupLevel> levels;
    for (const auto& [m, v2] : mounts) {
        if (v2 && haveV2) {
            auto l = levelsUnder(m, v2Path, "memory.max", "memory.current", "inactive_file");
            levels.insert(levels.end(), l.begin(), l.end());
        } else if (!v2 && haveV1) {
            auto l = levelsUnder(m, v1Path, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
            levels.insert(levels.end(), l.begin(), l.end());
        }
    }
    return levels;
}

HostMemoryLimits readLimits(const std::string& root, const std::vector<CgroupLevel>& levels,
                            std::size_t addressSpaceLimit) {
    HostMemoryLimits lim{kUnlimited, kUnlimited};
    // The host.
    std::size_t memTotal = 0, memAvailable = 0;
    bool haveTotal = false, haveAvailable = false;
    {
        std::ifstream in(root + "/proc/meminfo");
        std::string key, unit;
        std::size_t kb = 0;
        while (in >> key >> kb >> unit && !(haveTotal && haveAvailable)) {
            if (key == "MemTotal:") memTotal = kb * 1024, haveTotal = true;
            if (key == "MemAvailable:") memAvailable = kb * 1024, haveAvailable = true;
        }
    }
    if (!haveTotal) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        memTotal = pages > 0 ? static_cast<std::size_t>(pages) * pageSize() : kUnlimited;
    }
    if (!haveAvailable) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        memAvailable = pages > 0 ? static_cast<std::size_t>(pages) * pageSize() : memTotal;
    }
    lim.total = memTotal;
    lim.available = memAvailable;
    // The cgroup, every level. Its usage counts the page cache, of which the
    // inactive part is reclaimed before the limit is reached: it is room.
    // A level whose usage cannot be read bounds the total only.
    for (const CgroupLevel& level : levels) {
        bool present = false;
        const std::size_t limit = readBytes(level.limit, &present);
        if (!present || limit == kUnlimited) continue;
        lim.total = std::min(lim.total, limit);
        std::size_t usage = readBytes(level.usage, &present);
        if (!present) continue;
        usage -= std::min(usage, statValue(level.stat, level.inactiveFile));
        lim.available = std::min(lim.available, usage < limit ? limit - usage : 0);
    }
    // The address space.
    if (addressSpaceLimit != kUnlimited) {
        std::ifstream statm(root + "/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const std::size_t used = pages * pageSize();
        lim.total = std::min(lim.total, addressSpaceLimit);
        lim.available = std::min(lim.available, addressSpaceLimit > used ? addressSpaceLimit - used : 0);
    }
    lim.available = std::min(lim.available, lim.total);
    return lim;
}

std::size_t addressSpaceLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnlimited;
    return static_cast<std::size_t>(r.rlim_cur);
}

// The device memory: total, and free given `used` device bytes.
struct DeviceMemory {
    std::size_t total;
    std::size_t free;
};

DeviceMemory deviceMemory(const HostMemoryLimits& lim, std::size_t used) {
    const std::size_t budget = settings().budget.load();
    const std::size_t total = budget ? std::min(budget, lim.total) : lim.total;
    return DeviceMemory{total, std::min(total > used ? total - used : 0, lim.available)};
}

// Writes one byte of every page, so that the memory is committed now and the
// next figures of available memory count it.
void commitPages(void* p, std::size_t size) {
    volatile unsigned char* bytes = static_cast<unsigned char*>(p);
    const std::size_t page = pageSize();
    for (std::size_t i = 0; i < size; i += page) bytes[i] = bytes[i];
}

// Finds the allocation holding [p, p + n); returns false if there is none.
bool findRange(const void* p, std::size_t n, cudaMemoryType* type) {
    auto& r = registry();
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.blocks.upper_bound(a);
    if (it == r.blocks.begin()) return false;
    --it;
    const std::uintptr_t base = it->first;
    if (a < base || a - base > it->second.size) return false;
    if (n > it->second.size - (a - base)) return false;
    if (type) *type = it->second.type;
    return true;
}

// Any overlap with a registered allocation (for "host" ranges that must not be device memory).
bool touchesRegistered(const void* p, std::size_t n, cudaMemoryType* type) {
    auto& r = registry();
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.blocks.upper_bound(a);
    if (it != r.blocks.begin()) {
        auto prev = std::prev(it);
        if (a < prev->first + std::max<std::size_t>(prev->second.size, 1)) {
            if (type) *type = prev->second.type;
            return true;
        }
    }
    if (it != r.blocks.end() && n > 0 && it->first < a + n) {
        if (type) *type = it->second.type;
        return true;
    }
    return false;
}

cudaError_t allocate(void** ptr, std::size_t size, cudaMemoryType type) {
    if (!ptr) return setError(cudaErrorInvalidValue);
    if (cudaError_t s = sticky(); s != cudaSuccess) return setError(s);
    *ptr = nullptr;
    const HostMemoryLimits lim = hostMemoryLimits();
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Device and pinned host memory both come out of the process's memory: the
    // budget and the total bound them together.
    const std::size_t room = deviceMemory(lim, r.deviceBytes + r.pinnedBytes).free;
    if (size > room || size > SIZE_MAX - 255) return setError(cudaErrorMemoryAllocation);
    // Zero-byte requests still get a distinct registered address.
    void* p = std::aligned_alloc(256, ((std::max<std::size_t>(size, 1) + 255) / 256) * 256);
    if (!p) return setError(cudaErrorMemoryAllocation);
    // Device memory is what the kernels write: committing it now costs nothing
    // extra and lets the next figures count it. Pinned host memory is left to
    // be committed when used (the host twins of the lattice mostly never are).
    if (type == cudaMemoryTypeDevice) {
        if (settings().poison.load())
            std::memset(p, 0xFF, size);
        else
            commitPages(p, size);
        r.deviceBytes += size;
    } else {
        r.pinnedBytes += size;
    }
    r.blocks[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, type};
    *ptr = p;
    return cudaSuccess;
}

// A release under an error that sticks reports that error, as the GPU does,
// but still returns the memory: the GPU loses it with its context, which the
// reset that clears the error destroys, while here it would stay taken for
// the rest of the process.
cudaError_t release(void* ptr, cudaMemoryType type) {
    if (!ptr) return cudaSuccess;
    const cudaError_t stuck = sticky();
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == r.blocks.end() || it->second.type != type) {
        if (stuck != cudaSuccess) return setError(stuck);
        return setError(type == cudaMemoryTypeDevice ? cudaErrorInvalidDevicePointer : cudaErrorInvalidValue);
    }
    if (type == cudaMemoryTypeDevice)
        r.deviceBytes -= it->second.size;
    else
        r.pinnedBytes -= it->second.size;
    r.blocks.erase(it);
    std::free(ptr);
    return setError(stuck);
}

// Checks a copy: device sides must lie inside a device allocation, host sides
// must not be device memory (pinned host memory counts as host).
cudaError_t checkCopy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (count == 0) return cudaSuccess;
    if (!dst || !src) return cudaErrorInvalidValue;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto side = [&](const void* p, bool device) -> cudaError_t {
        cudaMemoryType t = cudaMemoryTypeUnregistered;
        if (device) {
            if (!findRange(p, count, &t) || t != cudaMemoryTypeDevice) return cudaErrorInvalidValue;
            return cudaSuccess;
        }
        if (touchesRegistered(p, count, &t)) {
            if (t == cudaMemoryTypeDevice) return cudaErrorInvalidValue;
            if (!findRange(p, count, &t)) return cudaErrorInvalidValue;  // runs past a pinned block
        }
        return cudaSuccess;
    };
    bool dDev = false, sDev = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dDev = true; break;
        case cudaMemcpyDeviceToHost: sDev = true; break;
        case cudaMemcpyDeviceToDevice: dDev = sDev = true; break;
        case cudaMemcpyDefault: {
            cudaMemoryType t;
            dDev = touchesRegistered(dst, count, &t) && t == cudaMemoryTypeDevice;
            sDev = touchesRegistered(src, count, &t) && t == cudaMemoryTypeDevice;
            break;
        }
        default: return cudaErrorInvalidMemcpyDirection;
    }
    if (cudaError_t e = side(dst, dDev); e != cudaSuccess) return e;
    return side(src, sDev);
}

// ---------------------------------------------------------------------------
// Fibers.
constexpr std::size_t kStackSize =
#ifdef SOLVER_ASAN
    512 * 1024;
#else
    128 * 1024;
#endif

// Stacks are mapped once per worker and reused by every block it runs.
class StackPool {
public:
    ~StackPool() {
        for (auto& s : free_) munmap(static_cast<char*>(s.sp) - s.size, s.size);
    }
    ctx::stack_context take() {
        if (!free_.empty()) {
            auto s = free_.back();
            free_.pop_back();
            return s;
        }
        void* base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ctx::stack_context s;
        s.size = kStackSize;
        s.sp = static_cast<char*>(base) + kStackSize;
        return s;
    }
    void give(ctx::stack_context s) { free_.push_back(s); }
    // Clears what AddressSanitizer still holds poisoned on the free stacks:
    // the redzones of frames that a fiber left without returning from them.
    void unpoisonFree() {
#ifdef SOLVER_ASAN
        for (const auto& s : free_) ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(s.sp) - s.size, s.size);
#endif
    }

private:
    std::vector<ctx::stack_context> free_;
};

thread_local StackPool tls_stacks;

struct PooledStack {
    ctx::stack_context* taken;  // where the fiber's stack is recorded
    ctx::stack_context allocate() { return *taken = tls_stacks.take(); }
    void deallocate(ctx::stack_context& s) noexcept { tls_stacks.give(s); }
};

// AddressSanitizer follows the stack a thread runs on only if told of every
// switch; unaware of fibers, it cannot clear the frames a throw on a fiber
// stack leaves behind, and it cannot describe frames there in its reports.
struct StackSpan {
    const void* bottom = nullptr;
    std::size_t size = 0;
};

StackSpan spanOf(const ctx::stack_context& s) { return {static_cast<const char*>(s.sp) - s.size, s.size}; }

thread_local StackSpan tls_schedulerStack;  // the block scheduler's (the worker's) stack

// Announces a switch to `to`; when control comes back here, normally or by an
// exception (a suspended fiber unwound), the destructor completes the return.
class StackSwitch {
public:
    explicit StackSwitch(StackSpan to) {
#ifdef SOLVER_ASAN
        __sanitizer_start_switch_fiber(&save_, to.bottom, to.size);
#else
        (void)to;
#endif
    }
    ~StackSwitch() {
#ifdef SOLVER_ASAN
        __sanitizer_finish_switch_fiber(save_, nullptr, nullptr);
#endif
    }
    StackSwitch(const StackSwitch&) = delete;
    StackSwitch& operator=(const StackSwitch&) = delete;

private:
    void* save_ = nullptr;
};

// The first and the last switch of a fiber: arriving from the scheduler (whose
// stack is recorded), and leaving for good, by return or by unwinding.
class FiberLife {
public:
    FiberLife() {
#ifdef SOLVER_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &tls_schedulerStack.bottom, &tls_schedulerStack.size);
#endif
    }
    ~FiberLife() {
#ifdef SOLVER_ASAN
        __sanitizer_start_switch_fiber(nullptr, tls_schedulerStack.bottom, tls_schedulerStack.size);
#endif
    }
    FiberLife(const FiberLife&) = delete;
    FiberLife& operator=(const FiberLife&) = delete;
};

thread_local ctx::fiber* tls_schedulerSlot = nullptr;  // continuation back to the block scheduler
thread_local bool tls_inFiber = false;
thread_local const char* tls_kernelName = "";
thread_local std::string tls_failureText;  // what the kernel thread that stops last printed

struct LaunchState {
    detail::ThreadBody body;
    detail::BlockBody blockLoop;
    void* closure;
    std::atomic<int> abortCode{cudaSuccess};
    std::string failure;  // the text of the first abort; read once the blocks are done
    void abort(cudaError_t code, const std::string& text = {}) {
        int expected = cudaSuccess;
        if (abortCode.compare_exchange_strong(expected, code)) failure = text;
    }
    bool aborted() const { return abortCode.load(std::memory_order_relaxed) != cudaSuccess; }
};

// A kernel thread that stops (assertion, trap) ends its block; the launch is
// then marked failed and no further block starts.
void runBlockPlain(LaunchState& st, dim3 block) {
    tls_inFiber = false;
    try {
        st.blockLoop(st.closure, block);
    } catch (const KernelAbort& a) {
        st.abort(a.code, tls_failureText);
    }
}

void runBlockFibers(LaunchState& st, dim3 block) {
    const std::size_t n = static_cast<std::size_t>(block.x) * block.y * block.z;
    std::vector<ctx::stack_context> stacks(n);
    std::vector<ctx::fiber> threads(n);
    std::vector<ctx::fiber> schedulers(n);
    for (std::size_t t = 0; t < n; ++t) {
        threads[t] = ctx::fiber(std::allocator_arg, PooledStack{&stacks[t]}, [&st, &schedulers, t](ctx::fiber&& sched) {
            const FiberLife life;
            schedulers[t] = std::move(sched);
            try {
                st.body(st.closure);
            } catch (const KernelAbort& a) {
                st.abort(a.code, tls_failureText);
            }
            return std::move(schedulers[t]);
        });
    }
    std::size_t alive = n;
    tls_inFiber = true;
    while (alive > 0 && !st.aborted()) {
        alive = 0;
        for (std::size_t t = 0; t < n; ++t) {
            if (!threads[t]) continue;
            const unsigned tx = static_cast<unsigned>(t % block.x);
            const unsigned ty = static_cast<unsigned>((t / block.x) % block.y);
            const unsigned tz = static_cast<unsigned>(t / (static_cast<std::size_t>(block.x) * block.y));
            detail::tls_threadIdx = uint3{tx, ty, tz};
            tls_schedulerSlot = &schedulers[t];
            {
                const StackSwitch toFiber(spanOf(stacks[t]));
                threads[t] = std::move(threads[t]).resume();
            }
            if (threads[t]) ++alive;
            if (st.aborted()) break;
        }
    }
    tls_inFiber = false;
    tls_schedulerSlot = nullptr;
    // Fibers still suspended (an aborted launch) unwind their stacks here; the
    // stacks then go back to the pool clean.
    for (std::size_t t = 0; t < n; ++t) {
        if (!threads[t]) continue;
        const StackSwitch toFiber(spanOf(stacks[t]));
        const ctx::fiber unwound = std::move(threads[t]);
    }
    schedulers.clear();
    if (st.aborted()) tls_stacks.unpoisonFree();
}

std::vector<std::size_t> blockSequence(std::size_t count) {
    std::vector<std::size_t> seq(count);
    std::iota(seq.begin(), seq.end(), std::size_t{0});
    switch (settings().order.load()) {
        case BlockOrder::Forward: break;
        case BlockOrder::Reverse: std::reverse(seq.begin(), seq.end()); break;
        case BlockOrder::Shuffled: {
            std::mt19937_64 rng(settings().seed.load());
            std::shuffle(seq.begin(), seq.end(), rng);
            break;
        }
    }
    return seq;
}

cudaError_t checkConfig(dim3 grid, dim3 block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
        return cudaErrorInvalidConfiguration;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return cudaErrorInvalidConfiguration;
    if (static_cast<std::uint64_t>(block.x) * block.y * block.z > 1024) return cudaErrorInvalidConfiguration;
    if (grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u) return cudaErrorInvalidConfiguration;
    return cudaSuccess;
}

// Workers of the launches. Idle workers sleep on a condition variable instead of
// spinning, so they leave the cores to the other threads of a run (render loop,
// encoders) between launches. The launching thread works as one of them.
class WorkerPool {
public:
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Calls body(i) for every i in [0, n) on up to `workers` threads; returns
    // when all calls have returned. body must not throw. The calling thread
    // takes indices too: once every index is taken it waits only for the
    // helpers that joined, not for those still waking (on a loaded machine a
    // helper can take far longer to be scheduled than a small launch lasts).
    void run(long long n, int workers, const std::function<void(long long)>& body) {
        if (workers <= 1 || n <= 1) {
            for (long long i = 0; i < n; ++i) body(i);
            return;
        }
        const int helpers = workers - 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(threads_.size()) < helpers) {
                const int index = static_cast<int>(threads_.size());
                threads_.emplace_back([this, index] { loop(index); });
            }
            body_ = &body;
            count_ = n;
            next_.store(0, std::memory_order_relaxed);
            participants_ = helpers;
            working_ = 0;
            open_ = true;
            ++generation_;
        }
        start_.notify_all();
        work();
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false;
        done_.wait(lock, [this] { return working_ == 0; });
        body_ = nullptr;
    }

private:
    void work() {
        for (long long i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
             i = next_.fetch_add(1, std::memory_order_relaxed))
            (*body_)(i);
    }

    void loop(int index) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return stop_ || (generation_ != seen && index < participants_); });
            if (stop_) return;
            seen = generation_;
            if (!open_) continue;  // every index was taken before this helper woke
            ++working_;
            lock.unlock();
            work();
            lock.lock();
            if (--working_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    const std::function<void(long long)>* body_ = nullptr;
    long long count_ = 0;
    std::atomic<long long> next_{0};
    int participants_ = 0;
    int working_ = 0;    // helpers inside work() for the current run
    bool open_ = false;  // the current run still takes helpers
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

WorkerPool& workerPool() {
    static WorkerPool pool;
    return pool;
}

}  // namespace

// Cores this process may run on (the affinity mask, as taskset sets it).
int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

namespace detail {
constinit thread_local uint3 tls_threadIdx{0, 0, 0};
constinit thread_local uint3 tls_blockIdx{0, 0, 0};
constinit thread_local dim3 tls_blockDim{1, 1, 1};
constinit thread_local dim3 tls_gridDim{1, 1, 1};

constinit thread_local LaunchPoll tls_launchPoll{};

cudaError_t launch(const char* name, dim3 grid, dim3 block, BlockSync sync, ThreadBody body, BlockBody blockLoop,
                   void* closure) {
    std::lock_guard<std::mutex> lock(deviceMutex());
    if (cudaError_t s = sticky(); s != cudaSuccess) return setError(s);
    if (cudaError_t e = checkConfig(grid, block); e != cudaSuccess) return setError(e);
    auto& cfg = settings();
    if (cfg.failureArmed.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> l(cfg.failureMutex);
        LaunchFailure& f = cfg.failure;
        if (!f.kernel.empty() && std::strstr(name, f.kernel.c_str()) && ++f.seen == f.n) {
            f.kernel.clear();
            cfg.failureArmed = false;
            return setError(f.code);
        }
    }
    if (cfg.logLaunches.load()) {
        std::lock_guard<std::mutex> l(cfg.logMutex);
        cfg.log.push_back(LaunchRecord{name, grid, block});
    }
    LaunchState st;
    st.body = body;
    st.blockLoop = blockLoop;
    st.closure = closure;
    const std::size_t blocks = static_cast<std::size_t>(grid.x) * grid.y * grid.z;
    const std::vector<std::size_t> seq = blockSequence(blocks);
    const long long nblocks = static_cast<long long>(blocks);
    // The launching thread's poll, asked by that thread only (it may run the
    // caller's own checks), between its blocks and at most every 5 ms.
    const LaunchPoll poll = tls_launchPoll;
    const std::thread::id launcher = std::this_thread::get_id();
    std::atomic<bool> stopped{false};
    auto nextPoll = std::chrono::steady_clock::now();
    auto shouldStop = [&] {
        if (stopped.load(std::memory_order_relaxed)) return true;
        if (!poll.stop || std::this_thread::get_id() != launcher) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < nextPoll) return false;
        nextPoll = now + std::chrono::milliseconds(5);
        if (!poll.stop(poll.context)) return false;
        stopped.store(true, std::memory_order_relaxed);
        return true;
    };
    // No more workers than blocks: a small launch does not wake the whole pool.
    const int workers = static_cast<int>(std::min<long long>(workerCount(), nblocks));
    workerPool().run(nblocks, workers, [&](long long i) {
        if (st.aborted() || shouldStop()) return;
        const std::size_t b = seq[static_cast<std::size_t>(i)];
        tls_blockIdx = uint3{static_cast<unsigned>(b % grid.x), static_cast<unsigned>((b / grid.x) % grid.y),
                             static_cast<unsigned>(b / (static_cast<std::size_t>(grid.x) * grid.y))};
        tls_blockDim = block;
        tls_gridDim = grid;
        tls_kernelName = name;
        try {
            if (sync == BlockSync::Barrier)
                runBlockFibers(st, block);
            else
                runBlockPlain(st, block);
        } catch (...) {
            st.abort(cudaErrorLaunchFailure);
        }
    });
    const auto code = static_cast<cudaError_t>(st.abortCode.load());
    if (code != cudaSuccess) {
        int expected = cudaSuccess;
        if (g_sticky.compare_exchange_strong(expected, code)) g_stickyText = st.failure;
        return setError(code);
    }
    // Stopped by its poll: the blocks that ran are done, the others never start.
    if (stopped.load()) return setError(cudaErrorLaunchTimeout);
    return cudaSuccess;
}

// Stops the calling kernel thread: `text` goes to standard error (as the GPU
// prints it) and is kept as the failure's own text.
[[noreturn]] static void stopThread(cudaError_t code, std::string text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    tls_failureText = std::move(text);
    throw KernelAbort{code};
}

void barrier() {
    if (!tls_inFiber || !tls_schedulerSlot)
        stopThread(cudaErrorLaunchFailure,
                   std::string("__syncthreads() reached in kernel ") + tls_kernelName +
                       ", which was launched without block barrier support (launch it with "
                       "device::BlockSync::Barrier)");
    ctx::fiber& back = *tls_schedulerSlot;
    const StackSwitch toScheduler(tls_schedulerStack);
    back = std::move(back).resume();
}

// The failure's text with the printf-style `format`.
template <class... Args>
static std::string failureText(const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

void deviceTrap(cudaError_t code, const char* message) {
    stopThread(code, failureText("%s in kernel %s, block (%u,%u,%u), thread (%u,%u,%u)", message, tls_kernelName,
                                 tls_blockIdx.x, tls_blockIdx.y, tls_blockIdx.z, tls_threadIdx.x, tls_threadIdx.y,
                                 tls_threadIdx.z));
}

void assertFail(const char* expr, const char* file, int line, const char* function) {
    stopThread(cudaErrorAssert,
               failureText("%s:%d: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `%s` failed.", file, line,
                           function, tls_blockIdx.x, tls_blockIdx.y, tls_blockIdx.z, tls_threadIdx.x, tls_threadIdx.y,
                           tls_threadIdx.z, expr));
}

cudaError_t symbolCopy(void* symbol, std::size_t symbolSize, void* dst, const void* src, std::size_t count,
                       std::size_t offset, bool toSymbol, cudaMemcpyKind kind) {
    std::lock_guard<std::mutex> lock(deviceMutex());
    if (cudaError_t s = sticky(); s != cudaSuccess) return setError(s);
    if (offset > symbolSize || count > symbolSize - offset) return setError(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    const bool okKind = toSymbol ? (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice ||
                                    kind == cudaMemcpyDefault)
                                 : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice ||
                                    kind == cudaMemcpyDefault);
    if (!okKind) return setError(cudaErrorInvalidMemcpyDirection);
    char* sym = static_cast<char*>(symbol) + offset;
    if (toSymbol) {
        if (!src) return setError(cudaErrorInvalidValue);
        std::memcpy(sym, src, count);
    } else {
        if (!dst) return setError(cudaErrorInvalidValue);
        std::memcpy(dst, sym, count);
    }
    return cudaSuccess;
}
}  // namespace detail

LaunchPoll exchangeLaunchPoll(LaunchPoll poll) { return std::exchange(detail::tls_launchPoll, poll); }

void setBlockOrder(BlockOrder order, std::uint64_t seed) {
    settings().order = order;
    settings().seed = seed;
}
BlockOrder blockOrder() { return settings().order.load(); }
void setWorkerCount(int workers) { settings().workers = workers < 0 ? 0 : workers; }
int workerCount() {
    const int w = settings().workers.load();
    return w > 0 ? w : availableCores();
}
void setMemoryBudget(std::size_t bytes) { settings().budget = bytes; }

HostMemoryLimits hostMemoryLimits(const std::string& root, std::size_t asLimit) {
    return readLimits(root, cgroupLevels(root), asLimit);
}

HostMemoryLimits hostMemoryLimits() {
    // The process's cgroup folders do not move while it runs.
    static const std::vector<CgroupLevel> levels = cgroupLevels("");
    return readLimits("", levels, addressSpaceLimit());
}

void injectLaunchFailure(const std::string& kernel, unsigned long long n, cudaError_t code) {
    auto& cfg = settings();
    std::lock_guard<std::mutex> l(cfg.failureMutex);
    cfg.failure = LaunchFailure{kernel, n, 0, code};
    cfg.failureArmed = !kernel.empty() && n > 0;
}
void setPoisonFill(bool enabled) { settings().poison = enabled; }
void setLaunchLog(bool enabled) { settings().logLaunches = enabled; }
std::vector<LaunchRecord> launchLog() {
    std::lock_guard<std::mutex> l(settings().logMutex);
    return settings().log;
}
void clearLaunchLog() {
    std::lock_guard<std::mutex> l(settings().logMutex);
    settings().log.clear();
}
std::size_t liveAllocationCount() {
    std::lock_guard<std::mutex> l(registry().mutex);
    return registry().blocks.size();
}
std::size_t liveDeviceBytes() {
    std::lock_guard<std::mutex> l(registry().mutex);
    return registry().deviceBytes;
}
std::size_t livePinnedBytes() {
    std::lock_guard<std::mutex> l(registry().mutex);
    return registry().pinnedBytes;
}
bool runningInFiber() { return tls_inFiber; }
bool isDevicePointer(const void* p) {
    std::lock_guard<std::mutex> l(registry().mutex);
    cudaMemoryType t;
    return findRange(p, 0, &t) && t == cudaMemoryTypeDevice;
}

}  // namespace device

// ---------------------------------------------------------------------------
// Runtime API.
using device::setError;
using device::sticky;

const char* cudaGetErrorName(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorMapBufferObjectFailed: return "cudaErrorMapBufferObjectFailed";
        case cudaErrorUnmapBufferObjectFailed: return "cudaErrorUnmapBufferObjectFailed";
        case cudaErrorAlreadyMapped: return "cudaErrorAlreadyMapped";
        case cudaErrorNotMapped: return "cudaErrorNotMapped";
        case cudaErrorInvalidGraphicsContext: return "cudaErrorInvalidGraphicsContext";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
        case cudaErrorAssert: return "cudaErrorAssert";
        case cudaErrorIllegalInstruction: return "cudaErrorIllegalInstruction";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorNotSupported: return "cudaErrorNotSupported";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidSymbol: return "invalid device symbol";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorMapBufferObjectFailed: return "mapping of buffer object failed";
        case cudaErrorUnmapBufferObjectFailed: return "unmapping of buffer object failed";
        case cudaErrorAlreadyMapped: return "resource already mapped";
        case cudaErrorNotMapped: return "resource not mapped";
        case cudaErrorInvalidGraphicsContext: return "invalid OpenGL or DirectX context";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
        case cudaErrorAssert: return "device-side assert triggered";
        case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorNotSupported: return "operation not supported";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
    const cudaError_t s = sticky();
    const cudaError_t e = device::tls_lastError;
    device::tls_lastError = cudaSuccess;
    return e != cudaSuccess ? e : s;
}

cudaError_t cudaPeekAtLastError() {
    const cudaError_t e = device::tls_lastError;
    return e != cudaSuccess ? e : sticky();
}

cudaError_t cudaMalloc(void** p, std::size_t n) { return device::allocate(p, n, cudaMemoryTypeDevice); }
cudaError_t cudaFree(void* p) { return device::release(p, cudaMemoryTypeDevice); }
cudaError_t cudaMallocHost(void** p, std::size_t n) { return device::allocate(p, n, cudaMemoryTypeHost); }
cudaError_t cudaHostAlloc(void** p, std::size_t n, unsigned int) { return device::allocate(p, n, cudaMemoryTypeHost); }
cudaError_t cudaFreeHost(void* p) { return device::release(p, cudaMemoryTypeHost); }
cudaError_t cudaMallocAsync(void** p, std::size_t n, cudaStream_t) { return cudaMalloc(p, n); }
cudaError_t cudaFreeAsync(void* p, cudaStream_t) { return cudaFree(p); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    std::lock_guard<std::mutex> lock(device::deviceMutex());
    if (cudaError_t s = sticky(); s != cudaSuccess) return setError(s);
    if (cudaError_t e = device::checkCopy(dst, src, count, kind); e != cudaSuccess) return setError(e);
    if (count) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t) {
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* p, int value, std::size_t count) {
    std::lock_guard<std::mutex> lock(device::deviceMutex());
    if (cudaError_t s = sticky(); s != cudaSuccess) return setError(s);
    if (count == 0) return cudaSuccess;
    {
        std::lock_guard<std::mutex> l(device::registry().mutex);
        cudaMemoryType t;
        if (!p || !device::findRange(p, count, &t) || t != cudaMemoryTypeDevice) return setError(cudaErrorInvalidValue);
    }
    std::memset(p, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    if (!free || !total) return setError(cudaErrorInvalidValue);
    if (cudaError_t s = sticky(); s != cudaSuccess) return setError(s);
    const device::HostMemoryLimits lim = device::hostMemoryLimits();
    std::lock_guard<std::mutex> l(device::registry().mutex);
    const device::DeviceMemory memory =
        device::deviceMemory(lim, device::registry().deviceBytes + device::registry().pinnedBytes);
    *total = memory.total;
    *free = memory.free;
    return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* a, const void* p) {
    if (!a) return setError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> l(device::registry().mutex);
    cudaMemoryType t = cudaMemoryTypeUnregistered;
    a->device = 0;
    if (p && device::findRange(p, 0, &t)) {
        a->type = t;
        a->devicePointer = const_cast<void*>(p);
        a->hostPointer = t == cudaMemoryTypeHost ? const_cast<void*>(p) : nullptr;
    } else {
        a->type = cudaMemoryTypeUnregistered;
        a->device = -2;
        a->devicePointer = nullptr;
        a->hostPointer = const_cast<void*>(p);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    std::lock_guard<std::mutex> lock(device::deviceMutex());
    return setError(sticky());
}

cudaError_t cudaDeviceReset() {
    std::lock_guard<std::mutex> lock(device::deviceMutex());
    device::g_sticky.store(cudaSuccess);
    device::g_stickyText.clear();
    device::tls_lastError = cudaSuccess;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (!stream) return setError(cudaErrorInvalidValue);
    *stream = nullptr;  // every stream is the default stream here
    return cudaSuccess;
}
cudaError_t cudaStreamDestroy(cudaStream_t) { return cudaSuccess; }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaDeviceSynchronize(); }

cudaError_t cudaGetDeviceCount(int* count) {
    if (!count) return setError(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}
cudaError_t cudaGetDevice(int* d) {
    if (!d) return setError(cudaErrorInvalidValue);
    *d = 0;
    return cudaSuccess;
}
cudaError_t cudaSetDevice(int d) { return d == 0 ? cudaSuccess : setError(cudaErrorInvalidDevice); }

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int d) {
    if (!prop) return setError(cudaErrorInvalidValue);
    if (d != 0) return setError(cudaErrorInvalidDevice);
    *prop = cudaDeviceProp{};
    std::snprintf(prop->name, sizeof(prop->name), "Host device layer (CPU)");
    prop->totalGlobalMem = device::deviceMemory(device::hostMemoryLimits(), 0).total;
    prop->sharedMemPerBlock = 48 * 1024;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 64 * 1024;
    prop->multiProcessorCount = device::workerCount();
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int d) {
    if (!value) return setError(cudaErrorInvalidValue);
    if (d != 0) return setError(cudaErrorInvalidDevice);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
        case cudaDevAttrMultiProcessorCount: *value = device::workerCount(); break;
        case cudaDevAttrComputeCapabilityMajor: *value = 0; break;
        case cudaDevAttrComputeCapabilityMinor: *value = 0; break;
        case cudaDevAttrSingleToDoublePrecisionPerfRatio: *value = 2; break;
        default: return setError(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Kernel attributes.
namespace {
std::atomic<int> g_kernelMaxThreads{0};
}

void device::setKernelMaxThreadsPerBlock(int threads) {
    g_kernelMaxThreads = threads < 0 ? 0 : (threads > 1024 ? 1024 : threads);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    if (!attr || !func) return setError(cudaErrorInvalidValue);
    *attr = cudaFuncAttributes{};
    const int limit = g_kernelMaxThreads.load();
    attr->maxThreadsPerBlock = limit > 0 ? limit : 1024;
    attr->ptxVersion = 80;
    attr->binaryVersion = 80;
    return cudaSuccess;
}

cudaError_t device::detail::recordError(cudaError_t error) { return setError(error); }
cudaError_t device::detail::stickyError() { return sticky(); }

std::string device::stickyFailureText() {
    std::lock_guard<std::mutex> lock(device::deviceMutex());
    return sticky() == cudaSuccess ? std::string() : g_stickyText;
}
