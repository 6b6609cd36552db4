// Constant-weight steps against recorded results. The constant-weight step
// shares its equilibrium, entropy and collision code with the dynamic-weight
// step; a change meant for the dynamic weights must leave every bit of a
// constant-weight run as it was. A fixed state (a density and temperature
// jump with a moving dense side, a smooth perturbation) in which the
// constant-weight relaxation takes the positivity limit, the near-equilibrium
// value, both sign cases and the root search (with roots raised to 1) is
// stepped a few times, and the populations and field planes are compared, by
// a 64-bit FNV-1a digest of their bytes, with the digests recorded from this
// code. A deliberate change of constant-weight results must record new digests.
#include <cmath>
#include <cstdint>

#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
std::uint64_t digest(const std::vector<T>& v, std::uint64_t h = 14695981039346656037ull) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

struct Digests {
    std::uint64_t populations, fields;
};

// Sod's jump on a 24 by 8 periodic lattice, the dense side moving at
// ux = 0.1, every f and g scaled by a smooth factor of a few percent that
// differs between the two populations, then four constant-weight steps (the
// last one by the debug instance, which bisects instead of the Newton search).
// With trigger 0.01 the least disturbed cells take the near-equilibrium value.
template <class T>
Digests constantWeightRun() {
    LayerGuard guard;
    const unsigned W = 24, H = 8;
    CaseValues values;
    values.params.riemann = true;
    values.params.location = 12;
    values.params.P_RATIO = 8.0;
    values.params.T_RATIO = 1.25;
    values.params.trigger = 0.01;
    values.constants.v_inf_x = 0.1;
    StepRun<T> run(freshDir(), W, H, values, dim3(8, 8, 1));
    run.initialise();
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p = run.population(q);
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                const double sx = std::sin(2 * kPi * x / W), cy = std::cos(2 * kPi * y / H);
                const double factor = q < 49 ? 1.0 + 0.04 * sx * cy + 0.02 * q / 49.0 * cy : 1.0 - 0.03 * sx;
                p[y * W + x] = static_cast<T>(p[y * W + x] * factor);
            }
        run.setPopulation(q, p);
    }
    for (int s = 0; s < 3; ++s) run.step(Weights::Constant);
    run.step(Weights::Constant, true);
    EXPECT_TRUE(run.errors().empty());
    // The debug step writes plane 6 too (the Newton iteration index of every cell).
    return {digest(run.allPopulations()), digest(run.fieldsAll())};
}

TEST(ConstantWeightReference, StepsReproduceTheRecordedBits) {
    struct Case {
        const char* precision;
        Digests (*run)();
        Digests recorded;
    };
    const Case cases[] = {
        {"float", constantWeightRun<float>, {0x8b7591f0f614e189ull, 0xb0f24d117aab6ba2ull}},
        {"double", constantWeightRun<double>, {0xc7d40c30de5921b0ull, 0x5ea9b2414ca75d1aull}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.precision);
        const Digests d = c.run();
        EXPECT_EQ(d.populations, c.recorded.populations) << std::hex << "populations digest 0x" << d.populations;
        EXPECT_EQ(d.fields, c.recorded.fields) << std::hex << "field digest 0x" << d.fields;
    }
}

}  // namespace
}  // namespace steptest
