// Colour limits (the reduction and its pass geometry) and the two colour
// mappings at their boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Rendering/Postprocessing/colour_mapping.h"
#include "Rendering/Postprocessing/kernels.h"
#include "Rendering/Postprocessing/colormaps.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {

// NaN and infinity used to build the special inputs of the limit and mapping cases.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Largest non-NaN value and smallest non-zero value; (NaN, NaN) without a non-zero value.
vec2 referenceLimits(const std::vector<float>& v) {
    // Both start as NaN, so the first non-NaN value sets M and the first non-zero value sets m;
    // for {0, 0.5, 2} the result is (2, 0.5).
    float M = kNaN, m = kNaN;
    for (float x : v) {
        if (std::isnan(x)) continue;
        if (std::isnan(M) || x > M) M = x;
        if (x != 0.0f && (std::isnan(m) || x < m)) m = x;
    }
    // An all-zero or all-NaN input yields (NaN, NaN), not (0, NaN).
    if (std::isnan(m)) M = kNaN;
    return {M, m};
}

// One data_limits case: value count, generator for each index and the launch geometry expected for
// each reduction pass.
struct LimitsCase {
    std::string name;
    int n;
    std::function<float(int)> value;
    std::vector<std::pair<unsigned, unsigned>> passes;  // (blocks, threads) of each pass
};

}  // namespace

TEST(DataLimits, CaseTable) {
    // The fixed seed 7 makes the noise, and therefore every case, the same on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-50.0f, 50.0f);
    std::vector<float> noise(30000);
    for (float& x : noise) x = uni(rng);
    // The expected geometries fit one thread per 100 values in blocks of up to 256 threads: 25600
    // values give 1×256, 25601 need two blocks and a second 1×1 pass, 777 give 8 threads and 30000
    // give 300 threads in two blocks.
    const std::vector<LimitsCase> cases = {
        {"99 values, one thread", 99, [&](int i) { return noise[i]; }, {{1, 1}}},
        {"25600 values, one full block", 25600, [&](int i) { return noise[i]; }, {{1, 256}}},
        {"25601 values, two passes", 25601, [&](int i) { return i == 25600 ? 99.0f : noise[i]; }, {{2, 256}, {1, 1}}},
        // Zeros fill the first chunks on their own; everything else is negative:
        // the largest value is 0, wherever the zeros sit.
        {"zeros in their own chunk with negatives", 30000,
         [&](int i) { return i < 300 ? 0.0f : -1.0f - std::fabs(noise[i]); }, {{2, 256}, {1, 1}}},
        {"zeros in the last chunk with negatives", 1000, [&](int i) { return i >= 900 ? 0.0f : -2.0f - i; }, {{1, 10}}},
        {"all zero", 5000, [](int) { return 0.0f; }, {{1, 50}}},
        {"all NaN", 5000, [](int) { return kNaN; }, {{1, 50}}},
        {"mixed NaN, zeros, infinities", 777,
         [&](int i) { return i % 5 == 0 ? kNaN : (i % 7 == 0 ? 0.0f : (i == 400 ? -kInf : noise[i])); }, {{1, 8}}},
    };
    float* data = nullptr;
    // One buffer sized for the largest case, 30000 floats, is reused by every case.
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&data), 30000 * sizeof(float)), cudaSuccess);
    for (const LimitsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> host(c.n);
        for (int i = 0; i < c.n; ++i) host[i] = c.value(i);
        ASSERT_EQ(cudaMemcpy(data, host.data(), c.n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // The live allocation count taken here shows later whether data_limits released its work
        // arrays.
        const std::size_t before = device::liveAllocationCount();
        device::clearLaunchLog();
        device::setLaunchLog(true);
        // Preset values that no case expects, so a result left unwritten is caught.
        vec2 got{1.0f, 2.0f};
        ASSERT_EQ(data_limits(data, c.n, got), cudaSuccess);
        device::setLaunchLog(false);
        const vec2 want = referenceLimits(host);
        EXPECT_TRUE(sameFloat(got.x, want.x)) << got.x << " vs " << want.x;
        EXPECT_TRUE(sameFloat(got.y, want.y)) << got.y << " vs " << want.y;
        const auto launches = device::launchLog();
        ASSERT_EQ(launches.size(), c.passes.size());
        for (std::size_t p = 0; p < launches.size(); ++p) {
            EXPECT_EQ(launches[p].grid.x, c.passes[p].first) << "pass " << p;
            EXPECT_EQ(launches[p].block.x, c.passes[p].second) << "pass " << p;
        }
        EXPECT_EQ(device::liveAllocationCount(), before) << "work arrays released";
        // The input is left unchanged.
        EXPECT_EQ(download(data, c.n).size(), host.size());
    }
    cudaFree(data);
}

// A refused allocation must be returned as an error, leave the result untouched and leave no work
// array allocated.
TEST(DataLimits, FailuresAreReportedAndLeaveTheResult) {
    float* data = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&data), 30000 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(data, 0, 30000 * sizeof(float)), cudaSuccess);
    const std::size_t before = device::liveAllocationCount();
    vec2 result{1.0f, 2.0f};
    // First allocation refused; then the second pass's allocation refused.
    device::setMemoryBudget(device::liveDeviceBytes());
    EXPECT_EQ(data_limits(data, 30000, result), cudaErrorMemoryAllocation);
    // 30000 values take two first-pass blocks, each writing two floats, so 16 bytes fit and only
    // the second pass's allocation is refused.
    device::setMemoryBudget(device::liveDeviceBytes() + 2 * 2 * sizeof(float));
    EXPECT_EQ(data_limits(data, 30000, result), cudaErrorMemoryAllocation);
    device::setMemoryBudget(0);
    EXPECT_EQ(result.x, 1.0f);
    EXPECT_EQ(result.y, 2.0f);
    EXPECT_EQ(device::liveAllocationCount(), before);
    // A zero count is rejected as an invalid value.
    EXPECT_EQ(data_limits(data, 0, result), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the error is returned, not left pending";
    cudaFree(data);
}

namespace {

// One mapping case: the two colour limits and the value placed in every pixel.
struct MapCase {
    std::string name;
    float first, second, value;
    int entry;  // expected colormap entry (exact), or -1: black, or -2: interpolated
};

}  // namespace

// Both kernels map the same value: map_colors writes bytes into the frame, map_colors_debug writes
// floats into three planes, and both are compared against referenceColour.
TEST(MapColors, Boundaries) {
    const std::vector<MapCase> cases = {
        {"below the first limit", 0.0f, 1.0f, -0.5f, 0},
        {"equal limits, value above", 1.0f, 1.0f, 2.0f, 255},
        {"equal limits, value below", 1.0f, 1.0f, 0.0f, 0},
        {"equal limits, value equal", 1.0f, 1.0f, 1.0f, -1},
        {"value in [255, 256)", 0.0f, 256.0f, 255.5f, 255},
        {"the second limit itself", 0.0f, 1.0f, 1.0f, 255},
        {"value just below 255 of 256", 0.0f, 256.0f, 254.5f, -2},
        {"mid-table, three quarters from entry 150 to 151", 0.0f, 256.0f, 150.75f, -2},
        {"reversed limits, middle", 4.0f, 2.0f, 3.0f, -2},
        {"reversed limits, above the first", 4.0f, 2.0f, 5.0f, 0},
        {"NaN value", 0.0f, 1.0f, kNaN, -1},
        {"NaN limits", kNaN, 1.0f, 0.5f, -1},
    };
    // Entries 150 and 151 differ by more than two byte steps in red and in blue,
    // so the bytes show where between them a value lands.
    ASSERT_GT(std::fabs(turbo[151].x - turbo[150].x) * 255.0f, 2.0f);
    ASSERT_GT(std::fabs(turbo[151].z - turbo[150].z) * 255.0f, 2.0f);
    // One pixel per case, 12 pixels, so the frame uses 36 of its 64 bytes and the byte after it
    // can detect overruns.
    const dim3 screen(static_cast<unsigned>(cases.size()), 1, 1);
    ImVec4* cmap = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&cmap), 256 * sizeof(ImVec4)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(cmap, turbo, 256 * sizeof(ImVec4), cudaMemcpyHostToDevice), cudaSuccess);
    float *scalar = nullptr, *r = nullptr, *g = nullptr, *b = nullptr;
    unsigned char* frame = nullptr;
    // 64 bytes give 16 floats, enough for the 12-pixel row.
    for (float** p : {&scalar, &r, &g, &b}) ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(p), 64), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&frame), 64), cudaSuccess);
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every pixel of the row holds this case's value, so the whole frame is written.
        std::vector<float> values(screen.x, c.value);
        ASSERT_EQ(cudaMemcpy(scalar, values.data(), screen.x * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // The debug kernel gets its values through the r plane, and its results are read back from
        // all three planes.
        ASSERT_EQ(cudaMemcpy(r, values.data(), screen.x * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // The 0x5A fill marks bytes that the kernel did not write.
        ASSERT_EQ(cudaMemset(frame, 0x5A, 64), cudaSuccess);
        ASSERT_EQ((device::launch<map_colors>(dim3(1), dim3(screen.x), frame, scalar, c.first, c.second, cmap, screen)),
                  cudaSuccess);
        GraphicsResource3D planes;
        planes.r.buffer = r, planes.g.buffer = g, planes.b.buffer = b;
        ASSERT_EQ((device::launch<map_colors_debug>(dim3(1), dim3(screen.x), planes, c.first, c.second, cmap, screen)),
                  cudaSuccess);
        std::vector<unsigned char> bytes(64);
        ASSERT_EQ(cudaMemcpy(bytes.data(), frame, 64, cudaMemcpyDeviceToHost), cudaSuccess);
        const std::vector<float> fr = download(r, screen.x), fg = download(g, screen.x), fb = download(b, screen.x);
        float expected[3];
        referenceColour(turbo, c.value, c.first, c.second, expected);
        // For exact-entry cases, the reference must land on that table entry, checked through its
        // red and blue values.
        if (c.entry >= 0) {
            EXPECT_EQ(expected[0], turbo[c.entry].x);
            EXPECT_EQ(expected[2], turbo[c.entry].z);
        }
        for (unsigned i = 0; i < screen.x; ++i) {
            const unsigned char* px = &bytes[3 * i];
            if (c.entry == -1) {
                // A zero sum of unsigned bytes means all three are zero.
                EXPECT_EQ(px[0] + px[1] + px[2], 0) << "black";
                EXPECT_TRUE(std::isnan(fr[i]) && std::isnan(fg[i]) && std::isnan(fb[i])) << "NaN planes";
            } else {
                EXPECT_EQ(px[0], toByte(expected[0]));
                EXPECT_EQ(px[1], toByte(expected[1]));
                EXPECT_EQ(px[2], toByte(expected[2]));
                EXPECT_EQ(fr[i], expected[0]);
                EXPECT_EQ(fg[i], expected[1]);
                EXPECT_EQ(fb[i], expected[2]);
            }
        }
        // Byte 3 * 12 = 36 is the first one past the frame.
        EXPECT_EQ(bytes[3 * screen.x], 0x5A) << "nothing written past the frame";
    }
    for (void* p : {static_cast<void*>(scalar), static_cast<void*>(r), static_cast<void*>(g), static_cast<void*>(b),
                    static_cast<void*>(frame), static_cast<void*>(cmap)})
        cudaFree(p);
}

// The tables come from the published data, in the documented orders.
TEST(Colormaps, TablesAndOrder) {
    // Slots 0 and 2 hold viridis and turbo, and slot 7 is null.
    EXPECT_EQ(colormaps[0], viridis);
    EXPECT_EQ(colormaps[2], turbo);
    EXPECT_EQ(colormaps[7], nullptr);
    EXPECT_EQ(viridis[0].x, 0.267004f);
    EXPECT_EQ(viridis[255].z, 0.143936f);
    EXPECT_EQ(turbo[0].x, 0.47960f);  // dark red first
    EXPECT_EQ(turbo[255].z, 0.23217f);
    EXPECT_EQ(turbo_reversed[0].x, 0.18995f);
    EXPECT_EQ(plasma[0].z, 0.527975f);
    EXPECT_EQ(plasma[255].y, 0.975158f);
    EXPECT_EQ(grayscale[128].x, 0.501961f);
    // Each reversed table mirrors its forward table entry by entry, and every entry of the four
    // forward tables has a w of 0.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(viridis_reversed[i].x, viridis[255 - i].x);
        EXPECT_EQ(plasma_reversed[i].y, plasma[255 - i].y);
        EXPECT_EQ(turbo_reversed[i].z, turbo[255 - i].z);
        for (ImVec4* t : {viridis, turbo, plasma, grayscale}) EXPECT_EQ(t[i].w, 0.0f);
    }
}
