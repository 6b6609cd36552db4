#include "Utils/Configuration/Config.h"

#include <yaml-cpp/yaml.h>

#include <malloc.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "Utils/Configuration/Log.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/input_files.h"
#include "Utils/Configuration/load_wrappers.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Configuration/output_checks.h"
#include "Utils/Configuration/option_maps.h"
#include "Utils/Configuration/yaml_keys.h"
#include "Utils/Console/run_notices.h"
#include "Utils/lattice_layout.h"

using config_detail::escaped;
using config_detail::quotedText;
using config_detail::refusing;
using config_detail::ValueChecks;

namespace {

using config_detail::Keys;
using config_detail::MissingKey;

constexpr const char* kKind = "Case";
constexpr const char* kSettingsKind = "Settings";  // the settings file's loaders record its keys under this kind
// dt = factor dx / c0: one lattice sound speed per step.
constexpr double kPulseTimeFactor = Pipeline1D::kLatticeSoundSpeed;  // sqrt(1.4)
constexpr double kWedgeTimeFactor = Pipeline2D::kLatticeSoundSpeed;  // sqrt(1.4 THETA0)
constexpr double kInt64Limit = 9223372036854775808.0;     // 2^63

bool fitsInt64(double v) { return v >= -kInt64Limit && v < kInt64Limit; }
bool finitePositive(double v) { return v > 0.0 && std::isfinite(v); }

// The keys of the pulse block and of the shock/wedge block, in reading order.
const char* const kPulseKeys[] = {"simulation.probes.offset", "simulation.probes.offset_static",
                                  "simulation.pulse.offset",  "characteristics.amplitude",
                                  "characteristics.dt",       "characteristics.sigma",
                                  "simulation.domain.dx"};
const char* const kShockKeys[] = {"shock.P_ratio", "shock.T_ratio", "shock.location",
                                  "shock.trigger", "shock.trigger2", "shock.trigger3"};
const char* const kWedgeRealKeys[] = {"wedge.char_height", "wedge.noseX", "wedge.noseY", "domain.mx", "domain.px"};
const char* const kWedgeIntegerKeys[] = {"wedge.width", "wedge.height"};
const char* const kBoundaryFileKeys[] = {"boundary_files.boundary", "boundary_files.normals"};

// The edge conditions the constant-weight step defines for each wall id
// (the dynamic-weight and 1-D steps hold no edges): 0 none, 1 to 4.
constexpr std::int32_t kLastWallId = 4;

// The gas of the lattice model: gamma 1.4 whatever the case says.
constexpr double kModelGamma = 1.4;

// The optional blocks of the case file, each with its keys in reading order:
// a block ends at its first absent key.
template <std::size_t... N>
std::vector<std::string> blockKeys(const char* const (&... lists)[N]) {
    std::vector<std::string> keys;
    (keys.insert(keys.end(), std::begin(lists), std::end(lists)), ...);
    return keys;
}
const std::vector<std::string> kBoundaryBlock = blockKeys(kBoundaryFileKeys);
const std::vector<std::string> kWedgeBlock = blockKeys(kShockKeys, kWedgeIntegerKeys, kWedgeRealKeys);

// The first key of `list` that is absent, as "missing <key>"; empty when
// every key is present. (A present key that does not convert has already been
// refused, so an incomplete block is one with an absent key.)
template <std::size_t N>
std::string firstMissingKey(const Keys& keys, const char* const (&list)[N]) {
    for (const char* key : list) {
        std::string malformed;
        if (!keys.find(key, malformed).IsDefined()) return std::string("missing ") + key;
    }
    return {};
}

// Refuses a case whose grid spacing and time step no block defines, naming the
// first missing key of each block (`pulseOnly`: of the pulse block, the only
// one a 1-D run takes them from).
[[noreturn]] void refuseWithoutSpacing(const Keys& keys, bool pulseOnly) {
    const char* const wedgeKeys[] = {"wedge.width", "wedge.height", "wedge.char_height"};
    const std::string pulseReason = firstMissingKey(keys, kPulseKeys);
    if (pulseOnly)
        keys.check().fail(fmt::format("{} is a 1-D case without a complete pulse block ({}): a 1-D run takes its grid "
                                      "spacing and time step from the pulse block (simulation.domain.dx) alone",
                                      keys.check().file(), pulseReason.empty() ? "a value is refused" : pulseReason));
    std::string wedgeReason = firstMissingKey(keys, kShockKeys);
    if (wedgeReason.empty()) wedgeReason = firstMissingKey(keys, wedgeKeys);
    keys.check().fail(fmt::format("{} has neither a complete pulse block ({}) nor a complete shock/wedge block ({}): "
                                  "the grid spacing and time step are undefined",
                                  keys.check().file(), pulseReason.empty() ? "a value is refused" : pulseReason,
                                  wedgeReason.empty() ? "a value is refused" : wedgeReason));
}

// A mapping section of the case file: missing is an error, empty (null) is an
// empty mapping, anything but a mapping is an error; each names the file.
YAML::Node mappingSection(const YAML::Node& root, const char* key, const Keys& keys) {
    keys.record(key);
    const YAML::Node node = root.IsMap() ? YAML::Node(root[key]) : YAML::Node(YAML::NodeType::Undefined);
    if (!node.IsDefined()) throw std::runtime_error(keys.check().file() + ": missing section " + key);
    if (node.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap())
        throw std::runtime_error(keys.check().file() + ": " + key + " is not a mapping (" + key + " = " +
                                 config_detail::shownNode(node) + ")");
    return node;
}

// Event times are microseconds of simulated time from the start (or, for the
// armed events, from the trigger): never negative.
std::vector<EventParse> readEvents(const YAML::Node& root, const char* key, const Keys& keys) {
    std::vector<EventParse> list;
    for (const config_detail::NamedEntry& entry : keys.namedEntries(mappingSection(root, key, keys), key)) {
        EventParse event;
        event.name = entry.name;
        const std::string timeKey = entry.key("time");
        const std::int32_t time = keys.entry<std::int32_t>(entry, "time");
        if (time < 0) keys.check().bad(timeKey, time, "must not be negative");
        event.time = static_cast<double>(time);
        list.push_back(std::move(event));
    }
    return list;
}

struct DomainSize {
    std::uint64_t x = 0, y = 0, z = 0;
};

DomainSize readDomain(const Keys& keys) {
    DomainSize d;
    d.x = keys.required<std::uint64_t>("simulation.domain.Nx");
    d.y = keys.required<std::uint64_t>("simulation.domain.Ny");
    d.z = keys.required<std::uint64_t>("simulation.domain.Nz");
    return d;
}

SolverType dimensionOf(const DomainSize& d) {
    return static_cast<SolverType>(static_cast<int>(d.x > 1) + static_cast<int>(d.y > 1) + static_cast<int>(d.z > 1) -
                                   1);
}

// Sizes are stored in 32 bits; a 2-D lattice needs room for the 7 x 7 stencil,
// a 1-D one extends along x. A single cell has no dimension at all.
void checkDomain(const ValueChecks& check, SolverType type, const DomainSize& d) {
    const std::uint64_t size[3] = {d.x, d.y, d.z};
    const char* key[3] = {"simulation.domain.Nx", "simulation.domain.Ny", "simulation.domain.Nz"};
    for (int a = 0; a < 3; ++a) {
        if (size[a] < 1 || size[a] > std::numeric_limits<std::uint32_t>::max())
            check.bad(key[a], size[a], "is out of range (1 to 4294967295 cells)");
    }
    if (type == Solver2D) {
        for (int a = 0; a < 2; ++a) {
            if (size[a] < 8) check.bad(key[a], size[a], "is too small for a 2-D domain (at least 8)");
        }
    } else if (type == Solver1D) {
        if (d.y != 1 || d.z != 1)
            check.fail(fmt::format("{}: a 1-D domain must extend along x (simulation.domain Nx = {}, Ny = {}, Nz = {})",
                                   check.file(), d.x, d.y, d.z));
        if (d.x < 3) check.bad(key[0], d.x, "is too small for a 1-D domain (at least 3)");
    } else if (static_cast<int>(type) < 0) {
        check.fail(fmt::format("{}: simulation.domain = {} x {} x {} has no dimension to simulate: a 1-D domain extends "
                               "along x (Nx at least 3), a 2-D domain along x and y (Nx and Ny at least 8)",
                               check.file(), d.x, d.y, d.z));
    }
}

dim3 toDim3(const DomainSize& d) {
    return dim3(static_cast<unsigned>(d.x), static_cast<unsigned>(d.y), static_cast<unsigned>(d.z));
}

// The render window under `render_window` with the given key names.
dim3 readWindow(const Keys& keys, const char* xKey, const char* yKey) {
    const std::string names[2] = {std::string("render_window.") + xKey, std::string("render_window.") + yKey};
    const std::uint64_t size[2] = {keys.required<std::uint64_t>(names[0]), keys.required<std::uint64_t>(names[1])};
    for (int a = 0; a < 2; ++a) {
        if (size[a] < 1 || size[a] > std::numeric_limits<std::uint32_t>::max())
            keys.check().bad(names[a], size[a], "is out of range (the window is at least 1 by 1)");
    }
    return dim3(static_cast<unsigned>(size[0]), static_cast<unsigned>(size[1]), 1);
}

// The gas properties (without cv), each assigned as read, then the speed of
// sound and the density, which must come out finite and positive too.
void readPhysics(const Keys& keys, SolverParams& p) {
    const ValueChecks& check = keys.check();
    double* v = p.variables;
    v[Temperature] = check.positive("physics.temperature", keys.required<double>("physics.temperature"));
    v[GasConstant] = check.positive("physics.GasConstant", keys.required<double>("physics.GasConstant"));
    v[Gamma] = check.positive("physics.gamma", keys.required<double>("physics.gamma"));
    v[Viscosity] = check.nonNegative("physics.viscosity", keys.required<double>("physics.viscosity"));
    v[Pressure] = check.positive("physics.pressure", keys.required<double>("physics.pressure"));
    v[Csound] = std::sqrt((v[Gamma] * v[GasConstant]) * v[Temperature]);
    v[Density] = v[Pressure] / (v[Temperature] * v[GasConstant]);
    if (!finitePositive(v[Csound]))
        check.fail(fmt::format("{}: the speed of sound sqrt(gamma R T) = {} (physics.gamma = {}, physics.GasConstant = "
                               "{}, physics.temperature = {}) must be finite and positive",
                               check.file(), v[Csound], v[Gamma], v[GasConstant], v[Temperature]));
    if (!finitePositive(v[Density]))
        check.fail(fmt::format("{}: the density P / (T R) = {} (physics.pressure = {}, physics.temperature = {}, "
                               "physics.GasConstant = {}) must be finite and positive",
                               check.file(), v[Density], v[Pressure], v[Temperature], v[GasConstant]));
}

// The pulse block's own keys: the three offsets (returned; they take effect
// with the pulse quantities, so their keys count as used only then), the
// amplitude, the reference time step, the pulse width and the grid spacing
// (assigned as read). The first absent key ends the block (MissingKey).
struct PulseOffsets {
    double probe = 0.0, probeStatic = 0.0, pulse = 0.0;
};

PulseOffsets readPulseInputs(const Keys& keys, SolverParams& p, double& dtRef, Keys::UseHold& offsetsHeld) {
    const ValueChecks& check = keys.check();
    PulseOffsets offsets;
    offsets.probe = keys.optional<double>("simulation.probes.offset");
    offsets.probeStatic = keys.optional<double>("simulation.probes.offset_static");
    offsets.pulse = keys.optional<double>("simulation.pulse.offset");
    offsetsHeld.stop();
    p.A = check.finite("characteristics.amplitude", keys.optional<double>("characteristics.amplitude"));
    dtRef = keys.optional<double>("characteristics.dt");
    p.sigma = check.nonZero("characteristics.sigma", keys.optional<double>("characteristics.sigma"));
    p.dx = check.positive("simulation.domain.dx", keys.optional<double>("simulation.domain.dx"));
    return offsets;
}

// Offsets in cells (nearest, halves away from zero) and the centre cell. The
// initial state measures each cell from CENTER + offset in 64-bit integers:
// that difference must fit for every cell of the lattice. A run that places
// the pulse (`placesPulse`, the 1-D step) needs its centre on the lattice.
void pulseQuantities(const PulseOffsets& offsets, std::uint64_t nx, bool placesPulse, SolverParams& p,
                     const ValueChecks& check) {
    const std::pair<const char*, double> list[] = {{"simulation.probes.offset", offsets.probe},
                                                   {"simulation.probes.offset_static", offsets.probeStatic},
                                                   {"simulation.pulse.offset", offsets.pulse}};
    const std::int64_t center = static_cast<std::int64_t>(nx / 2);
    std::int64_t cells[3] = {};
    for (int i = 0; i < 3; ++i) {
        const double quotient = list[i].second / p.dx;
        const double rounded = std::round(quotient);
        if (!fitsInt64(rounded))
            check.fail(fmt::format("{}: {} = {} over simulation.domain.dx = {} gives {} cells, outside the 64-bit range",
                                   check.file(), list[i].first, list[i].second, p.dx, quotient));
        cells[i] = static_cast<std::int64_t>(rounded);
        // Cells x = 0 .. nx - 1 lie x - CENTER - offset cells from the pulse's cell.
        const __int128 nearest = -static_cast<__int128>(center) - cells[i];
        const __int128 farthest = static_cast<__int128>(nx) - 1 - center - cells[i];
        if (nearest < std::numeric_limits<std::int64_t>::min() || farthest > std::numeric_limits<std::int64_t>::max())
            check.fail(fmt::format("{}: {} = {} over simulation.domain.dx = {} gives cell {} from the centre cell {}: "
                                   "the distances of the lattice's cells from it leave the 64-bit range",
                                   check.file(), list[i].first, list[i].second, p.dx, cells[i], center));
    }
    const __int128 pulseCell = static_cast<__int128>(center) + cells[2];
    if (placesPulse && (pulseCell < 0 || pulseCell >= static_cast<__int128>(nx)))
        check.fail(fmt::format("{}: simulation.pulse.offset = {} over simulation.domain.dx = {} puts the pulse's centre "
                               "{} cells from the middle cell {}, outside the lattice's cells 0 to {}",
                               check.file(), offsets.pulse, p.dx, cells[2], center, nx - 1));
    p.N_PROBE = cells[0];
    p.N_PROBE_STATIC = cells[1];
    p.N_PULSE = cells[2];
    p.CENTER = center;
}

// The wall ids: each an edge condition a step defines.
void readWallIds(const Keys& keys, SolverParams& p) {
    const char* names[2] = {"wall_boundaries.x", "wall_boundaries.y"};
    std::int32_t* ids[2] = {&p.boundary_px_id, &p.boundary_py_id};
    for (int a = 0; a < 2; ++a) {
        *ids[a] = keys.required<std::int32_t>(names[a]);
        if (*ids[a] < 0 || *ids[a] > kLastWallId)
            keys.check().bad(names[a], *ids[a],
                             fmt::format("is out of range (0 to {}, the edge conditions the steps define)", kLastWallId));
    }
}

// The shock and wedge block, each field assigned (and checked) as read; the
// first absent key ends the block (MissingKey). Once the wedge's grid spacing
// and time step are assigned, `spacingFrom` names the inputs they came from.
void readWedgeBlock(const Keys& keys, SolverParams& p, double& mx, double& px, std::string& spacingFrom) {
    const ValueChecks& check = keys.check();
    Keys::UseHold ratiosHeld(keys);  // the three take effect together
    const double pRatio = keys.optional<double>("shock.P_ratio");
    const double tRatio = keys.optional<double>("shock.T_ratio");
    const double location = keys.optional<double>("shock.location");
    ratiosHeld.commit();
    p.P_RATIO = check.positive("shock.P_ratio", pRatio);
    p.T_RATIO = check.positive("shock.T_ratio", tRatio);
    const double column = std::trunc(location);
    if (!fitsInt64(column)) check.bad("shock.location", location, "is outside the 64-bit range");
    p.location = static_cast<std::int64_t>(column);
    p.trigger = check.finite("shock.trigger", keys.optional<double>("shock.trigger"));
    p.trigger2 = check.finite("shock.trigger2", keys.optional<double>("shock.trigger2"));
    p.trigger3 = check.finite("shock.trigger3", keys.optional<double>("shock.trigger3"));
    p.width = check.positive("wedge.width", keys.optional<std::int64_t>("wedge.width"));
    p.height = check.positive("wedge.height", keys.optional<std::int64_t>("wedge.height"));
    const double charHeight = check.positive("wedge.char_height", keys.optional<double>("wedge.char_height"));
    p.dx = (0.001 * charHeight) / static_cast<double>(p.height);
    p.dt = kWedgeTimeFactor * (p.dx / p.variables[Csound]);
    spacingFrom = fmt::format("0.001 * wedge.char_height / wedge.height with wedge.char_height = {}, wedge.height = {}",
                              charHeight, p.height);
    const char* noseKeys[2] = {"wedge.noseX", "wedge.noseY"};
    double* nose[2] = {&p.noseX, &p.noseY};
    for (int a = 0; a < 2; ++a) {
        const double value = keys.optional<double>(noseKeys[a]);
        if (!(value >= 0.0 && value < 1.0)) check.bad(noseKeys[a], value, "is out of range [0, 1)");
        *nose[a] = value;
    }
    mx = keys.optional<double>("domain.mx");
    px = keys.optional<double>("domain.px");
}

// A 1-D run takes its spacing and time step from its pulse block and places
// no shock or wedge: its shock/wedge block is read and checked as a 2-D run's
// is, but applied to nothing (its keys are named as not used).
void checkUnappliedWedgeBlock(const Keys& keys, const SolverParams& params) {
    const Keys::UseHold notApplied(keys);
    SolverParams scratch = params;
    double mx = 0.0, px = 0.0;
    std::string spacingFrom;
    readWedgeBlock(keys, scratch, mx, px, spacingFrom);
}

// v_inf_x and T_MAX default to 1.5, which is neither a gas at rest nor the
// reference temperature: a 2-D case without them is warned of (start-up log
// and run notice), with what the default gives for the case's own gas. A
// 1-D run reads neither.
void warnOfNonNeutralDefaults(const Config& c, const Keys& keys) {
    if (c.type != Solver2D) return;
    const auto absent = [&](const char* key) { return !keys.holds(key); };
    const double* v = c.params.variables;
    std::vector<std::string> warnings;
    if (absent("v_inf_x")) {
        // Lattice velocity u is u c0 / sqrt(1.4 THETA0) m/s, and Mach u / sqrt(1.4 T) at lattice temperature T.
        warnings.push_back(fmt::format(
            "{}: v_inf_x is missing: its default {} (lattice velocity) gives an inflow at Mach {:.2f} ({:.1f} m/s, "
            "at T_MAX = {}); write v_inf_x: 0.0 for a gas at rest",
            keys.check().file(), c.v_inf_x, c.v_inf_x / std::sqrt(kModelGamma * c.T_MAX),
            c.v_inf_x * v[Csound] / kWedgeTimeFactor, c.T_MAX));
    }
    if (absent("T_MAX")) {
        warnings.push_back(fmt::format(
            "{}: T_MAX is missing: its default {} (lattice temperature) gives a left state at {:.1f} K "
            "(physics.temperature = {} K is T_MAX {}); write T_MAX: {} for a left state at that temperature",
            keys.check().file(), c.T_MAX, c.T_MAX / Pipeline2D::THETA0 * v[Temperature], v[Temperature],
            Pipeline2D::THETA0, Pipeline2D::THETA0));
    }
    for (const std::string& warning : warnings) {
        if (c.logger) c.logger->warn("{}", warning);
        run_notices::add(run_notices::Kind::InputWarning, warning);
    }
}

// Where a step reads the flow around the geometric wedge's body: the image
// points of its band cells reach `ahead` of the nose, `behind` the rear face
// and `side` beyond the two faces (in cells), and every image point with its
// interpolation corners and their neighbours must lie in columns whose fields
// the step writes: `column` cells in from the lattice's left and right edges
// (rows: one cell).
struct WedgeReach {
    double ahead, behind, side;
    unsigned column;
};
// Constant weights: one cell along the face's normal from a foot point taken
// from the cell's truncated position (up to one cell more); one cell ahead of
// the nose and behind the rear face.
constexpr WedgeReach kConstantWeightReach{2.0, 2.0, 2.0, 1};
// Dynamic weights: the fixed image displacement ahead of the nose and beside
// the faces (its slope rounded up to a hundredth of a cell), or the one behind
// the rear face; the three edge columns on either side copy populations and
// write no fields.
const WedgeReach kDynamicWeightReach{-wedge_images::kFixedDx, wedge_images::kRearDx,
                                     std::ceil(wedge_images::kDynamicSlopeDouble * 100.0) / 100.0, 4};

// A geometric wedge that a step places must fit the lattice: its body with
// the reach of the step's image points lies within columns `column` to
// W - 1 - `column` and rows 1 to H - 2. (A body that reaches past an edge
// takes its image states from clamped points inside the body, or from fields
// nothing writes, and its not-a-number states spread into the flow.)
void checkWedgeFits(const Config& c, const ValueChecks& check) {
    const bool dynamic = c.dynamicWeights;
    if (c.type != Solver2D || !(dynamic || (c.boundary_enable && c.default_boundary))) return;
    const SolverParams& p = c.params;
    const WedgeReach reach = dynamic ? kDynamicWeightReach : kConstantWeightReach;
    const double W = c.dims.sim.x, H = c.dims.sim.y;
    const double nx = W * p.noseX, ny = H * p.noseY, h = 0.5 * static_cast<double>(p.height);
    const double left = nx - reach.ahead, right = nx + static_cast<double>(p.width) + reach.behind;
    const double low = ny - h - reach.side, high = ny + h + reach.side;
    const double first = reach.column, last = W - 1.0 - reach.column;
    if (left >= first && right <= last && low >= 1.0 && high <= H - 2.0) return;
    check.fail(fmt::format(
        "{}: the wedge (wedge.noseX = {}, wedge.noseY = {}, wedge.width = {}, wedge.height = {}) does not fit the {} x "
        "{} lattice (simulation.domain): {} places it, and its body with the cells the step reads around it ({} ahead "
        "of the nose, {} behind, {} beside each face) spans x = {:.2f} to {:.2f} and y = {:.2f} to {:.2f}, which must "
        "lie within x = {} to {} and y = 1 to {}; make the wedge smaller or move its nose",
        check.file(), p.noseX, p.noseY, p.width, p.height, c.dims.sim.x, c.dims.sim.y,
        dynamic ? "the dynamic-weight step (runtime.solver.Dynamic_weights: true) always"
                : "the constant-weight step (general_boundaries: boundary_enable true, default_boundary true)",
        reach.ahead, reach.behind, reach.side, left, right, low, high, first, last, c.dims.sim.y - 2));
}

// The lattice gas has the model's gamma: another value of physics.gamma only
// rescales the speed of sound, and with it the time step. Warned of on the
// start-up log and as a run notice; the run goes on.
void warnOfGamma(const Config& c, const ValueChecks& check) {
    const double gamma = c.params.variables[Gamma];
    if (gamma == kModelGamma) return;
    const double* v = c.params.variables;
    const std::string warning = fmt::format(
        "{}: physics.gamma = {}: the model's gas has gamma {} whatever the case says; another value changes only the "
        "speed of sound sqrt(gamma R T), here {:.2f} m/s instead of {:.2f} m/s, and with it the time step",
        check.file(), gamma, kModelGamma, v[Csound], std::sqrt((kModelGamma * v[GasConstant]) * v[Temperature]));
    if (c.logger) c.logger->warn("{}", warning);
    run_notices::add(run_notices::Kind::InputWarning, warning);
}

// A present key of an optional step must convert, whichever key ends the step.
void checkOptionalBlocks(const Keys& keys) {
    for (const char* key : kBoundaryFileKeys) keys.pathIfPresent(key);
    for (const char* key : {"bc_scale", "v_inf_x", "T_MAX"}) keys.convertsIfPresent<double>(key);
    for (const char* key : kPulseKeys) keys.convertsIfPresent<double>(key);
    for (const char* key : kShockKeys) keys.convertsIfPresent<double>(key);
    for (const char* key : kWedgeIntegerKeys) keys.convertsIfPresent<std::int64_t>(key);
    for (const char* key : kWedgeRealKeys) keys.convertsIfPresent<double>(key);
}

// A boundary file that exists must be a regular file: the readers never wait
// on a FIFO or read a directory or a device.
void checkBoundaryFile(const ValueChecks& check, const char* key, const std::string& path) {
    if (path.empty()) return;
    const std::string problem = input_files::notARegularFile(path);
    if (!problem.empty()) check.fail(fmt::format("{}: {} = {} {}", check.file(), key, quotedText(path), problem));
}

std::string pulseSpacingSource(const SolverParams& p) { return fmt::format("simulation.domain.dx = {}", p.dx); }

// Checks the grid spacing and time step (`spacingFrom` names where the spacing
// came from), then derives the relaxation parameter, which must lie in (0, 1].
void relax(SolverParams& p, const ValueChecks& check, const std::string& spacingFrom) {
    if (!finitePositive(p.dx))
        check.fail(fmt::format("{}: the grid spacing dx = {} (from {}) must be finite and positive", check.file(), p.dx,
                               spacingFrom));
    if (!finitePositive(p.dt))
        check.fail(fmt::format("{}: the time step dt = {} (from dx = {} and the speed of sound {}; dx from {}) must be "
                               "finite and positive",
                               check.file(), p.dt, p.dx, p.variables[Csound], spacingFrom));
    const double nu = p.variables[Viscosity];
    const double tau = p.dt * ((nu / (p.dx * p.dx)) * p.dt);
    p.beta = tau;
    p.beta = p.dt / (p.dt + (tau + tau));
    if (!(p.beta > 0.0 && p.beta <= 1.0))
        check.fail(fmt::format("{}: the relaxation parameter beta = {} (from physics.viscosity = {}, dx = {}, dt = {}) "
                               "must lie in (0, 1]",
                               check.file(), p.beta, nu, p.dx, p.dt));
}

// The groups of an optional block as the file writes them (sections or keys),
// for naming the block as a whole.
const char* const kWedgeGroups[] = {"shock", "wedge", "domain"};
const char* const kPulseGroups[] = {"simulation.domain.dx", "simulation.probes", "simulation.pulse",
                                    "characteristics"};

// Adds to `out` the keys of the loaded case that the run does not use, each
// with the reason: the optional block its dimension does not use (1-D: the
// shock/wedge block; 2-D: the pulse block, but for the spacing it gives when
// it is the only block that does), the rest of an optional block that ended
// at an absent key, required keys whose value asks for what a 1-D run does
// not do, and boundary files the run does not read.
void noteWhatTheRunDoesNotUse(const Config& c, const Keys& keys, bool wedgeSpacing, config_detail::FileKeys& out) {
    const auto group = [&](const char* subject, const auto& names, const char* except, std::string reason) {
        config_detail::UnusedGroup g{subject, {}, std::move(reason)};
        for (const char* name : names)
            if (keys.holds(name) && (!except || std::strcmp(name, except) != 0)) g.names.push_back(name);
        if (!g.names.empty()) out.unusedGroups.push_back(std::move(g));
    };
    keys.noteIncompleteBlock("boundary_files block", kBoundaryBlock, out.unused);
    const SolverParams& p = c.params;
    if (c.type == Solver1D) {
        group("the shock/wedge block", kWedgeGroups, nullptr,
              "a 1-D run takes its grid spacing and time step from its pulse block (simulation.domain.dx) and places "
              "no shock or wedge");
        const std::pair<const char*, std::int32_t> walls[] = {{"wall_boundaries.x", p.boundary_px_id},
                                                              {"wall_boundaries.y", p.boundary_py_id}};
        for (const auto& [key, id] : walls) {
            if (id != 0)
                out.unused[key] = fmt::format("a 1-D run holds no edges (its row is periodic), so edge condition {} "
                                              "is not applied (0: none)",
                                              id);
        }
        if (p.riemann) out.unused["riemann"] = "a 1-D run starts from its pulse, not from a shock tube (riemann: true)";
        if (c.boundary_enable)
            out.unused["general_boundaries.boundary_enable"] = "a 1-D run places no body (boundary_enable: true)";
        if (c.nozzle_flow)
            out.unused["general_boundaries.nozzle_flow"] = "a 1-D run holds no nozzle inflow (nozzle_flow: true)";
    } else {
        keys.noteIncompleteBlock("shock/wedge block", kWedgeBlock, out.unused);
        if (wedgeSpacing)
            group("the pulse block", kPulseGroups, nullptr,
                  "a 2-D run takes its grid spacing and time step from the shock/wedge block (wedge.char_height / "
                  "wedge.height) and places no pulse and no probes");
        else
            group("the pulse block", kPulseGroups, "simulation.domain.dx",
                  "a 2-D run places no pulse and no probes (of the pulse block it takes simulation.domain.dx alone, "
                  "for its grid spacing, as its shock/wedge block is incomplete)");
    }

    // The boundary files: named when the run will not read them.
    std::string notRead;
    if (c.type == Solver1D) {
        notRead = "a 1-D run places no body and reads no boundary file";
    } else if (!c.readsBoundaryFiles()) {
        notRead = fmt::format(
            "the run reads no boundary file: {}, and general_boundaries.nozzle_flow is false (no nozzle chamber)",
            c.dynamicWeights ? "the dynamic-weight step (runtime.solver.Dynamic_weights: true) places the geometric "
                               "wedge of the wedge keys whatever general_boundaries says"
            : !c.boundary_enable ? "general_boundaries.boundary_enable is false (no body)"
                                 : "general_boundaries.default_boundary is true (the body is the geometric wedge of "
                                   "the wedge keys)");
    } else if (c.boundary_path.empty()) {
        notRead = "the normals are read with the mask, and boundary_files.boundary is empty";
    }
    const std::pair<const char*, const std::string*> files[] = {{"boundary_files.boundary", &c.boundary_path},
                                                                {"boundary_files.normals", &c.normal_path}};
    for (const auto& [key, path] : files) {
        if (!notRead.empty() && !path->empty() && !out.unused.count(key)) out.unused[key] = notRead;
    }
}

// The two forms of the case file share one list of load steps. The current
// form reports through the load wrappers to its logger (a failing required
// step ends the load with the fixed error, a failing optional step logs its
// what-text) and writes its lines and tables; the older form writes nothing,
// lets a failing required step's exception through unchanged and skips the
// rest of a failing optional step in silence. A refused value ends the load
// in either form, and a step keeps whatever it assigned before it failed.
enum class CaseForm { Current, Older };

struct CaseStep {
    enum Kind {
        Required,   // the step's failure ends the load
        Optional,   // the step ends at its first absent key; the load goes on
        Unwrapped,  // a computation or check between steps, outside the wrappers
    };
    enum Forms { Both, CurrentOnly, OlderOnly };

    Kind kind;
    Forms forms;
    std::string what;  // the what-text the current form logs when the step fails
    std::function<void()> run;

    bool readBy(CaseForm form) const {
        return forms == Both || (forms == CurrentOnly) == (form == CaseForm::Current);
    }
};

// What the steps share while a case file loads.
struct CaseLoad {
    CaseLoad(CaseForm form_, const std::string& path) : form(form_), check(kKind, path) {}

    // The current form writes the steps' information lines and console output.
    bool reports() const { return form == CaseForm::Current; }
    // A 1-D case of the current form: its run takes the grid spacing and time
    // step from the pulse block alone.
    bool pulseSpacingOnly(const Config& c) const { return form == CaseForm::Current && c.type == Solver1D; }
    // A 2-D run of the current form: a spacing it takes from the pulse block
    // steps at the 2-D lattice's sound speed.
    bool twoDimensionalRun(const Config& c) const { return form == CaseForm::Current && c.type == Solver2D; }
    const Keys& keys() const { return *keys_; }

    CaseForm form;
    ValueChecks check;
    YAML::Node root;
    std::optional<Keys> keys_;  // set once the file has parsed
    DomainSize domain;
    bool inputNamesKnown = false;  // the boundary files' keys have been read (or found absent)
    bool pulseBlock = false;
    std::string wedgeSpacing;  // the inputs of the wedge's spacing; empty without a wedge block
};

void runCaseSteps(const CaseLoad& load, std::shared_ptr<spdlog::logger>& logger, const std::vector<CaseStep>& steps) {
    const CaseForm form = load.form;
    for (const CaseStep& step : steps) {
        if (!step.readBy(form)) continue;
        if (step.kind == CaseStep::Unwrapped) {
            step.run();
        } else if (form == CaseForm::Current) {
            if (step.kind == CaseStep::Required) loadRequired(logger, step.what, step.run);
            else loadOptional(logger, step.what, step.run);
        } else if (step.kind == CaseStep::Required) {
            step.run();
        } else {
            try {
                step.run();
            } catch (const std::exception&) {
            }
        }
    }
}

// The steps of the case file in load order; `fileWhat` is the what-text of
// the parse. Fields are assigned as their keys are read.
std::vector<CaseStep> caseFileSteps(Config& c, CaseLoad& load, const std::string& fileWhat) {
    using S = CaseStep;
    const ValueChecks& check = load.check;
    SolverParams& params = c.params;
    return {
        {S::Required, S::Both, fileWhat,
         [&] {
             load.root = config_detail::loadYamlFile(check);
             load.keys_.emplace(check, load.root);
         }},
        {S::Unwrapped, S::CurrentOnly, "", [&] { checkOptionalBlocks(load.keys()); }},
        {S::Required, S::OlderOnly, "Precision",
         [&] {
             c.precision_str = load.keys().required<std::string>("simulation.precision");
             c.selected_precision = precision_map[c.precision_str];
         }},

        // Domain and dimension.
        {S::Required, S::Both, "Simulation domain",
         [&] {
             load.domain = readDomain(load.keys());
             c.type = dimensionOf(load.domain);
             if (load.reports())
                 c.logger->info("Simulation Domain Loaded (voxels): x={}, y={}, z={}", load.domain.x, load.domain.y,
                                load.domain.z);
         }},
        {S::Unwrapped, S::Both, "", [&] { checkDomain(check, c.type, load.domain); }},

        {S::Required, S::Both, "Physical Properties",
         [&] {
             if (load.reports()) c.logger->info("Loading Physical Properties:");
             readPhysics(load.keys(), params);
             params.cv = load.keys().required<double>("physics.cv");
         }},
        {S::Unwrapped, S::CurrentOnly, "", [&] { warnOfGamma(c, check); }},
        {S::Unwrapped, S::Both, "", [&] { c.dims.sim = toDim3(load.domain); }},

        {S::Required, S::Both, "Render window / solver runtime settings",
         [&] {
             c.dims.screen = readWindow(load.keys(), "x", "y");
             c.mode = load.keys().required<bool>("runtime.solver.alphaMode");
             c.dynamicWeights = load.keys().required<bool>("runtime.solver.Dynamic_weights");
             if (load.reports()) c.logger->info("Render window loaded: x={}, y={}", c.dims.screen.x, c.dims.screen.y);
         }},

        // One step of the current form, in two parts: the older form reads only the wall ids.
        {S::Required, S::Both, "Wall/general boundary settings", [&] { readWallIds(load.keys(), params); }},
        {S::Required, S::CurrentOnly, "Wall/general boundary settings",
         [&] {
             c.boundary_enable = load.keys().required<bool>("general_boundaries.boundary_enable");
             c.default_boundary = load.keys().required<bool>("general_boundaries.default_boundary");
             c.nozzle_flow = load.keys().required<bool>("general_boundaries.nozzle_flow");
         }},

        {S::Required, S::CurrentOnly, "Riemann setting",
         [&] { params.riemann = load.keys().required<bool>("riemann"); }},

        {S::Optional, S::CurrentOnly, "No boundary file specified",
         [&] {
             const Keys& keys = load.keys();
             c.boundary_path = keys.path("boundary_files.boundary", false);
             checkBoundaryFile(check, "boundary_files.boundary", c.boundary_path);
             c.normal_path = keys.path("boundary_files.normals", false);
             checkBoundaryFile(check, "boundary_files.normals", c.normal_path);
         }},
        {S::Unwrapped, S::CurrentOnly, "", [&] { load.inputNamesKnown = true; }},
        // Each read on its own: their defaults are not neutral.
        {S::Optional, S::CurrentOnly, "No bc_scale",
         [&] { params.bc_scale = check.finite("bc_scale", load.keys().optional<double>("bc_scale")); }},
        {S::Optional, S::CurrentOnly, "No v_inf_x",
         [&] { c.v_inf_x = check.finite("v_inf_x", load.keys().optional<double>("v_inf_x")); }},

        {S::Optional, S::CurrentOnly, "No T_MAX",
         [&] { c.T_MAX = check.positive("T_MAX", load.keys().optional<double>("T_MAX")); }},
        {S::Unwrapped, S::CurrentOnly, "", [&] { warnOfNonNeutralDefaults(c, load.keys()); }},

        // Pulse block: spacing, time step and the probe and pulse offsets.
        {S::Optional, S::Both, "The setup is NOT for Gaussian Pulse",
         [&] {
             Keys::UseHold offsetsHeld(load.keys());
             const PulseOffsets offsets = readPulseInputs(load.keys(), params, c.dt_ref, offsetsHeld);
             pulseQuantities(offsets, load.domain.x, c.type == Solver1D, params, check);
             offsetsHeld.commit();
             // dt = one lattice sound speed per step: the 2-D lattice's when
             // a 2-D case takes its spacing from this block.
             params.dt = (load.twoDimensionalRun(c) ? kWedgeTimeFactor : kPulseTimeFactor) *
                         (params.dx / params.variables[Csound]);
             load.pulseBlock = true;
             // Kept: a pulse case's console output includes its speed of sound, on a line of its own.
             if (load.reports()) std::cout << params.variables[Csound] << std::endl;
         }},

        // Shock and wedge block: its spacing and time step replace the pulse's,
        // except in a 1-D run, which uses none of it (the older form, which no
        // run reads, applies it whatever the dimension).
        {S::Optional, S::Both, "The setup is NOT for Gaussian Pulse",
         [&] {
             if (load.pulseSpacingOnly(c)) checkUnappliedWedgeBlock(load.keys(), params);
             else readWedgeBlock(load.keys(), params, c.mx, c.px, load.wedgeSpacing);
         }},
        {S::Unwrapped, S::Both, "",
         [&] {
             if (!load.pulseBlock && load.wedgeSpacing.empty())
                 refuseWithoutSpacing(load.keys(), load.pulseSpacingOnly(c));
         }},

        {S::Required, S::Both, "Events",
         [&] {
             std::vector<EventParse> list = readEvents(load.root, "events", load.keys());
             for (EventParse& event : list) {
                 if (event.name == "EXT") c.exit_step = static_cast<std::int32_t>(event.time);
                 c.events.push_back(std::move(event));
             }
         }},

        {S::Required, S::CurrentOnly, "Fields to rasterize",
         [&] {
             const Keys& keys = load.keys();
             const char* section = "fields_to_rasterize";
             for (const config_detail::NamedEntry& entry :
                  keys.namedEntries(mappingSection(load.root, section, keys), section)) {
                 FieldRasterConfig field;
                 field.name = entry.name;
                 field.output = keys.entryPath(entry, "output");
                 field.max = check.finite(entry.key("max"), keys.entry<float>(entry, "max"));
                 field.min = check.finite(entry.key("min"), keys.entry<float>(entry, "min"));
                 field.id = keys.entry<std::int32_t>(entry, "id");
                 if (field.id < 0 || field.id > 6) check.bad(entry.key("id"), field.id, "is out of range (0 to 6)");
                 field.autoset = keys.entry<bool>(entry, "autoset");
                 c.fields_to_raster.push_back(std::move(field));
             }
         }},

        {S::Required, S::Both, "Capture events",
         [&] { c.capture_events = readEvents(load.root, "capture_events", load.keys()); }},

        {S::Required, S::Both, "Output path", [&] { c.output_path = load.keys().path("output.path", true); }},

        {S::Unwrapped, S::Both, "",
         [&] {
             relax(params, check, load.wedgeSpacing.empty() ? pulseSpacingSource(params) : load.wedgeSpacing);
         }},
        {S::Unwrapped, S::CurrentOnly, "",
         [&] {
             if (!load.wedgeSpacing.empty()) checkWedgeFits(c, check);
         }},
    };
}

}  // namespace

std::string snapshotName(const std::string& output_path, double time) {
    return output_path + std::to_string(std::llround(time));
}

Config::Config(std::shared_ptr<SettingsConfig>& settings, std::string path, std::shared_ptr<spdlog::logger>& logger_,
               const std::vector<RunOutput>& other_outputs)
    : logger(logger_), source_path(path) {
    if (!settings) throw std::invalid_argument("Config needs the loaded settings");
    if (!logger) throw std::invalid_argument("Config needs a logger to report to");

    const std::string cwd = config_detail::workingDirectory();
    logger->info("Loading Configuration...");
    std::cout << "Loading Configuration..." << std::flush;
    logger->info("Attempting to Load configuration settings");

    CaseLoad load(CaseForm::Current, path);
    try {
        refusing(logger, [&] {
            runCaseSteps(load, logger,
                         caseFileSteps(*this, load, "Case file (path: " + cwd + ", given: " + path + ")"));
            config_detail::checkRunFiles(*this, *settings, other_outputs, load.check);
        });
    } catch (...) {
        // The refusal reaches the logs held back so far, but never a file this
        // run reads: before the boundary files' names are known, a file there
        // that is not a log is left as it is.
        try {
            logging::releaseHeldFiles(config_detail::inputFiles(settings->source_path, path, this, settings.get()),
                                      load.inputNamesKnown ? logging::ExistingFiles::Replace
                                                           : logging::ExistingFiles::KeepUnlessLog);
        } catch (...) {
        }
        throw;
    }
    auto fileKeys = std::make_shared<config_detail::FileKeys>();
    fileKeys->root = load.root;
    noteWhatTheRunDoesNotUse(*this, load.keys(), !load.wedgeSpacing.empty(), *fileKeys);
    source_keys = std::move(fileKeys);

    // Opened once nothing the run writes can replace a file it reads.
    casefile_log = createFolderLogger(*settings, "casefile_log", "casefile.log");
    casefile_log->set_pattern("%v");
    log_physical_parameters();
    log_computed_parameters();

    logger->info("Done!");
    std::cout << "Done!" << std::endl;
    logger->flush();
}

Config::Config(std::shared_ptr<SettingsConfig>& /*settings*/, std::string path, bool /*flag*/) : source_path(path) {
    CaseLoad load(CaseForm::Older, path);
    refusing(nullptr, [&] { runCaseSteps(load, logger, caseFileSteps(*this, load, "")); });
}

void Config::update(std::string path) {
    const ValueChecks check(kKind, path);
    refusing(logger, [&] {
        // Everything is read into copies and checked; the object changes only
        // once the whole file has loaded.
        const YAML::Node file = config_detail::loadYamlFile(check);
        const Keys keys(check, file);
        const std::string precision = keys.required<std::string>("simulation.precision");
        const DomainSize domain = readDomain(keys);
        checkDomain(check, type, domain);  // the dimension stays the object's own
        SolverParams p = params;
        double dtRef = dt_ref;
        Keys::UseHold offsetsHeld(keys);
        const PulseOffsets offsets = readPulseInputs(keys, p, dtRef, offsetsHeld);
        const dim3 screen = readWindow(keys, "width", "height");
        readPhysics(keys, p);
        p.dt = kWedgeTimeFactor * (p.dx / p.variables[Csound]);
        pulseQuantities(offsets, domain.x, type == Solver1D, p, check);
        relax(p, check, pulseSpacingSource(p));

        selected_precision = precision_map[precision];
        precision_str = precision;
        source_path = path;
        params = p;
        dt_ref = dtRef;
        dims.sim = toDim3(domain);
        dims.screen = screen;
    });
    log_physical_parameters();
    log_computed_parameters();
    if (logger) logger->flush();
}

void Config::log_table(const std::string& title, const std::vector<Row>& rows) {
    if (!casefile_log) return;  // built by the loader that creates no loggers
    writeParameterTable(*casefile_log, title, rows, table_width, col_name, col_value, col_unit, separator);
}

void Config::log_physical_parameters() {
    const double* v = params.variables;
    log_table("Physical Parameters", {
                                         {"Temperature", fmt::format("{:.5f}", v[Temperature]), "K"},
                                         {"Gas Constant", fmt::format("{:.5f}", v[GasConstant]), "J/(kg·K)"},
                                         {"Gamma", fmt::format("{:.5f}", v[Gamma]), "-"},
                                         {"μ", fmt::format("{:.5f}", v[Viscosity]), "Pa·s"},
                                         {"Pressure", fmt::format("{:.5f}", v[Pressure]), "Pa"},
                                         {"Speed of Sound", fmt::format("{:.5f}", v[Csound]), "m/s"},
                                         {"Probe Offset", fmt::format("{:.5f}", 0.1), "m"},
                                         {"Precision", precision_str, "-"},
                                     });
}

void Config::log_computed_parameters() {
    log_table("Computed Parameters", {
                                         {"β", fmt::format("{:.5f}", params.beta), ""},
                                         {"c", fmt::format("{:.5f}", cs), ""},
                                         {"Δx", fmt::format("{:e}", params.dx), ""},
                                         {"Δt", fmt::format("{:e}", params.dt), ""},
                                     });
}

namespace {

// runtime.encoding.enabled: false asks for no video, but the direct renderer
// encodes one for each raster field of a 2-D run whatever it says.
void noteVideosWrittenAnyway(const SettingsConfig& settings, const Config& config, config_detail::FileKeys& file) {
    if (config.type != Solver2D || settings.contextProvider != DIRECT || config.fields_to_raster.empty()) return;
    const YAML::Node& root = file.root;
    if (!root.IsMap() || !root["runtime"].IsMap() || !root["runtime"]["encoding"].IsMap()) return;
    bool enabled = true;
    if (!YAML::convert<bool>::decode(root["runtime"]["encoding"]["enabled"], enabled) || enabled) return;
    const std::size_t n = config.fields_to_raster.size();
    file.unused["runtime.encoding.enabled"] = fmt::format(
        "the direct renderer encodes a video for each entry of fields_to_rasterize whatever it says ({} {} in case "
        "file {}); fields_to_rasterize: {{}} writes none",
        n, n == 1 ? "video" : "videos", quotedText(config.source_path));
}

}  // namespace

void warnOfUnknownKeys(SettingsConfig& settings, Config& config) {
    std::vector<std::string> warnings;
    const auto check = [&](const char* kind, const std::string& path,
                           std::shared_ptr<const config_detail::FileKeys>& file) {
        if (!file) return;
        for (std::string& warning : config_detail::unknownKeys(ValueChecks(kind, path), *file))
            warnings.push_back(std::move(warning));
        file.reset();  // the parsed tree is not needed for the run
    };
    if (settings.source_keys) {
        auto withRun = std::make_shared<config_detail::FileKeys>(*settings.source_keys);
        noteVideosWrittenAnyway(settings, config, *withRun);
        settings.source_keys = std::move(withRun);
    }
    check(kSettingsKind, settings.source_path, settings.source_keys);
    check(kKind, config.source_path, config.source_keys);
    // The trees' many small blocks go back to the system, not only to the
    // allocator's free lists: the run's set-up sees that memory as available.
    malloc_trim(0);
    for (const std::string& warning : warnings) {
        if (config.casefile_log) config.casefile_log->warn("{}", warning);
        run_notices::add(run_notices::Kind::UnknownKey, warning);
    }
}
