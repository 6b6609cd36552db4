// The full layout: allocation modes, array lengths, the memory statistics, the
// record exchange and the refusals of what the 1-D kernels cannot use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <vector>
#include <stdexcept>
#include <string>

#include "Utils/memory/CompressedMemoryManager.h"
#include "Utils/memory/MemoryManager.h"
#include "Utils/memory/allocator.h"
#include "memory_test_support.h"

namespace {

using memtest::fixture;
using memtest::RunSetup;

using Full = MemoryManager<double, double4_32a>;

// Copies the record at devicePTR into a zero-initialized host struct, so a failed copy leaves
// zeros as well as a recorded failure.
template <class M>
Variables<double4_32a, double4_32a> deviceRecord(M& m) {
    Variables<double4_32a, double4_32a> r{};
    EXPECT_EQ(cudaMemcpy(&r, m.devicePTR, sizeof(r), cudaMemcpyDeviceToHost), cudaSuccess);
    return r;
}

TEST(FullLayout, ModesAllocateTheirArraysOrAreRefused) {
    struct Case {
        initMode mode;
        bool hostDist;      // HostDist allocated
        const char* error;  // refusal text, null when accepted
    };
    // Only Device and Shared are accepted; Shared also allocates the host population array
    // HostDist, and Device does not.
    const Case cases[] = {
        {Device, false, nullptr},
        {Shared, true, nullptr},
        {Host, false, "Memory mode Host allocates no device buffers"},
        {Experimental, false, "Memory mode Experimental allocates no device buffers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        RunSetup run;
        run.settings->mode = c.mode;
        const std::size_t before = device::liveAllocationCount();
        // A refused mode must throw with text naming itself and the accepted modes, write the same
        // text to memory_full.log and leave no allocation behind.
        if (c.error) {
            try {
                Full m(dim3(64, 1, 1), run.settings);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("Device or Shared"), std::string::npos) << e.what();
            }
            EXPECT_NE(run.log("memory_full.log").find(c.error), std::string::npos);
            EXPECT_EQ(device::liveAllocationCount(), before);
            continue;
        }
        {
            // Poison fill is switched on before construction, so the zero check below shows that
            // the constructor itself cleared the field arrays.
            device::setPoisonFill(true);
            Full m(dim3(64, 1, 1), run.settings);
            EXPECT_TRUE(m.loaded && m.initialized);
            // Field arrays start at zero, never at whatever the memory held.
            for (Buffer<double4_32a>* b : {&m.HostFields, &m.DeviceFields, &m.DeviceFieldBuffer}) {
                // Filled with 1 first, so only bytes that came back as zero are counted.
                std::vector<unsigned char> bytes(b->size, 1);
                ASSERT_EQ(cudaMemcpy(bytes.data(), b->data, b->size, cudaMemcpyDefault), cudaSuccess);
                EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(b->size));
            }
            EXPECT_EQ(m.mode, c.mode);
            for (Buffer<double4_32a>* b :
                 {&m.HostFields, &m.DeviceFields, &m.DeviceFieldBuffer, &m.DeviceDist, &m.DeviceDistBuffer})
                EXPECT_NE(b->data, nullptr);
            EXPECT_EQ(m.HostDist.data != nullptr, c.hostDist);
            EXPECT_TRUE(device::isDevicePointer(m.DeviceDist.data));
            // The record names the device arrays, in the kernels' order.
            const auto r = deviceRecord(m);
            EXPECT_EQ(r.dist.data, m.DeviceDist.data);
            EXPECT_EQ(r.distBuffer.data, m.DeviceDistBuffer.data);
            EXPECT_EQ(r.fields.data, m.DeviceFields.data);
            EXPECT_EQ(r.fieldBuffer.data, m.DeviceFieldBuffer.data);
            EXPECT_EQ(m.getDevicePointer(), m.devicePTR);
            EXPECT_EQ(m.getDeviceFieldData(), m.DeviceFields.data);
            EXPECT_EQ(m.getHostFieldData(), m.HostFields.data);
        }
        // Checked after the block, once the manager's destructor has run.
        EXPECT_EQ(device::liveAllocationCount(), before);
    }
}

TEST(FullLayout, ArrayLengthsNeverHoldFewerScalarsThanThePlanes) {
    struct Case {
        unsigned x;
        std::int64_t fields, dist;
        std::uint64_t fieldVectors, distVectors;
    };
    // The vector count is ceil(scalars / 4) rounded up to a multiple of 8 (256 bytes of
    // double4_32a). For x = 1025 the fields give 4100 scalars, 1025 vectors, rounded to 1032, and
    // the populations give 14350 scalars, 3588 vectors, rounded to 3592. For x = 3 the vector
    // counts are 3 and 11, rounded to 8 and 16.
    const Case cases[] = {
        {1024, 4, 14, 1024, 3584},  // P = 4096: 32768 bytes of fields
        {1025, 4, 14, 1032, 3592},  // P = 4100 -> 4128 scalars; P = 14350 -> 14368
        {3, 4, 14, 8, 16},   // P = 12 and 42
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        RunSetup run;
        run.settings->n_fields = c.fields;
        run.settings->n_dist = c.dist;
        Full m(dim3(c.x, 1, 1), run.settings);
        EXPECT_EQ(m.field_size, c.fieldVectors);
        EXPECT_EQ(m.dist_size, c.distVectors);
        EXPECT_EQ(m.DeviceFields.size, c.fieldVectors * 32);
        EXPECT_EQ(m.DeviceDistBuffer.size, c.distVectors * 32);
        // Four scalars per vector must cover x * fields, whatever the rounding.
        EXPECT_GE(m.field_size * 4, c.x * static_cast<std::uint64_t>(c.fields));
        EXPECT_EQ(m.params.n_fields, c.fields);
        EXPECT_EQ(m.params.x, static_cast<std::int32_t>(c.x));
    }
    RunSetup run;
    // Float vectors are 16 bytes, so the same 1024 vectors take 16384 bytes.
    MemoryManager<float, float4> f(dim3(1024, 1, 1), run.settings);
    EXPECT_EQ(f.field_size, 1024u);  // 4 * ceil(4096 / 16)
    EXPECT_EQ(f.DeviceFields.size, 16384u);
}

TEST(FullLayout, PlaneCountsBelowWhatTheKernelsIndexAreRefused) {
    // The 1-D kernels need at least 14 population planes and 4 field planes. Counts of 13 or 3 are
    // refused, as are zero, negative counts and a field count of 2^32. Each error quotes both
    // values as given.
    const std::pair<std::int64_t, std::int64_t> counts[] = {{13, 4}, {14, 3}, {0, 0}, {-14, 4}, {14, 1ll << 32}};
    for (auto [dist, fields] : counts) {
        SCOPED_TRACE(dist);
        RunSetup run;
        run.settings->n_dist = dist;
        run.settings->n_fields = fields;
        const std::size_t before = device::liveAllocationCount();
        try {
            Full m(dim3(64, 1, 1), run.settings);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(fmt::format("distributions = {}, fields = {}", dist, fields)),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(device::liveAllocationCount(), before);
    }
}

// The 2-D full-layout kernels index 98 population planes and 8 field planes;
// fewer are refused with the settings keys named, as many or more accepted.
TEST(FullLayout, TwoDimensionalModelNeedsItsPlaneCounts) {
    // {14, 4} passes the 1-D limits but not the 2-D ones, and {100, 9} is more than needed and
    // accepted.
    const std::pair<std::int64_t, std::int64_t> counts[] = {{97, 8}, {98, 7}, {14, 4}, {98, 8}, {100, 9}};
    for (auto [dist, fields] : counts) {
        SCOPED_TRACE(dist);
        RunSetup run;
        run.settings->n_dist = dist;
        run.settings->n_fields = fields;
        const bool enough = dist >= 98 && fields >= 8;
        try {
            // Passing kLatticePlanes2DFull raises the minimums to 98 and 8.
            MemoryManager<float, float4> m(dim3(16, 8, 1), run.settings, kLatticePlanes2DFull);
            EXPECT_TRUE(enough);
            // 16 x 8 cells times 8 field planes needs at least 1024 scalars.
            EXPECT_GE(m.field_size * 4, 16u * 8u * 8u);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(enough) << e.what();
            const std::string text = e.what();
            // The refusal names both settings keys, the model and the minimum, and echoes the
            // counts.
            for (const char* part : {"lattice -> distributions", "lattice -> fields", "the 2-D full-layout model",
                                     "at least 98 distributions and 8 fields"})
                EXPECT_NE(text.find(part), std::string::npos) << text;
            EXPECT_NE(text.find(fmt::format("distributions = {}, fields = {}", dist, fields)), std::string::npos);
        }
    }
}

// The field pair exchanges members and record together, so the device field
// data always names the copy the last step wrote; two exchanges restore it.
TEST(FullLayout, FieldExchangeAlternatesTheFieldPairAndUploadsTheRecord) {
    RunSetup run;
    const std::size_t before = device::liveAllocationCount();
    {
        Full m(dim3(32, 1, 1), run.settings);
        // The population pointer is taken from hostPtr.dist, which follows the record, to show
        // that the field exchange leaves it alone.
        void* fields = m.DeviceFields.data;
        void* other = m.DeviceFieldBuffer.data;
        void* dist = m.hostPtr.dist.data;
        m.swapFieldBuffers();
        EXPECT_EQ(m.getDeviceFieldData(), other);
        EXPECT_EQ(m.DeviceFieldBuffer.data, fields);
        EXPECT_EQ(deviceRecord(m).fields.data, other);
        EXPECT_EQ(deviceRecord(m).fieldBuffer.data, fields);
        EXPECT_EQ(deviceRecord(m).dist.data, dist);  // the populations stay
        m.swapFieldBuffers();
        EXPECT_EQ(m.getDeviceFieldData(), fields);
        EXPECT_EQ(deviceRecord(m).fields.data, fields);
        // A third exchange leaves the pair swapped when the manager is destroyed.
        m.swapFieldBuffers();
    }
    EXPECT_EQ(device::liveAllocationCount(), before);  // released once each, whichever way round
}

TEST(FullLayout, SwapsAlternateTheRecordAndUploadIt) {
    RunSetup run;
    Full m(dim3(32, 1, 1), run.settings);
    MemoryBase& base = m;
    void* dist = m.DeviceDist.data;
    void* other = m.DeviceDistBuffer.data;
    base.swapDevicePointers();  // nothing in this layout
    EXPECT_EQ(deviceRecord(m).dist.data, dist);
    // swapBuffers exchanges dist and distBuffer in hostPtr and in the uploaded record only;
    // DeviceDist and DeviceDistBuffer keep their pointers.
    base.swapBuffers();
    EXPECT_EQ(m.hostPtr.dist.data, other);
    EXPECT_EQ(deviceRecord(m).dist.data, other);
    EXPECT_EQ(deviceRecord(m).distBuffer.data, dist);
    EXPECT_EQ(m.DeviceDist.data, dist);  // the members keep their pointers
    // A second exchange restores the original order.
    base.swapBuffers();
    EXPECT_EQ(deviceRecord(m).dist.data, dist);
    EXPECT_EQ(deviceRecord(m).distBuffer.data, other);
    EXPECT_EQ(base.getDevicePointer(), m.devicePTR);
}

TEST(FullLayout, StatisticsAboveLevelTwoAndNothingBelow) {
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        RunSetup run;
        // At level 2 nothing reaches memory_full.log. At level 3 the log holds the available and
        // requested memory, the start lines and the allocation table.
        run.settings->logging_level = level;
        run.settings->mode = Device;
        { Full m(dim3(1024, 1, 1), run.settings); }
        const std::string log = run.log("memory_full.log");
        if (level <= 2) {
            EXPECT_EQ(log, "");
            continue;
        }
        const std::string sep(65, '-');
        // (1024 + 2 * 3584) * 32 bytes requested.
        const std::string requested = fmt::format("{:>35.5f}", static_cast<float>(8192.0 * 32 / 1073741824.0));
        const std::string expectedStart = "\n" + fmt::format("{:^65}", "Available memory") + "\n" + sep + "\n| RAM";
        // Only the opening of the available-memory section is compared.
        EXPECT_EQ(log.substr(0, expectedStart.size()), expectedStart);
        const std::string tail = sep + "\n\n\n" + fmt::format("{:^65}", "Requested memory") + "\n" + sep + "\n" +
                                 "| RAM                            | " + requested + " GB|\n" +
                                 "| DRAM                           | " + requested + " GB|\n" + sep + "\n\n" +
                                 "MemoryManager started\nUtilizing 0.000000 Mb\nUtilizing 0.000000 Mb\n\n" +
                                 fmt::format("{:^65}", "Allocations") + "\n" + sep + "\n" +
                                 "| DeviceFields                   |                              Device |\n"
                                 "| DeviceFieldBuffer              |                              Device |\n"
                                 "| DeviceDist                     |                              Device |\n"
                                 "| HostFields                     |                                Host |\n"
                                 "| HostDist                       |          not allocated in this mode |\n";
        // The tail must occur and must also end the log, so nothing may follow the allocation
        // table.
        EXPECT_NE(log.find(tail), std::string::npos) << log;
        EXPECT_TRUE(log.size() >= tail.size() && log.substr(log.size() - tail.size()) == tail) << log;
    }
}

TEST(FullLayout, AllocationFailureIsReportedAfterItsOwnTextAndReleasesEverything) {
    RunSetup run;
    run.settings->mode = Shared;
    // 98304 bytes fit the three 1024 x 32 = 32768-byte field arrays, but not the 114688-byte host
    // population array that Shared mode adds.
    device::setMemoryBudget(1024 * 32 * 3);  // room for the field arrays, not the populations
    const std::size_t before = device::liveAllocationCount();
    // What failed, its size and its memory, on the memory log and in the error.
    const std::string cause =
        "Allocating the host copy of the population array (3584 x 32 bytes) failed: cudaErrorMemoryAllocation: "
        "114688 bytes of pinned host memory could not be allocated (out of memory)";
    try {
        Full m(dim3(1024, 1, 1), run.settings);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "memory allocation failed: " + cause);
    }
    // The log holds only the cause line; the exception adds the "memory allocation failed: "
    // prefix.
    EXPECT_EQ(run.log("memory_full.log"), cause + "\n");
    EXPECT_EQ(device::liveAllocationCount(), before);
}

// The device record is the last allocation: when it fails, the manager
// reports it and leaves no error pending for the next unrelated check.
TEST(FullLayout, RecordAllocationFailureIsReportedAndNotLeftPending) {
    RunSetup run;
    run.settings->mode = Device;
    const dim3 lattice(1024, 1, 1);
    // Every array (the host one from the same memory here), not the record.
    device::setMemoryBudget(Full::deviceBytes(lattice, *run.settings) + Full::hostBytes(lattice, *run.settings) - 1);
    const std::string cause = fmt::format(
        "Allocating the device record failed: cudaErrorMemoryAllocation: {} bytes of device memory could not be "
        "allocated (out of memory)",
        sizeof(Variables<double4_32a, double4_32a>));
    try {
        Full m(lattice, run.settings);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "memory allocation failed: " + cause);
    }
    EXPECT_EQ(run.log("memory_full.log"), cause + "\n");
    // cudaGetLastError returns and clears the last runtime error, so cudaSuccess here shows that
    // the failed allocation's error was not left behind.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The memory log a set-up opens to report a lattice it refuses: a file that
// cannot be opened is reported with the settings key that names it, as the
// managers' own constructors report it; once open, the same logger is returned.
TEST(MemoryLogs, OpenedOnFirstUseAndAFailureNamesTheSettingsKey) {
    struct Case {
        const char* what;
        std::function<void(RunSetup&)> block;  // makes the log file impossible to open
        std::function<std::shared_ptr<spdlog::logger>(const SettingsConfig&)> open;
        std::string key;
    };
    const Case cases[] = {
        {"full layout",
         [](RunSetup& r) { std::filesystem::create_directory(r.settings->memory_log); }, fullLayoutMemoryLog,
         "runtime.logging.memory_log"},
        {"compressed layout",
         [](RunSetup& r) {
             // A regular file named blocker makes any path under blocker/ impossible to open.
             std::ofstream(r.dir + "blocker") << "a file where a folder is expected\n";
             r.settings->log_path = r.dir + "blocker/";
         },
         compressedMemoryLog, "runtime.logging.logging_folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            RunSetup run;
            c.block(run);
            try {
                // The failure is thrown as spdlog::spdlog_ex and carries the settings key followed
                // by " = ".
                c.open(*run.settings);
                ADD_FAILURE() << "opened";
            } catch (const spdlog::spdlog_ex& e) {
                EXPECT_NE(std::string(e.what()).find("could not be opened"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.key + " = "), std::string::npos) << e.what();
            }
        }
        // A fresh run with nothing blocked; the second call must return the same logger instance
        // as the first.
        RunSetup run;
        const std::shared_ptr<spdlog::logger> log = c.open(*run.settings);
        EXPECT_EQ(c.open(*run.settings), log);
    }
}

TEST(FullLayout, AvailableHostMemoryFromMeminfo) {
    // The fixture's value is multiplied by 1024, so it is read as kibibytes. A file lacking the
    // value or an absent file yields 0, and the default reads this machine.
    EXPECT_EQ(availableHostMemory(fixture("meminfo.txt")), 12288000ull * 1024);
    EXPECT_EQ(availableHostMemory(fixture("meminfo_no_available.txt")), 0u);
    EXPECT_EQ(availableHostMemory(fixture("absent.txt")), 0u);
    EXPECT_GT(availableHostMemory(), 0u);
}

// A DeviceAsync placement is refused before any allocation, naming its
// memory.buffers key and the settings file, but only for an array the mode
// allocates.
TEST(FullLayout, AsyncPlacementsAreRefusedNamingTheirKey) {
    struct Case {
        initMode mode;
        int slot;           // settings placement set to DeviceAsync
        const char* key;    // null: accepted
    };
    // buffer_types slots, as the expected keys show: 0 host fields, 1 host populations, 2 device
    // fields, 3 device populations.
    const Case cases[] = {
        {Device, 1, nullptr},  // Device mode allocates no host populations
        {Device, 2, "memory.buffers.device.fields"},
        {Device, 3, "memory.buffers.device.distributions"},
        {Shared, 1, "memory.buffers.host.distributions"},
        {Shared, 0, "memory.buffers.host.fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.slot));
        RunSetup run;
        run.settings->mode = c.mode;
        run.placements(HostPinned, HostPinned, DevicePure, DevicePure);
        run.settings->buffer_types[c.slot] = DeviceAsync;
        const std::size_t before = device::liveAllocationCount();
        // Device mode never allocates the host populations, so an async placement there is not
        // refused.
        if (!c.key) {
            EXPECT_NO_THROW(Full m(dim3(64, 1, 1), run.settings));
            continue;
        }
        // The error must begin with the key, the value and the settings file path.
        const std::string expected = std::string("CudaMallocAsync not implemented: ") + c.key +
                                     " = \"DeviceAsync\" in settings file \"" + fixture("settings.yaml") + "\"";
        try {
            Full m(dim3(64, 1, 1), run.settings);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
        EXPECT_NE(run.log("memory_full.log").find(expected), std::string::npos);
        EXPECT_EQ(device::liveAllocationCount(), before);
    }
}

TEST(FullLayout, ElementAllocatorKeepsRunningTotalsAndLogsWholeGigabytes) {
    RunSetup run;
    run.settings->logging_level = 3;
    Full m(dim3(16, 1, 1), run.settings);
    Buffer<double4_32a> host, dev;
    host.type = HostPinned;
    dev.type = DevicePure;
    // _alloc takes an element count: 100 elements of 32 bytes add 3200 to the host total, and 10
    // elements add 320 to the device total.
    m._alloc(100, host);
    m._alloc(10, dev);
    EXPECT_EQ(host.size, 100u);  // element count
    EXPECT_EQ(m.alloc_stack_host, 3200u);
    EXPECT_EQ(m.alloc_stack_device, 320u);
    // The log line reports whole gigabytes, so these small totals show as 0 with no error.
    EXPECT_NE(run.log("memory_full.log").find(fmt::format("| {:<30} | {:>35} GB|\n", "no error", 0)),
              std::string::npos);
    // Released with releaseBuffer before the async case.
    releaseBuffer(host);
    releaseBuffer(dev);
    Buffer<double4_32a> async;
    async.type = DeviceAsync;
    // _alloc refuses DeviceAsync on its own, just as construction does.
    EXPECT_THROW(m._alloc(1, async), std::runtime_error);
}

}  // namespace
