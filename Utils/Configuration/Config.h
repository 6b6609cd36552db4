// The loaded case file: lattice size and dimension, gas properties and their
// derived values, render window, step variant, boundaries, grid spacing and
// time step of a pulse or shock/wedge set-up, events, raster fields, output.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utils/lattice_layout.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"

class SettingsConfig;
namespace config_detail {
struct FileKeys;
}

// A file a run writes that neither the settings nor the case file names (the
// static probe files of a case entry), with what it is ("the static probe
// file").
struct RunOutput {
    std::string path;
    std::string what;
};

// The snapshot that an event at `time` microseconds writes: `output_path`
// followed by the time rounded to an integer, halves away from zero.
std::string snapshotName(const std::string& output_path, double time);

class Config {
public:
    const std::int32_t table_width = 60;
    const std::int32_t col_name = 20;
    const std::int32_t col_value = 30;
    const std::int32_t col_unit = 5;
    double cs = Pipeline1D::kLatticeSoundSpeed;  // sqrt(1.4)
    std::string separator = std::string(60, '-');
    std::string precision_str;
    SolverParams params;
    SolverType type = Solver1D;
    Dimensions dims;
    std::int32_t exit_step = -1;  // time of the event "EXT" (microseconds)
    std::int64_t N_PROBE = 0;
    std::int64_t N_PROBE_STATIC = 0;
    std::int64_t N_PULSE = 0;
    std::int64_t CENTER = 0;
    std::int32_t selected_precision = 0;
    double dt_ref = 0.0;
    std::int32_t solver_type = -1;
    bool mode = false;
    bool dynamicWeights = false;
    double mx = 0.0;
    double px = 0.0;
    bool boundary_enable = false;
    bool default_boundary = false;
    bool nozzle_flow = true;
    double v_inf_x = 1.5;
    double T_MAX = 1.5;
    std::vector<EventParse> events;
    std::vector<FieldRasterConfig> fields_to_raster;
    std::vector<EventParse> capture_events;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> casefile_log;  // "casefile.log" in the logging folder, pattern "%v"
    std::string boundary_path;
    std::string normal_path;
    std::string output_path;
    std::string source_path;  // the case file as given, named in messages about its values
    // The file as parsed by the current form's loader, with the keys it did
    // not use, for the check of its keys; dropped by that check.
    std::shared_ptr<const config_detail::FileKeys> source_keys;

    // Loads the case file at `path`; reports to `logger` and writes the two
    // parameter tables to "casefile.log" under the settings' log folder.
    // Throws std::runtime_error("Error loading settings. Check Runtime.log: "
    // followed by the cause the log holds) when a required section fails, or
    // when a value is refused: out of range (a wall id no step defines, a
    // 1-D pulse centred off the lattice), an optional key that is present
    // but does not convert, a null or NUL in a path, a boundary file that
    // exists but is not a regular file, a domain without a dimension, or
    // neither a pulse block nor a shock/wedge block giving the grid spacing
    // and time step. The cause names the file, the key and the value. A
    // physics.gamma other than the model's 1.4 is warned of (start-up log
    // and run notice). Every file the run writes (its logs, snapshots and
    // videos, and `other_outputs`) is checked against the files it reads and
    // against each other before "casefile.log" is opened: a clash, or a file
    // name longer than 255 bytes, is refused naming both keys and the file.
    // When the load fails, the log files the start-up holds back
    // (logging::holdNewFiles) are released, except a file the run reads (and,
    // before the boundary files' names are read, a file that is not a log).
    Config(std::shared_ptr<SettingsConfig>& settings, std::string path, std::shared_ptr<spdlog::logger>& logger,
           const std::vector<RunOutput>& other_outputs = {});

    // Loads the older form of the case file (with `simulation` -> `precision`)
    // without loggers, tables or output; `settings` and `flag` are not used.
    // The shock/wedge keys, the pulse keys and the events are read as above
    // and range-checked the same way, but `general_boundaries`, `riemann`,
    // `boundary_files`, `bc_scale`, `v_inf_x`, `T_MAX` and
    // `fields_to_rasterize` are not read (their fields keep their defaults).
    // A missing key outside the two blocks throws the parser's exception type
    // (its text names the file and the key); a value out of range, or a
    // present value in a block that does not convert, throws
    // std::runtime_error naming file, key and value.
    Config(std::shared_ptr<SettingsConfig>& settings, std::string path, bool flag);

    // Reloads the precision, domain size, pulse keys, render window (`width`,
    // `height`) and gas properties from the older case file at `path`, with
    // the wedge time-step factor applied to the pulse spacing, then rewrites
    // both tables (when this object has its loggers). The values are replaced
    // only when the whole file has loaded and passed the same range checks as
    // the constructors; otherwise the object is unchanged and the parser's
    // exception or a std::runtime_error naming file, key and value is thrown.
    // The dimension (`type`) is not recomputed: the new domain must suit it.
    void update(std::string path);

    // Whether the run reads the boundary files (the mask, and the normals with
    // it): a 2-D run whose initial state takes the nozzle's chamber cells from
    // the mask (nozzle_flow), or whose constant-weight step places the mask's
    // body (boundary_enable true, default_boundary false).
    bool readsBoundaryFiles() const { return type == Solver2D && (nozzle_flow || placesMaskBody()); }
    // A 2-D run whose constant-weight step takes its body from the boundary
    // mask (boundary_enable true, default_boundary false); the dynamic-weight
    // step always places the geometric wedge.
    bool placesMaskBody() const { return !dynamicWeights && boundary_enable && !default_boundary; }

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    void log_physical_parameters();
    void log_computed_parameters();
    void log_table(const std::string& title, const std::vector<Row>& rows);
};

// Warns of every key of the settings file and of the case file that no
// loader reads or uses (see config_detail::unknownKeys), each on the case
// file log as a warning and as a run notice (UnknownKey): call it once every
// loader of both files has read them (the settings file has two). Drops both
// parsed files afterwards. The run goes on.
void warnOfUnknownKeys(SettingsConfig& settings, Config& config);
