// Velocity sets, weight tables, case scalars and the dynamic 1-D weights.
#include <algorithm>
#include <set>
#include <utility>

#include "model_test_support.h"

namespace {

using namespace model_test;

template <class T>
std::array<VecE<T>, 49> table2D() {
    std::array<VecE<T>, 49> e{};
    if constexpr (std::is_same_v<T, float>) {
        EXPECT_EQ(cudaMemcpyFromSymbol(e.data(), Pipeline2D::FP32::e, sizeof(e)), cudaSuccess);
    } else {
        EXPECT_EQ(cudaMemcpyFromSymbol(e.data(), Pipeline2D::FP64::e, sizeof(e)), cudaSuccess);
    }
    return e;
}

TEST(ModelConstants, VelocitySetCoversTheStencilInRingOrderWithOpposites) {
    const auto e32 = table2D<float>();
    const auto e64 = table2D<double>();
    std::set<std::pair<int, int>> seen;
    auto ring = [](int x, int y) { return std::max(std::abs(x), std::abs(y)); };
    for (int q = 0; q < 49; ++q) {
        const int x = static_cast<int>(e64[q].x), y = static_cast<int>(e64[q].y);
        SCOPED_TRACE(q);
        // Both precisions hold the same integers and consistent products.
        for (const double v : {e64[q].x, e64[q].y, e64[q].xy, e64[q].xx, e64[q].yy}) EXPECT_EQ(v, std::trunc(v));
        EXPECT_EQ(e64[q].xy, x * y);
        EXPECT_EQ(e64[q].xx, x * x);
        EXPECT_EQ(e64[q].yy, y * y);
        EXPECT_EQ(e32[q].x, e64[q].x);
        EXPECT_EQ(e32[q].y, e64[q].y);
        EXPECT_EQ(e32[q].xy, e64[q].xy);
        EXPECT_EQ(e32[q].xx, e64[q].xx);
        EXPECT_EQ(e32[q].yy, e64[q].yy);
        EXPECT_LE(std::abs(x), 3);
        EXPECT_LE(std::abs(y), 3);
        seen.insert({x, y});
        // Ring boundaries and order inside a ring (cx, then cy).
        const int r = ring(x, y);
        const int first = r == 0 ? 0 : r == 1 ? 1 : r == 2 ? 9 : 25;
        const int last = r == 0 ? 0 : r == 1 ? 8 : r == 2 ? 24 : 48;
        EXPECT_GE(q, first);
        EXPECT_LE(q, last);
        if (q > first) {
            const int px = static_cast<int>(e64[q - 1].x), py = static_cast<int>(e64[q - 1].y);
            EXPECT_TRUE(std::make_pair(px, py) < std::make_pair(x, y));
        }
        // The opposite velocity lies at (first + last) - q.
        const int o = first + last - q;
        EXPECT_EQ(e64[o].x, -e64[q].x);
        EXPECT_EQ(e64[o].y, -e64[q].y);
    }
    EXPECT_EQ(seen.size(), 49u);
    const std::pair<int, int> opposites[] = {{1, 8}, {4, 5}, {9, 24}, {16, 17}, {25, 48}, {36, 37}};
    for (const auto& [a, b] : opposites) {
        EXPECT_EQ(e64[a].x, -e64[b].x) << a;
        EXPECT_EQ(e64[a].y, -e64[b].y) << a;
    }
}

TEST(ModelConstants, WeightTablesSumToOneAndGiveTheReferenceTemperature) {
    std::array<double, 49> ws{}, wsInv{};
    std::array<float, 49> ws32{}, wsInv32{};
    ASSERT_EQ(cudaMemcpyFromSymbol(ws.data(), Pipeline2D::FP64::ws, sizeof(ws)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(wsInv.data(), Pipeline2D::FP64::ws_inverse, sizeof(wsInv)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(ws32.data(), Pipeline2D::FP32::ws, sizeof(ws32)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(wsInv32.data(), Pipeline2D::FP32::ws_inverse, sizeof(wsInv32)), cudaSuccess);
    const auto v = velocities();
    long double sum = 0, mx = 0, mxx = 0, myy = 0, mxy = 0;
    for (int q = 0; q < 49; ++q) {
        sum += ws[q];
        mx += ws[q] * v[q].x;
        mxx += ws[q] * v[q].x * v[q].x;
        myy += ws[q] * v[q].y * v[q].y;
        mxy += ws[q] * v[q].x * v[q].y;
        // The tables are products of the 1-D weights at theta0 ...
        const double W[4] = {0.4766696550747195, 0.2339147869928771, 0.02693825124414917, 0.0008121342256140287};
        EXPECT_NEAR(ws[q], W[std::abs(v[q].x)] * W[std::abs(v[q].y)], 5e-15 * ws[q]) << q;
        // ... the reciprocals are those of the 64-bit weights, the float tables the nearest floats.
        EXPECT_NEAR(wsInv[q], 1.0 / ws[q], 4e-16 * wsInv[q]) << q;
        EXPECT_EQ(ws32[q], static_cast<float>(ws[q])) << q;
        EXPECT_EQ(wsInv32[q], static_cast<float>(wsInv[q])) << q;
    }
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 3e-16);
    EXPECT_NEAR(static_cast<double>(mx), 0.0, 1e-17);
    EXPECT_NEAR(static_cast<double>(mxy), 0.0, 1e-17);
    EXPECT_NEAR(static_cast<double>(mxx), Pipeline2D::THETA0, 1e-15);
    EXPECT_NEAR(static_cast<double>(myy), Pipeline2D::THETA0, 1e-15);
}

// The lattice sound speeds that set the time steps (dt = c dx / c0) are
// sqrt(gamma theta) at the models' reference temperatures, to the last bit.
TEST(ModelConstants, LatticeSoundSpeedsAreThoseOfTheReferenceTemperatures) {
    EXPECT_EQ(Pipeline1D::kLatticeSoundSpeed, std::sqrt(Pipeline2D::kGamma * 1.0));
    EXPECT_EQ(Pipeline2D::kLatticeSoundSpeed, std::sqrt(Pipeline2D::kGamma * Pipeline2D::THETA0));
}

TEST(ModelConstants, OneDimensionalTables) {
    std::array<VecE<int>, 7> e{};
    std::array<float, 7> w{};
    std::array<VecE<int>, 3> eg{};
    std::array<float, 3> wg{};
    ASSERT_EQ(cudaMemcpyFromSymbol(e.data(), Pipeline1D::e, sizeof(e)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(w.data(), Pipeline1D::w, sizeof(w)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(eg.data(), Pipeline1D::eg, sizeof(eg)), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(wg.data(), Pipeline1D::wg, sizeof(wg)), cudaSuccess);
    const float expected[7] = {1.0f / 180, 1.0f / 20, 1.0f / 4, 7.0f / 18, 1.0f / 4, 1.0f / 20, 1.0f / 180};
    double sum = 0, second = 0;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(e[i].x, i - 3);
        EXPECT_EQ(e[i].xx, (i - 3) * (i - 3));
        EXPECT_EQ(e[i].y, 0);
        EXPECT_EQ(e[i].xy, 0);
        EXPECT_EQ(e[i].yy, 0);
        EXPECT_EQ(w[i], expected[i]);
        sum += w[i];
        second += w[i] * e[i].xx;
    }
    EXPECT_NEAR(sum, 1.0, 1e-7);
    EXPECT_NEAR(second, 1.0, 1e-7);  // lattice temperature 1
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(eg[i].x, i - 1);
        EXPECT_EQ(eg[i].xx, (i - 1) * (i - 1));
    }
    EXPECT_EQ(wg[0], 1.0f / 6.0f);
    EXPECT_EQ(wg[1], 2.0f / 3.0f);
    EXPECT_EQ(wg[2], 1.0f / 6.0f);
}

TEST(ModelConstants, ScalarsStartAtTheirInitialValuesAndTheWriterSetsTheNine) {
    auto readAll = [] {
        ModelStartupConstants c;
        std::uint8_t enable = 9, defaultBoundary = 9, nozzle = 9;
        EXPECT_EQ(cudaMemcpyFromSymbol(&c.beta_relaxation, beta_relaxation, 8), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&c.scale_of_bc, scale_of_bc, 8), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&c.boundary_id_x, boundary_id_x, 4), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&c.boundary_id_y, boundary_id_y, 4), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&enable, boundary_enable, 1), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&defaultBoundary, default_boundary, 1), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&nozzle, nozzle_flow, 1), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&c.v_inf_x, v_inf_x, 8), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&c.T_MAX, T_MAX, 8), cudaSuccess);
        c.boundary_enable = enable;
        c.default_boundary = defaultBoundary;
        c.nozzle_flow = nozzle;
        return c;
    };
    auto fixed = [] {
        double v[4] = {};
        EXPECT_EQ(cudaMemcpyFromSymbol(&v[0], CV_DEVICE, 8), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&v[1], SPACE, 8), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&v[2], T_MIN, 8), cudaSuccess);
        EXPECT_EQ(cudaMemcpyFromSymbol(&v[3], trigger, 8), cudaSuccess);
        return std::array<double, 4>{v[0], v[1], v[2], v[3]};
    };
    static_assert(sizeof(beta_relaxation) == 8 && sizeof(boundary_id_x) == 4 && sizeof(boundary_enable) == 1);
    const ModelStartupConstants initial = readAll();
    EXPECT_EQ(initial.beta_relaxation, 0.0);
    EXPECT_EQ(initial.scale_of_bc, 0.0);
    EXPECT_EQ(initial.boundary_id_x, 0u);
    EXPECT_EQ(initial.boundary_id_y, 0u);
    EXPECT_FALSE(initial.boundary_enable);
    EXPECT_TRUE(initial.default_boundary);
    EXPECT_FALSE(initial.nozzle_flow);
    EXPECT_EQ(initial.v_inf_x, 1.4);
    EXPECT_EQ(initial.T_MAX, 1.0);
    EXPECT_EQ(fixed(), (std::array<double, 4>{2.5, 2.0, 1.0, 0.0}));

    ModelStartupConstants c;
    c.beta_relaxation = 0.75;
    c.scale_of_bc = 2.0;
    c.boundary_id_x = 3;
    c.boundary_id_y = 4;
    c.boundary_enable = true;
    c.default_boundary = false;
    c.nozzle_flow = true;
    c.v_inf_x = 2.25;
    c.T_MAX = 0.5;
    ASSERT_EQ(writeModelStartupConstants(c), cudaSuccess);
    const ModelStartupConstants back = readAll();
    EXPECT_EQ(back.beta_relaxation, 0.75);
    EXPECT_EQ(back.scale_of_bc, 2.0);
    EXPECT_EQ(back.boundary_id_x, 3u);
    EXPECT_EQ(back.boundary_id_y, 4u);
    EXPECT_TRUE(back.boundary_enable);
    EXPECT_FALSE(back.default_boundary);
    EXPECT_TRUE(back.nozzle_flow);
    EXPECT_EQ(back.v_inf_x, 2.25);
    EXPECT_EQ(back.T_MAX, 0.5);
    EXPECT_EQ(fixed(), (std::array<double, 4>{2.5, 2.0, 1.0, 0.0}));  // never written
    ASSERT_EQ(writeModelStartupConstants(ModelStartupConstants{}), cudaSuccess);
}

template <class T>
struct DynamicWeights : ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DynamicWeights, Precisions);

// _getWeights on the device over a range of temperatures.
template <class T>
std::vector<Vec4<T>> weightsOnDevice(const std::vector<T>& thetas) {
    DeviceArray<T> in(thetas);
    DeviceArray<Vec4<T>> out(thetas.size());
    T* pin = in.data;
    Vec4<T>* pout = out.data;
    runThreads(static_cast<unsigned>(thetas.size()), [=](unsigned i) { pout[i] = _getWeights(pin[i]); });
    return out.download();
}

TYPED_TEST(DynamicWeights, PolynomialsKeepTheirIdentitiesAndAreNotClamped) {
    using T = TypeParam;
    std::vector<T> thetas;
    for (int i = 1; i <= 40; ++i) thetas.push_back(static_cast<T>(0.05 * i));  // 0.05 .. 2.0
    thetas.push_back(static_cast<T>(1));
    thetas.push_back(static_cast<T>(Pipeline2D::THETA0));
    const auto W = weightsOnDevice(thetas);
    // Same expression in long double with the single-precision coefficients.
    // Tolerance relative to the magnitude of the polynomial's terms (the sums cancel near the zeros).
    const long double relTol = std::is_same_v<T, float> ? 4e-7L : 4e-16L;
    for (std::size_t i = 0; i < thetas.size(); ++i) {
        const long double th = thetas[i];
        SCOPED_TRACE(static_cast<double>(th));
        const auto ref = referenceWeights1D(th);
        const long double got[4] = {W[i].x, W[i].y, W[i].z, W[i].w};
        const long double terms[4] = {1 + th * (49.0L / 36 + th * (7.0L / 6 + th * 5.0L / 12)),
                                      th * (0.75L + th * (0.8125L + th * 0.3125L)),
                                      th * (0.075L + th * (0.25L + th * 0.125L)),
                                      th * (1.0L / 180 + th * (1.0L / 48 + th / 48))};
        for (int j = 0; j < 4; ++j) {
            const long double scale = terms[j];
            EXPECT_NEAR(static_cast<double>(got[j]), static_cast<double>(ref[j]), static_cast<double>(relTol * scale)) << j;
        }
        // Normalisation and second moment, up to the single-precision coefficients.
        EXPECT_NEAR(static_cast<double>(got[0] + 2 * (got[1] + got[2] + got[3])), 1.0, 1e-6);
        EXPECT_NEAR(static_cast<double>(2 * (got[1] + 4 * got[2] + 9 * got[3])), static_cast<double>(th), 1e-6);
        // Signs outside the positive range are returned unchanged.
        if (th < 0.36 || th > 1.64) {
            EXPECT_LT(got[2], 0);
        } else if (th > 0.38 && th < 1.62) {
            EXPECT_GT(got[2], 0);
        }
        if (th > 1.72) {
            EXPECT_LT(got[0], 0);
        } else if (th < 1.70) {
            EXPECT_GT(got[0], 0);
        }
    }
    // theta = 1: the 1-D table of the seven-velocity model.
    const Vec4<T> one = W[thetas.size() - 2];
    EXPECT_NEAR(one.x, 7.0 / 18.0, 1e-7);
    EXPECT_NEAR(one.y, 0.25, 1e-7);
    EXPECT_NEAR(one.z, 0.05, 1e-7);
    EXPECT_NEAR(one.w, 1.0 / 180.0, 1e-8);
    // theta0: products reproduce the constant weights to the precision the
    // single-precision coefficients allow.
    const Vec4<T> w0 = W.back();
    const double W0[4] = {static_cast<double>(w0.x), static_cast<double>(w0.y), static_cast<double>(w0.z),
                          static_cast<double>(w0.w)};
    const auto ws = constantWeights();
    const auto v = velocities();
    const double productTol = std::is_same_v<T, float> ? 3e-6 : 5e-7;
    for (int q = 0; q < 49; ++q) {
        EXPECT_NEAR(W0[std::abs(v[q].x)] * W0[std::abs(v[q].y)], ws[q], productTol * ws[q]) << q;
    }
}

}  // namespace
