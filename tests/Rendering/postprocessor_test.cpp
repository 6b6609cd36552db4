// Display quantities of the post-processor on a hand-filled 8 x 6 lattice at
// a 37 x 21 screen, in both precisions, against a host computation of the same
// pixel-to-cell rule; the gradient on a linear density ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Postprocessing/colour_mapping.h"
#include "Rendering/Postprocessing/kernels.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Utils/LaunchConfig.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {

template <class U>
class DisplayQuantities : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DisplayQuantities, Precisions);

// W and H set the screen and NX and NY the lattice. 37 is not a multiple of 8, so a cell spans
// 4.625 pixels and cell edges fall between pixels, which tests the rounding of the pixel-to-cell
// rule.
constexpr unsigned W = 37, H = 21, NX = 8, NY = 6;
// No quantity computed here yields 7.5, so a pixel that still holds it was never written by the
// pass.
const float kSentinel = 7.5f;

// The cell under pixel (x, y), computed in U as the device does.
template <class U>
void cellOf(unsigned x, unsigned y, unsigned& xs, unsigned& ys) {
    // Truncating the product gives the cell. For pixel (18, 10): 18 / 37 * 8 ≈ 3.89 gives 3, and
    // 10 / 21 * 6 ≈ 2.86 gives 2, so the cell is (3, 2). Doing the arithmetic in U matters because
    // float and double can round to different sides of a cell edge.
    xs = static_cast<unsigned>(static_cast<U>(x) / static_cast<U>(W) * static_cast<U>(NX));
    ys = static_cast<unsigned>(static_cast<U>(y) / static_cast<U>(H) * static_cast<U>(NY));
}

// Reads planes 2 to 5 as rho, vx, vy and t, and narrows each to float before any arithmetic. Ids 1
// to 5 pick density, rho * t, t, Mach number and vx; every other id falls to vy, so callers pass
// only 1 to 6.
template <class U>
float expectedQuantity(FieldStack<U, storage_vector_t<U>>& s, int id, unsigned xs, unsigned ys) {
    const float rho = static_cast<float>(s.at(s.fields, 2, xs, ys));
    const float vx = static_cast<float>(s.at(s.fields, 3, xs, ys));
    const float vy = static_cast<float>(s.at(s.fields, 4, xs, ys));
    const float t = static_cast<float>(s.at(s.fields, 5, xs, ys));
    switch (id) {
        case 1: return rho;
        case 2: return rho * t;
        case 3: return t;
        // The speed is divided by sqrt(1.4 t). With t = 0 this is 0 / 0 = NaN for a cell at rest
        // and +inf for a moving one.
        case 4: return std::sqrt(vx * vx + vy * vy) / std::sqrt(1.4f * t);
        case 5: return vx;
        default: return vy;
    }
}

}  // namespace

TYPED_TEST(DisplayQuantities, EveryFieldIdOverTheScreen) {
    using U = TypeParam;
    using T = storage_vector_t<U>;
    RenderRun run;
    FieldStack<U, T> stack(NX, NY);
    // Distinct values per plane and cell; values not representable in float
    // show that the double instance converts before its arithmetic.
    for (unsigned y = 0; y < NY; ++y)
        for (unsigned x = 0; x < NX; ++x) {
            // c numbers the cells 0 to 47, so every cell gets its own values.
            const U c = static_cast<U>(y * NX + x);
            // Each of the 7 planes first gets 100 p + c / 3. Planes 2 to 5 are then overwritten,
            // so planes 0, 1 and 6 keep this pattern.
            for (int p = 0; p < 7; ++p) stack.at(stack.fields, p, x, y) = static_cast<U>(100 * p) + c / U(3);
            // Density is at least 1, so it never comes out zero.
            stack.at(stack.fields, 2, x, y) = U(1) + c / U(7);
            stack.at(stack.fields, 3, x, y) = U(0.1) * std::sin(c);
            stack.at(stack.fields, 4, x, y) = U(0.2) * std::cos(c);
            stack.at(stack.fields, 5, x, y) = U(0.5) + c / U(11);
        }
    // A cell at rest with zero temperature (0 / 0) and a moving one (v / 0).
    stack.at(stack.fields, 3, 3, 2) = stack.at(stack.fields, 4, 3, 2) = stack.at(stack.fields, 5, 3, 2) = U(0);
    // Cell (5, 3) keeps a non-zero velocity but gets zero temperature, which gives the infinite
    // Mach case.
    stack.at(stack.fields, 5, 5, 3) = U(0);
    stack.upload();
    // deviceTable is read only after upload has copied the host planes to the device.
    run.cb.variables = stack.deviceTable;
    ScreenBuffers screen(run.cb, W, H);
    float* const plane = screen.plane;
    unsigned char* const frame = screen.frame;
    Postprocessor<U, T> post(colormaps[2], plane, run.dims(), 256);
    const std::vector<float> sentinel(W * H, kSentinel);

    // Ids 7 and -1 lie outside 1 to 6 and check that no kernel writes the plane for them.
    for (int id : {1, 2, 3, 4, 5, 6, 7, -1}) {
        SCOPED_TRACE(id);
        // Refilling the plane for every id keeps a previous id's output from passing as this
        // one's.
        ASSERT_EQ(cudaMemcpy(plane, sentinel.data(), W * H * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        run.cb.selected_field = id;
        run.cb.screen_limits = Vec2<double>{0.0, 1.0};
        post.postprocess(&run.cb);
        // end stays false, which shows the pass reported no device error.
        EXPECT_FALSE(run.cb.end.load());
        const std::vector<float> r = download(plane, W * H);
        int mismatches = 0;
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                float expected;
                // For W = 37 the interior runs from x = 4 to 33. Pixels closer than that to an
                // edge are expected to be 0.
                if (id < 1 || id > 6)
                    expected = kSentinel;  // no quantity: nothing launched, the plane keeps its content
                else if (x < 4 || y < 4 || x > W - 4 || y > H - 4)
                    expected = 0.0f;
                else {
                    unsigned xs, ys;
                    cellOf<U>(x, y, xs, ys);
                    expected = expectedQuantity<U>(stack, id, xs, ys);
                }
                // Every mismatch is counted, but only the first four are reported, which keeps one
                // bad id from flooding the log.
                if (!sameFloat(r[y * W + x], expected) && ++mismatches < 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << r[y * W + x] << " != " << expected;
            }
        EXPECT_EQ(mismatches, 0);
        if (id == 4) {
            // Mach number with zero temperature: NaN at rest (drawn black), infinite when moving.
            unsigned xs, ys, found = 0;
            // The frame holds 3 bytes per pixel.
            std::vector<unsigned char> bytes(W * H * 3);
            ASSERT_EQ(cudaMemcpy(bytes.data(), frame, bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
            // The bounds 4 to W - 4 inclusive match the interior used above.
            for (unsigned y = 4; y <= H - 4; ++y)
                for (unsigned x = 4; x <= W - 4; ++x) {
                    cellOf<U>(x, y, xs, ys);
                    const float v = r[y * W + x];
                    const unsigned char* px = &bytes[3 * (y * W + x)];
                    // The x range 14 to 18 falls in cell column 3 (14 / 37 * 8 ≈ 3.03, 19 / 37 * 8
                    // ≈ 4.11), so several pixels hit each special cell. The found check at the end
                    // requires more than two hits.
                    if (xs == 3 && ys == 2) {
                        EXPECT_TRUE(std::isnan(v));
                        EXPECT_EQ(px[0] + px[1] + px[2], 0) << "a NaN scalar is drawn black";
                        ++found;
                    }
                    if (xs == 5 && ys == 3) {
                        EXPECT_TRUE(std::isinf(v) && v > 0);
                        // With limits 0 to 1, an infinite value lies past the top, so its red byte
                        // is compared with the last turbo entry.
                        EXPECT_EQ(px[0], toByte(turbo[255].x));  // beyond the second limit: entry 255
                        ++found;
                    }
                }
            EXPECT_GT(found, 2u);
        }
    }
}

// Density 1 + x/4 + y/2 in the field copy the pass reads, something else
// entirely in the other: a run's frames read the second copy (the state one
// step before the latest); the initial render, before any step has written the
// second copy, reads the first (the initial state).
TYPED_TEST(DisplayQuantities, GradientOfALinearRamp) {
    using U = TypeParam;
    using T = storage_vector_t<U>;
    // The same lattice setup runs through both postprocess and postprocessInitial.
    for (const bool initial : {false, true}) {
        SCOPED_TRACE(initial ? "initial render" : "frame");
        RenderRun run;
        FieldStack<U, T> stack(NX, NY);
        // read and other swap between the two field copies, so the ramp always sits in the copy
        // the chosen path is expected to read.
        auto& read = initial ? stack.fields : stack.fieldBuffer;
        auto& other = initial ? stack.fieldBuffer : stack.fields;
        for (unsigned y = 0; y < NY; ++y)
            for (unsigned x = 0; x < NX; ++x) {
                stack.at(read, 2, x, y) = U(1) + U(x) / U(4) + U(y) / U(2);
                // 100 (x² + y) has a large gradient that varies across the lattice, so reading the
                // wrong copy cannot meet the tolerance.
                stack.at(other, 2, x, y) = U(100) * U(x * x + y);
            }
        stack.upload();
        run.cb.variables = stack.deviceTable;
        ScreenBuffers screen(run.cb, W, H);
        float* const plane = screen.plane;
        const std::vector<float> sentinel(W * H, kSentinel);
        ASSERT_EQ(cudaMemcpy(plane, sentinel.data(), W * H * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // Field 0 selects the gradient.
        run.cb.selected_field = 0;
        Postprocessor<U, T> post(colormaps[2], plane, run.dims(), 256);
        if (initial)
            post.postprocessInitial(&run.cb);
        else
            post.postprocess(&run.cb);
        const std::vector<float> r = download(plane, W * H);
        // The ramp changes by 0.25 per cell in x and 0.5 in y, so the magnitude is sqrt(0.3125) ≈
        // 0.559 everywhere inside.
        const float magnitude = std::sqrt(0.25f * 0.25f + 0.5f * 0.5f);
        int onRing = 0, inside = 0;
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                const float v = r[y * W + x];
                // Here the frame is only 2 pixels wide: x = 0, 1, 35 and 36 for W = 37.
                if (x < 2 || y < 2 || x > W - 3 || y > H - 3) {
                    EXPECT_EQ(v, 0.0f) << "border pixel (" << x << ", " << y << ") is written 0";
                    continue;
                }
                unsigned xs, ys;
                cellOf<U>(x, y, xs, ys);
                // Cells in the outer ring (xs 0 or 7, ys 0 or 5) lack a neighbour on one side and
                // are expected to be NaN.
                if (xs == 0 || xs >= NX - 1 || ys == 0 || ys >= NY - 1) {
                    EXPECT_TRUE(std::isnan(v)) << "outer-ring cell under (" << x << ", " << y << ")";
                    ++onRing;
                } else {
                    EXPECT_NEAR(v, magnitude, 1e-6f) << "pixel (" << x << ", " << y << ")";
                    ++inside;
                }
            }
        // Both counts must be positive, so neither branch is checked vacuously.
        EXPECT_GT(onRing, 0);
        EXPECT_GT(inside, 0);
    }
}

// A lattice narrower than five cells has no full stencil: NaN everywhere but the frame.
TEST(DisplayQuantitiesSmall, GradientWithoutAFullStencilIsNaN) {
    // The lattice is 4 cells wide, below the five the test name requires.
    RenderRun run(RenderSettings{}, 4, 6);
    FieldStack<float, float4> stack(4, 6);
    // A constant field would have zero gradient, so NaN here can only come from the width limit
    // and not from the data.
    for (float& v : stack.fieldBuffer) v = 1.0f;
    stack.upload();
    run.cb.variables = stack.deviceTable;
    ScreenBuffers screen(run.cb, W, H);
    float* const plane = screen.plane;
    run.cb.selected_field = 0;
    Postprocessor<float, float4> post(colormaps[2], plane, run.dims(), 256);
    post.postprocess(&run.cb);
    const std::vector<float> r = download(plane, W * H);
    for (unsigned y = 2; y <= H - 3; ++y)
        for (unsigned x = 2; x <= W - 3; ++x) EXPECT_TRUE(std::isnan(r[y * W + x])) << x << ", " << y;
}

// Autoset stores (largest, smallest non-zero) of the plane; a failed
// reduction leaves the limits alone and takes the device-error path.
TEST(PostprocessorAutoset, LimitsAndReductionFailure) {
    RenderRun run;
    FieldStack<float, float4> stack(NX, NY);
    // Temperature is 2 + x + y, ranging from 2 in cell (0, 0) to 15 in cell (7, 5).
    for (unsigned y = 0; y < NY; ++y)
        for (unsigned x = 0; x < NX; ++x) stack.at(stack.fields, 5, x, y) = 2.0f + static_cast<float>(x + y);
    stack.upload();
    run.cb.variables = stack.deviceTable;
    ScreenBuffers screen(run.cb, W, H);
    float* const plane = screen.plane;
    // Field 3 is temperature, matching id 3 in expectedQuantity.
    run.cb.selected_field = 3;
    run.cb.autoset = true;
    Postprocessor<float, float4> post(colormaps[2], plane, run.dims(), 256);
    post.postprocess(&run.cb);
    EXPECT_FALSE(run.cb.end.load());
    // Interior pixels show cells 0..7 in x and 1..4 in y (the 0 frame counts
    // for the largest value only): 2 + 1 up to 2 + 11.
    EXPECT_EQ(run.cb.screen_limits.x, 13.0);
    // The smallest visible cell is (0, 1), which gives 2 + 0 + 1 = 3. The zero frame is skipped
    // for the minimum because only non-zero values count.
    EXPECT_EQ(run.cb.screen_limits.y, 3.0);

    // Setting distinct limits makes the later "left alone" checks meaningful.
    run.cb.screen_limits = Vec2<double>{-3.0, 5.0};
    // The budget is capped at the bytes already live, so the next device allocation fails with out
    // of memory. The budget is set back to 0 right after the call, before the checks run.
    device::setMemoryBudget(device::liveDeviceBytes());
    testing::internal::CaptureStdout();
    post.postprocess(&run.cb);
    const std::string out = testing::internal::GetCapturedStdout();
    device::setMemoryBudget(0);
    EXPECT_TRUE(run.cb.end.load());
    // The device-error path reports on stdout, which is why output is captured around the call.
    EXPECT_NE(out.find("Cuda Error detected : out of memory"), std::string::npos) << out;
    EXPECT_EQ(run.cb.screen_limits.x, -3.0);
    EXPECT_EQ(run.cb.screen_limits.y, 5.0);
}

// The Postprocessor is built for 256 entries, and a 257-entry table must be refused with an
// exception.
TEST(PostprocessorColormap, BindRefusesALargerTable) {
    RenderRun run;
    // No screen plane is needed just to bind colormaps.
    float* plane = nullptr;
    Postprocessor<float, float4> post(colormaps[0], plane, run.dims(), 256);
    std::vector<ImVec4> bigger(257, ImVec4(0, 0, 0, 0));
    EXPECT_THROW(post.bind_colormap(bigger.data(), 257), std::invalid_argument);
    // Rebinding a 256-entry table is accepted. Reading device_cmap back shows its content was
    // replaced, with the expected values taken from grayscale.
    post.bind_colormap(colormaps[6], 256);
    std::vector<ImVec4> back(256);
    ASSERT_EQ(cudaMemcpy(back.data(), post.device_cmap, 256 * sizeof(ImVec4), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back[255].x, 1.0f);
    EXPECT_EQ(back[51].y, grayscale[51].y);
}

// The base does nothing and reports no cursor value.
TEST(PostprocessorBaseTest, DoesNothing) {
    CommandBuffer cb;
    PostprocessorBase base;
    base.postprocess(&cb);
    base.applyColormap(&cb, true);
    // The cursor form of the base returns NaN as its "no value" result.
    EXPECT_TRUE(std::isnan(base.applyColormap(&cb, 0.5, 0.5, true)));
    EXPECT_FALSE(cb.end.load());
}

// The cursor variant returns the scalar under a normalised position.
TEST(PostprocessorCursor, ValueUnderTheCursor) {
    RenderRun run;
    FieldStack<float, float4> stack(NX, NY);
    for (unsigned y = 0; y < NY; ++y)
        for (unsigned x = 0; x < NX; ++x) stack.at(stack.fields, 5, x, y) = 10.0f * static_cast<float>(y) + x;
    stack.upload();
    run.cb.variables = stack.deviceTable;
    ScreenBuffers screen(run.cb, W, H);
    run.cb.selected_field = 3;
    Postprocessor<float, float4> post(colormaps[2], screen.plane, run.dims(), 256);
    // Pixel (18, 10) shows cell (3, 2).
    EXPECT_EQ(post.applyColormap(&run.cb, 0.5, 0.5, false), 23.0f);
    // At normalised x = 1.0 the result is NaN, not a cell value.
    EXPECT_TRUE(std::isnan(post.applyColormap(&run.cb, 1.0, 0.5, false)));
    EXPECT_FALSE(run.cb.end.load());
}

// Full-layout gradient: the mean squared Scharr gradient of a linear ramp.
TEST(FullLayoutKernels, ScharrGradientOfALinearRamp) {
    // There are three planes of NX * NY, and only plane 2 holds the ramp.
    std::vector<float> planes(3 * NX * NY, 0.0f);
    for (unsigned y = 0; y < NY; ++y)
        for (unsigned x = 0; x < NX; ++x) planes[2 * NX * NY + y * NX + x] = 1.0f + x / 4.0f + y / 2.0f;
    // The Variables table is built by hand, with its field pointer set to device memory, and then
    // copied to the device.
    Variables<float4, float4> vars{};
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&vars.fields.data), planes.size() * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(vars.fields.data, planes.data(), planes.size() * sizeof(float), cudaMemcpyHostToDevice),
              cudaSuccess);
    Variables<float4, float4>* device = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device), sizeof vars), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, &vars, sizeof vars, cudaMemcpyHostToDevice), cudaSuccess);
    float* r = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&r), W * H * sizeof(float)), cudaSuccess);
    // The launch covers the W × H screen in 16 × 16 blocks.
    const LaunchConfig cfg = getLaunchConfig(dim3(W, H, 1), dim3(16, 16, 1));
    // The last argument matches the plane that holds the ramp.
    ASSERT_EQ((device::launch<post_proc_gradient<float, float4>>(cfg.block, cfg.thread, r, device, dim3(W, H, 1),
                                                                 dim3(NX, NY, 1), 2)),
              cudaSuccess);
    // Every pixel, the edges included, must equal the squared magnitude 0.3125 exactly. 0.25 and
    // 0.5 are exact binary fractions, so equality is reachable.
    for (float v : download(r, W * H)) ASSERT_EQ(v, 0.25f * 0.25f + 0.5f * 0.5f);
    // After test_suite runs on the same plane, every pixel must read 0.
    ASSERT_EQ((device::launch<test_suite>(cfg.block, cfg.thread, r, dim3(W, H, 1))), cudaSuccess);
    for (float v : download(r, W * H)) ASSERT_EQ(v, 0.0f);
    cudaFree(r);
    cudaFree(device);
    cudaFree(vars.fields.data);
}
