// The dynamic-weight step at a density and temperature jump: the populations
// that stream in from the other side lie far from the local equilibrium, but
// they grow towards it, so they must not hold back the relaxation of the cells
// next to the jump; and no population turns negative.
#include <type_traits>

#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

// Field plane of the dynamic-weight step's relaxation factor: plane 6 in the
// float build (plane 1 holds cached multipliers there), plane 1 in the double build.
template <class T>
constexpr int kAlphaPlane = std::is_same_v<T, float> ? plane::Diagnostic : plane::CacheHigh;

// Sod's jump (density 1 to 1/8, temperature theta0 to 0.8 theta0) between
// columns 15 and 16 of a 32 by 4 lattice, started from the dynamic-weight
// equilibrium and streamed once: columns 13 to 18 hold populations from both
// sides. One dynamic-weight step.
template <class T>
void relaxationNextToTheJump() {
    LayerGuard guard;
    const unsigned W = 32, H = 4, location = 16;
    CaseValues values;
    values.params.riemann = true;
    values.params.location = location;
    values.params.P_RATIO = 8.0;
    values.params.T_RATIO = 1.25;
    StepRun<T> run(freshDir(), W, H, values, dim3(16, 4, 1));
    run.initialise(Weights::Dynamic);
    run.step(Weights::Dynamic);
    ASSERT_TRUE(run.errors().empty());

    const std::vector<T> alpha = run.field(kAlphaPlane<T>);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = location - 3; x < location + 3; ++x) {
            SCOPED_TRACE(::testing::Message() << "cell " << x << "," << y);
            EXPECT_GE(alpha[y * W + x], 1);
            EXPECT_LE(alpha[y * W + x], 2);
        }
    // Cells away from the jump (and from the edge columns) are at equilibrium.
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x : {4u, location - 6, location + 5, W - 5}) EXPECT_EQ(alpha[y * W + x], 2) << x << "," << y;

    const std::vector<T> pop = run.allPopulations();
    for (std::size_t i = 0; i < pop.size(); ++i) ASSERT_GE(pop[i], 0) << "population element " << i;
}

TEST(InterfaceRelaxation, DynamicWeightCellsNextToAJumpRelaxWithoutNegativePopulations) {
    {
        SCOPED_TRACE("float");
        relaxationNextToTheJump<float>();
    }
    {
        SCOPED_TRACE("double");
        relaxationNextToTheJump<double>();
    }
}

}  // namespace
}  // namespace steptest
