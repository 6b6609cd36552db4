#include "Configuration/Config.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <initializer_list>
#include <iostream>
#include <limits>

#include "Configuration/Log.h"
#include "Configuration/SettingsConfig.h"
#include "Configuration/config_checks.h"
#include "Configuration/load_wrappers.h"
#include "Configuration/logging.h"
#include "Configuration/option_maps.h"

using config_detail::escaped;
using config_detail::refusing;
using config_detail::ValueChecks;

namespace {

constexpr const char* kKind = "Case";
constexpr double kPulseTimeFactor = 1.1832159566199232;   // sqrt(1.4)
constexpr double kWedgeTimeFactor = 0.9885016944851435;   // sqrt(1.4 * 0.697954)
constexpr double kInt64Limit = 9223372036854775808.0;     // 2^63

bool fitsInt64(double v) { return v >= -kInt64Limit && v < kInt64Limit; }
bool finitePositive(double v) { return v > 0.0 && std::isfinite(v); }

// Walks a dotted key path from the root; a missing key gives an undefined node.
YAML::Node lookup(const YAML::Node& root, const std::string& dotted) {
    YAML::Node node = root;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        const std::size_t dot = dotted.find('.', start);
        const std::string key = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
        const YAML::Node& parent = node;
        YAML::Node child = parent[key];
        if (!child.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
        node.reset(child);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return node;
}

// The first key of `keys` that is missing or does not convert to double, as a
// short reason; empty when every key is usable.
std::string firstUnusableKey(const YAML::Node& root, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const YAML::Node node = lookup(root, key);
        if (!node.IsDefined()) return std::string("missing ") + key;
        try {
            (void)node.as<double>();
        } catch (const std::exception&) {
            return std::string(key) + " is not a number";
        }
    }
    return {};
}

// Refuses a case whose grid spacing and time step no block defines, naming the
// first missing or unusable key of each block.
[[noreturn]] void refuseWithoutSpacing(const ValueChecks& check, const YAML::Node& file) {
    const std::string pulseReason =
        firstUnusableKey(file, {"simulation.probes.offset", "simulation.probes.offset_static", "simulation.pulse.offset",
                                "characteristics.amplitude", "characteristics.dt", "characteristics.sigma",
                                "simulation.domain.dx"});
    const std::string wedgeReason =
        firstUnusableKey(file, {"shock.P_ratio", "shock.T_ratio", "shock.location", "shock.trigger", "shock.trigger2",
                                "shock.trigger3", "wedge.width", "wedge.height", "wedge.char_height"});
    check.fail(fmt::format("{} has neither a complete pulse block ({}) nor a complete shock/wedge block ({}): the grid "
                           "spacing and time step are undefined",
                           check.file(), pulseReason.empty() ? "a value does not convert" : pulseReason,
                           wedgeReason.empty() ? "a value does not convert" : wedgeReason));
}

// A mapping section of the case file: missing is an error, empty (null) is an
// empty mapping, anything but a mapping is an error.
YAML::Node mappingSection(const YAML::Node& root, const char* key) {
    const YAML::Node node = root[key];
    if (!node.IsDefined()) throw std::runtime_error(std::string("missing section ") + key);
    if (node.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap()) throw std::runtime_error(std::string(key) + " is not a mapping");
    return node;
}

// Event times are microseconds of simulated time from the start (or, for the
// armed events, from the trigger): never negative.
std::vector<EventParse> readEvents(const YAML::Node& root, const char* key, const ValueChecks& check) {
    std::vector<EventParse> list;
    const YAML::Node section = mappingSection(root, key);
    for (auto it = section.begin(); it != section.end(); ++it) {
        EventParse event;
        event.name = it->first.as<std::string>();
        const std::int32_t time = it->second["time"].as<std::int32_t>();
        if (time < 0) check.bad(fmt::format("{}.{}.time", key, escaped(event.name)), time, "must not be negative");
        event.time = static_cast<double>(time);
        list.push_back(std::move(event));
    }
    return list;
}

struct DomainSize {
    std::uint64_t x = 0, y = 0, z = 0;
};

DomainSize readDomain(const YAML::Node& file) {
    const YAML::Node domain = file["simulation"]["domain"];
    DomainSize d;
    d.x = domain["Nx"].as<std::uint64_t>();
    d.y = domain["Ny"].as<std::uint64_t>();
    d.z = domain["Nz"].as<std::uint64_t>();
    return d;
}

SolverType dimensionOf(const DomainSize& d) {
    return static_cast<SolverType>(static_cast<int>(d.x > 1) + static_cast<int>(d.y > 1) + static_cast<int>(d.z > 1) -
                                   1);
}

// Sizes are stored in 32 bits; a 2-D lattice needs room for the 7 x 7 stencil,
// a 1-D one extends along x.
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
    }
}

dim3 toDim3(const DomainSize& d) {
    return dim3(static_cast<unsigned>(d.x), static_cast<unsigned>(d.y), static_cast<unsigned>(d.z));
}

// The render window under `render_window` with the given key names.
dim3 readWindow(const YAML::Node& file, const char* xKey, const char* yKey, const ValueChecks& check) {
    const YAML::Node rw = file["render_window"];
    const std::uint64_t size[2] = {rw[xKey].as<std::uint64_t>(), rw[yKey].as<std::uint64_t>()};
    for (int a = 0; a < 2; ++a) {
        if (size[a] < 1 || size[a] > std::numeric_limits<std::uint32_t>::max())
            check.bad(std::string("render_window.") + (a == 0 ? xKey : yKey), size[a],
                      "is out of range (the window is at least 1 by 1)");
    }
    return dim3(static_cast<unsigned>(size[0]), static_cast<unsigned>(size[1]), 1);
}

// The gas properties (without cv), each assigned as read, then the speed of
// sound and the density, which must come out finite and positive too.
void readPhysics(const YAML::Node& file, SolverParams& p, const ValueChecks& check) {
    const YAML::Node physics = file["physics"];
    double* v = p.variables;
    v[Temperature] = check.positive("physics.temperature", physics["temperature"].as<double>());
    v[GasConstant] = check.positive("physics.GasConstant", physics["GasConstant"].as<double>());
    v[Gamma] = check.positive("physics.gamma", physics["gamma"].as<double>());
    v[Viscosity] = check.nonNegative("physics.viscosity", physics["viscosity"].as<double>());
    v[Pressure] = check.positive("physics.pressure", physics["pressure"].as<double>());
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

// The pulse block's own keys: the three offsets (returned), the amplitude, the
// reference time step, the pulse width and the grid spacing (assigned as read).
struct PulseOffsets {
    double probe = 0.0, probeStatic = 0.0, pulse = 0.0;
};

PulseOffsets readPulseInputs(const YAML::Node& file, SolverParams& p, double& dtRef, const ValueChecks& check) {
    const YAML::Node simulation = file["simulation"];
    PulseOffsets offsets;
    offsets.probe = simulation["probes"]["offset"].as<double>();
    offsets.probeStatic = simulation["probes"]["offset_static"].as<double>();
    offsets.pulse = simulation["pulse"]["offset"].as<double>();
    const YAML::Node characteristics = file["characteristics"];
    p.A = check.finite("characteristics.amplitude", characteristics["amplitude"].as<double>());
    dtRef = characteristics["dt"].as<double>();
    p.sigma = check.nonZero("characteristics.sigma", characteristics["sigma"].as<double>());
    p.dx = check.positive("simulation.domain.dx", simulation["domain"]["dx"].as<double>());
    return offsets;
}

// Offsets in cells (nearest, halves away from zero) and the centre cell.
void pulseQuantities(const PulseOffsets& offsets, std::uint64_t nx, SolverParams& p, const ValueChecks& check) {
    const std::pair<const char*, double> list[] = {{"simulation.probes.offset", offsets.probe},
                                                   {"simulation.probes.offset_static", offsets.probeStatic},
                                                   {"simulation.pulse.offset", offsets.pulse}};
    std::int64_t cells[3] = {};
    for (int i = 0; i < 3; ++i) {
        const double quotient = list[i].second / p.dx;
        const double rounded = std::round(quotient);
        if (!fitsInt64(rounded))
            check.fail(fmt::format("{}: {} = {} over simulation.domain.dx = {} gives {} cells, outside the 64-bit range",
                                   check.file(), list[i].first, list[i].second, p.dx, quotient));
        cells[i] = static_cast<std::int64_t>(rounded);
    }
    p.N_PROBE = cells[0];
    p.N_PROBE_STATIC = cells[1];
    p.N_PULSE = cells[2];
    p.CENTER = static_cast<std::int64_t>(nx / 2);
}

// The shock and wedge block, each field assigned (and checked) as read. Once
// the wedge's grid spacing and time step are assigned, `spacingFrom` names the
// inputs they came from.
void readWedgeBlock(const YAML::Node& file, SolverParams& p, double& mx, double& px, const ValueChecks& check,
                    std::string& spacingFrom) {
    const YAML::Node shock = file["shock"];
    const double pRatio = shock["P_ratio"].as<double>();
    const double tRatio = shock["T_ratio"].as<double>();
    const double location = shock["location"].as<double>();
    p.P_RATIO = check.positive("shock.P_ratio", pRatio);
    p.T_RATIO = check.positive("shock.T_ratio", tRatio);
    const double column = std::trunc(location);
    if (!fitsInt64(column)) check.bad("shock.location", location, "is outside the 64-bit range");
    p.location = static_cast<std::int64_t>(column);
    p.trigger = check.finite("shock.trigger", shock["trigger"].as<double>());
    p.trigger2 = check.finite("shock.trigger2", shock["trigger2"].as<double>());
    p.trigger3 = check.finite("shock.trigger3", shock["trigger3"].as<double>());
    const YAML::Node wedge = file["wedge"];
    p.width = check.positive("wedge.width", wedge["width"].as<std::int64_t>());
    p.height = check.positive("wedge.height", wedge["height"].as<std::int64_t>());
    const double charHeight = check.positive("wedge.char_height", wedge["char_height"].as<double>());
    p.dx = (0.001 * charHeight) / static_cast<double>(p.height);
    p.dt = kWedgeTimeFactor * (p.dx / p.variables[Csound]);
    spacingFrom = fmt::format("0.001 * wedge.char_height / wedge.height with wedge.char_height = {}, wedge.height = {}",
                              charHeight, p.height);
    const char* noseKeys[2] = {"noseX", "noseY"};
    double* nose[2] = {&p.noseX, &p.noseY};
    for (int a = 0; a < 2; ++a) {
        const double value = wedge[noseKeys[a]].as<double>();
        if (!(value >= 0.0 && value < 1.0))
            check.bad(std::string("wedge.") + noseKeys[a], value, "is out of range [0, 1)");
        *nose[a] = value;
    }
    const YAML::Node domain = file["domain"];
    mx = domain["mx"].as<double>();
    px = domain["px"].as<double>();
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

}  // namespace

Config::Config(std::shared_ptr<SettingsConfig>& settings, std::string path, std::shared_ptr<spdlog::logger>& logger_)
    : logger(logger_) {
    if (!settings) throw std::invalid_argument("Config needs the loaded settings");
    if (!logger) throw std::invalid_argument("Config needs a logger to report to");

    casefile_log = logging::createFileLogger("casefile_log", settings->log_path + "casefile.log");

    const std::string cwd = config_detail::workingDirectory();
    logger->info("Loading Configuration...");
    std::cout << "Loading Configuration..." << std::flush;
    casefile_log->set_pattern("%v");
    logger->info("Attempting to Load configuration settings");

    const ValueChecks check(kKind, path);
    refusing(logger, [&] {
        YAML::Node root;
        loadRequired(logger, "Config file (path: " + cwd + ", given: " + path + ")", [&] {
            root = YAML::LoadFile(path);
            check.noDuplicateKeys();
        });
        const YAML::Node& file = root;

        // Domain and dimension.
        DomainSize domain;
        loadRequired(logger, "Simulation domain", [&] {
            domain = readDomain(file);
            type = dimensionOf(domain);
            logger->info("Simulation Domain Loaded (voxels): x={}, y={}, z={}", domain.x, domain.y, domain.z);
        });
        checkDomain(check, type, domain);

        loadRequired(logger, "Physical Properties", [&] {
            logger->info("Loading Physical Properties:");
            readPhysics(file, params, check);
            params.cv = file["physics"]["cv"].as<double>();
        });
        dims.sim = toDim3(domain);

        loadRequired(logger, "Render window / solver runtime settings", [&] {
            dims.screen = readWindow(file, "x", "y", check);
            const YAML::Node solver = file["runtime"]["solver"];
            mode = solver["alphaMode"].as<bool>();
            dynamicWeights = solver["Dynamic_weights"].as<bool>();
            logger->info("Render window loaded: x={}, y={}", dims.screen.x, dims.screen.y);
        });

        log_physical_parameters();

        loadRequired(logger, "Wall/general boundary settings", [&] {
            const YAML::Node walls = file["wall_boundaries"];
            params.boundary_px_id = walls["x"].as<std::int32_t>();
            params.boundary_py_id = walls["y"].as<std::int32_t>();
            const YAML::Node general = file["general_boundaries"];
            boundary_enable = general["boundary_enable"].as<bool>();
            default_boundary = general["default_boundary"].as<bool>();
            nozzle_flow = general["nozzle_flow"].as<bool>();
        });

        loadRequired(logger, "Riemann setting", [&] { params.riemann = file["riemann"].as<bool>(); });

        loadOptional(logger, "No boundary file specified", [&] {
            const YAML::Node files = file["boundary_files"];
            boundary_path = files["boundary"].as<std::string>();
            normal_path = files["normals"].as<std::string>();
            params.bc_scale = check.finite("bc_scale", file["bc_scale"].as<double>());
            v_inf_x = check.finite("v_inf_x", file["v_inf_x"].as<double>());
        });

        loadOptional(logger, "No T_MAX", [&] { T_MAX = check.positive("T_MAX", file["T_MAX"].as<double>()); });

        // Pulse block: spacing, time step and the probe and pulse offsets.
        bool pulseBlock = false;
        loadOptional(logger, "The setup is NOT for Gaussian Pulse", [&] {
            const PulseOffsets offsets = readPulseInputs(file, params, dt_ref, check);
            pulseQuantities(offsets, domain.x, params, check);
            params.dt = kPulseTimeFactor * (params.dx / params.variables[Csound]);
            pulseBlock = true;
            std::cout << params.variables[Csound] << std::endl;
        });

        // Shock and wedge block: its spacing and time step replace the pulse's.
        std::string wedgeSpacing;
        loadOptional(logger, "The setup is NOT for Gaussian Pulse",
                     [&] { readWedgeBlock(file, params, mx, px, check, wedgeSpacing); });
        if (!pulseBlock && wedgeSpacing.empty()) refuseWithoutSpacing(check, file);

        loadRequired(logger, "Events", [&] {
            std::vector<EventParse> list = readEvents(file, "events", check);
            for (EventParse& event : list) {
                if (event.name == "EXT") exit_step = static_cast<std::int32_t>(event.time);
                events.push_back(std::move(event));
            }
        });

        loadRequired(logger, "Fields to rasterize", [&] {
            const YAML::Node section = mappingSection(file, "fields_to_rasterize");
            for (auto it = section.begin(); it != section.end(); ++it) {
                FieldRasterConfig field;
                field.name = it->first.as<std::string>();
                const std::string key = "fields_to_rasterize." + escaped(field.name);
                const YAML::Node entry = it->second;
                field.output = entry["output"].as<std::string>();
                field.max = check.finite(key + ".max", entry["max"].as<float>());
                field.min = check.finite(key + ".min", entry["min"].as<float>());
                field.id = entry["id"].as<std::int32_t>();
                if (field.id < 0 || field.id > 6) check.bad(key + ".id", field.id, "is out of range (0 to 6)");
                field.autoset = entry["autoset"].as<bool>();
                fields_to_raster.push_back(std::move(field));
            }
        });

        loadRequired(logger, "Capture events",
                     [&] { capture_events = readEvents(file, "capture_events", check); });

        loadRequired(logger, "Output path", [&] { output_path = file["output"]["path"].as<std::string>(); });

        relax(params, check, wedgeSpacing.empty() ? pulseSpacingSource(params) : wedgeSpacing);
    });

    log_computed_parameters();

    logger->info("Done!");
    std::cout << "Done!" << std::endl;
    logger->flush();
}

Config::Config(std::shared_ptr<SettingsConfig>& /*settings*/, std::string path, bool /*flag*/) {
    const ValueChecks check(kKind, path);
    refusing(nullptr, [&] {
        const YAML::Node file = YAML::LoadFile(path);
        check.noDuplicateKeys();
        precision_str = file["simulation"]["precision"].as<std::string>();
        selected_precision = precision_map[precision_str];

        const DomainSize domain = readDomain(file);
        type = dimensionOf(domain);
        checkDomain(check, type, domain);
        readPhysics(file, params, check);
        params.cv = file["physics"]["cv"].as<double>();
        dims.sim = toDim3(domain);

        dims.screen = readWindow(file, "x", "y", check);
        const YAML::Node solver = file["runtime"]["solver"];
        mode = solver["alphaMode"].as<bool>();
        dynamicWeights = solver["Dynamic_weights"].as<bool>();

        const YAML::Node walls = file["wall_boundaries"];
        params.boundary_px_id = walls["x"].as<std::int32_t>();
        params.boundary_py_id = walls["y"].as<std::int32_t>();

        // The two blocks are optional: a missing key ends a block silently, a
        // value out of range is still refused.
        bool pulseBlock = false;
        try {
            const PulseOffsets offsets = readPulseInputs(file, params, dt_ref, check);
            pulseQuantities(offsets, domain.x, params, check);
            params.dt = kPulseTimeFactor * (params.dx / params.variables[Csound]);
            pulseBlock = true;
        } catch (const std::exception&) {
        }
        std::string wedgeSpacing;
        try {
            readWedgeBlock(file, params, mx, px, check, wedgeSpacing);
        } catch (const std::exception&) {
        }
        if (!pulseBlock && wedgeSpacing.empty()) refuseWithoutSpacing(check, file);

        for (EventParse& event : readEvents(file, "events", check)) {
            if (event.name == "EXT") exit_step = static_cast<std::int32_t>(event.time);
            events.push_back(std::move(event));
        }
        capture_events = readEvents(file, "capture_events", check);
        output_path = file["output"]["path"].as<std::string>();

        relax(params, check, wedgeSpacing.empty() ? pulseSpacingSource(params) : wedgeSpacing);
    });
}

void Config::update(std::string path) {
    const ValueChecks check(kKind, path);
    refusing(logger, [&] {
        // Everything is read into copies and checked; the object changes only
        // once the whole file has loaded.
        const YAML::Node file = YAML::LoadFile(path);
        check.noDuplicateKeys();
        const std::string precision = file["simulation"]["precision"].as<std::string>();
        const DomainSize domain = readDomain(file);
        checkDomain(check, type, domain);  // the dimension stays the object's own
        SolverParams p = params;
        double dtRef = dt_ref;
        const PulseOffsets offsets = readPulseInputs(file, p, dtRef, check);
        const dim3 screen = readWindow(file, "width", "height", check);
        readPhysics(file, p, check);
        p.dt = kWedgeTimeFactor * (p.dx / p.variables[Csound]);
        pulseQuantities(offsets, domain.x, p, check);
        relax(p, check, pulseSpacingSource(p));

        selected_precision = precision_map[precision];
        precision_str = precision;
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
