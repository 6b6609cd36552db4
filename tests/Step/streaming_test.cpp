// Streaming passes and the exchange sequence: values that encode their cell and
// velocity must arrive at the cell shifted by the velocity, wrapped at the edges.
#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

// Value of population plane q (0-97) at cell n before streaming.
double code(int q, unsigned n) { return 1000.0 * q + n; }

unsigned wrap(int v, unsigned count) { return static_cast<unsigned>(((v % static_cast<int>(count)) + count) % count); }

// Encodes every population plane, runs one pass from population_start 9 and
// checks staging slot j at every cell against the source cell c - c_{9+j}.
template <class T>
void onePass(unsigned W, unsigned H, dim3 threads) {
    LayerGuard guard;
    StepRun<T> run(freshDir(), W, H, CaseValues{}, threads);
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p(run.cells());
        for (unsigned n = 0; n < run.cells(); ++n) p[n] = static_cast<T>(code(q, n));
        run.setPopulation(q, p);
    }
    for (int j = 0; j < 16; ++j) run.setStaging(j, std::vector<T>(run.cells(), T(-1)));
    Pipeline2D::launch::stream_sync<T, T, typename StepRun<T>::U, 49, 8, false>(run.launchConfig(), run.grid(),
                                                                              run.table(), 9);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int j = 0; j < 8; ++j) {
        int cx, cy;
        velocityOf(9 + j, cx, cy);
        const std::vector<T> fs = run.staging(j), gs = run.staging(8 + j);
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                const unsigned src = wrap(static_cast<int>(y) - cy, H) * W + wrap(static_cast<int>(x) - cx, W);
                ASSERT_EQ(fs[y * W + x], static_cast<T>(code(9 + j, src))) << "slot " << j << " cell " << x << "," << y;
                ASSERT_EQ(gs[y * W + x], static_cast<T>(code(58 + j, src))) << "slot " << 8 + j;
            }
    }
}

TEST(Streaming, OnePassMovesEachVelocityToItsShiftedCell) {
    struct Case {
        unsigned W, H;
        dim3 threads;
    };
    // 7 x 5 with blocks overhanging the lattice (x = 6 with cx = +3 lands at 2,
    // x = 0 with cx = -3 at 4, the same in y); 3 x 3, where a shift of 3
    // returns a value to its own column.
    const Case cases[] = {{7, 5, dim3(4, 4, 1)}, {7, 5, dim3(16, 8, 1)}, {3, 3, dim3(2, 2, 1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H);
        onePass<float>(c.W, c.H, c.threads);
        onePass<double>(c.W, c.H, c.threads);
    }
}

// A full exchange sequence after a step-kernel-like staging of ring 1: every
// population plane holds its velocity's pattern shifted by the velocity, and
// the rest planes 0 and 49 are untouched.
template <class T>
void fullSequence() {
    LayerGuard guard;
    const unsigned W = 7, H = 5;
    StepRun<T> run(freshDir(), W, H, CaseValues{}, dim3(4, 4, 1));
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p(run.cells());
        for (unsigned n = 0; n < run.cells(); ++n) p[n] = static_cast<T>(code(q, n));
        run.setPopulation(q, p);
    }
    // Ring 1 as the step kernel leaves it: already shifted, in staging slots 0-15.
    for (int i = 1; i <= 8; ++i) {
        int cx, cy;
        velocityOf(i, cx, cy);
        std::vector<T> fs(run.cells()), gs(run.cells());
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                const unsigned dst = wrap(static_cast<int>(y) + cy, H) * W + wrap(static_cast<int>(x) + cx, W);
                fs[dst] = static_cast<T>(code(i, y * W + x));
                gs[dst] = static_cast<T>(code(49 + i, y * W + x));
            }
        run.setStaging(i - 1, fs);
        run.setStaging(8 + i - 1, gs);
    }
    run.exchangeSequence();
    ASSERT_TRUE(run.errors().empty());
    EXPECT_EQ(run.memory().buffer_start, 1);
    for (int q = 0; q < 98; ++q) {
        int cx, cy;
        velocityOf(q % 49, cx, cy);
        const std::vector<T> p = run.population(q);
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                const unsigned src = wrap(static_cast<int>(y) - cy, H) * W + wrap(static_cast<int>(x) - cx, W);
                ASSERT_EQ(p[y * W + x], static_cast<T>(code(q, src))) << "plane " << q << " cell " << x << "," << y;
            }
    }
}

TEST(Streaming, FullExchangeSequenceShiftsEveryPlane) {
    fullSequence<float>();
    fullSequence<double>();
}

TEST(Streaming, EntriesRefuseCallsOutsideTheKernelContracts) {
    LayerGuard guard;
    StepRun<float> run(freshDir(), 8, 8, CaseValues{}, dim3(8, 8, 1));
    using U = StepRun<float>::U;
    auto pass = [&](int start) {
        Pipeline2D::launch::stream_sync<float, float, U, 49, 8, false>(run.launchConfig(), run.grid(), run.table(),
                                                                     start);
    };
    EXPECT_THROW(pass(0), std::invalid_argument);
    EXPECT_THROW(pass(42), std::invalid_argument);
    EXPECT_NO_THROW(pass(41));
    cudaDeviceSynchronize();
    // Step kernels need 49 threads per block (the dynamic-weight one at most 128).
    struct Shape {
        dim3 threads;
        bool constantOk, dynamicOk;
    };
    const Shape shapes[] = {{dim3(8, 6, 1), false, false}, {dim3(7, 7, 1), true, true},
                            {dim3(16, 8, 1), true, true},  {dim3(16, 9, 1), true, false}};
    CaseValues values;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.threads.x << "x" << s.threads.y);
        StepRun<float> r(freshDir(), 16, 16, values, s.threads);
        r.initialise();
        if (s.constantOk)
            EXPECT_NO_THROW(r.kernelOnly(Weights::Constant));
        else
            EXPECT_THROW(r.kernelOnly(Weights::Constant), std::invalid_argument);
        if (s.dynamicOk)
            EXPECT_NO_THROW(r.kernelOnly(Weights::Dynamic));
        else
            EXPECT_THROW(r.kernelOnly(Weights::Dynamic), std::invalid_argument);
    }
}

}  // namespace
}  // namespace steptest
