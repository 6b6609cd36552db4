// The compressed layout: plane sizes, the buffer table in the memory log, the
// boundary mask and normals, the exchange protocol and the release of every
// allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utils/Console/run_notices.h"
#include "Utils/memory/CompressedMemoryManager.h"
#include "Utils/memory/allocator.h"
#include "memory_test_support.h"

namespace {

using memtest::fixture;
using memtest::RunSetup;
using memtest::writeFile;

using FloatLayout = CompressedMemoryManager<float, float4, 49, 8>;
using DoubleLayout = CompressedMemoryManager<double, double4_32a, 49, 8>;

// Splits on '\n' without keeping the separators. A final newline adds no empty entry, but an empty
// line in the middle is kept, so "a\n\nb\n" gives {"a", "", "b"}. The log checks below compare the
// result row by row.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// The device pointer table as the GPU holds it.
template <class M>
auto deviceTable(M& m) {
    // Allocates a host object of exactly the type of deviceVariables and fills it byte for byte
    // from deviceVariablePointer, so it shows what a kernel reads. A failed copy is recorded as a
    // test failure, but the object is still returned.
    auto copy = std::make_unique<std::remove_reference_t<decltype(m.deviceVariables)>>();
    EXPECT_EQ(cudaMemcpy(copy.get(), m.deviceVariablePointer, sizeof(*copy), cudaMemcpyDeviceToHost), cudaSuccess);
    return copy;
}

// True only when the device copy equals the host deviceVariables in every byte, so a host table
// change that was not uploaded again makes it false.
template <class M>
bool tableUploaded(M& m) {
    auto t = deviceTable(m);
    return std::memcmp(t.get(), &m.deviceVariables, sizeof(*t)) == 0;
}

// Each row's vector count fits ceil((cells + 1) / 4), rounded up to a multiple of 4 vectors for
// float (64 bytes) and of 8 for double (256 bytes). For example, 256 cells need 65 vectors, which
// rounds to 68 and 72, while 255 cells need exactly 64, already a multiple of both.
TEST(CompressedLayout, PlaneLengthsHoldEveryCellPlusOne) {
    struct Case {
        std::int64_t cells;
        std::int64_t floatVectors, floatBytes, doubleVectors, doubleBytes;
    };
    const Case cases[] = {
        {1000000, 250004, 4000064, 250008, 8000256},
        {256, 68, 1088, 72, 2304},
        {255, 64, 1024, 64, 2048},
        {1, 4, 64, 8, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells);
        EXPECT_EQ(compressedPlaneVectors<float>(c.cells), c.floatVectors);
        EXPECT_EQ(compressedPlaneVectors<float>(c.cells) * 16, c.floatBytes);
        EXPECT_EQ(compressedPlaneVectors<double>(c.cells), c.doubleVectors);
        EXPECT_EQ(compressedPlaneVectors<double>(c.cells) * 32, c.doubleBytes);
        // Whatever the rounding, four scalars per vector must cover every cell plus the one extra
        // slot.
        EXPECT_GE(compressedPlaneVectors<float>(c.cells) * 4, c.cells + 1);
        EXPECT_GE(compressedPlaneVectors<double>(c.cells) * 4, c.cells + 1);
    }
}

TEST(CompressedLayout, MemoryLogTableOfAMillionCellFloatRun) {
    // A 1000 x 1000 lattice, so texture_size is 1000000 and each float plane is the 250004 vectors
    // of 16 bytes from the previous test.
    RunSetup run(1000, 1000);
    // Counted before the scope so that the difference inside shows what this manager allocated,
    // and the check after the scope shows its destructor released all of it.
    const std::size_t before = device::liveAllocationCount();
    {
        FloatLayout m(run.cb);
        EXPECT_EQ(m.texture_size, 1000000);
        EXPECT_EQ(m.texture_size4, 250004);
        EXPECT_EQ(m.deviceVariables.dist[0].size, 4000064u);
        // Each field stack spans seven planes. The mask is four 4-byte scalars per vector, again
        // 4000064 bytes.
        EXPECT_EQ(m.deviceVariables.fields.size, 7u * 4000064u);
        EXPECT_EQ(m.hostVariables.boundary_mask.size, 4u * 250004u * 4u);
        // 98 + 16 planes and 2 field stacks and the mask, each with a host twin, plus the table.
        EXPECT_EQ(device::liveAllocationCount() - before, 2u * (98 + 16 + 2 + 1) + 1);
    }
    EXPECT_EQ(device::liveAllocationCount(), before);

    const std::vector<std::string> log = lines(run.log("memory.log"));
    // One run of dashes per column of the header row: 30, 8, 10 and 16.
    const std::string sep = "+" + std::string(30, '-') + "+" + std::string(8, '-') + "+" + std::string(10, '-') + "+" +
                            std::string(16, '-') + "+";
    // A float plane of 4000064 bytes is 3.8 MiB (4000064 / 1048576 = 3.81), shown as type 2 on
    // device 0.
    const std::string plane = fmt::format(" {:<28}  {:>6}  {:>8}  {:>14} ", "Device", 2, 0, "3.8");
    // A field stack of 7 x 4000064 = 28000448 bytes is 26.7 MiB.
    const std::string stack = fmt::format(" {:<28}  {:>6}  {:>8}  {:>14} ", "Device", 2, 0, "26.7");
    std::vector<std::string> expected = {sep, "| Buffer Name                  | Type   | Device   | Size (Mb)      |",
                                         sep, fmt::format("{:^67}", "Distributions")};
    // One row for each of the 98 population planes, followed by the 16 staging planes under
    // Buffers.
    expected.insert(expected.end(), 98, plane);
    expected.push_back(fmt::format("{:^67}", "Buffers"));
    expected.insert(expected.end(), 16, plane);
    expected.push_back(fmt::format("{:^67}", "Fields"));
    expected.push_back(stack);
    expected.push_back(fmt::format("{:^67}", "Field Buffers"));
    expected.push_back(stack);
    expected.push_back(sep);
    // The total is the 114 planes plus both stacks: 128 x 4000064 = 512008192 bytes, or 488.3 MiB.
    // The mask gets no row.
    expected.push_back(fmt::format(" {:<28}  {:>6}  {:>8}  {:>14} ", "Device", 2, 0, "488.3"));
    EXPECT_EQ(log, expected);
}

TEST(CompressedLayout, BufferTableNamesWhereEachPlaneLives) {
    RunSetup run;
    // Host placements for every array, so the rows below show Host with type 1.
    run.placements(HostGeneric, HostGeneric, HostPinned, HostPinned);
    { DoubleLayout m(run.cb); }
    const std::vector<std::string> log = lines(run.log("memory.log"));
    // 3 header lines, the Distributions title, 98 planes, the Buffers title, 16 planes, two titles
    // each with its stack row, then the separator and the total: 125 lines.
    ASSERT_EQ(log.size(), 3u + 1 + 98 + 1 + 16 + 4 + 2);
    // 16 x 16 double: 72 vectors of 32 bytes per plane = 0.0022 MiB.
    EXPECT_EQ(log[4], fmt::format(" {:<28}  {:>6}  {:>8}  {:>14} ", "Host", 1, 0, "0.0"));
    // The total is 128 planes' worth: 128 x 2304 = 294912 bytes, about 0.28 MiB, printed as 0.3.
    EXPECT_EQ(log.back(), fmt::format(" {:<28}  {:>6}  {:>8}  {:>14} ", "Host", 1, 0, "0.3"));
}

TEST(CompressedLayout, FieldStacksAndMaskStartAtZeroWithoutABoundaryFile) {
    // An empty path and a missing file must both leave the stacks and the mask zeroed with no
    // normals loaded; only the missing file warns.
    for (const char* path : {"", "no/such/mask.txt"}) {
        SCOPED_TRACE(path);
        RunSetup run;
        run.cb.boundary_file = path;
        run.cb.boundary_normals = fixture("normals12.txt");
        device::setPoisonFill(true);
        run_notices::clear();  // the case's own
        DoubleLayout m(run.cb);
        // Copies n bytes back whether p is host or device memory (cudaMemcpyDefault) and reports
        // whether every byte is zero.
        const auto zeroBytes = [](const void* p, std::size_t n) {
            std::vector<unsigned char> h(n);
            EXPECT_EQ(cudaMemcpy(h.data(), p, n, cudaMemcpyDefault), cudaSuccess);
            return std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; });
        };
        // The same checks apply to the host twins and to the device arrays.
        for (auto* vars : {&m.hostVariables, &m.deviceVariables}) {
            EXPECT_TRUE(zeroBytes(vars->fields.data, vars->fields.size));
            EXPECT_TRUE(zeroBytes(vars->fieldBuffer.data, vars->fieldBuffer.size));
            EXPECT_TRUE(zeroBytes(vars->boundary_mask.data, vars->boundary_mask.size));
            // No normals are kept without a mask, even though a normals file is named.
            EXPECT_EQ(vars->normals.data, nullptr);
        }
        const std::string log = run.log("memory.log");
        const std::string warning =
            "Boundary mask file \"no/such/mask.txt\" (case key boundary_files.boundary) could not be opened";
        // The warning must appear in the memory log exactly when a non-empty path was given.
        EXPECT_EQ(log.find(warning) != std::string::npos, std::string(path).size() > 0) << log;
        // The run's caller is told too.
        const std::vector<run_notices::Notice> notices = run_notices::take();
        // None for the empty path, one for the missing file.
        EXPECT_EQ(notices.size(), std::string(path).empty() ? 0u : 1u);
        for (const run_notices::Notice& n : notices) {
            EXPECT_EQ(n.kind, run_notices::Kind::InputWarning);
            // rfind from position 0 tests that the message begins with the warning; more text may
            // follow it.
            EXPECT_EQ(n.message.rfind(warning, 0), 0u) << n.message;
        }
    }
}

TEST(CompressedLayout, MaskAndNormalsReachTheDevice) {
    RunSetup run;
    run.cb.boundary_file = fixture("mask16.txt");
    run.cb.boundary_normals = fixture("normals12.txt");
    FloatLayout m(run.cb);
    // Reads the first 256 int32 entries of the mask, one per cell of the 16 x 16 lattice, which
    // at() indexes as y * 16 + x.
    std::vector<std::int32_t> mask(256);
    ASSERT_EQ(cudaMemcpy(mask.data(), m.deviceVariables.boundary_mask.data, 256 * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    const auto at = [&](int x, int y) { return mask[y * 16 + x]; };
    // A band cell holds 1 << 29 (536870912) plus the index of its normal, so band + 9 names normal
    // 9 of the 12.
    const std::int32_t band = 1 << 29;
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(5, 6), band + 0);
    EXPECT_EQ(at(5, 8), band + 2);
    EXPECT_EQ(at(6, 8), band + 4);
    EXPECT_EQ(at(7, 7), 0xFFFFFF);
    EXPECT_EQ(at(9, 6), band + 9);
    EXPECT_EQ(at(9, 8), band + 11);
    EXPECT_EQ(at(8, 5), 0);  // the transposed cell of a band cell is fluid
    // Exactly the 12 normals of the file, on the device.
    ASSERT_EQ(m.deviceVariables.normals.size, 12u * sizeof(Vec2<float>));
    std::vector<Vec2<float>> normals(12);
    ASSERT_EQ(cudaMemcpy(normals.data(), m.deviceVariables.normals.data, 12 * 8, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(normals[11].x, 5.5f);
    EXPECT_EQ(normals[11].y, -2.75f);
    EXPECT_TRUE(device::isDevicePointer(m.deviceVariables.normals.data));
}

TEST(CompressedLayout, FailedConstructionReleasesEverythingItAllocated) {
    struct Case {
        const char* what;
        std::size_t budget;        // device memory budget, 0 for none
        memoryType devDist;        // device population placement
        const char* mask;          // mask file contents, null for none
        const char* message;       // part of the error text
        const char* normals = nullptr;  // normals file contents, null for the 12-normal fixture
    };
    // Each case fails at a different point. 100 x 2304 bytes holds 100 double planes of the 16 x
    // 16 lattice, fewer than the 114 needed. The other cases are a DeviceAsync placement, a mask
    // header for 8 x 8, a band cell 536870999 = (1 << 29) + 87 naming a normal the 12-normal file
    // lacks, and a band + 1 cell naming a normal 1 of zero length.
    const Case cases[] = {
        {"device memory runs out half-way", 100 * 2304, DevicePure, nullptr, "cudaErrorMemoryAllocation"},
        {"DeviceAsync placement", 0, DeviceAsync, nullptr,
         "CudaMallocAsync not implemented: memory.buffers.device.distributions = \"DeviceAsync\" in settings file \""},
        {"mask of another lattice", 0, DevicePure, "8 8 0\n", "does not match the lattice 16 x 16"},
        {"band cell without its normal", 0, DevicePure, "16 16 0\n536870999\n", "normal index 87"},
        {"band cell whose normal has zero length", 0, DevicePure, "16 16 0\n0 536870913\n",
         "normal 1 of the normals file", "1 0\n1e-46 -0.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSetup run;
        run.placements(HostPinned, HostPinned, DevicePure, c.devDist);
        // A mask and a normals file are written into the run's folder only for the cases that give
        // their contents.
        if (c.mask) run.cb.boundary_file = writeFile(run.dir + "mask.txt", c.mask);
        run.cb.boundary_normals = c.normals ? writeFile(run.dir + "normals.txt", c.normals) : fixture("normals12.txt");
        const std::size_t before = device::liveAllocationCount();
        // A budget of 0 means no limit. It is reset right after construction so that it cannot
        // reach the later cases.
        device::setMemoryBudget(c.budget);
        std::string message;
        try {
            DoubleLayout m(run.cb);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        device::setMemoryBudget(0);
        // If nothing is thrown, message stays empty and this find fails.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // Whichever step failed, the partly built manager must have released everything, leaving
        // no live allocation and no device bytes.
        EXPECT_EQ(device::liveAllocationCount(), before);
        EXPECT_EQ(device::liveDeviceBytes(), 0u);
    }
}

// The protocol of one step for every staging width: 48/k exchanges walk the
// moving velocities once each; one more is refused; the field-stack exchange
// resets the batch counter; every allocation is still owned exactly once.
template <class M, int k>
void checkProtocol(RunSetup& run) {
    SCOPED_TRACE(k);
    const std::size_t before = device::liveAllocationCount();
    {
        auto owner = std::make_unique<M>(run.cb);
        MemoryBase& base = *owner;
        M& m = *owner;
        // The interface returns the device table pointer, and the table must already be uploaded
        // right after construction.
        void* table = base.getDevicePointer();
        EXPECT_EQ(table, m.deviceVariablePointer);
        EXPECT_TRUE(tableUploaded(m));

        // Every population plane and every used staging plane, kept with duplicates so the final
        // check can show that none was lost or doubled.
        std::multiset<const void*> all;
        for (auto& b : m.deviceVariables.dist) all.insert(b.data);
        for (int i = 0; i < 2 * k; ++i) all.insert(m.deviceVariables.distBuffer[i].data);

        // Seeded with k, so each instance repeats the same early stops on every run.
        std::mt19937 rng(k);
        for (int step = 0; step < 3; ++step) {
            std::map<int, int> touched;  // population slot -> exchanges that changed it
            // 48 / k exchanges per step, for example 6 for k = 8 and 2 for k = 24; every k tested
            // divides 48.
            for (int e = 0; e < 48 / k; ++e) {
                // buffer_start advances by k from 1, so with k = 8 the exchanges start at 1, 9,
                // 17, 25, 33 and 41.
                EXPECT_EQ(m.buffer_start, 1 + e * k);
                std::vector<const void*> prior;
                for (auto& b : m.deviceVariables.dist) prior.push_back(b.data);
                std::vector<const void*> staging;
                for (int i = 0; i < 2 * k; ++i) staging.push_back(m.deviceVariables.distBuffer[i].data);
                base.swapBuffers();
                // Counts each slot whose pointer changed in this exchange.
                for (int q = 0; q < 98; ++q)
                    if (m.deviceVariables.dist[q].data != prior[q]) ++touched[q];
                // What the staging planes held became population planes.
                for (int i = 0; i < k; ++i) {
                    // Staging plane i lands in slot 1 + e * k + i and staging plane k + i in slot
                    // 50 + e * k + i, so with k = 8 the last exchange fills slots 41..48 and
                    // 90..97.
                    EXPECT_EQ(m.deviceVariables.dist[1 + e * k + i].data, staging[i]);
                    EXPECT_EQ(m.deviceVariables.dist[50 + e * k + i].data, staging[k + i]);
                }
                EXPECT_TRUE(tableUploaded(m));
            }
            // Over a full step, 96 of the 98 slots change exactly once, and slots 0 and 49 never
            // change.
            EXPECT_EQ(touched.size(), 96u);
            for (auto [q, n] : touched) {
                EXPECT_TRUE(q != 0 && q != 49) << q;
                EXPECT_EQ(n, 1) << q;
            }
            // A further exchange would pass velocity 48: refused, nothing changes.
            std::vector<const void*> prior;
            for (auto& b : m.deviceVariables.dist) prior.push_back(b.data);
            // After the last exchange buffer_start is 1 + (48 / k) * k = 49. The next exchange is
            // refused with std::runtime_error and leaves every slot as it was.
            EXPECT_THROW(base.swapBuffers(), std::runtime_error);
            for (int q = 0; q < 98; ++q) EXPECT_EQ(m.deviceVariables.dist[q].data, prior[q]);

            // The field exchange trades the field stack with fieldBuffer, resets buffer_start to 1
            // and uploads the table again.
            void* read = base.getDeviceFieldData();
            void* written = m.deviceVariables.fieldBuffer.data;
            base.swapDevicePointers();
            EXPECT_EQ(m.buffer_start, 1);
            EXPECT_EQ(base.getDeviceFieldData(), written);
            EXPECT_EQ(m.deviceVariables.fieldBuffer.data, read);
            EXPECT_TRUE(tableUploaded(m));
            // A random second exchange puts the stacks back half the time, so steps end with
            // either stack in use.
            if (rng() % 2) base.swapDevicePointers();
            // Stop some steps early: the next step still starts at velocity 1.
            for (unsigned extra = rng() % 3; extra > 0; --extra) base.swapBuffers();
            base.swapDevicePointers();
        }
        // After three steps the same pointers are present exactly as often as at the start,
        // because the exchanges only permute them.
        std::multiset<const void*> after;
        for (auto& b : m.deviceVariables.dist) after.insert(b.data);
        for (int i = 0; i < 2 * k; ++i) after.insert(m.deviceVariables.distBuffer[i].data);
        EXPECT_EQ(after, all);
        // Staging entries past 2 * k stay unallocated for every width.
        for (int i = 2 * k; i < 98; ++i) EXPECT_EQ(m.deviceVariables.distBuffer[i].data, nullptr);
        // Destroyed through the interface.
        std::unique_ptr<MemoryBase> asBase(owner.release());
    }
    // The count returns to its start only if destruction through the MemoryBase pointer reaches
    // the concrete manager's destructor.
    EXPECT_EQ(device::liveAllocationCount(), before);
    logging::resetFileLoggers();
}

// All ten instances share one run: float widths 2, 4, 6, 8, 16 and 24, and double widths 4, 6, 8
// and 16.
TEST(CompressedLayout, ExchangeProtocolOfEveryInstance) {
    RunSetup run;
    checkProtocol<CompressedMemoryManager<float, float4, 49, 2>, 2>(run);
    checkProtocol<CompressedMemoryManager<float, float4, 49, 4>, 4>(run);
    checkProtocol<CompressedMemoryManager<float, float4, 49, 6>, 6>(run);
    checkProtocol<CompressedMemoryManager<float, float4, 49, 8>, 8>(run);
    checkProtocol<CompressedMemoryManager<float, float4, 49, 16>, 16>(run);
    checkProtocol<CompressedMemoryManager<float, float4, 49, 24>, 24>(run);
    checkProtocol<CompressedMemoryManager<double, double4_32a, 49, 4>, 4>(run);
    checkProtocol<CompressedMemoryManager<double, double4_32a, 49, 6>, 6>(run);
    checkProtocol<CompressedMemoryManager<double, double4_32a, 49, 8>, 8>(run);
    checkProtocol<CompressedMemoryManager<double, double4_32a, 49, 16>, 16>(run);
}

TEST(CompressedLayout, TwoDevicePointerCallsLeaveTheFieldStacksWhereTheyWere) {
    RunSetup run;
    FloatLayout m(run.cb);
    void* fields = m.deviceVariables.fields.data;
    void* buffer = m.deviceVariables.fieldBuffer.data;
    m.buffer_start = 17;  // left mid-step
    // getDevicePointer resets buffer_start to 1 but does not trade the field stacks, so two calls
    // return the same table and leave fields and fieldBuffer in place.
    void* a = m.getDevicePointer();
    void* b = m.getDevicePointer();
    EXPECT_EQ(a, b);
    EXPECT_EQ(m.deviceVariables.fields.data, fields);
    EXPECT_EQ(m.deviceVariables.fieldBuffer.data, buffer);
    EXPECT_EQ(m.buffer_start, 1);
    EXPECT_EQ(m.getDeviceFieldData(), fields);
    EXPECT_EQ(m.getHostFieldData(), m.hostVariables.fields.data);
    EXPECT_TRUE(tableUploaded(m));
}

}  // namespace
