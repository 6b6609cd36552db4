// Cell moments, the checking load, field-plane writes and the half-precision
// multiplier cache.
#include "model_test_support.h"

namespace {

using namespace model_test;

template <class T>
struct Moments : ::testing::Test {
    void TearDown() override { cudaDeviceReset(); }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Moments, Precisions);

const State kStates[] = {
    {1.0, 0.0, 0.0, 0.697954},  // rest at the reference temperature
    {0.8, 0.0, 0.0, 0.45},      // rest, cold
    {1.3, 0.4, -0.25, 0.9},     // subsonic, hot
    {0.5, 1.3, 0.2, 0.6},       // supersonic in x
    {2.0, -0.7, 0.9, 0.75},
};

// Equilibrium populations of a state (long double reference), g = kG theta f.
template <class S>
void equilibriumCell(const State& s, std::array<S, 49>& f, std::array<S, 49>& g) {
    const auto w = constantWeightsLD();
    const auto feq = referenceFeq(referenceMultipliers(s, w), w);
    for (int q = 0; q < 49; ++q) {
        f[q] = static_cast<S>(feq[q]);
        g[q] = static_cast<S>(kG * s.theta * feq[q]);
    }
}

template <class T>
std::vector<Properties<T>> momentsOnDevice(Lattice<T>& lat, unsigned cells) {
    DeviceArray<Properties<T>> out(cells);
    Properties<T>* pout = out.data;
    auto* fT = lat.fTable;
    auto* gT = lat.gTable;
    auto* table = lat.table;
    runThreads(cells, [=](unsigned n) { getCellPropertiesDual(fT, gT, table, pout[n], n); });
    return out.download();
}

TYPED_TEST(Moments, MomentsOfAnEquilibriumReproduceItsState) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    const unsigned cells = sizeof(kStates) / sizeof(kStates[0]);
    Lattice<T> lat(cells, 1);
    for (unsigned n = 0; n < cells; ++n) {
        std::array<S, 49> f{}, g{};
        equilibriumCell(kStates[n], f, g);
        lat.setCell(n, f, g);
    }
    const auto props = momentsOnDevice(lat, cells);
    const double tol = std::is_same_v<T, float> ? 2e-6 : 2e-14;
    for (unsigned n = 0; n < cells; ++n) {
        const State& s = kStates[n];
        SCOPED_TRACE(n);
        EXPECT_NEAR(props[n].rho, s.rho, tol * s.rho);
        EXPECT_NEAR(props[n].ux, s.ux, tol * 4);
        EXPECT_NEAR(props[n].uy, s.uy, tol * 4);
        EXPECT_NEAR(props[n].theta, s.theta, tol * 4 * s.theta);
        EXPECT_NEAR(props[n].E, s.E(), tol * 4 * s.E());
    }
    // A cell at rest: E = 5 rho theta.
    EXPECT_NEAR(props[0].E, 5 * props[0].rho * props[0].theta, tol * 8);
}

TYPED_TEST(Moments, EmptyCellGivesNonFiniteVelocityAndTemperature) {
    using T = TypeParam;
    Lattice<T> lat(1, 1);
    lat.fillAll(0);
    const auto props = momentsOnDevice(lat, 1);
    EXPECT_EQ(props[0].rho, 0);
    EXPECT_FALSE(std::isfinite(props[0].ux));
    EXPECT_FALSE(std::isfinite(props[0].uy));
    EXPECT_FALSE(std::isfinite(props[0].theta));
}

TYPED_TEST(Moments, CheckingLoadFailsTheLaunchOnInfiniteOrNaNPopulations) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    struct Case {
        const char* what;
        int plane;
        S value;
        cudaError_t expected;
        const char* text;
    } cases[] = {
        {"finite cell", 3, static_cast<S>(0.01), cudaSuccess, ""},
        {"infinite f", 17, std::numeric_limits<S>::infinity(), cudaErrorAssert, "ldg loaded inf"},
        {"not-a-number f", 48, std::numeric_limits<S>::quiet_NaN(), cudaErrorAssert, "ldg loaded nan"},
        {"not-a-number g is not checked", 49 + 5, std::numeric_limits<S>::quiet_NaN(), cudaSuccess, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lattice<T> lat(1, 1);
        lat.fillAll(static_cast<S>(0.02));
        lat.setPopulation(c.plane, 0, c.value);
        auto* fT = lat.fTable;
        auto* gT = lat.gTable;
        auto* table = lat.table;
        ::testing::internal::CaptureStderr();
        const cudaError_t status = runOnceStatus([=](unsigned) {
            Properties<T> p{};
            getCellPropertiesDual<true>(fT, gT, table, p, 0u);
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.expected);
        if (c.expected != cudaSuccess) {
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
        cudaDeviceReset();
    }
}

TYPED_TEST(Moments, ShiftedLoadCopiesBothPopulationsOfTheSourceCell) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    Lattice<T> lat(4, 1);
    for (int q = 0; q < 98; ++q)
        for (unsigned n = 0; n < 4; ++n) lat.setPopulation(q, n, static_cast<S>(100 * n + q));
    DeviceArray<T> out(98);
    T* pout = out.data;
    auto* table = lat.table;
    runThreads(1, [=](unsigned) {
        T f[49], g[49];
        Properties<T> p{1, 2, 3, 4, 5};
        getCellProperties_shiftedDual(f, g, table, p, 2u);
        for (int q = 0; q < 49; ++q) {
            pout[q] = f[q];
            pout[49 + q] = g[q];
        }
        DEVICE_ASSERT(p.rho == 1 && p.E == 5);
    });
    const auto r = out.download();
    for (int q = 0; q < 98; ++q) EXPECT_EQ(r[q], static_cast<T>(200 + q)) << q;
}

TYPED_TEST(Moments, StageFieldsWritesPlanesTwoToFiveOnly) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    Lattice<T> lat(3, 2);
    const S sentinel = static_cast<S>(-7);
    Lattice<T>::fill(lat.host.fieldBuffer, 7 * lat.P, sentinel);
    auto* table = lat.table;
    const dim3 grid(3, 2);
    runThreads(1, [=](unsigned) {
        const Properties<T> p{static_cast<T>(1.5), static_cast<T>(-0.25), static_cast<T>(0.125), static_cast<T>(0.7),
                              static_cast<T>(9)};
        stage_fields(table, p, Vec2<T>{0, 0}, 4u, 0u, grid, static_cast<const SolverParams*>(nullptr));
    });
    const auto planes = Lattice<T>::read(lat.host.fieldBuffer, 7 * lat.P);
    const S expected[7] = {sentinel, sentinel, static_cast<S>(1.5), static_cast<S>(-0.25), static_cast<S>(0.125),
                           static_cast<S>(0.7), sentinel};
    for (unsigned p = 0; p < 7; ++p)
        for (unsigned n = 0; n < lat.P; ++n) EXPECT_EQ(planes[p * lat.P + n], n == 4 ? expected[p] : sentinel) << p << " " << n;
}

TEST(Moments, Address64IsExactBeyondThirtyTwoBits) {
    struct Case {
        std::int32_t n, plane, P;
        std::int64_t expected;
    } cases[] = {
        {0, 0, 16, 0},
        {5, 2, 16, 37},
        {123, 6, 400000000, 2400000123LL},
        {2147483647, 6, 2147483647, 15032385529LL},
    };
    for (const Case& c : cases) EXPECT_EQ(address64(c.n, c.plane, c.P), c.expected) << c.n;
}

// Multiplier cache ----------------------------------------------------------

template <class T>
std::vector<T> cacheRoundTrip(const std::vector<std::array<T, 4>>& values, std::vector<std::uint64_t>& raw) {
    using S = typename Lattice<T>::S;
    const unsigned cells = static_cast<unsigned>(values.size());
    Lattice<T> lat(cells, 1);
    std::vector<T> flat;
    for (const auto& v : values) flat.insert(flat.end(), v.begin(), v.end());
    DeviceArray<T> in(flat);
    DeviceArray<T> out(flat.size());
    T* pin = in.data;
    T* pout = out.data;
    auto* table = lat.table;
    const unsigned P = lat.P;
    // Write into the write copy, then read it back as the next step's read copy would.
    runThreads(cells, [=](unsigned n) {
        const T l[4] = {pin[4 * n], pin[4 * n + 1], pin[4 * n + 2], pin[4 * n + 3]};
        setMultipliers(table->fieldBuffer, l, n, P);
    });
    const auto planes = Lattice<T>::read(lat.host.fieldBuffer, 2 * P);
    Lattice<T>::write(lat.host.fields, planes);
    runThreads(cells, [=](unsigned n) {
        T l[4];
        getMultipliers(table->fields, l, n, P);
        for (int i = 0; i < 4; ++i) pout[4 * n + i] = l[i];
    });
    raw.clear();
    for (unsigned n = 0; n < cells; ++n) {
        if constexpr (std::is_same_v<S, float>) {
            std::uint32_t w0, w1;
            std::memcpy(&w0, &planes[n], 4);
            std::memcpy(&w1, &planes[P + n], 4);
            raw.push_back(static_cast<std::uint64_t>(w0) | (static_cast<std::uint64_t>(w1) << 32));
        } else {
            std::uint64_t w;
            std::memcpy(&w, &planes[n], 8);
            raw.push_back(w);
        }
    }
    return out.download();
}

TYPED_TEST(Moments, MultiplierCacheRoundsToHalfAndKeepsItsPacking) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    // value -> (half bits, value read back)
    struct Case {
        T value;
        std::uint16_t bits;
        T back;
    };
    std::vector<Case> cases = {
        {0, 0x0000, 0},
        {1, 0x3C00, 1},
        {static_cast<T>(-2.5), 0xC100, static_cast<T>(-2.5)},
        {static_cast<T>(0.1), 0x2E66, static_cast<T>(0.0999755859375)},   // rounded down
        {static_cast<T>(-0.716959), 0xB9BC, static_cast<T>(-0.716796875)},
        {static_cast<T>(1.0009765625 + 0.00048828125), 0x3C02, static_cast<T>(1.001953125)},  // tie to even, up
        {static_cast<T>(1.00048828125), 0x3C00, 1},                        // tie to even, down
        {65504, 0x7BFF, 65504},                                            // largest finite half
        {65519, 0x7BFF, 65504},
        {65520, 0x7C00, inf},                                              // overflows to infinity
        {-70000, 0xFC00, -inf},
        {static_cast<T>(5.9604644775390625e-8), 0x0001, static_cast<T>(5.9604644775390625e-8)},  // subnormal
        {static_cast<T>(1e-9), 0x0000, 0},
    };
    if constexpr (std::is_same_v<T, double>) {
        // Double rounding: 1 + 2^-11 + 2^-40 rounds to float 1 + 2^-11, a tie that
        // rounds to even (1.0); a direct conversion would give 1 + 2^-10.
        cases.push_back({1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C00, 1});
    }
    // Four values per cell, rotated so every slot sees every value.
    std::vector<std::array<T, 4>> cells;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::array<T, 4> c{};
        for (int k = 0; k < 4; ++k) c[k] = cases[(i + k) % cases.size()].value;
        cells.push_back(c);
    }
    std::vector<std::uint64_t> raw;
    const auto back = cacheRoundTrip<T>(cells, raw);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            const Case& c = cases[(i + k) % cases.size()];
            SCOPED_TRACE(static_cast<double>(c.value));
            // Address order lambda0..lambda3: float build words (l0 | l1 << 16) and
            // (l2 | l3 << 16) in planes 0 and 1; double build one 64-bit word.
            EXPECT_EQ((raw[i] >> (16 * k)) & 0xFFFFu, c.bits) << k;
            EXPECT_EQ(back[4 * i + k], c.back) << k;
        }
    }
}

TEST(Moments, FloatPlaneOneHoldingARelaxationFactorDecodesAsTwoHalves) {
    Lattice<float> lat(2, 1);
    const std::vector<float> planes = {0.0f, 0.0f, 1.0f, 1.75f};  // plane 0: zeros; plane 1: alpha values
    Lattice<float>::write(lat.host.fields, planes);
    DeviceArray<float> out(8);
    float* pout = out.data;
    auto* table = lat.table;
    runThreads(2, [=](unsigned n) {
        float l[4];
        getMultipliers(table->fields, l, n, 2u);
        for (int i = 0; i < 4; ++i) pout[4 * n + i] = l[i];
    });
    const auto r = out.download();
    // 1.0f = 0x3F800000: low half 0x0000, high half 0x3F80 (1.875).
    EXPECT_EQ(r[2], 0.0f);
    EXPECT_EQ(r[3], 1.875f);
    // 1.75f = 0x3FE00000: low half 0, high half 0x3FE0 (1.96875).
    EXPECT_EQ(r[6], 0.0f);
    EXPECT_EQ(r[7], 1.96875f);
}

}  // namespace
