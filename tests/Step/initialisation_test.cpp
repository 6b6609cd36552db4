// Initial state: the per-cell state table, the nozzle-chamber override at its
// x limit, and the placement of ring 1 at the destination cell.
#include "Simulation/Physics/GPU/model/Benchmarks/Benchmarks.h"
#include "Simulation/Physics/GPU/model/model.h"
#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

struct State {
    double rho, ux, theta;
};

// Rest populations f_0 and g_0 of the constant-weight initial state of cell
// (x, y): the boundary-form equilibrium from zero multipliers, constant weights.
template <class T>
std::pair<T, T> constantWeightRestPopulations(unsigned x, unsigned y, dim3 grid, const SolverParams& params) {
    Properties<T> props{};
    InitialConditions::constant_flow(props, x, y, grid, &params);
    T lambda[4] = {0, 0, 0, 0};
    (void)equilibriumGenericDual(lambda, props, y * grid.x + x);
    const T f0 = _equilibriumFunction(lambda, props, 0);
    return {f0, model_detail::gShift(props) * f0};
}

TEST(Initialisation, StateTableOverRiemannAndLocation) {
    LayerGuard guard;
    const double tMax = 0.8, pRatio = 2.0, tRatio = 1.6, vInf = 0.3;
    const State left{1.0, vInf, tMax}, right{1.0 / pRatio, 0.0, tMax / tRatio}, flow{1.0 / pRatio, vInf, tMax / tRatio};
    struct Case {
        bool riemann;
        std::int64_t location;
        double scale;
        unsigned W, H;
        // expected state per probe cell (x, y)
        std::vector<std::pair<std::pair<unsigned, unsigned>, State>> probes;
    };
    const std::vector<Case> cases = {
        {true, 5, 1.0, 12, 4, {{{4, 1}, left}, {{5, 1}, right}, {{11, 3}, right}, {{0, 0}, left}}},
        {true, 0, 1.0, 12, 4, {{{0, 0}, right}, {{11, 3}, right}}},
        {true, 12, 1.0, 12, 4, {{{0, 0}, left}, {{11, 3}, left}}},
        // No riemann: the inflow region 106 <= x < location, |y - H/2| < 300 scale_of_bc.
        {false, 110, 0.01, 112, 8, {{{105, 4}, flow}, {{106, 4}, left}, {{109, 2}, left}, {{110, 4}, flow},
                                    {{107, 1}, flow}, {{107, 6}, left}, {{107, 7}, flow}}},
        {false, 106, 1.0, 112, 4, {{{106, 2}, flow}, {{0, 0}, flow}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "riemann " << c.riemann << " location " << c.location);
        CaseValues values;
        values.params.riemann = c.riemann;
        values.params.location = c.location;
        values.params.P_RATIO = pRatio;
        values.params.T_RATIO = tRatio;
        values.constants.T_MAX = tMax;
        values.constants.v_inf_x = vInf;
        values.constants.scale_of_bc = c.scale;
        StepRun<double> run(freshDir(), c.W, c.H, values);
        run.initialise();
        ASSERT_TRUE(run.errors().empty());
        const std::vector<double> rho = run.field(2), ux = run.field(3), uy = run.field(4), th = run.field(5);
        for (const auto& [cell, s] : c.probes) {
            const unsigned n = cell.second * c.W + cell.first;
            SCOPED_TRACE(::testing::Message() << "cell " << cell.first << "," << cell.second);
            EXPECT_DOUBLE_EQ(rho[n], s.rho);
            EXPECT_DOUBLE_EQ(ux[n], s.ux);
            EXPECT_EQ(uy[n], 0.0);
            EXPECT_DOUBLE_EQ(th[n], s.theta);
        }
        // The read copy holds the zero multiplier cache.
        for (double v : run.field(0)) ASSERT_EQ(v, 0.0);
        // The populations are the constant-weight equilibrium, bit for bit.
        const std::vector<double> f0 = run.population(0), g0 = run.population(49);
        for (const auto& [cell, s] : c.probes) {
            const unsigned n = cell.second * c.W + cell.first;
            const auto [f, g] = constantWeightRestPopulations<double>(cell.first, cell.second, run.grid(), values.params);
            EXPECT_EQ(f0[n], f) << "cell " << cell.first << "," << cell.second;
            EXPECT_EQ(g0[n], g) << "cell " << cell.first << "," << cell.second;
        }
    }
}

TEST(Initialisation, NozzleChamberOverrideStopsAtColumn359) {
    LayerGuard guard;
    CaseValues values;
    values.params.P_RATIO = 2.0;
    values.params.T_RATIO = 1.6;
    values.constants.T_MAX = 0.8;
    values.constants.v_inf_x = 0.3;
    values.constants.nozzle_flow = true;
    const unsigned W = 362, H = 2;
    StepRun<float> run(freshDir(), W, H, values);
    auto word = [](std::uint32_t kind, std::uint32_t normal) { return static_cast<std::int32_t>((kind << 29) | normal); };
    std::vector<std::int32_t> mask(W * H, word(0, 0));
    struct Probe {
        unsigned x;
        std::int32_t word;
        bool chamber;
    };
    const Probe probes[] = {
        {359, word(2, 5), true},           {360, word(2, 5), false},  {10, word(2, 0), true},
        {11, word(2, 0xFFFFFF), false},    {12, word(1, 5), false},   {13, word(0, 5), false},
        {14, word(3, 0xFFFFFF), false},    {15, word(2, 7) | (0x1F << 24), true},
    };
    for (const Probe& p : probes) mask[p.x] = p.word;
    run.setMask(mask);
    run.initKernelOnly();
    const std::vector<float> rho = run.writtenField(2), ux = run.writtenField(3), th = run.writtenField(5);
    for (const Probe& p : probes) {
        SCOPED_TRACE(::testing::Message() << "x " << p.x);
        EXPECT_EQ(rho[p.x], p.chamber ? 1.0f : 0.5f);
        EXPECT_EQ(ux[p.x], p.chamber ? 0.0f : 0.3f);
        EXPECT_EQ(th[p.x], p.chamber ? 0.8f : 0.5f);
    }
}

// Ring 1 is written at the destination cell, wrapped in x and y; here the
// (+1, 0) population of column W-1 (right state) lands in column 0.
TEST(Initialisation, RingOnePopulationsArePlacedAtTheDestinationCell) {
    LayerGuard guard;
    CaseValues values;
    values.params.riemann = true;
    values.params.location = 4;
    values.params.P_RATIO = 2.0;
    values.constants.v_inf_x = 0.3;
    const unsigned W = 8, H = 4;
    StepRun<double> run(freshDir(), W, H, values);
    run.initKernelOnly();
    // Velocity 7 is (1, 0) in slot 6; velocity 2 is (-1, 0) in slot 1; velocity 5 is (0, 1) in slot 4.
    const std::vector<double> east = run.staging(6), west = run.staging(1), north = run.staging(4);
    const std::vector<double> restF = run.population(0);
    for (unsigned y = 0; y < H; ++y) {
        const unsigned row = y * W;
        EXPECT_EQ(east[row + 0], east[row + 7]);  // from x = 7 and x = 6, both right state
        EXPECT_NE(east[row + 0], east[row + 1]);  // x = 0 is left state
        EXPECT_EQ(east[row + 1], east[row + 2]);
        EXPECT_EQ(west[row + 7], west[row + 1]);  // from x = 0 and x = 2, both left state
        EXPECT_NE(west[row + 7], west[row + 6]);  // from x = 7, right state
        // (0, 1) from the top row wraps to row 0 of the same column.
        EXPECT_EQ(north[0 * W + 5], north[2 * W + 5]);
    }
    // The rest population stays at its own cell.
    EXPECT_NE(restF[3], restF[4]);
    EXPECT_EQ(restF[3], restF[0]);
}

}  // namespace
}  // namespace steptest
