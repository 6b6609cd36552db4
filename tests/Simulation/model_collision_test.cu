// Collision and staging: placement of every function at the lattice corners,
// relaxation with omega = 1, conservation, and the plain copy forms.
#include "model_test_support.h"

namespace {

using namespace model_test;

enum class Fn { Regular, Dynamic, Array, NoCollision, StageCopy, SlipBoundary };
const char* name(Fn f) {
    switch (f) {
        case Fn::Regular: return "collideAndStage, regular form";
        case Fn::Dynamic: return "collideAndStage, dynamic-weight form";
        case Fn::Array: return "collideAndStage, array form";
        case Fn::NoCollision: return "collideAndStageNOCOLLISION";
        case Fn::StageCopy: return "stage_nocollision";
        case Fn::SlipBoundary: return "collide_basic_slipBoundary";
    }
    return "";
}
bool periodic(Fn f) { return f == Fn::Regular || f == Fn::StageCopy; }

// Inputs of one cell: its populations, an equilibrium and its multipliers.
template <class T>
struct CellInput {
    T f[49], g[49], feq[49], lambda[4];
    Properties<T> props;
    T alpha;
    T W[4];  // 1-D weights of the dynamic form (column 0 of the rows)
};

// Applies one function to cell (x, y) of the lattice.
template <class T>
void apply(Lattice<T>& lat, Fn fn, unsigned x, unsigned y, const CellInput<T>& input, const SolverParams& params) {
    DeviceArray<CellInput<T>> din(std::vector<CellInput<T>>{input});
    DeviceArray<SolverParams> dparams(std::vector<SolverParams>{params});
    DeviceArray<T> rows(4 * WEIGHT_COLUMNS);
    CellInput<T>* pin = din.data;
    const SolverParams* pp = dparams.data;
    T* prows = rows.data;
    auto* fT = lat.fTable;
    auto* gT = lat.gTable;
    auto* fS = lat.fStage;
    auto* gS = lat.gStage;
    auto* table = lat.table;
    const dim3 grid(lat.W, lat.H);
    const unsigned n = y * lat.W + x;
    runThreads(1, [=](unsigned) {
        CellInput<T>& c = *pin;
        T(*ws)[WEIGHT_COLUMNS] = reinterpret_cast<T(*)[WEIGHT_COLUMNS]>(prows);
        for (int j = 0; j < 4; ++j) ws[j][0] = c.W[j];
        T s1[49], s2[49];
        switch (fn) {
            case Fn::Regular:
                collideAndStage(fT, gT, fS, gS, c.f, s1, c.lambda, c.props, table, c.alpha, n, x, y, grid, pp);
                break;
            case Fn::Dynamic:
                collideAndStage(ws, fT, gT, c.lambda, s1, s2, c.props, table, c.alpha, n, x, y, grid, pp, 0u);
                break;
            case Fn::Array:
                collideAndStage(c.f, c.g, c.feq, c.lambda, c.props, table, c.alpha, n, x, y, grid, pp);
                break;
            case Fn::NoCollision:
                collideAndStageNOCOLLISION(fT, gT, c.f, c.g, c.lambda, c.props, table, c.alpha, n, x, y, grid, pp);
                break;
            case Fn::StageCopy:
                stage_nocollision(c.f, c.g, table, n, x, y, grid);
                break;
            case Fn::SlipBoundary:
                collide_basic_slipBoundary(c.f, c.g, c.feq, c.props, table, c.alpha, static_cast<int>(x),
                                           static_cast<int>(y), grid, n);
                break;
        }
    });
}

// A cell in a known state with arbitrary (positive) populations.
template <class T>
CellInput<T> sampleInput() {
    CellInput<T> c{};
    for (int q = 0; q < 49; ++q) {
        c.f[q] = static_cast<T>(0.01 + 0.001 * q);
        c.g[q] = static_cast<T>(0.02 + 0.0005 * q);
        c.feq[q] = static_cast<T>(0.015 + 0.0002 * q);
    }
    c.lambda[0] = static_cast<T>(-1.2);
    c.lambda[1] = static_cast<T>(0.3);
    c.lambda[2] = static_cast<T>(-0.1);
    c.lambda[3] = static_cast<T>(-0.7);
    c.props = Properties<T>{1, static_cast<T>(0.2), static_cast<T>(-0.1), static_cast<T>(0.7), 0};
    c.alpha = static_cast<T>(1.5);
    const long double W[4] = {0.47, 0.23, 0.027, 0.0008};
    for (int j = 0; j < 4; ++j) c.W[j] = static_cast<T>(W[j]);
    return c;
}

template <class T>
struct Collision : ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Collision, Precisions);

TYPED_TEST(Collision, PlacementOfEveryFunctionAtTheCorners) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    const unsigned W = 5, H = 4;
    const S sentinel = static_cast<S>(-12345);
    const auto v = velocities();
    BetaRelaxation beta(0.9);
    SolverParams params;
    params.beta = 0.9;
    const struct {
        unsigned x, y;
    } corners[] = {{0, 0}, {W - 1, 0}, {0, H - 1}, {W - 1, H - 1}};
    for (Fn fn : {Fn::Regular, Fn::Dynamic, Fn::Array, Fn::NoCollision, Fn::StageCopy, Fn::SlipBoundary}) {
        for (const auto& corner : corners) {
            SCOPED_TRACE(std::string(name(fn)) + " at (" + std::to_string(corner.x) + ", " + std::to_string(corner.y) + ")");
            Lattice<T> lat(W, H);
            lat.fillAll(sentinel);
            CellInput<T> in = sampleInput<T>();
            if (fn == Fn::SlipBoundary) {
                for (T& f : in.f) f = std::numeric_limits<T>::quiet_NaN();
                in.props = Properties<T>{std::numeric_limits<T>::quiet_NaN(), 0, 0, std::numeric_limits<T>::quiet_NaN(), 0};
            }
            // The regular and dynamic forms read g (and f) again from the planes.
            for (int q = 0; q < 49; ++q) {
                lat.setPopulation(q, corner.y * W + corner.x, static_cast<S>(in.f[q]));
                lat.setPopulation(49 + q, corner.y * W + corner.x, static_cast<S>(in.g[q]));
            }
            apply(lat, fn, corner.x, corner.y, in, params);
            const unsigned n = corner.y * W + corner.x;
            auto written = [&](S value) { return !(value == sentinel); };  // NaN counts as written
            // Ring 1: exactly the target element of slots i-1 and 8+i-1, or nothing.
            for (int i = 1; i <= 8; ++i) {
                int xs = static_cast<int>(corner.x) + v[i].x;
                int ys = static_cast<int>(corner.y) + v[i].y;
                const bool dropped = !periodic(fn) && (xs < 0 || xs >= static_cast<int>(W));
                xs = (xs + static_cast<int>(W)) % static_cast<int>(W);
                ys = (ys + static_cast<int>(H)) % static_cast<int>(H);
                const unsigned target = static_cast<unsigned>(ys) * W + static_cast<unsigned>(xs);
                for (int slot : {i - 1, 8 + i - 1}) {
                    const auto plane = Lattice<T>::read(lat.host.distBuffer[slot], lat.P);
                    for (unsigned m = 0; m < lat.P; ++m) {
                        EXPECT_EQ(written(plane[m]), !dropped && m == target) << "velocity " << i << " slot " << slot << " element " << m;
                    }
                }
            }
            // In-place velocities 0 and 9-48: only the cell's own element; ring 1 never in place.
            for (int q = 0; q < 98; ++q) {
                const int vq = q % 49;
                const auto plane = Lattice<T>::read(lat.host.dist[q], lat.P);
                for (unsigned m = 0; m < lat.P; ++m) {
                    const bool expected = m == n && !(vq >= 1 && vq <= 8);
                    if (m == n && !expected) {
                        // Ring-1 planes keep what the cell had (set above).
                        const S had = static_cast<S>(q < 49 ? in.f[vq] : in.g[vq]);
                        EXPECT_TRUE(plane[m] == had || (std::isnan(plane[m]) && std::isnan(had))) << "plane " << q;
                    } else {
                        EXPECT_EQ(written(plane[m]), expected) << "plane " << q << " element " << m;
                    }
                    if (fn == Fn::SlipBoundary && expected) {
                        EXPECT_TRUE(std::isnan(plane[m])) << "plane " << q;
                    }
                }
            }
        }
    }
}

// Gathers the post-collision values of a cell from its in-place planes and
// the staging slots of its ring-1 targets (periodic targets).
template <class T>
std::array<std::array<long double, 49>, 2> collected(Lattice<T>& lat, unsigned x, unsigned y) {
    const auto v = velocities();
    std::array<std::array<long double, 49>, 2> out{};
    const unsigned n = y * lat.W + x;
    for (int q = 0; q < 49; ++q) {
        for (int pop = 0; pop < 2; ++pop) {
            if (q >= 1 && q <= 8) {
                const unsigned xs = (x + lat.W + v[q].x) % lat.W, ys = (y + lat.H + v[q].y) % lat.H;
                out[pop][q] = Lattice<T>::read(lat.host.distBuffer[8 * pop + q - 1], lat.P)[ys * lat.W + xs];
            } else {
                out[pop][q] = Lattice<T>::read(lat.host.dist[49 * pop + q], lat.P)[n];
            }
        }
    }
    return out;
}

// Equilibrium populations of a cell's multipliers evaluated on the device.
template <class T>
std::array<T, 49> deviceEquilibrium(const CellInput<T>& c, bool dynamicWeights) {
    DeviceArray<CellInput<T>> din(std::vector<CellInput<T>>{c});
    DeviceArray<T> rows(4 * WEIGHT_COLUMNS);
    DeviceArray<T> out(49);
    CellInput<T>* pin = din.data;
    T* prows = rows.data;
    T* pout = out.data;
    runThreads(1, [=](unsigned) {
        T(*ws)[WEIGHT_COLUMNS] = reinterpret_cast<T(*)[WEIGHT_COLUMNS]>(prows);
        for (int j = 0; j < 4; ++j) ws[j][0] = pin->W[j];
        for (int q = 0; q < 49; ++q)
            pout[q] = dynamicWeights ? _equilibriumFunction(pin->lambda, ws, pin->props, q, 0u)
                                     : _equilibriumFunction(pin->lambda, pin->props, q);
    });
    const auto r = out.download();
    std::array<T, 49> a{};
    std::copy(r.begin(), r.end(), a.begin());
    return a;
}

TYPED_TEST(Collision, OmegaOneGivesTheEquilibriumAndNoCollisionWritesItExactly) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    const unsigned W = 4, H = 4, x = 1, y = 2;
    CellInput<T> in = sampleInput<T>();
    const T cg = static_cast<T>(kG) * in.props.theta;
    struct Case {
        Fn fn;
        double betaRelaxation, beta, alpha;
        bool exact;  // f = feq and g = c_g feq bit for bit
    } cases[] = {
        {Fn::Regular, 0.8, 0.0, 1.25, false},      // omega = beta_relaxation * alpha = 1
        {Fn::Dynamic, 0.0, 0.5, 2.0, false},       // omega = alpha * beta = 1
        {Fn::Array, 0.0, 0.25, 4.0, false},        // omega = a * beta = 1
        {Fn::NoCollision, 0.0, 0.3, 0.123, true},  // the factor is not read
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(name(k.fn));
        Lattice<T> lat(W, H);
        lat.fillAll(static_cast<S>(0));
        for (int q = 0; q < 49; ++q) {
            lat.setPopulation(q, y * W + x, static_cast<S>(in.f[q]));
            lat.setPopulation(49 + q, y * W + x, static_cast<S>(in.g[q]));
        }
        BetaRelaxation beta(k.betaRelaxation);
        SolverParams params;
        params.beta = k.beta;
        in.alpha = static_cast<T>(k.alpha);
        const auto feq = k.fn == Fn::Array ? [&] {
            std::array<T, 49> a{};
            for (int q = 0; q < 49; ++q) a[q] = in.feq[q];
            return a;
        }()
                                           : deviceEquilibrium(in, k.fn == Fn::Dynamic);
        apply(lat, k.fn, x, y, in, params);
        const auto r = collected(lat, x, y);
        for (int q = 0; q < 49; ++q) {
            if (k.exact) {
                EXPECT_EQ(r[0][q], feq[q]) << q;
                EXPECT_EQ(r[1][q], static_cast<T>(cg * feq[q])) << q;
            } else {
                // f + 1 * (feq - f) with one fused operation on the rounded
                // difference: within the rounding of f and feq.
                const double eps = std::numeric_limits<T>::epsilon();
                const double scaleF = std::fabs(static_cast<double>(in.f[q])) + std::fabs(static_cast<double>(feq[q]));
                const double scaleG = std::fabs(static_cast<double>(in.g[q])) + std::fabs(static_cast<double>(cg * feq[q]));
                EXPECT_NEAR(r[0][q], feq[q], 2 * eps * scaleF) << q;
                EXPECT_NEAR(r[1][q], cg * feq[q], 2 * eps * scaleG) << q;
            }
        }
    }
}

TYPED_TEST(Collision, CollisionConservesMassMomentumAndEnergy) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    const unsigned W = 4, H = 3;
    // Populations near a moving equilibrium; the equilibrium from the fused solver.
    const State state{1.1, 0.35, -0.2, 0.8};
    const auto wRef = constantWeightsLD();
    const auto feqRef = referenceFeq(referenceMultipliers(state, wRef), wRef);
    const auto v = velocities();
    for (Fn fn : {Fn::Regular, Fn::Dynamic, Fn::Array}) {
        SCOPED_TRACE(name(fn));
        for (const auto& cell : {std::pair<unsigned, unsigned>{0, 0}, std::pair<unsigned, unsigned>{2, 1}}) {
            const unsigned x = fn == Fn::Regular ? cell.first : 1 + cell.first / 2, y = cell.second;  // clipped forms stay inside
            Lattice<T> lat(W, H);
            lat.fillAll(static_cast<S>(0));
            const unsigned n = y * W + x;
            for (int q = 0; q < 49; ++q) {
                const long double wobble = 1 + 0.05L * ((q * 7) % 5 - 2);
                lat.setPopulation(q, n, static_cast<S>(feqRef[q] * wobble));
                lat.setPopulation(49 + q, n, static_cast<S>(kG * state.theta * feqRef[q] * (2 - wobble)));
            }
            // Moments, weights and equilibrium of the cell on the device.
            DeviceArray<CellInput<T>> din(1);
            CellInput<T>* pin = din.data;
            auto* fT = lat.fTable;
            auto* gT = lat.gTable;
            auto* table = lat.table;
            const bool dyn = fn == Fn::Dynamic;
            runThreads(1, [=](unsigned) {
                CellInput<T>& c = *pin;
                getCellPropertiesDual(fT, gT, table, c.props, n);
                const Vec4<T> Wv = _getWeights(c.props.theta);
                c.W[0] = Wv.x;
                c.W[1] = Wv.y;
                c.W[2] = Wv.z;
                c.W[3] = Wv.w;
                T ws[4][WEIGHT_COLUMNS];
                for (int j = 0; j < 4; ++j) ws[j][0] = c.W[j];
                for (T& l : c.lambda) l = 0;
                if (dyn) {
                    equilibriumGenericDualFused(ws, fT, gT, c.lambda, c.f, c.feq, table, c.props, n, 0u);
                } else {
                    equilibriumGenericDualFused(fT, gT, c.lambda, c.f, c.feq, table, c.props, n, 0u);
                }
                for (int q = 0; q < 49; ++q) c.g[q] = static_cast<T>(gT[q][n]);
                c.alpha = static_cast<T>(1.7);
            });
            const CellInput<T> in = din.download()[0];
            long double before[4] = {};
            for (int q = 0; q < 49; ++q) {
                before[0] += in.f[q];
                before[1] += in.f[q] * v[q].x;
                before[2] += in.f[q] * v[q].y;
                before[3] += in.f[q] * (v[q].x * v[q].x + v[q].y * v[q].y) + in.g[q];
            }
            BetaRelaxation beta(0.9);
            SolverParams params;
            params.beta = 0.9;
            apply(lat, fn, x, y, in, params);
            const auto r = collected(lat, x, y);
            long double after[4] = {};
            for (int q = 0; q < 49; ++q) {
                after[0] += r[0][q];
                after[1] += r[0][q] * v[q].x;
                after[2] += r[0][q] * v[q].y;
                after[3] += r[0][q] * (v[q].x * v[q].x + v[q].y * v[q].y) + r[1][q];
            }
            // The equilibrium matches the moments to the solver's tolerance.
            const double tol = std::is_same_v<T, float> ? 3e-5 : 1e-12;
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(static_cast<double>(after[i]), static_cast<double>(before[i]), tol) << i;
            // And the collision changed the populations.
            EXPECT_GT(std::fabs(static_cast<double>(r[0][0] - in.f[0])), 1e-4);
        }
    }
}

TYPED_TEST(Collision, StageCustomWritesPlanesTwoToFiveOnly) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    Lattice<T> lat(3, 3);
    Lattice<T>::fill(lat.host.fieldBuffer, 7 * lat.P, static_cast<S>(5));
    auto* table = lat.table;
    const dim3 grid(3, 3);
    runThreads(1, [=](unsigned) {
        const Properties<T> p{};
        stage_custom(std::numeric_limits<T>::quiet_NaN(), table, p, Vec2<T>{0, 0}, static_cast<const SolverParams*>(nullptr),
                     7u, grid);
    });
    const auto planes = Lattice<T>::read(lat.host.fieldBuffer, 7 * lat.P);
    for (unsigned p = 0; p < 7; ++p)
        for (unsigned m = 0; m < lat.P; ++m) {
            if (m == 7 && p >= 2 && p <= 5) {
                EXPECT_TRUE(std::isnan(planes[p * lat.P + m])) << p;
            } else {
                EXPECT_EQ(planes[p * lat.P + m], static_cast<S>(5)) << p << " " << m;
            }
        }
}

}  // namespace
