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

using config_detail::badValue;
using config_detail::refuse;

namespace {

constexpr const char* kKind = "Case";
constexpr double kPulseTimeFactor = 1.1832159566199232;   // sqrt(1.4)
constexpr double kWedgeTimeFactor = 0.9885016944851435;   // sqrt(1.4 * 0.697954)
constexpr double kInt64Limit = 9223372036854775808.0;     // 2^63

bool fitsInt64(double v) { return v >= -kInt64Limit && v < kInt64Limit; }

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

// A mapping section of the case file: missing is an error, empty (null) is an
// empty mapping, anything but a mapping is an error.
YAML::Node mappingSection(const YAML::Node& root, const char* key) {
    const YAML::Node node = root[key];
    if (!node.IsDefined()) throw std::runtime_error(std::string("missing section ") + key);
    if (node.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap()) throw std::runtime_error(std::string(key) + " is not a mapping");
    return node;
}

std::vector<EventParse> readEvents(const YAML::Node& root, const char* key) {
    std::vector<EventParse> list;
    const YAML::Node section = mappingSection(root, key);
    for (auto it = section.begin(); it != section.end(); ++it) {
        EventParse event;
        event.name = it->first.as<std::string>();
        event.time = static_cast<double>(it->second["time"].as<std::int32_t>());
        list.push_back(std::move(event));
    }
    return list;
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

    YAML::Node root;
    loadRequired(logger, "Config file (path: " + cwd + ", given: " + path + ")", [&] { root = YAML::LoadFile(path); });
    const YAML::Node& file = root;

    // Domain and dimension.
    std::uint64_t Nx = 0, Ny = 0, Nz = 0;
    loadRequired(logger, "Simulation domain", [&] {
        const YAML::Node domain = file["simulation"]["domain"];
        Nx = domain["Nx"].as<std::uint64_t>();
        Ny = domain["Ny"].as<std::uint64_t>();
        Nz = domain["Nz"].as<std::uint64_t>();
        type = static_cast<SolverType>(static_cast<int>(Nx > 1) + static_cast<int>(Ny > 1) +
                                       static_cast<int>(Nz > 1) - 1);
        logger->info("Simulation Domain Loaded (voxels): x={}, y={}, z={}", Nx, Ny, Nz);
    });
    {
        const std::uint64_t size[3] = {Nx, Ny, Nz};
        const char* key[3] = {"simulation.domain.Nx", "simulation.domain.Ny", "simulation.domain.Nz"};
        for (int a = 0; a < 3; ++a) {
            if (size[a] < 1 || size[a] > std::numeric_limits<std::uint32_t>::max())
                refuse(logger, badValue(kKind, path, key[a], size[a], "is out of range (1 to 4294967295 cells)"));
        }
        if (type == Solver2D) {
            for (int a = 0; a < 2; ++a) {
                if (size[a] < 8)
                    refuse(logger, badValue(kKind, path, key[a], size[a], "is too small for a 2-D domain (at least 8)"));
            }
        } else if (type == Solver1D) {
            if (Ny != 1 || Nz != 1)
                refuse(logger, fmt::format("{} file \"{}\": a 1-D domain must extend along x "
                                           "(simulation.domain Nx = {}, Ny = {}, Nz = {})",
                                           kKind, path, Nx, Ny, Nz));
            if (Nx < 3) refuse(logger, badValue(kKind, path, key[0], Nx, "is too small for a 1-D domain (at least 3)"));
        }
    }

    // Gas properties and their derived values.
    loadRequired(logger, "Physical Properties", [&] {
        logger->info("Loading Physical Properties:");
        const YAML::Node physics = file["physics"];
        double* v = params.variables;
        v[Temperature] = physics["temperature"].as<double>();
        v[GasConstant] = physics["GasConstant"].as<double>();
        v[Gamma] = physics["gamma"].as<double>();
        v[Viscosity] = physics["viscosity"].as<double>();
        v[Pressure] = physics["pressure"].as<double>();
        v[Csound] = std::sqrt((v[Gamma] * v[GasConstant]) * v[Temperature]);
        v[Density] = v[Pressure] / (v[Temperature] * v[GasConstant]);
        params.cv = physics["cv"].as<double>();
    });
    {
        const std::pair<const char*, GasProperties> positive[] = {{"physics.temperature", Temperature},
                                                                  {"physics.GasConstant", GasConstant},
                                                                  {"physics.gamma", Gamma},
                                                                  {"physics.pressure", Pressure}};
        for (const auto& [key, index] : positive) {
            const double value = params.variables[index];
            if (!(value > 0.0) || !std::isfinite(value))
                refuse(logger, badValue(kKind, path, key, value, "must be positive"));
        }
    }
    dims.sim = dim3(static_cast<unsigned>(Nx), static_cast<unsigned>(Ny), static_cast<unsigned>(Nz));

    // Render window and step variant.
    std::uint64_t window[2] = {1, 1};
    loadRequired(logger, "Render window / solver runtime settings", [&] {
        const YAML::Node rw = file["render_window"];
        window[0] = rw["x"].as<std::uint64_t>();
        window[1] = rw["y"].as<std::uint64_t>();
        dims.screen = dim3(static_cast<unsigned>(window[0]), static_cast<unsigned>(window[1]), 1);
        const YAML::Node solver = file["runtime"]["solver"];
        mode = solver["alphaMode"].as<bool>();
        dynamicWeights = solver["Dynamic_weights"].as<bool>();
        logger->info("Render window loaded: x={}, y={}", window[0], window[1]);
    });
    for (int a = 0; a < 2; ++a) {
        if (window[a] < 1 || window[a] > std::numeric_limits<std::uint32_t>::max())
            refuse(logger, badValue(kKind, path, a == 0 ? "render_window.x" : "render_window.y", window[a],
                                    "is out of range (the window is at least 1 by 1)"));
    }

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
        params.bc_scale = file["bc_scale"].as<double>();
        v_inf_x = file["v_inf_x"].as<double>();
    });

    loadOptional(logger, "No T_MAX", [&] { T_MAX = file["T_MAX"].as<double>(); });

    // Pulse block: spacing, time step and the probe and pulse offsets. A value
    // that makes the derived quantities undefined is refused after the step
    // (the step itself is optional, so it must not swallow the refusal).
    bool pulseBlock = false;
    std::string refusal;
    loadOptional(logger, "The setup is NOT for Gaussian Pulse", [&] {
        const YAML::Node simulation = file["simulation"];
        const double probeOffset = simulation["probes"]["offset"].as<double>();
        const double staticOffset = simulation["probes"]["offset_static"].as<double>();
        const double pulseOffset = simulation["pulse"]["offset"].as<double>();
        const YAML::Node characteristics = file["characteristics"];
        params.A = characteristics["amplitude"].as<double>();
        dt_ref = characteristics["dt"].as<double>();
        params.sigma = characteristics["sigma"].as<double>();
        params.dx = simulation["domain"]["dx"].as<double>();
        if (!(params.dx > 0.0) || !std::isfinite(params.dx)) {
            refusal = badValue(kKind, path, "simulation.domain.dx", params.dx, "must be positive");
            return;
        }
        const std::pair<const char*, double> offsets[] = {{"simulation.probes.offset", probeOffset},
                                                          {"simulation.probes.offset_static", staticOffset},
                                                          {"simulation.pulse.offset", pulseOffset}};
        std::int64_t cells[3] = {};
        for (int i = 0; i < 3; ++i) {
            const double rounded = std::round(offsets[i].second / params.dx);  // halves away from zero
            if (!fitsInt64(rounded)) {
                refusal = badValue(kKind, path, offsets[i].first, offsets[i].second,
                                   "gives a cell offset outside the 64-bit range");
                return;
            }
            cells[i] = static_cast<std::int64_t>(rounded);
        }
        params.N_PROBE = cells[0];
        params.N_PROBE_STATIC = cells[1];
        params.N_PULSE = cells[2];
        params.CENTER = static_cast<std::int64_t>(Nx / 2);
        params.dt = kPulseTimeFactor * (params.dx / params.variables[Csound]);
        pulseBlock = true;
        std::cout << params.variables[Csound] << std::endl;
    });
    if (!refusal.empty()) refuse(logger, refusal);

    // Shock and wedge block: its spacing and time step replace the pulse's.
    bool wedgeBlock = false;
    bool noseRead[2] = {false, false};
    loadOptional(logger, "The setup is NOT for Gaussian Pulse", [&] {
        const YAML::Node shock = file["shock"];
        const double pRatio = shock["P_ratio"].as<double>();
        const double tRatio = shock["T_ratio"].as<double>();
        const double location = shock["location"].as<double>();
        params.P_RATIO = pRatio;
        params.T_RATIO = tRatio;
        const double column = std::trunc(location);
        if (!fitsInt64(column)) {
            refusal = badValue(kKind, path, "shock.location", location, "is outside the 64-bit range");
            return;
        }
        params.location = static_cast<std::int64_t>(column);
        params.trigger = shock["trigger"].as<double>();
        params.trigger2 = shock["trigger2"].as<double>();
        params.trigger3 = shock["trigger3"].as<double>();
        const YAML::Node wedge = file["wedge"];
        params.width = wedge["width"].as<std::int64_t>();
        params.height = wedge["height"].as<std::int64_t>();
        const double charHeight = wedge["char_height"].as<double>();
        if (params.height <= 0) {
            refusal = badValue(kKind, path, "wedge.height", params.height, "must be positive");
            return;
        }
        if (!(charHeight > 0.0) || !std::isfinite(charHeight)) {
            refusal = badValue(kKind, path, "wedge.char_height", charHeight, "must be positive");
            return;
        }
        params.dx = (0.001 * charHeight) / static_cast<double>(params.height);
        params.dt = kWedgeTimeFactor * (params.dx / params.variables[Csound]);
        wedgeBlock = true;
        params.noseX = wedge["noseX"].as<double>();
        noseRead[0] = true;
        params.noseY = wedge["noseY"].as<double>();
        noseRead[1] = true;
        const YAML::Node domain = file["domain"];
        mx = domain["mx"].as<double>();
        px = domain["px"].as<double>();
    });
    if (!refusal.empty()) refuse(logger, refusal);
    for (int a = 0; a < 2; ++a) {
        const double nose = a == 0 ? params.noseX : params.noseY;
        if (noseRead[a] && !(nose >= 0.0 && nose < 1.0))
            refuse(logger, badValue(kKind, path, a == 0 ? "wedge.noseX" : "wedge.noseY", nose,
                                    "is out of range [0, 1)"));
    }
    if (!pulseBlock && !wedgeBlock) {
        const std::string pulseReason =
            firstUnusableKey(file, {"simulation.probes.offset", "simulation.probes.offset_static",
                                    "simulation.pulse.offset", "characteristics.amplitude", "characteristics.dt",
                                    "characteristics.sigma", "simulation.domain.dx"});
        const std::string wedgeReason =
            firstUnusableKey(file, {"shock.P_ratio", "shock.T_ratio", "shock.location", "shock.trigger",
                                    "shock.trigger2", "shock.trigger3", "wedge.width", "wedge.height",
                                    "wedge.char_height"});
        refuse(logger, fmt::format("{} file \"{}\" has neither a complete pulse block ({}) nor a complete "
                                   "shock/wedge block ({}): the grid spacing and time step are undefined",
                                   kKind, path, pulseReason.empty() ? "a value does not convert" : pulseReason,
                                   wedgeReason.empty() ? "a value does not convert" : wedgeReason));
    }

    loadRequired(logger, "Events", [&] {
        std::vector<EventParse> list = readEvents(file, "events");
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
            const YAML::Node entry = it->second;
            field.output = entry["output"].as<std::string>();
            field.max = entry["max"].as<float>();
            field.min = entry["min"].as<float>();
            field.id = entry["id"].as<std::int32_t>();
            field.autoset = entry["autoset"].as<bool>();
            fields_to_raster.push_back(std::move(field));
        }
    });
    for (const FieldRasterConfig& field : fields_to_raster) {
        if (field.id < 0 || field.id > 6)
            refuse(logger, badValue(kKind, path, "fields_to_rasterize." + field.name + ".id", field.id,
                                    "is out of range (0 to 6)"));
    }

    loadRequired(logger, "Capture events", [&] { capture_events = readEvents(file, "capture_events"); });

    loadRequired(logger, "Output path", [&] { output_path = file["output"]["path"].as<std::string>(); });

    // Relaxation parameter beta = dt / (dt + 2 tau).
    const double nu = params.variables[Viscosity];
    const double tau = params.dt * ((nu / (params.dx * params.dx)) * params.dt);
    params.beta = tau;
    params.beta = params.dt / (params.dt + (tau + tau));

    log_computed_parameters();

    logger->info("Done!");
    std::cout << "Done!" << std::endl;
    logger->flush();
}

void Config::log_table(const std::string& title, const std::vector<Row>& rows) {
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
