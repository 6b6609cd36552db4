// The case file loader: derived quantities, blocks, events, raster fields,
// tables, and the refusals of incomplete or out-of-range cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <sys/stat.h>

#include "Rendering/config.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Console/run_notices.h"
#include "config_test_support.h"

namespace {

using namespace config_test;
using namespace std::string_literals;

// Drives the case-file loader Config through fixture YAML files that are edited in memory and
// written to a scratch folder, then checks the values it derives, the tables and lines it logs,
// and the exact texts of its refusals. The CaseLoad fixture makes a fresh start-up logger and
// SettingsConfig for each run; load() builds a Config from them while capturing standard output,
// which some tests compare. The table-driven tests call fresh() before every row so that the
// loader's file loggers can be created again, and they check that no file the run reads has
// changed. Other tests cover unknown-key notices, the older case form, and reloads through
// update(), which must leave the object as it was when they fail.
class CaseLoad : public ScratchDir {
protected:
    // The start-up logger that writes Runtime.log; fresh() replaces it, load() hands it to every
    // Config, and runtimeLog() flushes it before reading the file.
    std::shared_ptr<spdlog::logger> rl;
    // Rebuilt by each fresh(); load() passes it to Config, and the unknown-key test later reads
    // its source keys through warnOfUnknownKeys.
    std::shared_ptr<SettingsConfig> settings;

    // The base setup runs first, and fresh() then gives every test a settings object before its
    // body; a test that needs other settings calls fresh() again with an edit.
    void SetUp() override {
        ScratchDir::SetUp();
        fresh();
    }
    // A run's start-up: the start-up logger and the settings object.
    void fresh(const Edit& settingsEdit = nullptr) {
        // Dropping the registered file loggers first lets "rl" be created again and lets the next
        // Config create its table logger again; SecondLoadInOneProcessFailsOnTheTableLogger shows
        // that a second load with no reset between throws spdlog_ex.
        logging::resetFileLoggers();
        rl = logging::createFileLogger("rl", "Runtime.log");
        // writeEdited writes the settings fixture, with the edit applied when one is given, and
        // returns the file name that SettingsConfig reads.
        const std::string file = writeEdited("settings.yaml", settingsEdit);
        // The settings constructor may print; capturing and discarding that text keeps it out of
        // what load() captures and compares later.
        testing::internal::CaptureStdout();
        settings = std::make_shared<SettingsConfig>(file, rl);
        testing::internal::GetCapturedStdout();
    }
    // Builds a Config with the current settings and start-up logger while capturing stdout; when
    // out is non-null it receives the captured text whether the constructor returns or throws.
    std::unique_ptr<Config> load(const std::string& file, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        std::unique_ptr<Config> c;
        try {
            c = std::make_unique<Config>(settings, file, rl);
        } catch (...) {
            const std::string captured = testing::internal::GetCapturedStdout();
            if (out) *out = captured;
            throw;
        }
        // The success path ends the capture the same way, so a test can compare the exact progress
        // text, such as "Loading Configuration...Done!\n".
        const std::string captured = testing::internal::GetCapturedStdout();
        if (out) *out = captured;
        return c;
    }
    // The logger may keep lines buffered, so it is flushed first; readFile then sees every line
    // logged so far.
    std::string runtimeLog() {
        rl->flush();
        return readFile("Runtime.log");
    }
};

// The pulse fixture is a 1-D case, Nx 400 with Ny and Nz 1, whose spacing and time step come from
// its pulse block.
TEST_F(CaseLoad, PulseCaseDerivesGasAndPulseQuantities) {
    std::string out;
    auto c = load(fixture("pulse1d.yaml"), &out);
    // The speed of sound is printed with six significant digits between the two progress texts; a
    // case without a pulse block prints no number there, as the wedge test shows.
    EXPECT_EQ(out, "Loading Configuration...347.189\nDone!\n");

    EXPECT_EQ(c->type, Solver1D);
    EXPECT_EQ(c->dims.sim.x, 400u);
    EXPECT_EQ(c->dims.sim.y, 1u);
    EXPECT_EQ(c->dims.screen.x, 64u);
    EXPECT_EQ(c->dims.screen.y, 32u);
    EXPECT_EQ(c->dims.screen.z, 1u);
    // The gas quantities are held in one array that is indexed by the named constants Csound,
    // Density, Pressure and so on.
    const double* v = c->params.variables;
    // sqrt(gamma R T) with gamma 1.4, R 287 and T 300: 1.4 * 287 * 300 = 120540, and sqrt(120540)
    // ≈ 347.189, the number printed on stdout.
    EXPECT_DOUBLE_EQ(v[Csound], std::sqrt(1.4 * 287.0 * 300.0));
    EXPECT_EQ(fmt::format("{:.5f}", v[Csound]), "347.18871");
    // Density is P / (R T), the formula named in the underflow refusal below; with R T = 287 * 300
    // = 86100, the printed 1.16144 is what the fixture's pressure gives.
    EXPECT_EQ(fmt::format("{:.5f}", v[Density]), "1.16144");
    // Ideal gas: P = rho R T, c^2 = gamma P / rho.
    EXPECT_NEAR(v[Density] * v[GasConstant] * v[Temperature], v[Pressure], 1e-9 * v[Pressure]);
    EXPECT_NEAR(v[Csound] * v[Csound], v[Gamma] * v[Pressure] / v[Density], 1e-9 * v[Csound] * v[Csound]);
    EXPECT_DOUBLE_EQ(c->params.cv, 2.5);

    // Offsets in cells, halves away from zero.
    EXPECT_EQ(c->params.N_PROBE, 11);          // 2.625 / 0.25 = 10.5
    EXPECT_EQ(c->params.N_PROBE_STATIC, -11);  // -10.5
    // N_PULSE is the pulse offset over dx, rounded like the probes: 4 cells at dx 0.25 is an
    // offset of 1.0.
    EXPECT_EQ(c->params.N_PULSE, 4);
    // CENTER is the middle cell of the row: 400 / 2 = 200. Pulse and probe cells are counted from
    // it.
    EXPECT_EQ(c->params.CENTER, 200);
    EXPECT_DOUBLE_EQ(c->params.dx, 0.25);
    // The 1-D time step is dx over the speed of sound times a fixed factor; the 2-D cases below
    // scale the same dx / Csound by a different factor.
    EXPECT_DOUBLE_EQ(c->params.dt, 1.1832159566199232 * (0.25 / v[Csound]));
    // A and sigma are the pulse block's characteristics.amplitude and characteristics.sigma, which
    // the refusals below require to be finite and, for sigma, nonzero.
    EXPECT_DOUBLE_EQ(c->params.A, 0.01);
    EXPECT_DOUBLE_EQ(c->params.sigma, 0.5);
    EXPECT_DOUBLE_EQ(c->dt_ref, 1.0e-6);
    // beta = dt / (dt + 2 tau) with tau = nu dt^2 / dx^2: a relaxation in (0, 1].
    const double tau = c->params.dt * c->params.dt * v[Viscosity] / (0.25 * 0.25);
    EXPECT_NEAR(c->params.beta, c->params.dt / (c->params.dt + 2 * tau), 1e-15);
    EXPECT_GT(c->params.beta, 0.0);
    EXPECT_LE(c->params.beta, 1.0);

    EXPECT_TRUE(c->mode);
    EXPECT_FALSE(c->dynamicWeights);
    EXPECT_DOUBLE_EQ(c->T_MAX, 2.0);
    EXPECT_DOUBLE_EQ(c->v_inf_x, 1.5);           // no v_inf_x: its default
    EXPECT_DOUBLE_EQ(c->params.bc_scale, 1.0);
    EXPECT_TRUE(c->boundary_path.empty());
    EXPECT_TRUE(c->nozzle_flow);
    EXPECT_FALSE(c->params.riemann);
    EXPECT_DOUBLE_EQ(c->mx, 0.0);  // no shock/wedge block: defined, not indeterminate
    // Snapshots are written to this prefix followed by an event time, as the refusals of clashing
    // snapshot names below spell out.
    EXPECT_EQ(c->output_path, "out/pulse_");

    // Events in document order; "EXT" sets the exit step and stays in the list.
    ASSERT_EQ(c->events.size(), 3u);
    EXPECT_EQ(c->events[0].name, "snapshot");
    EXPECT_EQ(c->events[1].name, "EXT");
    EXPECT_EQ(c->events[2].name, "late");
    // The EXT event's time, 5000, is copied into exit_step as a step count, while the event itself
    // stays in the list.
    EXPECT_DOUBLE_EQ(c->events[1].time, 5000.0);
    EXPECT_EQ(c->exit_step, 5000);
    EXPECT_TRUE(c->capture_events.empty());
    // The pulse fixture has an empty capture_events section and a single raster field, density.
    ASSERT_EQ(c->fields_to_raster.size(), 1u);
    EXPECT_EQ(c->fields_to_raster[0].name, "density");

    const std::string log = runtimeLog();
    // The domain line gives all three extents, Nz included, while the render-window line gives
    // only x and y.
    EXPECT_NE(log.find("[info] Simulation Domain Loaded (voxels): x=400, y=1, z=1\n"), std::string::npos);
    EXPECT_NE(log.find("[info] Render window loaded: x=64, y=32\n"), std::string::npos);
    EXPECT_NE(log.find("[info] No boundary file specified\n"), std::string::npos);
    // The shock/wedge step fails with the shared what-text.
    EXPECT_NE(log.find("[info] The setup is NOT for Gaussian Pulse\n"), std::string::npos);
}

// Pins the whole table output of a pulse load against a golden file, so that any change to a
// label, width or number format in the tables shows here.
TEST_F(CaseLoad, ParameterTablesMatchTheGoldenLog) {
    auto c = load(fixture("pulse1d.yaml"));
    c->casefile_log->flush();  // the loader leaves the table lines buffered
    // The comparison is byte for byte over the whole file, which holds both the physical and the
    // computed parameter tables.
    EXPECT_EQ(readFile("logs/casefile.log"), readFile(fixture("pulse1d_casefile.golden")));
}

// The wedge fixture is a 2-D case, Nx 32 by Ny 224, with a complete shock/wedge block and no pulse
// block, so the wedge sets the spacing.
TEST_F(CaseLoad, WedgeCaseDerivesSpacingFromTheWedgeAndReadsEveryList) {
    std::string out;
    auto c = load(fixture("wedge2d.yaml"), &out);
    EXPECT_EQ(out, "Loading Configuration...Done!\n");  // no pulse block: no speed of sound line
    EXPECT_EQ(c->type, Solver2D);
    // dx = 0.001 * wedge.char_height / wedge.height, the formula quoted in the underflow refusal;
    // with height 200, 0.0001 means a char_height of 20.
    EXPECT_DOUBLE_EQ(c->params.dx, 0.0001);
    // Same dx / Csound base as in 1-D, but with the 2-D factor: the factor follows the lattice,
    // not the block.
    EXPECT_DOUBLE_EQ(c->params.dt, 0.9885016944851435 * (0.0001 / c->params.variables[Csound]));
    EXPECT_EQ(c->params.location, 7);  // 7.9 truncated
    EXPECT_DOUBLE_EQ(c->params.P_RATIO, 4.5);
    EXPECT_DOUBLE_EQ(c->params.trigger3, 0.5);
    EXPECT_EQ(c->params.width, 6);
    EXPECT_EQ(c->params.height, 200);
    EXPECT_DOUBLE_EQ(c->params.noseX, 0.25);
    EXPECT_DOUBLE_EQ(c->params.noseY, 0.5);
    // mx and px come from the domain section of the shock/wedge block; a case without that block
    // leaves both at 0.
    EXPECT_DOUBLE_EQ(c->mx, 3.0);
    EXPECT_DOUBLE_EQ(c->px, 4.0);
    // The wall ids are read from wall_boundaries.x and .y; the refusals below accept only 0 to 4.
    EXPECT_EQ(c->params.boundary_px_id, 1);
    EXPECT_EQ(c->params.boundary_py_id, 2);
    EXPECT_TRUE(c->boundary_enable);
    EXPECT_TRUE(c->default_boundary);
    EXPECT_FALSE(c->nozzle_flow);
    EXPECT_TRUE(c->params.riemann);
    EXPECT_EQ(c->boundary_path, "mask.txt");
    EXPECT_EQ(c->normal_path, "normals.txt");
    EXPECT_DOUBLE_EQ(c->params.bc_scale, 0.5);
    EXPECT_DOUBLE_EQ(c->v_inf_x, 2.5);
    EXPECT_DOUBLE_EQ(c->T_MAX, 1.5);
    EXPECT_TRUE(c->dynamicWeights);

    ASSERT_EQ(c->events.size(), 2u);
    EXPECT_EQ(c->events[0].name, "first");  // document order, not time order
    EXPECT_EQ(c->exit_step, -1);            // "EXT" among capture events sets nothing
    ASSERT_EQ(c->capture_events.size(), 2u);
    EXPECT_EQ(c->capture_events[0].name, "EXT");
    EXPECT_DOUBLE_EQ(c->capture_events[1].time, 20.0);
    ASSERT_EQ(c->fields_to_raster.size(), 2u);
    const FieldRasterConfig& p = c->fields_to_raster[0];
    EXPECT_EQ(p.name, "pressure");
    EXPECT_EQ(p.output, "p.mp4");
    // max and min are floats, so they are compared with float tolerance.
    EXPECT_FLOAT_EQ(p.max, 2.0f);
    EXPECT_FLOAT_EQ(p.min, 0.0f);
    EXPECT_EQ(p.id, 4);
    EXPECT_TRUE(p.autoset);
    EXPECT_EQ(c->fields_to_raster[1].name, "density");

    c->casefile_log->flush();
    const std::string table = readFile("logs/casefile.log");
    // A table row is a blank, the label padded to 20 columns, two blanks, the value right-aligned
    // in 30 columns, two blanks, the unit left-aligned in 5 columns and a blank; "Δx" takes 2
    // columns but more bytes, so the padding counts columns.
    const std::string dxRow = " Δx" + std::string(18, ' ') + "  " + std::string(18, ' ') + "1.000000e-04" + "  " +
                              std::string(5, ' ') + " \n";
    EXPECT_NE(table.find(dxRow), std::string::npos) << table;
    // The precision row of a case that sets no precision has an empty value column and "-" as its
    // unit.
    const std::string precisionRow = " Precision" + std::string(11, ' ') + "  " + std::string(30, ' ') + "  -     \n";
    EXPECT_NE(table.find(precisionRow), std::string::npos) << table;
    // The wedge fixture has no T_MAX, so the default of 1.5 applies, as checked above, and an info
    // line records it.
    EXPECT_NE(runtimeLog().find("[info] No T_MAX\n"), std::string::npos);
}

// One row per change of a fixture: it loads (then `check` runs) or is refused
// with the thrown text (exact, or a prefix ending in "...") and a log line.
TEST_F(CaseLoad, EditsOfOneKeyLoadOrAreRefused) {
    // One row per case: a trace name, the fixture to edit, the tree edit, then either a check of
    // the loaded Config or expected refusal texts, and optionally a text edit, a settings edit and
    // a preparation of the working folder.
    struct Case {
        const char* what;
        const char* base;
        Edit edit;
        std::function<void(const Config&)> check;  // null: refused
        // Expected what() text for a refusing row; an empty string in a loading row.
        std::string thrown;
        // Expected substring of Runtime.log; empty means the log is not searched.
        std::string logged;
        TextEdit text = nullptr;           // applied to the edited file's text
        Edit settingsEdit = nullptr;       // applied to the settings fixture
        std::function<void()> prepare = nullptr;  // what exists in the working folder before the load
    };
    // The generic text some refusals throw; rows that expect it are told apart by their logged
    // line instead.
    const std::string fixed = "Error loading settings. Check Runtime.log";
    // "~/" in an encoder command is the home folder: here the working folder.
    const ScopedEnv home("HOME", fs::current_path().string());
    // Returns a preparation that makes name a symbolic link to target; any earlier file of that
    // name is removed first, because the folder persists across rows and create_symlink throws
    // when the name exists.
    auto link = [](const std::string& name, const std::string& target) {
        return [name, target] {
            fs::remove(name);
            fs::create_symlink(target, name);
        };
    };
    // Builds a settings edit that points the solver log at value, for rows where a log would
    // overwrite an input.
    auto solverLog = [](const char* value) {
        return [value](YAML::Node& n) { setKey(n, "runtime.logging.solver_log", value); };
    };
    // Builds a settings edit of the encoder command, whose trailing word can turn into a prefix of
    // every video name.
    auto encoderArgs = [](const char* value) {
        return [value](YAML::Node& n) { setKey(n, "runtime.encoding.args", value); };
    };
    // The dynamic-weight refusal worked out: Nx 32 puts the nose at x = 0.25 * 32 = 8, so the span
    // runs from 8 - 2.5 = 5.5 to 8 + width 6 + 5 = 19; Ny 200 puts it at y = 100, and ±100 ±4.34
    // gives -4.34 to 204.34, past the allowed rows 1 to 198.
    const std::vector<Case> cases = {
        // Both blocks: a 2-D run takes the wedge's spacing and time step, a 1-D
        // run its pulse's (one lattice sound speed per step on either
        // lattice), and applies nothing of the shock/wedge block.
        {"2-D pulse and wedge: wedge spacing wins, pulse offsets stay", "pulse1d.yaml",
         [](YAML::Node& n) {
             // The wedge fixture supplies complete shock, wedge and domain sections, so both
             // blocks are complete in the edited pulse case.
             const YAML::Node w = YAML::LoadFile(fixture("wedge2d.yaml"));
             n["shock"] = w["shock"];
             n["wedge"] = w["wedge"];
             n["domain"] = w["domain"];
             // Ny 224 is the wedge fixture's own height, so the placed wedge fits the lattice as
             // it does there.
             setKey(n, "simulation.domain.Ny", 224);
         },
         [](const Config& c) {
             EXPECT_EQ(c.type, Solver2D);
             EXPECT_DOUBLE_EQ(c.params.dx, 0.0001);
             EXPECT_DOUBLE_EQ(c.params.dt, 0.9885016944851435 * (0.0001 / c.params.variables[Csound]));
             // The probe cells still come from the pulse block's own spacing: 2.625 / 0.25 rounds
             // to 11, although the run's dx is now 0.0001.
             EXPECT_EQ(c.params.N_PROBE, 11);
             EXPECT_EQ(c.params.CENTER, 200);
             EXPECT_DOUBLE_EQ(c.mx, 3.0);
         },
         "", ""},
        {"1-D pulse and wedge: pulse spacing, the wedge block applied to nothing", "pulse1d.yaml",
         [](YAML::Node& n) {
             // The same three sections, but the domain stays 1-D, so only the pulse block is
             // applied.
             const YAML::Node w = YAML::LoadFile(fixture("wedge2d.yaml"));
             n["shock"] = w["shock"];
             n["wedge"] = w["wedge"];
             n["domain"] = w["domain"];
         },
         [](const Config& c) {
             EXPECT_EQ(c.type, Solver1D);
             EXPECT_DOUBLE_EQ(c.params.dx, 0.25);
             EXPECT_DOUBLE_EQ(c.params.dt, 1.1832159566199232 * (0.25 / c.params.variables[Csound]));
             EXPECT_EQ(c.params.N_PROBE, 11);
             // A default-constructed SolverParams gives the values that the wedge fields keep when
             // no step applies the block.
             const SolverParams plain;
             EXPECT_EQ(c.params.location, plain.location);
             EXPECT_EQ(c.params.height, plain.height);
             EXPECT_EQ(c.params.P_RATIO, plain.P_RATIO);
             EXPECT_EQ(c.params.noseX, plain.noseX);
             EXPECT_EQ(c.params.noseY, plain.noseY);
             EXPECT_DOUBLE_EQ(c.mx, 0.0);
             EXPECT_DOUBLE_EQ(c.px, 0.0);
         },
         "", ""},
        {"negative half offset", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.pulse.offset", -0.125); },
         [](const Config& c) { EXPECT_EQ(c.params.N_PULSE, -1); }, "", ""},
        // A 2-D case without a shock/wedge block takes the pulse block's
        // spacing and steps at the 2-D lattice's sound speed.
        {"2-D domain: pulse spacing, the 2-D lattice's time step", "pulse1d.yaml",
         [](YAML::Node& n) {
             // Nx 400 by Ny 200 is 2-D (both at least 8) with no shock/wedge block, so the pulse
             // block's dx 0.25 stays the spacing.
             setKey(n, "simulation.domain.Nx", 400);
             setKey(n, "simulation.domain.Ny", 200);
         },
         [](const Config& c) {
             EXPECT_EQ(c.type, Solver2D);
             EXPECT_DOUBLE_EQ(c.params.dx, 0.25);
             // Same dx as in the pulse test, but the 2-D factor, which confirms that the step's
             // factor follows the lattice.
             EXPECT_DOUBLE_EQ(c.params.dt, 0.9885016944851435 * (0.25 / c.params.variables[Csound]));
         },
         "", ""},
        {"single cell has no dimension", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.Nx", 1); },
         nullptr,
         "Case file \"pulse1d.yaml\": simulation.domain = 1 x 1 x 1 has no dimension to simulate: a 1-D domain "
         "extends along x (Nx at least 3), a 2-D domain along x and y (Nx and Ny at least 8)",
         "[error] Case file \"pulse1d.yaml\": simulation.domain = 1 x 1 x 1 has no dimension"},
        {"no T_MAX", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "T_MAX"); },
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.T_MAX, 1.5); }, "", "[info] No T_MAX\n"},
        {"boundary files without bc_scale keep the names and v_inf_x", "wedge2d.yaml",
         [](YAML::Node& n) { removeKey(n, "bc_scale"); },
         [](const Config& c) {
             // Without bc_scale the scale keeps its default of 1.0, while the boundary names and
             // v_inf_x are still read.
             EXPECT_EQ(c.boundary_path, "mask.txt");
             EXPECT_DOUBLE_EQ(c.params.bc_scale, 1.0);
             EXPECT_DOUBLE_EQ(c.v_inf_x, 2.5);
         },
         "", "[info] No bc_scale\n"},
        // A wedge that no step places need not fit the lattice.
        {"wedge without nose keeps its spacing", "wedge2d.yaml",
         [](YAML::Node& n) {
             // Without noseY the shock/wedge block is incomplete; noseX and dx, read before it,
             // remain, while noseY and mx stay 0. Both steps that would place the wedge are turned
             // off, so its fit is not checked.
             removeKey(n, "wedge.noseY");
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "general_boundaries.boundary_enable", false);
         },
         [](const Config& c) {
             EXPECT_DOUBLE_EQ(c.params.dx, 0.0001);
             EXPECT_DOUBLE_EQ(c.params.noseX, 0.25);
             EXPECT_DOUBLE_EQ(c.params.noseY, 0.0);
             EXPECT_DOUBLE_EQ(c.mx, 0.0);
         },
         "", ""},
        {"nose at the lower bound", "wedge2d.yaml",
         [](YAML::Node& n) {
             // noseX 0 is the lower end of the range [0, 1) quoted by the refusals below; with
             // both placing steps off, no fit check runs on a nose at the edge.
             setKey(n, "wedge.noseX", 0.0);
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "general_boundaries.boundary_enable", false);
         },
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.params.noseX, 0.0); }, "", ""},
        // A wedge that a step places fits the lattice with the reach of that
        // step's image points (constant weights 2 cells on every side, dynamic
        // weights 2.5 ahead, 5 behind, 4.34 beside), or the case is refused.
        {"dynamic-weight wedge past the top rows", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.domain.Ny", 200); }, nullptr,
         "Case file \"wedge2d.yaml\": the wedge (wedge.noseX = 0.25, wedge.noseY = 0.5, wedge.width = 6, "
         "wedge.height = 200) does not fit the 32 x 200 lattice (simulation.domain): the dynamic-weight step "
         "(runtime.solver.Dynamic_weights: true) always places it, and its body with the cells the step reads around "
         "it (2.5 ahead of the nose, 5 behind, 4.34 beside each face) spans x = 5.50 to 19.00 and y = -4.34 to "
         "204.34, which must lie within x = 4 to 27 and y = 1 to 198; make the wedge smaller or move its nose",
         "[error] Case file \"wedge2d.yaml\": the wedge (wedge.noseX = 0.25"},
        {"dynamic-weight wedge reaching the first column it may", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.domain.Nx", 26); },  // 6.5 - 2.5 = 4, the fourth column
         [](const Config& c) { EXPECT_EQ(c.dims.sim.x, 26u); }, "", ""},
        {"dynamic-weight wedge one column past it", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.domain.Nx", 25); },  // 6.25 - 2.5 = 3.75
         nullptr,
         "Case file \"wedge2d.yaml\": the wedge (wedge.noseX = 0.25, wedge.noseY = 0.5, wedge.width = 6, "
         "wedge.height = 200) does not fit the 25 x 224 lattice ...",
         ""},
        {"constant-weight wedge reaching the last row it may", "wedge2d.yaml",
         [](YAML::Node& n) {
             // Constant weights with Ny 208: the nose row is 0.5 * 208 = 104, plus half the height
             // 100 plus the 2-cell reach gives 206, the last row allowed (Ny - 2).
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "simulation.domain.Ny", 208);  // 104 + 100 + 2 = 206
         },
         [](const Config& c) { EXPECT_EQ(c.dims.sim.y, 208u); }, "", ""},
        {"constant-weight wedge one row past it", "wedge2d.yaml",
         [](YAML::Node& n) {
             // With Ny 207 the same sum is 103.5 + 100 + 2 = 205.5, past the limit 205, so the
             // refusal quotes y = 1.50 to 205.50; x runs from 8 - 2 = 6 to 8 + 6 + 2 = 16.
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "simulation.domain.Ny", 207);  // 103.5 + 100 + 2 = 205.5
         },
         nullptr,
         "Case file \"wedge2d.yaml\": the wedge (wedge.noseX = 0.25, wedge.noseY = 0.5, wedge.width = 6, "
         "wedge.height = 200) does not fit the 32 x 207 lattice (simulation.domain): the constant-weight step "
         "(general_boundaries: boundary_enable true, default_boundary true) places it, and its body with the cells "
         "the step reads around it (2 ahead of the nose, 2 behind, 2 beside each face) spans x = 6.00 to 16.00 and "
         "y = 1.50 to 205.50, which must lie within x = 1 to 30 and y = 1 to 205; make the wedge smaller or move its "
         "nose",
         ""},
        {"wedge past the lattice taken from a mask", "wedge2d.yaml",
         [](YAML::Node& n) {
             // With default_boundary false the constant-weight body comes from the mask rather
             // than the wedge keys, so a wedge far too tall for Ny 16 is not measured against the
             // lattice.
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "general_boundaries.default_boundary", false);
             setKey(n, "simulation.domain.Ny", 16);
         },
         [](const Config& c) { EXPECT_FALSE(c.default_boundary); }, "", ""},
        {"event time not an integer", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "events.late.time", 12.5); },
         nullptr, fixed, "[error] Events could not be loaded. Reason: "},
        {"no events section", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "events"); }, nullptr, fixed,
         "[error] Events could not be loaded. Reason: Case file \"pulse1d.yaml\": missing section events\n"},
        {"events not a mapping", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "events", 5); }, nullptr, fixed,
         "[error] Events could not be loaded. Reason: Case file \"pulse1d.yaml\": events is not a mapping (events = "
         "\"5\")\n"},
        {"no capture events section", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "capture_events"); }, nullptr,
         fixed, "[error] Capture events could not be loaded. Reason: Case file \"pulse1d.yaml\": missing section "
         "capture_events\n"},
        {"raster fields not a mapping", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize", "density"); }, nullptr, fixed,
         "[error] Fields to rasterize could not be loaded. Reason: Case file \"wedge2d.yaml\": fields_to_rasterize "
         "is not a mapping (fields_to_rasterize = \"density\")\n"},
        {"raster field without autoset", "wedge2d.yaml",
         [](YAML::Node& n) { removeKey(n, "fields_to_rasterize.density.autoset"); }, nullptr, fixed,
         "[error] Fields to rasterize could not be loaded. Reason: "},
        {"no output path", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "output"); }, nullptr, fixed,
         "[error] Output path could not be loaded. Reason: "},
        {"no riemann", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "riemann"); }, nullptr, fixed,
         "[error] Riemann setting could not be loaded. Reason: "},
        {"no cv", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "physics.cv"); }, nullptr, fixed,
         "[error] Physical Properties could not be loaded. Reason: "},
        {"negative domain size", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.Nz", -1); },
         nullptr, fixed, "[error] Simulation domain could not be loaded. Reason: "},
        {"neither block", "pulse1d.yaml",
         [](YAML::Node& n) {
             // Without dx the pulse block is incomplete, and the pulse fixture has no shock/wedge
             // block; Ny 16 makes the case 2-D, so it gets the "neither block" refusal naming the
             // first missing key of each.
             removeKey(n, "simulation.domain.dx");
             setKey(n, "simulation.domain.Ny", 16);
         },
         nullptr,
         "Case file \"pulse1d.yaml\" has neither a complete pulse block (missing simulation.domain.dx) nor a complete "
         "shock/wedge block (missing shock.P_ratio): the grid spacing and time step are undefined",
         "[error] Case file \"pulse1d.yaml\" has neither a complete pulse block"},
        {"1-D case without its pulse block's spacing", "pulse1d.yaml", [](YAML::Node& n) { removeKey(n, "simulation.domain.dx"); },
         nullptr,
         "Case file \"pulse1d.yaml\" is a 1-D case without a complete pulse block (missing simulation.domain.dx): a 1-D "
         "run takes its grid spacing and time step from the pulse block (simulation.domain.dx) alone",
         "[error] Case file \"pulse1d.yaml\" is a 1-D case without a complete pulse block"},
        {"1-D case with a complete wedge block instead of the pulse's spacing", "pulse1d.yaml",
         [](YAML::Node& n) {
             // A 1-D case takes its spacing from the pulse block alone, so adding a complete wedge
             // block leaves the same refusal as without it.
             removeKey(n, "simulation.domain.dx");
             const YAML::Node w = YAML::LoadFile(fixture("wedge2d.yaml"));
             n["shock"] = w["shock"];
             n["wedge"] = w["wedge"];
             n["domain"] = w["domain"];
         },
         nullptr,
         "Case file \"pulse1d.yaml\" is a 1-D case without a complete pulse block (missing simulation.domain.dx): a 1-D "
         "run takes its grid spacing and time step from the pulse block (simulation.domain.dx) alone",
         ""},
        {"wedge block cut short", "wedge2d.yaml", [](YAML::Node& n) { removeKey(n, "wedge.char_height"); }, nullptr,
         "Case file \"wedge2d.yaml\" has neither a complete pulse block (missing simulation.probes.offset) nor a "
         "complete shock/wedge block (missing wedge.char_height): the grid spacing and time step are undefined",
         ""},
        {"zero domain size", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.Nz", 0); }, nullptr,
         "Case file \"pulse1d.yaml\": simulation.domain.Nz = 0 is out of range (1 to 4294967295 cells)", ""},
        {"2-D domain too narrow", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.Ny", 4); },
         nullptr, "Case file \"wedge2d.yaml\": simulation.domain.Ny = 4 is too small for a 2-D domain (at least 8)",
         ""},
        {"2-D domain one cell too narrow", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.Nx", 7); },
         nullptr, "Case file \"wedge2d.yaml\": simulation.domain.Nx = 7 is too small for a 2-D domain (at least 8)",
         ""},
        {"smallest 2-D domain", "wedge2d.yaml",
         [](YAML::Node& n) {
             // 8 by 8 is the smallest accepted 2-D domain, one more in either extent than the
             // refusals of 7 and below; the placing steps are off, so the wedge need not fit.
             setKey(n, "simulation.domain.Nx", 8);
             setKey(n, "simulation.domain.Ny", 8);
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "general_boundaries.boundary_enable", false);
         },
         [](const Config& c) {
             EXPECT_EQ(c.dims.sim.x, 8u);
             EXPECT_EQ(c.dims.sim.y, 8u);
         },
         "", ""},
        {"1-D domain too short", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.Nx", 2); },
         nullptr, "Case file \"pulse1d.yaml\": simulation.domain.Nx = 2 is too small for a 1-D domain (at least 3)",
         ""},
        {"1-D domain along y", "pulse1d.yaml",
         [](YAML::Node& n) {
             // Nx 1 with Ny 400 has one long extent that is not x; it is refused as a misdirected
             // 1-D domain, and the z variant below is refused the same way.
             setKey(n, "simulation.domain.Nx", 1);
             setKey(n, "simulation.domain.Ny", 400);
         },
         nullptr,
         "Case file \"pulse1d.yaml\": a 1-D domain must extend along x (simulation.domain Nx = 1, Ny = 400, Nz = 1)",
         ""},
        {"1-D domain along z", "pulse1d.yaml",
         [](YAML::Node& n) {
             setKey(n, "simulation.domain.Nx", 1);
             setKey(n, "simulation.domain.Nz", 400);
         },
         nullptr,
         "Case file \"pulse1d.yaml\": a 1-D domain must extend along x (simulation.domain Nx = 1, Ny = 1, Nz = 400)",
         ""},
        {"zero temperature", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.temperature", 0); }, nullptr,
         "Case file \"pulse1d.yaml\": physics.temperature = 0 must be positive",
         "[error] Case file \"pulse1d.yaml\": physics.temperature = 0 must be positive\n"},
        {"negative pressure", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.pressure", -1); }, nullptr,
         "Case file \"pulse1d.yaml\": physics.pressure = -1 must be positive", ""},
        {"gamma not a number", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.gamma", ".nan"); }, nullptr,
         "Case file \"pulse1d.yaml\": physics.gamma = nan must be positive", ""},
        {"zero gas constant", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "physics.GasConstant", 0.0); }, nullptr,
         "Case file \"wedge2d.yaml\": physics.GasConstant = 0 must be positive", ""},
        {"zero spacing", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.domain.dx", 0.0); }, nullptr,
         "Case file \"pulse1d.yaml\": simulation.domain.dx = 0 must be positive", ""},
        {"offset beyond 64 bits", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "simulation.probes.offset", 1e30); },
         nullptr,
         "Case file \"pulse1d.yaml\": simulation.probes.offset = 1e+30 over simulation.domain.dx = 0.25 gives 4e+30 "
         "cells, outside the 64-bit range",
         ""},
        {"spacing too small for the offsets", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.domain.dx", 1e-300); }, nullptr,
         "Case file \"pulse1d.yaml\": simulation.probes.offset = 2.625 over simulation.domain.dx = 1e-300 gives "
         "2.625e+300 cells, outside the 64-bit range",
         ""},
        // Inputs each positive whose derived values are not.
        {"infinite speed of sound", "pulse1d.yaml",
         [](YAML::Node& n) {
             // Each input is positive and finite, but gamma * R * T = 1.4 * 1e400 overflows to
             // inf, so the derived speed of sound is refused.
             setKey(n, "physics.temperature", 1e200);
             setKey(n, "physics.GasConstant", 1e200);
         },
         nullptr,
         "Case file \"pulse1d.yaml\": the speed of sound sqrt(gamma R T) = inf (physics.gamma = 1.4, "
         "physics.GasConstant = 1e+200, physics.temperature = 1e+200) must be finite and positive",
         "[error] Case file \"pulse1d.yaml\": the speed of sound"},
        {"density underflows", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.pressure", 5e-324); }, nullptr,
         "Case file \"pulse1d.yaml\": the density P / (T R) = 0 (physics.pressure = 5e-324, physics.temperature = 300, "
         "physics.GasConstant = 287) must be finite and positive",
         ""},
        {"wedge spacing underflows", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.char_height", 5e-324); },
         nullptr,
         "Case file \"wedge2d.yaml\": the grid spacing dx = 0 (from 0.001 * wedge.char_height / wedge.height with "
         "wedge.char_height = 5e-324, wedge.height = 200) must be finite and positive",
         ""},
        {"time step underflows", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.char_height", 1e-317); },
         nullptr, "Case file \"wedge2d.yaml\": the time step dt = 0 (from dx = 5e-323 and the speed of sound ...", ""},
        {"negative viscosity", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.viscosity", -1e-5); }, nullptr,
         "Case file \"pulse1d.yaml\": physics.viscosity = -1e-05 must not be negative", ""},
        {"infinite viscosity", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.viscosity", ".inf"); }, nullptr,
         "Case file \"pulse1d.yaml\": physics.viscosity = inf must be finite", ""},
        {"viscosity too large for the relaxation", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "physics.viscosity", 1e308); }, nullptr,
         "Case file \"pulse1d.yaml\": the relaxation parameter beta = 0 (from physics.viscosity = 1e+308, dx = 0.25, "
         "dt = ...",
         ""},
        {"no viscosity and a spacing whose square underflows", "wedge2d.yaml",
         [](YAML::Node& n) {
             // Zero viscosity alone gives beta 1, as the next row shows; char_height 2e-165 gives
             // dx = 0.001 * 2e-165 / 200 = 1e-171, whose square underflows to 0, and beta is then
             // refused despite the zero viscosity.
             setKey(n, "physics.viscosity", 0);
             setKey(n, "wedge.char_height", 2e-165);
         },
         nullptr, "Case file \"wedge2d.yaml\": the relaxation parameter beta = ...",
         ""},
        {"zero viscosity", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "physics.viscosity", 0); },
         [](const Config& c) { EXPECT_EQ(c.params.beta, 1.0); }, "", ""},
        // Ratios and device constants.
        {"zero pressure ratio", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "shock.P_ratio", 0); }, nullptr,
         "Case file \"wedge2d.yaml\": shock.P_ratio = 0 must be positive", ""},
        {"infinite temperature ratio", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "shock.T_ratio", ".inf"); },
         nullptr, "Case file \"wedge2d.yaml\": shock.T_ratio = inf must be finite", ""},
        {"T_MAX zero", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "T_MAX", 0); }, nullptr,
         "Case file \"pulse1d.yaml\": T_MAX = 0 must be positive", ""},
        {"T_MAX not a number", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "T_MAX", ".nan"); }, nullptr,
         "Case file \"wedge2d.yaml\": T_MAX = nan must be positive", ""},
        {"inflow velocity not a number", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "v_inf_x", ".nan"); }, nullptr,
         "Case file \"wedge2d.yaml\": v_inf_x = nan must be finite", ""},
        {"infinite boundary scale", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "bc_scale", "-.inf"); }, nullptr,
         "Case file \"wedge2d.yaml\": bc_scale = -inf must be finite", ""},
        {"trigger not a number", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "shock.trigger2", ".nan"); }, nullptr,
         "Case file \"wedge2d.yaml\": shock.trigger2 = nan must be finite", ""},
        {"zero pulse width", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "characteristics.sigma", 0); }, nullptr,
         "Case file \"pulse1d.yaml\": characteristics.sigma = 0 must not be zero", ""},
        {"infinite pulse width", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "characteristics.sigma", ".inf"); },
         nullptr, "Case file \"pulse1d.yaml\": characteristics.sigma = inf must be finite", ""},
        {"amplitude not a number", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "characteristics.amplitude", ".nan"); },
         nullptr, "Case file \"pulse1d.yaml\": characteristics.amplitude = nan must be finite", ""},
        {"raster maximum infinite", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.pressure.max", ".inf"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.max = inf must be finite", ""},
        {"raster minimum not a number", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.min", ".nan"); }, nullptr,
         "Case file \"pulse1d.yaml\": fields_to_rasterize.density.min = nan must be finite", ""},
        // The wedge: its width divides, and its height is checked whenever it was read.
        {"zero wedge width", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.width", 0); }, nullptr,
         "Case file \"wedge2d.yaml\": wedge.width = 0 must be positive", ""},
        {"negative wedge height without a characteristic height", "pulse1d.yaml",
         [](YAML::Node& n) {
             // The shock and wedge sections are copied without char_height, so the wedge block
             // stops before a spacing is derived; the refusal of height -4 shows the height is
             // validated as soon as it is read.
             const YAML::Node w = YAML::LoadFile(fixture("wedge2d.yaml"));
             n["shock"] = w["shock"];
             n["wedge"] = w["wedge"];
             n["wedge"].remove("char_height");
             setKey(n, "wedge.height", -4);
         },
         nullptr, "Case file \"pulse1d.yaml\": wedge.height = -4 must be positive", ""},
        // Events happen at or after the start.
        {"negative event time", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "events.late.time", -5); }, nullptr,
         "Case file \"pulse1d.yaml\": events.late.time = -5 must not be negative", ""},
        {"negative capture event time", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "capture_events.probe.time", -1); },
         nullptr, "Case file \"wedge2d.yaml\": capture_events.probe.time = -1 must not be negative", ""},
        {"event time zero", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "events.late.time", 0); },
         [](const Config& c) { EXPECT_EQ(c.events[2].time, 0.0); }, "", ""},
        // Keys written twice, and control characters in quoted values.
        {"key written twice", "pulse1d.yaml", nullptr, nullptr,
         "Case file \"pulse1d.yaml\": key T_MAX appears twice (lines ...", "", appended("T_MAX: 3.0\n")},
        {"nested key written twice", "wedge2d.yaml", nullptr, nullptr,
         "Case file \"wedge2d.yaml\": key wedge.height appears twice (lines ...", "",
         replaced("height: 200,", "height: 200, height: 100,")},
        {"control characters in a field name", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.id", 9); }, nullptr,
         "Case file \"pulse1d.yaml\": fields_to_rasterize.d\\x00e\\rns.id = 9 is out of range (0 to 6)",
         "fields_to_rasterize.d\\x00e\\rns.id = 9 is out of range (0 to 6)\n", replaced("  density:", "  \"d\\0e\\rns\":")},
        {"zero wedge height", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.height", 0); }, nullptr,
         "Case file \"wedge2d.yaml\": wedge.height = 0 must be positive", ""},
        {"negative characteristic height", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.char_height", -20); },
         nullptr, "Case file \"wedge2d.yaml\": wedge.char_height = -20 must be positive", ""},
        {"nose at the domain edge", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.noseX", 1.0); }, nullptr,
         "Case file \"wedge2d.yaml\": wedge.noseX = 1 is out of range [0, 1)", ""},
        {"nose below the domain", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.noseY", -0.1); }, nullptr,
         "Case file \"wedge2d.yaml\": wedge.noseY = -0.1 is out of range [0, 1)", ""},
        {"raster field id 7", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.id", 7); },
         nullptr, "Case file \"wedge2d.yaml\": fields_to_rasterize.density.id = 7 is out of range (0 to 6)", ""},
        {"raster field id -1", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.id", -1); },
         nullptr, "Case file \"pulse1d.yaml\": fields_to_rasterize.density.id = -1 is out of range (0 to 6)", ""},
        {"empty render window", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "render_window.y", 0); }, nullptr,
         "Case file \"pulse1d.yaml\": render_window.y = 0 is out of range (the window is at least 1 by 1)", ""},
        // A required value that does not convert: the cause names the file, key and value.
        {"event time text", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "events.late.time", "soon"); }, nullptr,
         "Events could not be loaded. Reason: Case file \"pulse1d.yaml\": events.late.time = \"soon\" is not a 32-bit "
         "integer",
         ""},
        // A required key written flat, as one name with dots in it.
        {"required key written flat", "wedge2d.yaml",
         [](YAML::Node& n) {
             // The nested gamma is removed and the dotted top-level name is written instead; the
             // required key is missing, and the refusal names the flat spelling and how to nest
             // it.
             removeKey(n, "physics.gamma");
             n["physics.gamma"] = 1.4;
         },
         nullptr,
         "Physical Properties could not be loaded. Reason: Case file \"wedge2d.yaml\": physics.gamma is missing; "
         "\"physics.gamma\" is written flat: write it nested, as gamma inside physics",
         ""},
        {"required key written flat below its section", "wedge2d.yaml",
         [](YAML::Node& n) {
             // The solver section is replaced by two dotted names under runtime; the refusal names
             // alphaMode, the first missing key, and the path it should be nested under.
             removeKey(n, "runtime.solver");
             n["runtime"]["solver.alphaMode"] = false;
             n["runtime"]["solver.Dynamic_weights"] = true;
         },
         nullptr,
         "Render window / solver runtime settings could not be loaded. Reason: Case file \"wedge2d.yaml\": "
         "runtime.solver.alphaMode is missing; runtime.\"solver.alphaMode\" is written flat: write it nested, as "
         "alphaMode inside solver inside runtime",
         ""},
        {"raster field without its id", "wedge2d.yaml", [](YAML::Node& n) { removeKey(n, "fields_to_rasterize.density.id"); },
         nullptr,
         "Fields to rasterize could not be loaded. Reason: Case file \"wedge2d.yaml\": fields_to_rasterize.density.id "
         "is missing",
         ""},
        // An optional key that is present must convert, whichever key ends its step.
        {"inflow velocity text", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "v_inf_x", "abc"); }, nullptr,
         "Case file \"wedge2d.yaml\": v_inf_x = \"abc\" is not a number",
         "[error] Case file \"wedge2d.yaml\": v_inf_x = \"abc\" is not a number\n"},
        {"boundary scale text without boundary files", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "bc_scale", "x"); },
         nullptr, "Case file \"pulse1d.yaml\": bc_scale = \"x\" is not a number", ""},
        {"T_MAX a sequence", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "T_MAX", std::vector<int>{1}); }, nullptr,
         "Case file \"pulse1d.yaml\": T_MAX = [1] is not a number", ""},
        {"T_MAX null", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "T_MAX", YAML::Node(YAML::NodeType::Null)); },
         nullptr, "Case file \"pulse1d.yaml\": T_MAX = null is not a number", ""},
        {"pulse width text", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "characteristics.sigma", "wide"); }, nullptr,
         "Case file \"pulse1d.yaml\": characteristics.sigma = \"wide\" is not a number", ""},
        {"shock ratio text after a missing shock key", "wedge2d.yaml",
         [](YAML::Node& n) {
             // Removing P_ratio leaves the shock/wedge block incomplete, and the pulse sections
             // are added so the case still has a spacing; T_ratio, present after the missing key,
             // must still be a number.
             removeKey(n, "shock.P_ratio");
             setKey(n, "shock.T_ratio", "hot");
             const YAML::Node p = YAML::LoadFile(fixture("pulse1d.yaml"));
             n["characteristics"] = p["characteristics"];
             n["simulation"] = p["simulation"];
         },
         nullptr, "Case file \"wedge2d.yaml\": shock.T_ratio = \"hot\" is not a number", ""},
        {"wedge height a fraction", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wedge.height", 2.5); }, nullptr,
         "Case file \"wedge2d.yaml\": wedge.height = \"2.5\" is not a 64-bit integer", ""},
        {"boundary files not a mapping", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "boundary_files", "mask.txt"); },
         nullptr,
         "Case file \"wedge2d.yaml\": boundary_files = \"mask.txt\" is not a mapping (it should hold "
         "boundary_files.boundary)",
         ""},
        {"empty boundary files section is absent", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "boundary_files", YAML::Node(YAML::NodeType::Null)); },
         [](const Config& c) {
             // A null boundary_files section counts as absent: no path and an info line, while
             // bc_scale and v_inf_x are still read with the fixture's values.
             EXPECT_TRUE(c.boundary_path.empty());
             EXPECT_DOUBLE_EQ(c.params.bc_scale, 0.5);
             EXPECT_DOUBLE_EQ(c.v_inf_x, 2.5);
         },
         "", "[info] No boundary file specified\n"},
        // Path-like values: no null, no NUL, and a boundary file that exists is a regular file.
        {"NUL in the output path", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "output.path", "snap\0x"s); }, nullptr,
         "Case file \"pulse1d.yaml\": output.path = \"snap\\x00x\" holds a NUL character", ""},
        {"null output path", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "output.path", YAML::Node(YAML::NodeType::Null)); },
         nullptr, "Case file \"pulse1d.yaml\": output.path = null is not a file name", ""},
        {"NUL in a raster output", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "rho\0.mp4"s); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"rho\\x00.mp4\" holds a NUL character", ""},
        {"null raster output", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", YAML::Node(YAML::NodeType::Null)); }, nullptr,
         "Case file \"pulse1d.yaml\": fields_to_rasterize.density.output = null is not a file name", ""},
        {"null mask path", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "boundary_files.boundary", YAML::Node(YAML::NodeType::Null)); }, nullptr,
         "Case file \"wedge2d.yaml\": boundary_files.boundary = null is not a file name", ""},
        {"mask path names a FIFO", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "boundary_files.boundary", "mask.fifo"); },
         nullptr, "Case file \"wedge2d.yaml\": boundary_files.boundary = \"mask.fifo\" is a FIFO, not a regular file", ""},
        {"normals path names a directory", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "boundary_files.normals", "folder"); }, nullptr,
         "Case file \"wedge2d.yaml\": boundary_files.normals = \"folder\" is a directory, not a regular file", ""},
        // A video replaces its output: no two fields share one, none names an input or a log of the run.
        {"two raster fields share an output", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "p.mp4"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"p.mp4\" names the same file as "
         "fields_to_rasterize.pressure.output = \"p.mp4\"; each video needs a file of its own", ""},
        {"two raster outputs spell one file differently", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "folder/../p.mp4"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"folder/../p.mp4\" names the same file as "
         "fields_to_rasterize.pressure.output = \"p.mp4\"; each video needs a file of its own", ""},
        {"raster output names the settings file", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "./settings.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"./settings.yaml\" names the settings file "
         "\"settings.yaml\"; the video would replace it", ""},
        {"raster output names the case file", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.pressure.output", "wedge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"wedge2d.yaml\" names the case file "
         "\"wedge2d.yaml\"; the video would replace it", ""},
        {"raster output names the start-up log", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "Runtime.log"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"Runtime.log\" names the start-up log "
         "\"Runtime.log\"; the video would replace it", ""},
        {"raster output names the solver log", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "solver.log"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"solver.log\" names the solver log, "
         "settings file \"settings.yaml\" runtime.logging.solver_log = \"solver.log\"; the video would replace it",
         ""},
        {"raster output names the memory log", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "memory.log"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"memory.log\" names the memory log, "
         "settings file \"settings.yaml\" runtime.logging.memory_log = \"memory.log\"; the video would replace it",
         ""},
        {"raster output names a log of the logging folder", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "logs/Events.log"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"logs/Events.log\" names the log file "
         "\"logs/Events.log\" of settings file \"settings.yaml\" runtime.logging.logging_folder = \"logs/\"; the "
         "video would replace it",
         "[error] Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"logs/Events.log\" names"},
        // Every file the run writes (logs, snapshots, videos) against the files it reads and against each other.
        {"solver log names the settings file", "wedge2d.yaml", nullptr, nullptr,
         "Settings file \"settings.yaml\": runtime.logging.solver_log = \"./settings.yaml\" names the settings file "
         "\"settings.yaml\"; the log would replace it",
         "", nullptr, solverLog("./settings.yaml")},
        {"memory log names the case file", "wedge2d.yaml", nullptr, nullptr,
         "Settings file \"settings.yaml\": runtime.logging.memory_log = \"wedge2d.yaml\" names the case file "
         "\"wedge2d.yaml\"; the log would replace it",
         "", nullptr, [](YAML::Node& n) { setKey(n, "runtime.logging.memory_log", "wedge2d.yaml"); }},
        {"solver log names the normals file", "wedge2d.yaml", nullptr, nullptr,
         "Settings file \"settings.yaml\": runtime.logging.solver_log = \"normals.txt\" names the boundary normals, "
         "case file \"wedge2d.yaml\" boundary_files.normals = \"normals.txt\"; the log would replace it",
         "", nullptr, solverLog("normals.txt")},
        {"the case-file log is the mask", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "boundary_files.boundary", "logs/casefile.log"); }, nullptr,
         "Settings file \"settings.yaml\": the log file \"logs/casefile.log\" (runtime.logging.logging_folder = "
         "\"logs/\") names the boundary mask, case file \"wedge2d.yaml\" boundary_files.boundary = "
         "\"logs/casefile.log\"; the log would replace it",
         "", nullptr, nullptr, [] { std::ofstream("logs/casefile.log") << "16 16 1\n"; }},
        // A name through a folder that does not exist yet: the log's writer
        // makes the folder, and the name then reaches the file after "..".
        {"a log through a folder not made yet names the case file", "wedge2d.yaml", nullptr, nullptr,
         "Settings file \"settings.yaml\": runtime.logging.solver_log = \"nosuchdir/../wedge2d.yaml\" names the "
         "case file \"wedge2d.yaml\"; the log would replace it",
         "", nullptr, solverLog("nosuchdir/../wedge2d.yaml")},
        {"a video through a folder not made yet names the settings file", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "nosuchdir/../settings.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"nosuchdir/../settings.yaml\" names the "
         "settings file \"settings.yaml\"; the video would replace it",
         ""},
        // The shaders the settings name are read (by the egl back end).
        {"solver log names a shader", "wedge2d.yaml", nullptr, nullptr,
         "Settings file \"settings.yaml\": runtime.logging.solver_log = \"shaders/quad.frag\" names the fragment "
         "shader, settings file \"settings.yaml\" runtime.rendering.fragment_shader = \"shaders/quad.frag\"; the log "
         "would replace it",
         "", nullptr, solverLog("shaders/quad.frag"),
         [] {
             // The settings fixture names shaders/quad.frag as the fragment shader; the file is
             // made first, so the loop also checks that it is unchanged, and a solver log of that
             // name is refused.
             fs::create_directories("shaders");
             std::ofstream("shaders/quad.frag") << "void main() {}\n";
         }},
        {"a log through a link whose target does not exist yet", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "link.mp4"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"link.mp4\" names the log file "
         "\"logs/Events.log\" of settings file \"settings.yaml\" runtime.logging.logging_folder = \"logs/\"; the "
         "video would replace it",
         "", nullptr, nullptr, link("link.mp4", "logs/Events.log")},
        {"a log through a link with an absolute target that does not exist yet", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "absolute.mp4"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"absolute.mp4\" names the log file "
         "\"logs/Events.log\" of settings file \"settings.yaml\" runtime.logging.logging_folder = \"logs/\"; the "
         "video would replace it",
         "", nullptr, nullptr, [link] { link("absolute.mp4", fs::absolute("logs/Events.log").string())(); }},
        // The file checked is the one the encoder writes: a command that ends
        // in a name prefix composes it with the output.
        {"a name prefix composes the settings file's name", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "settings.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"settings.yaml\", written as "
         "\"vids/settings.yaml\" by the encoder command (settings file \"settings.yaml\" runtime.encoding.args = "
         "\"cat > vids/\") names the settings file \"settings.yaml\"; the video would replace it",
         "", nullptr, encoderArgs("cat > vids/"), link("vids", ".")},
        {"a name prefix composes the case file's name", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "edge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"edge2d.yaml\", written as "
         "\"wedge2d.yaml\" by the encoder command (settings file \"settings.yaml\" runtime.encoding.args = \"cat > "
         "w\") names the case file \"wedge2d.yaml\"; the video would replace it",
         "", nullptr, encoderArgs("cat > w")},
        {"a name prefix composes one name for two outputs", "wedge2d.yaml",
         [](YAML::Node& n) {
             // With the prefix "out2/" the outputs become out2/a.mp4 and out2/../out2/a.mp4; the
             // preparation creates out2, so both spellings reach one file.
             setKey(n, "fields_to_rasterize.pressure.output", "a.mp4");
             setKey(n, "fields_to_rasterize.density.output", "../out2/a.mp4");
         },
         nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"../out2/a.mp4\", written as "
         "\"out2/../out2/a.mp4\" by the encoder command (settings file \"settings.yaml\" runtime.encoding.args = "
         "\"cat > out2/\") names the same file as fields_to_rasterize.pressure.output = \"a.mp4\" (written as "
         "\"out2/a.mp4\"); each video needs a file of its own",
         "", nullptr, encoderArgs("cat > out2/"),
         [] { fs::create_directories("out2"); }},
        // The composed word after the shell's quote removal, and each name it
        // can stand for: the part after an '=' (a file for dd), a protocol.
        {"a quoted name prefix composes the case file's name", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "edge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"edge2d.yaml\", written as "
         "\"wedge2d.yaml\" by the encoder command (settings file \"settings.yaml\" runtime.encoding.args = \"cat > "
         "\\\"w\\\"\") names the case file \"wedge2d.yaml\"; the video would replace it",
         "", nullptr, encoderArgs("cat > \"w\"")},
        {"an option prefix composes the case file's name after its '='", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "edge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"edge2d.yaml\", written as "
         "\"wedge2d.yaml\" after \"of=\" by the encoder command (settings file \"settings.yaml\" "
         "runtime.encoding.args = \"dd status=none of=w\") names the case file \"wedge2d.yaml\"; the video would "
         "replace it",
         "", nullptr, encoderArgs("dd status=none of=w")},
        {"a protocol prefix composes a protocol output", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.pressure.output", "wedge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"wedge2d.yaml\", written as "
         "\"md5:wedge2d.yaml\" by the encoder command (settings file \"settings.yaml\" runtime.encoding.args = "
         "\"ffmpeg -f rawvideo -pix_fmt rgb24 -s %dx%d -i - -f md5 md5:\", formatted as \"ffmpeg -f rawvideo "
         "-pix_fmt rgb24 -s 64x32 -i - -f md5 md5:\") starts with the encoder protocol \"md5:\", through which the encoder writes a file the run cannot check or protect; name a file (or "
         "\"file:\" and a file), \"-\", \"pipe:\" or the URL of a network stream",
         "", nullptr, encoderArgs("ffmpeg -f rawvideo -pix_fmt rgb24 -s %dx%d -i - -f md5 md5:"),
         link("md5:wedge2d.yaml", "wedge2d.yaml")},
        {"a prefix the shell expands", "wedge2d.yaml", nullptr, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"p.mp4\", which the encoder command "
         "(settings file \"settings.yaml\" runtime.encoding.args = \"cat > $HOME/\") completes into a word whose "
         "file the run cannot know at load (it holds \"$\", which the shell expands); end the command with a blank, "
         "so that the output is an argument of its own, or with a plain path prefix (such as \"cat > vids/\")",
         "", nullptr, encoderArgs("cat > $HOME/")},
        {"a glob in the prefix", "wedge2d.yaml", nullptr, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"p.mp4\", which the encoder command "
         "(settings file \"settings.yaml\" runtime.encoding.args = \"cat > v*/\") completes into a word whose file "
         "the run cannot know at load (it holds \"*\", which the shell expands); ...",
         "", nullptr, encoderArgs("cat > v*/")},
        {"a quote left open in the prefix", "wedge2d.yaml", nullptr, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"p.mp4\", which the encoder command "
         "(settings file \"settings.yaml\" runtime.encoding.args = \"cat > 'vids/\") completes into a word whose "
         "file the run cannot know at load (a quote in it is left open); ...",
         "", nullptr, encoderArgs("cat > 'vids/")},
        {"a leading ~/ is the home folder", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "settings.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"settings.yaml\", written as \"" +
             fs::current_path().string() + "/settings.yaml\" by the encoder command (settings file \"settings.yaml\" "
             "runtime.encoding.args = \"cat > ~/\") names the settings file \"settings.yaml\"; the video would "
             "replace it",
         "", nullptr, encoderArgs("cat > ~/")},
        {"a plain folder prefix with the names of no input", "wedge2d.yaml", nullptr,
         [](const Config& c) { EXPECT_EQ(c.fields_to_raster.size(), 2u); }, "", "", nullptr,
         encoderArgs("mkdir -p vids; cat > vids/")},
        // An encoder protocol writes a file the check cannot know (a digest
        // into the file after "md5:", here through a link of that name).
        {"an encoder protocol that writes into an input", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "md5:wedge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"md5:wedge2d.yaml\" starts with the "
         "encoder protocol \"md5:\", through which the encoder writes a file the run cannot check or protect; name a "
         "file (or \"file:\" and a file), \"-\", \"pipe:\" or the URL of a network stream",
         "", nullptr, nullptr, link("md5:wedge2d.yaml", "/dev/null")},
        {"an encoder protocol that writes two files", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.pressure.output", "tee:a.mp4|b.mp4"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"tee:a.mp4|b.mp4\" starts with the "
         "encoder protocol \"tee:\", ...",
         ""},
        {"raster output names the mask", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "./mask.txt"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"./mask.txt\" names the boundary mask, "
         "case file \"wedge2d.yaml\" boundary_files.boundary = \"mask.txt\"; the video would replace it", ""},
        {"raster output names the normals file", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.pressure.output", "normals.txt"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.pressure.output = \"normals.txt\" names the boundary "
         "normals, case file \"wedge2d.yaml\" boundary_files.normals = \"normals.txt\"; the video would replace it",
         ""},
        {"raster output names a snapshot", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "out/wedge_100"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"out/wedge_100\" names the snapshot "
         "\"out/wedge_100\" (output.path = \"out/wedge_\" followed by events.second.time = 100); the video would "
         "replace it",
         ""},
        {"raster output names the case file after a protocol", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "file:wedge2d.yaml"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"file:wedge2d.yaml\" names the case file "
         "\"wedge2d.yaml\"; the video would replace it",
         ""},
        {"one output with and without a protocol", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "file:p.mp4"); }, nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"file:p.mp4\" names the same file as "
         "fields_to_rasterize.pressure.output = \"p.mp4\"; each video needs a file of its own",
         ""},
        {"outputs that name no file are not compared", "wedge2d.yaml",
         [](YAML::Node& n) {
             // "pipe:1" and "-" name no file on disk, so they are not compared with each other or
             // with the inputs.
             setKey(n, "fields_to_rasterize.density.output", "pipe:1");
             setKey(n, "fields_to_rasterize.pressure.output", "-");
         },
         [](const Config& c) { EXPECT_EQ(c.fields_to_raster.size(), 2u); }, "", ""},
        {"one stream output twice", "wedge2d.yaml",
         [](YAML::Node& n) {
             // A stream output is exempt from the file checks, yet two fields may not both write
             // "-".
             setKey(n, "fields_to_rasterize.density.output", "-");
             setKey(n, "fields_to_rasterize.pressure.output", "-");
         },
         nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"-\" names the same file as "
         "fields_to_rasterize.pressure.output = \"-\"; each video needs a file of its own",
         ""},
        {"two events with one time", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "events.second.time", 300); },
         nullptr,
         "Case file \"wedge2d.yaml\": events.first.time = 300 and events.second.time = 300 both write the snapshot "
         "\"out/wedge_300\" (output.path = \"out/wedge_\" followed by the time); each snapshot needs a file of its own",
         ""},
        {"an event and a capture event with one time", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "capture_events.probe.time", 100); }, nullptr,
         "Case file \"wedge2d.yaml\": events.second.time = 100 and capture_events.probe.time = 100 both write the "
         "snapshot \"out/wedge_100\" (output.path = \"out/wedge_\" followed by the time); each snapshot needs a file "
         "of its own",
         ""},
        {"the end event writes no snapshot", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "capture_events.EXT.time", 20); },
         [](const Config& c) { EXPECT_EQ(c.capture_events.size(), 2u); }, "", ""},
        {"a snapshot through a link names the case file", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "output.path", "ln_"); }, nullptr,
         "Case file \"wedge2d.yaml\": the snapshot \"ln_100\" (output.path = \"ln_\" followed by events.second.time = "
         "100) names the case file \"wedge2d.yaml\"; the snapshot would replace it",
         "", nullptr, nullptr, link("ln_100", "wedge2d.yaml")},
        {"a video name of 256 bytes", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.output", "vids/" + std::string(252, 'v') + ".mp4"); },
         nullptr,
         "Case file \"wedge2d.yaml\": fields_to_rasterize.density.output = \"vids/" + std::string(252, 'v') +
             ".mp4\" holds a name of 256 bytes, more than the 255 bytes a file name may hold",
         ""},
        {"a snapshot name of 256 bytes", "wedge2d.yaml",
         [](YAML::Node& n) { setKey(n, "output.path", std::string(253, 's')); }, nullptr,
         "Case file \"wedge2d.yaml\": the snapshot \"" + std::string(253, 's') + "300\" (output.path = \"" +
             std::string(253, 's') + "\" followed by events.first.time = 300) holds a name of 256 bytes, more than the "
             "255 bytes a file name may hold",
         ""},
        {"names of 255 bytes", "wedge2d.yaml",
         [](YAML::Node& n) {
             // 251 + ".mp4" is 255 bytes, and 252 plus the longest event time, "300", is also 255,
             // so both names sit exactly at the limit and the load goes through.
             setKey(n, "fields_to_rasterize.density.output", std::string(251, 'v') + ".mp4");
             setKey(n, "output.path", std::string(252, 's'));
         },
         [](const Config& c) { EXPECT_EQ(c.output_path.size(), 252u); }, "", ""},
        // Invalid UTF-8 in a name is escaped, so the message stays valid UTF-8.
        {"invalid UTF-8 in an event name", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "events.late.time", -1); },
         nullptr, "Case file \"pulse1d.yaml\": events.l\\xFFte.time = -1 must not be negative", "",
         replaced("late:", "l\xffte:")},
        // A second document is refused, not ignored.
        {"a second document", "pulse1d.yaml", nullptr, nullptr,
         "Case file (path: " + fs::current_path().string() +
             ", given: pulse1d.yaml) could not be loaded. Reason: \"pulse1d.yaml\" holds a second YAML document, "
             "starting at line ...",
         "", appended("...\nT_MAX: 0.5\n")},
        // The initial state measures every cell from the pulse's cell in 64-bit integers.
        {"pulse offset at the edge of the 64-bit range", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.pulse.offset", -2.305843009213694e18); }, nullptr,
         "Case file \"pulse1d.yaml\": simulation.pulse.offset = -2.305843009213694e+18 over simulation.domain.dx = 0.25 "
         "gives cell -9223372036854775808 from the centre cell 200: the distances of the lattice's cells from it leave "
         "the 64-bit range",
         ""},
        // (A 2-D run places no pulse: its offset need not lie on the lattice.)
        {"large pulse offset within the range", "pulse1d.yaml",
         [](YAML::Node& n) {
             // 2.3e18 / 0.25 = 9.2e18 is just inside the 64-bit range; Ny 200 makes the run 2-D,
             // so the centre check does not apply, whereas -2.305843009213694e18 / 0.25 reaches
             // -9223372036854775808 and is refused.
             setKey(n, "simulation.pulse.offset", 2.3e18);
             setKey(n, "simulation.domain.Ny", 200);
         },
         [](const Config& c) { EXPECT_EQ(c.params.N_PULSE, 9200000000000000000); }, "", ""},
        // The 1-D run places its pulse on the lattice: cells 0 to 399 around the middle cell 200.
        {"pulse centred on the last cell", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.pulse.offset", 49.75); },
         [](const Config& c) { EXPECT_EQ(c.params.CENTER + c.params.N_PULSE, 399); }, "", ""},
        {"pulse centred on the first cell", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.pulse.offset", -50.0); },
         [](const Config& c) { EXPECT_EQ(c.params.CENTER + c.params.N_PULSE, 0); }, "", ""},
        {"pulse centred past the last cell", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.pulse.offset", 50.0); }, nullptr,
         "Case file \"pulse1d.yaml\": simulation.pulse.offset = 50 over simulation.domain.dx = 0.25 puts the pulse's "
         "centre 200 cells from the middle cell 200, outside the lattice's cells 0 to 399",
         "[error] Case file \"pulse1d.yaml\": simulation.pulse.offset = 50 over"},
        {"pulse centred before the first cell", "pulse1d.yaml",
         [](YAML::Node& n) { setKey(n, "simulation.pulse.offset", -50.25); }, nullptr,
         "Case file \"pulse1d.yaml\": simulation.pulse.offset = -50.25 over simulation.domain.dx = 0.25 puts the "
         "pulse's centre -201 cells from the middle cell 200, outside the lattice's cells 0 to 399",
         ""},
        // Wall ids: the edge conditions 0 to 4 of the constant-weight step.
        {"wall id 4", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wall_boundaries.y", 4); },
         [](const Config& c) { EXPECT_EQ(c.params.boundary_py_id, 4); }, "", ""},
        {"wall id 9 along x", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wall_boundaries.x", 9); }, nullptr,
         "Case file \"wedge2d.yaml\": wall_boundaries.x = 9 is out of range (0 to 4, the edge conditions the steps "
         "define)",
         "[error] Case file \"wedge2d.yaml\": wall_boundaries.x = 9 is out of range"},
        {"wall id 5 along y", "pulse1d.yaml", [](YAML::Node& n) { setKey(n, "wall_boundaries.y", 5); }, nullptr,
         "Case file \"pulse1d.yaml\": wall_boundaries.y = 5 is out of range (0 to 4, the edge conditions the steps "
         "define)",
         ""},
        {"negative wall id", "wedge2d.yaml", [](YAML::Node& n) { setKey(n, "wall_boundaries.y", -1); }, nullptr,
         "Case file \"wedge2d.yaml\": wall_boundaries.y = -1 is out of range (0 to 4, the edge conditions the steps "
         "define)",
         ""},
    };
    // Shared files for every row: "folder" for the directory refusal, mask.fifo for the FIFO
    // refusal, and mask.txt and normals.txt as the boundary files that the wedge fixture names.
    fs::create_directory("folder");
    // mkfifo returns 0 on success; if it fails, the test stops here, before any row runs.
    ASSERT_EQ(mkfifo("mask.fifo", 0600), 0);
    std::ofstream("mask.txt") << "16 16 1\n";
    std::ofstream("normals.txt") << "16 16 2\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the loggers so that this row's load can create its table logger again, and
        // rewrites settings.yaml with the row's settings edit, or with none.
        fresh(c.settingsEdit);
        // The preparation runs after the settings are written and before the case file is, so
        // links and folders it makes are in place when the load starts.
        if (c.prepare) c.prepare();
        // The fixture gets the row's tree edit, and then its text edit is applied to the written
        // text, as the field's comment says.
        const std::string file = writeEdited(c.base, c.edit, "", c.text);
        // The files the run reads, byte for byte: no load may change one.
        std::vector<std::string> inputs = {"settings.yaml", file};
        try {
            // Boundary names come from the edited case file; if it does not parse, the catch skips
            // them and only the other inputs are guarded.
            const YAML::Node boundary = YAML::LoadFile(file)["boundary_files"];
            for (const char* key : {"boundary", "normals"})
                if (boundary && boundary[key] && boundary[key].IsScalar()) inputs.push_back(boundary[key].as<std::string>());
        } catch (const YAML::Exception&) {
        }
        // settings.yaml was loaded without error in fresh(), so it is read here without a catch;
        // the shader files it names are inputs too.
        const YAML::Node rendering = YAML::LoadFile("settings.yaml")["runtime"]["rendering"];
        for (const char* key : {"compute_shader", "vertex_shader", "fragment_shader"})
            if (rendering[key] && rendering[key].IsScalar()) inputs.push_back(rendering[key].as<std::string>());
        std::vector<std::string> before;
        // A missing input records "", and the comparison below looks only at inputs that are
        // regular files after the load.
        for (const std::string& input : inputs) before.push_back(fs::is_regular_file(input) ? readFile(input) : "");
        // A loading row fails on any exception from construction, with its text, and check runs
        // only on a built Config.
        if (c.check) {
            try {
                auto config = load(file);
                c.check(*config);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
            }
        } else {
            // A refusing row must throw runtime_error; other exception types escape the loop and
            // fail the whole test.
            try {
                load(file);
                ADD_FAILURE() << "loaded";
            } catch (const std::runtime_error& e) {
                // Rows that expect the generic text pass an empty expectation, so their own text
                // is the logged line checked next.
                expectLoadError(e.what(), c.thrown == fixed ? "" : c.thrown, runtimeLog());
            }
        }
        // logged is searched for as a substring, so rows give just the start of the line.
        if (!c.logged.empty()) {
            EXPECT_NE(runtimeLog().find(c.logged), std::string::npos) << runtimeLog();
        }
        // Each input is compared byte for byte with its copy from before the load, whether the
        // load succeeded or was refused.
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (fs::is_regular_file(inputs[i])) EXPECT_EQ(readFile(inputs[i]), before[i]) << inputs[i] << " changed";
        }
    }
}

// Once the settings loader, the render configuration and the case loader have
// read their files, every key of either file that none of them reads is named
// (with the closest key they read, when one is close), and so is every key
// they read but did not use, with the reason: on the case file log and as a
// run notice; the load goes on.
TEST_F(CaseLoad, KeysNoLoaderReadsAreNamedWithTheClosestKey) {
    // One row per case: settings and case edits, the notices expected in order, an optional check
    // of the loaded values, and the fixture, which defaults to the wedge case.
    struct Case {
        const char* what;
        Edit settingsEdit;
        Edit caseEdit;
        std::vector<std::string> warnings;  // each exact, or a prefix ending in "..."
        std::function<void(const Config&)> check = nullptr;  // the values the load took
        const char* base = "wedge2d.yaml";
    };
    // Each notice starts with the file it concerns; settings-file notices come before case-file
    // ones.
    const std::string inSettings = "Settings file \"settings.yaml\": ";
    const std::string inCase = "Case file \"wedge2d.yaml\": ";
    const std::string inPulse = "Case file \"pulse1d.yaml\": ";
    // Copies the wedge fixture's three sections into the pulse case and turns off nozzle_flow,
    // which is true in the pulse fixture, so that no 1-D nozzle notice is added.
    const auto addWedgeBlock = [](YAML::Node& n) {
        const YAML::Node w = YAML::LoadFile(fixture("wedge2d.yaml"));
        for (const char* section : {"shock", "wedge", "domain"}) n[section] = w[section];
        setKey(n, "general_boundaries.nozzle_flow", false);
    };
    // Gives the case a complete pulse block with zero offsets, and dx 0.25 set on its own key.
    const auto addPulseBlock = [](YAML::Node& n) {
        const YAML::Node p = YAML::LoadFile(fixture("pulse1d.yaml"));
        n["characteristics"] = p["characteristics"];
        setKey(n, "simulation.domain.dx", 0.25);
        setKey(n, "simulation.probes.offset", 0.0);
        setKey(n, "simulation.probes.offset_static", 0.0);
        setKey(n, "simulation.pulse.offset", 0.0);
    };
    // The text expected when a 1-D case holds shock/wedge sections: the block is named once, not
    // key by key.
    const std::string wedgeNotUsed = "the shock/wedge block (shock, wedge, domain) is not used: a 1-D run takes its grid "
                                     "spacing and time step from its pulse block (simulation.domain.dx) and places no "
                                     "shock or wedge";
    const std::string pulseNotUsed = " is not used: a 2-D run takes its grid spacing and time step from the shock/wedge "
                                     "block (wedge.char_height / wedge.height) and places no pulse and no probes";
    // Shared start of each boundary-file notice; the reason that follows depends on the body and
    // nozzle settings.
    const std::string noFileRead = " is not used: the run reads no boundary file: ";
    const std::string unknown = " is not a key this system reads; did you mean ";
    // Twenty named keys and then one line saying more follow; the list is built in index order,
    // matching the order the keys are inserted below.
    std::vector<std::string> capped;
    for (int i = 0; i < 20; ++i) capped.push_back(inCase + "extra_" + std::to_string(i) + " is not a key this system reads");
    capped.push_back(inCase + "more keys follow that this system does not read; only the first 20 are named");
    const std::vector<Case> cases = {
        {"only keys the loaders read", nullptr, nullptr, {}},
        {"capital letter", nullptr,
         [](YAML::Node& n) {
             // The correct key is removed, so the only notice is for the misspelt one, whose guess
             // differs from it only in letter case.
             removeKey(n, "v_inf_x");
             setKey(n, "v_inf_X", 0.3);
         },
         {inCase + "v_inf_X" + unknown + "v_inf_x?"}},
        {"key in the wrong case", nullptr, [](YAML::Node& n) { setKey(n, "T_max", 0.697954); },
         {inCase + "T_max" + unknown + "T_MAX?"}},
        {"letter missing in a section", nullptr, [](YAML::Node& n) { setKey(n, "physics.temprature", 300); },
         {inCase + "physics.temprature" + unknown + "physics.temperature?"}},
        {"misspelt section named once, not its keys", nullptr,
         [](YAML::Node& n) {
             // Two keys under a misspelt section give one notice, which names the section and
             // suggests physics.
             setKey(n, "phisics.temperature", 300);
             setKey(n, "phisics.gamma", 1.4);
         },
         {inCase + "phisics" + unknown + "physics?"}},
        {"child of a named event", nullptr, [](YAML::Node& n) { setKey(n, "events.first.tme", 5); },
         {inCase + "events.first.tme" + unknown + "events.first.time?"}},
        {"child of a named raster field", nullptr,
         [](YAML::Node& n) { setKey(n, "fields_to_rasterize.density.Max", 2.0); },
         {inCase + "fields_to_rasterize.density.Max" + unknown + "fields_to_rasterize.density.max?"}},
        {"names of events are free", nullptr, [](YAML::Node& n) { setKey(n, "capture_events.any name.time", 5); }, {}},
        {"settings key of the render configuration", [](YAML::Node& n) { setKey(n, "runtime.encoding.n_frames", 5); },
         nullptr, {inSettings + "runtime.encoding.n_frames" + unknown + "runtime.encoding.N_FRAMES?"}},
        {"one in each file, the settings file's first",
         [](YAML::Node& n) { setKey(n, "commands.runs_per_frames", 5); },
         [](YAML::Node& n) { setKey(n, "bc_Scale", 1.0); },
         {inSettings + "commands.runs_per_frames" + unknown + "commands.runs_per_frame?",
          inCase + "bc_Scale" + unknown + "bc_scale?"}},
        // A guess only when a known key is close.
        {"no known key near", nullptr, [](YAML::Node& n) { setKey(n, "foo", 1); },
         {inCase + "foo is not a key this system reads"}},
        {"a short name far from any", nullptr, [](YAML::Node& n) { setKey(n, "simulation.domain.ab", 1); },
         {inCase + "simulation.domain.ab is not a key this system reads"}},
        {"the last letter in the wrong case", nullptr, [](YAML::Node& n) { setKey(n, "wedge.nosey", 0.5); },
         {inCase + "wedge.nosey" + unknown + "wedge.noseY?"}},
        // A dot inside a name does not nest; an empty name is shown as such.
        {"a settings key written flat with dots", [](YAML::Node& n) { n["runtime.encoding.N_FRAMES"] = 5; }, nullptr,
         {inSettings + "\"runtime.encoding.N_FRAMES\" is not a key this system reads; write it nested, as N_FRAMES "
                       "inside encoding inside runtime"}},
        {"a case key written flat with dots, misspelt", nullptr, [](YAML::Node& n) { n["physics.gama"] = 1.4; },
         {inCase + "\"physics.gama\"" + unknown + "gamma inside physics?"}},
        {"a dotted name below a section", nullptr, [](YAML::Node& n) { n["wedge"]["nose.X"] = 0.5; },
         {inCase + "wedge.\"nose.X\" is not a key this system reads..."}},
        {"an empty key", nullptr, [](YAML::Node& n) { n[""] = 1; },
         {inCase + "\"\" is not a key this system reads"}},
        // Every key of a file is read or named: an optional block ends at its
        // first absent key, and its other present keys are named.
        {"no boundary files: bc_scale and v_inf_x are read", nullptr,
         [](YAML::Node& n) { removeKey(n, "boundary_files"); }, {},
         [](const Config& c) {
             // With boundary_files removed, bc_scale and v_inf_x still take the fixture's values
             // and nothing is named.
             EXPECT_DOUBLE_EQ(c.params.bc_scale, 0.5);
             EXPECT_DOUBLE_EQ(c.v_inf_x, 2.5);
         }},
        {"no bc_scale: v_inf_x is read", nullptr, [](YAML::Node& n) { removeKey(n, "bc_scale"); }, {},
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.v_inf_x, 2.5); }},
        {"normals without a mask", nullptr, [](YAML::Node& n) { removeKey(n, "boundary_files.boundary"); },
         {inCase + "boundary_files.normals is not used: the boundary_files block is incomplete "
                   "(boundary_files.boundary is missing)"},
         [](const Config& c) { EXPECT_EQ(c.normal_path, ""); }},
        {"shock/wedge block cut short", nullptr,
         [](YAML::Node& n) {
             // noseX is the first missing key of the shock/wedge block: keys read before it, such
             // as the spacing, still apply, while noseY, domain.mx and domain.px are each named.
             // The placing steps are off, so no fit check runs.
             removeKey(n, "wedge.noseX");
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "general_boundaries.boundary_enable", false);
         },
         {inCase + "wedge.noseY is not used: the shock/wedge block is incomplete (wedge.noseX is missing)",
          inCase + "domain.mx is not used: the shock/wedge block is incomplete (wedge.noseX is missing)",
          inCase + "domain.px is not used: the shock/wedge block is incomplete (wedge.noseX is missing)"},
         [](const Config& c) {
             EXPECT_DOUBLE_EQ(c.params.dx, 0.0001);  // the keys before it are used
             EXPECT_DOUBLE_EQ(c.mx, 0.0);
         }},
        {"shock ratios without the location", nullptr,
         [](YAML::Node& n) {
             // Removing shock.location stops the shock/wedge block at its first read key, so the
             // pulse block's dx gives the spacing, each later shock/wedge key is named, and the
             // rest of the pulse block is named as one.
             removeKey(n, "shock.location");
             const YAML::Node p = YAML::LoadFile(fixture("pulse1d.yaml"));
             n["characteristics"] = p["characteristics"];
             setKey(n, "simulation.domain.dx", 0.25);
             setKey(n, "simulation.probes.offset", 0.0);
             setKey(n, "simulation.probes.offset_static", 0.0);
             setKey(n, "simulation.pulse.offset", 0.0);
         },
         {inCase + "the pulse block (simulation.probes, simulation.pulse, characteristics) is not used: a 2-D run "
                   "places no pulse and no probes (of the pulse block it takes simulation.domain.dx alone, for its "
                   "grid spacing, as its shock/wedge block is incomplete)",
          inCase + "shock.P_ratio is not used: the shock/wedge block is incomplete (shock.location is missing)",
          inCase + "shock.T_ratio is not used: ...", inCase + "shock.trigger is not used: ...",
          inCase + "shock.trigger2 is not used: ...", inCase + "shock.trigger3 is not used: ...",
          inCase + "wedge.width is not used: ...", inCase + "wedge.height is not used: ...",
          inCase + "wedge.char_height is not used: ...", inCase + "wedge.noseX is not used: ...",
          inCase + "wedge.noseY is not used: ...", inCase + "domain.mx is not used: ...",
          inCase + "domain.px is not used: ..."},
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.params.dx, 0.25); }},
        // A 2-D run uses no key of the pulse block once the wedge gives its
        // spacing, whether the block is complete or not: named as one.
        {"pulse block cut short", nullptr,
         [](YAML::Node& n) {
             // The wedge gives the spacing, so the partial pulse block that is added is named
             // once; its list omits simulation.domain.dx, which is absent.
             setKey(n, "simulation.probes.offset", 1.0);
             setKey(n, "simulation.pulse.offset", 1.0);
             setKey(n, "characteristics.sigma", 0.5);
         },
         {inCase + "the pulse block (simulation.probes, simulation.pulse, characteristics)" + pulseNotUsed}},
        {"pulse block without its spacing", nullptr,
         [](YAML::Node& n) {
             // characteristics comes whole while dx is absent; params.A still takes the amplitude
             // that was read before the block stopped.
             const YAML::Node p = YAML::LoadFile(fixture("pulse1d.yaml"));
             n["characteristics"] = p["characteristics"];
             setKey(n, "simulation.probes.offset", 1.0);
             setKey(n, "simulation.probes.offset_static", 1.0);
             setKey(n, "simulation.pulse.offset", 1.0);
         },
         {inCase + "the pulse block (simulation.probes, simulation.pulse, characteristics)" + pulseNotUsed},
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.params.A, 0.01); }},  // read before the missing key
        {"complete pulse block in a 2-D case", nullptr, addPulseBlock,
         {inCase + "the pulse block (simulation.domain.dx, simulation.probes, simulation.pulse, characteristics)" +
          pulseNotUsed},
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.params.dx, 0.0001); }},
        // A 1-D run uses no key of the shock/wedge block, and none of the
        // values below the keys every case holds asks for what it does.
        {"complete shock/wedge block in a 1-D case", nullptr, addWedgeBlock, {inPulse + wedgeNotUsed},
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.params.dx, 0.25); }, "pulse1d.yaml"},
        {"only part of it", nullptr,
         [](YAML::Node& n) {
             // Only the domain section of the wedge block is added, so the notice lists that
             // section alone.
             n["domain"] = YAML::LoadFile(fixture("wedge2d.yaml"))["domain"];
             setKey(n, "general_boundaries.nozzle_flow", false);
         },
         {inPulse + "the shock/wedge block (domain) is not used: ..."}, nullptr, "pulse1d.yaml"},
        {"a misspelt key of the unused block is named too", nullptr,
         [&](YAML::Node& n) {
             // An unused block still has each of its keys matched against the known ones, so the
             // misspelt key gets its own notice after the block's.
             addWedgeBlock(n);
             setKey(n, "wedge.hieght", 4);
         },
         {inPulse + wedgeNotUsed, inPulse + "wedge.hieght" + unknown + "wedge.height?"}, nullptr, "pulse1d.yaml"},
        {"1-D values that ask for edges, a shock tube, a body and a nozzle", nullptr,
         [](YAML::Node& n) {
             // Each value that a 1-D run would ignore is named with the setting that asked for it;
             // nozzle_flow is already true in the pulse fixture, so it is named too.
             setKey(n, "wall_boundaries.x", 2);
             setKey(n, "wall_boundaries.y", 1);
             setKey(n, "riemann", true);
             setKey(n, "general_boundaries.boundary_enable", true);
         },
         {inPulse + "wall_boundaries.x is not used: a 1-D run holds no edges (its row is periodic), so edge condition 2 "
                    "is not applied (0: none)",
          inPulse + "wall_boundaries.y is not used: a 1-D run holds no edges (its row is periodic), so edge condition 1 "
                    "is not applied (0: none)",
          inPulse + "general_boundaries.boundary_enable is not used: a 1-D run places no body (boundary_enable: true)",
          inPulse + "general_boundaries.nozzle_flow is not used: a 1-D run holds no nozzle inflow (nozzle_flow: true)",
          inPulse + "riemann is not used: a 1-D run starts from its pulse, not from a shock tube (riemann: true)"},
         nullptr, "pulse1d.yaml"},
        // Boundary files are read only for a body from the mask or a nozzle's
        // chamber cells; any others are named.
        {"boundary files of a 1-D case", nullptr,
         [](YAML::Node& n) {
             // Turning off the nozzle leaves only the 1-D reason for naming the two boundary
             // files.
             setKey(n, "general_boundaries.nozzle_flow", false);
             setKey(n, "boundary_files.boundary", "mask.txt");
             setKey(n, "boundary_files.normals", "normals.txt");
         },
         {inPulse + "boundary_files.boundary is not used: a 1-D run places no body and reads no boundary file",
          inPulse + "boundary_files.normals is not used: a 1-D run places no body and reads no boundary file"},
         nullptr, "pulse1d.yaml"},
        {"boundary files of the geometric wedge", nullptr,
         [](YAML::Node& n) {
             // With the nozzle and dynamic weights off and default_boundary true, the body is the
             // geometric wedge and no boundary file is read.
             setKey(n, "general_boundaries.nozzle_flow", false);
             setKey(n, "runtime.solver.Dynamic_weights", false);
         },
         {inCase + "boundary_files.boundary" + noFileRead + "general_boundaries.default_boundary is true (the body is "
                   "the geometric wedge of the wedge keys), and general_boundaries.nozzle_flow is false (no nozzle "
                   "chamber)",
          inCase + "boundary_files.normals" + noFileRead + "..."},
         [](const Config& c) { EXPECT_FALSE(c.readsBoundaryFiles()); }},
        {"boundary files without a body", nullptr,
         [](YAML::Node& n) {
             // No body and no nozzle: the reason given names boundary_enable rather than
             // default_boundary.
             setKey(n, "general_boundaries.nozzle_flow", false);
             setKey(n, "runtime.solver.Dynamic_weights", false);
             setKey(n, "general_boundaries.boundary_enable", false);
             setKey(n, "general_boundaries.default_boundary", false);
         },
         {inCase + "boundary_files.boundary" + noFileRead + "general_boundaries.boundary_enable is false (no body), "
                   "and general_boundaries.nozzle_flow is false (no nozzle chamber)",
          inCase + "boundary_files.normals" + noFileRead + "..."}},
        {"boundary files of the dynamic-weight step", nullptr,
         [](YAML::Node& n) {
             // Dynamic weights stay on from the fixture; they place the geometric wedge even with
             // default_boundary false, so the files are still not read.
             setKey(n, "general_boundaries.nozzle_flow", false);
             setKey(n, "general_boundaries.default_boundary", false);
         },
         {inCase + "boundary_files.boundary" + noFileRead + "the dynamic-weight step (runtime.solver.Dynamic_weights: "
                   "true) places the geometric wedge of the wedge keys whatever general_boundaries says, and "
                   "general_boundaries.nozzle_flow is false (no nozzle chamber)",
          inCase + "boundary_files.normals" + noFileRead + "..."}},
        {"normals without a mask to go with", nullptr,
         [](YAML::Node& n) { setKey(n, "boundary_files.boundary", ""); },
         {inCase + "boundary_files.normals is not used: the normals are read with the mask, and "
                   "boundary_files.boundary is empty"}},
        // Videos are encoded whatever runtime.encoding.enabled says.
        {"encoding disabled, videos written", [](YAML::Node& n) { setKey(n, "runtime.encoding.enabled", false); },
         nullptr,
         {inSettings + "runtime.encoding.enabled is not used: the direct renderer encodes a video for each entry of "
                       "fields_to_rasterize whatever it says (2 videos in case file \"wedge2d.yaml\"); "
                       "fields_to_rasterize: {} writes none"}},
        {"precision without register", [](YAML::Node& n) { removeKey(n, "runtime.precision.register"); }, nullptr,
         {inSettings + "runtime.precision.DRAM is not used: the runtime.precision block is incomplete "
                       "(runtime.precision.register is missing)",
          inSettings + "runtime.precision.compute is not used: the runtime.precision block is incomplete "
                       "(runtime.precision.register is missing)"}},
        {"a very long key, shown cut and without a guess", nullptr,
         [](YAML::Node& n) { setKey(n, std::string(100000, 'x'), 1); },
         {inCase + std::string(60, 'x') + "... is not a key this system reads"}},
        {"more than twenty", nullptr,
         [](YAML::Node& n) {
             // Twenty-five unknown keys; only the first twenty are named, followed by the closing
             // line.
             for (int i = 0; i < 25; ++i) setKey(n, "extra_" + std::to_string(i), i);
         },
         capped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh settings for each row, so that settings edits and the loggers do not carry over.
        fresh(c.settingsEdit);
        // The fixture's 2-D case reads its boundary files for the nozzle's
        // chamber cells: every key it holds is used.
        const std::string file = writeEdited(c.base, [&](YAML::Node& n) {
            // Set before the row's edit runs, so rows that turn the nozzle off take precedence.
            if (std::string(c.base) == "wedge2d.yaml") setKey(n, "general_boundaries.nozzle_flow", true);
            if (c.caseEdit) c.caseEdit(n);
        });
        testing::internal::CaptureStdout();
        // The render configuration reads the settings file too; its reads count along with the two
        // loaders', so keys such as runtime.encoding.N_FRAMES are not named.
        const RenderConfig render("settings.yaml");
        testing::internal::GetCapturedStdout();
        auto config = load(file);
        if (c.check) c.check(*config);
        // Clearing first drops any notices left by earlier steps, so take() returns only what
        // warnOfUnknownKeys adds.
        run_notices::clear();
        warnOfUnknownKeys(*settings, *config);
        const std::vector<run_notices::Notice> notices = run_notices::take();
        EXPECT_EQ(config->source_keys, nullptr);  // the parsed files are dropped
        EXPECT_EQ(settings->source_keys, nullptr);
        // ASSERT, so that the indexed loop below never reads past either list.
        ASSERT_EQ(notices.size(), c.warnings.size());
        config->casefile_log->flush();
        const std::string log = readFile("logs/casefile.log");
        for (std::size_t i = 0; i < notices.size(); ++i) {
            EXPECT_EQ(notices[i].kind, run_notices::Kind::UnknownKey);
            expectMessage(notices[i].message, c.warnings[i]);
            // Each notice also appears on the case-file log as a line of its own.
            EXPECT_NE(log.find(notices[i].message + "\n"), std::string::npos) << log;
        }
    }
}

// A case file that does not exist is refused with the working directory and the given path, so a
// relative name can be traced.
TEST_F(CaseLoad, MissingFileNamesTheWorkingDirectoryAndThePath) {
    std::string out;
    try {
        load("nowhere.yaml", &out);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        expectLoadError(e.what(),
                        "Case file (path: " + fs::current_path().string() +
                            ", given: nowhere.yaml) could not be loaded. Reason: \"nowhere.yaml\" could not be opened: "
                            "No such file or directory",
                        runtimeLog());
    }
    // Only the first progress text is printed before the failure; "Done!" never appears.
    EXPECT_EQ(out, "Loading Configuration...");
    const std::string expected =
        "[error] Case file (path: " + fs::current_path().string() + ", given: nowhere.yaml) could not be loaded.";
    EXPECT_NE(runtimeLog().find(expected), std::string::npos) << runtimeLog();
    // The start-up log records the attempt before the failure.
    EXPECT_NE(runtimeLog().find("[info] Attempting to Load configuration settings\n"), std::string::npos);
}

TEST_F(CaseLoad, LogFolderIsAPlainPrefix) {
    fresh([](YAML::Node& n) { setKey(n, "runtime.logging.logging_folder", "logs"); });
    load(fixture("pulse1d.yaml"));
    // The logging folder is joined to the log name as plain text, so "logs" without a trailing
    // slash gives logscasefile.log in the working folder.
    EXPECT_TRUE(fs::exists("logscasefile.log"));
    EXPECT_FALSE(fs::exists("logs/casefile.log"));
}

TEST_F(CaseLoad, SecondLoadInOneProcessFailsOnTheTableLogger) {
    load(fixture("pulse1d.yaml"));
    // There is no fresh() between the loads, so the first load's table logger is still registered,
    // and spdlog refuses a second logger of the same name.
    EXPECT_THROW(load(fixture("pulse1d.yaml")), spdlog::spdlog_ex);
}

// The older case form, loaded without loggers: the keys it reads, the ones it
// leaves at their defaults, and no output of any kind.
TEST_F(CaseLoad, OlderCaseFormLoadsWithoutLoggersOrOutput) {
    testing::internal::CaptureStdout();
    // This constructor is given a bool instead of a logger; built this way, it prints nothing and
    // makes no table file.
    Config c(settings, fixture("legacy1d.yaml"), true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c.logger, nullptr);
    EXPECT_EQ(c.casefile_log, nullptr);
    EXPECT_FALSE(fs::exists("logs/casefile.log"));

    EXPECT_EQ(c.precision_str, "double");
    EXPECT_EQ(c.selected_precision, 1);
    EXPECT_EQ(c.type, Solver1D);
    EXPECT_EQ(c.dims.sim.x, 200u);
    EXPECT_EQ(c.dims.screen.x, 64u);  // x and y, not width and height
    EXPECT_EQ(c.dims.screen.y, 32u);
    EXPECT_TRUE(c.mode);
    EXPECT_EQ(c.params.boundary_px_id, 3);
    EXPECT_EQ(c.params.boundary_py_id, 4);
    // sqrt(1.4 * 287 * 400) = sqrt(160720) ≈ 400.9: the older fixture's temperature is 400.
    const double sound = std::sqrt(1.4 * 287.0 * 400.0);
    EXPECT_DOUBLE_EQ(c.params.variables[Csound], sound);
    EXPECT_DOUBLE_EQ(c.params.cv, 3.0);
    EXPECT_DOUBLE_EQ(c.params.dx, 0.5);
    EXPECT_DOUBLE_EQ(c.params.dt, 1.1832159566199232 * (0.5 / sound));
    // Probe offsets use the same rounding, half away from zero, with dx 0.5.
    EXPECT_EQ(c.params.N_PROBE, 4);
    EXPECT_EQ(c.params.N_PROBE_STATIC, -3);  // -2.5 away from zero
    EXPECT_EQ(c.params.N_PULSE, 2);
    EXPECT_EQ(c.params.CENTER, 100);
    EXPECT_DOUBLE_EQ(c.params.sigma, 0.25);
    EXPECT_DOUBLE_EQ(c.dt_ref, 2.0e-6);
    // dx 0.5 squares to 0.25, and the older fixture's viscosity is 5.0, so tau = 20 dt^2.
    const double tau = c.params.dt * c.params.dt * 5.0 / 0.25;
    EXPECT_NEAR(c.params.beta, c.params.dt / (c.params.dt + 2 * tau), 1e-15);
    ASSERT_EQ(c.events.size(), 2u);
    // exit_step comes from an EXT entry among the two events, as in the current form.
    EXPECT_EQ(c.exit_step, 4000);
    ASSERT_EQ(c.capture_events.size(), 1u);
    EXPECT_EQ(c.output_path, "out/legacy_");
    // Keys of the current form that this one does not read keep their defaults.
    EXPECT_FALSE(c.boundary_enable);
    EXPECT_TRUE(c.nozzle_flow);
    EXPECT_FALSE(c.params.riemann);
    EXPECT_TRUE(c.boundary_path.empty());
    EXPECT_DOUBLE_EQ(c.params.bc_scale, 1.0);
    EXPECT_DOUBLE_EQ(c.v_inf_x, 1.5);
    EXPECT_DOUBLE_EQ(c.T_MAX, 1.5);
    EXPECT_TRUE(c.fields_to_raster.empty());
}

// A missing key outside the two blocks leaves with the parser's exception; a
// block cut short is skipped silently, but a value out of range is refused
// even inside a block.
TEST_F(CaseLoad, OlderCaseFormLoadsOrIsRefused) {
    struct Case {
        const char* what;
        Edit edit;
        std::function<void(const Config&)> check;  // null: refused
        std::string thrown;                        // "": the parser's exception
    };
    const std::vector<Case> cases = {
        {"pulse block cut short, wedge block complete",
         [](YAML::Node& n) {
             const YAML::Node w = YAML::LoadFile(fixture("wedge2d.yaml"));
             n["shock"] = w["shock"];
             n["wedge"] = w["wedge"];
             n["domain"] = w["domain"];
             removeKey(n, "characteristics.sigma");
         },
         [](const Config& c) {
             EXPECT_DOUBLE_EQ(c.params.dx, 0.0001);
             EXPECT_DOUBLE_EQ(c.mx, 3.0);
         },
         ""},
        {"keys of the current form that this one does not read hold anything",
         [](YAML::Node& n) {
             // These keys of the current form are not read by this one, so even text values are
             // ignored and the defaults stay.
             setKey(n, "T_MAX", "hot");
             setKey(n, "bc_scale", "half");
         },
         [](const Config& c) {
             EXPECT_DOUBLE_EQ(c.T_MAX, 1.5);
             EXPECT_DOUBLE_EQ(c.params.bc_scale, 1.0);
         },
         ""},
        {"no precision", [](YAML::Node& n) { removeKey(n, "simulation.precision"); }, nullptr, ""},
        {"no output path", [](YAML::Node& n) { removeKey(n, "output"); }, nullptr, ""},
        {"event time not an integer", [](YAML::Node& n) { setKey(n, "events.snap.time", 1.5); }, nullptr, ""},
        {"neither block", [](YAML::Node& n) { removeKey(n, "characteristics.sigma"); }, nullptr,
         "Case file \"legacy1d.yaml\" has neither a complete pulse block (missing characteristics.sigma) nor a complete "
         "shock/wedge block (missing shock.P_ratio): the grid spacing and time step are undefined"},
        {"zero pulse width inside the optional block", [](YAML::Node& n) { setKey(n, "characteristics.sigma", 0); },
         nullptr, "Case file \"legacy1d.yaml\": characteristics.sigma = 0 must not be zero"},
        {"negative viscosity", [](YAML::Node& n) { setKey(n, "physics.viscosity", -1); }, nullptr,
         "Case file \"legacy1d.yaml\": physics.viscosity = -1 must not be negative"},
        {"negative capture time", [](YAML::Node& n) { setKey(n, "capture_events.late.time", -10); }, nullptr,
         "Case file \"legacy1d.yaml\": capture_events.late.time = -10 must not be negative"},
    };
    // Each row loads the older fixture with its edit through the bool constructor, given false
    // here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = writeEdited("legacy1d.yaml", c.edit);
        if (c.check) {
            try {
                c.check(Config(settings, file, false));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
            }
        } else if (c.thrown.empty()) {
            // An absent key outside the two blocks throws straight from the YAML parser, not as
            // one of the loader's own messages.
            EXPECT_THROW(Config(settings, file, false), YAML::Exception);
        } else {
            try {
                Config(settings, file, false);
                ADD_FAILURE() << "loaded";
            } catch (const std::runtime_error& e) {
                // Exact equality here, with no "..." prefix matching, unlike the rows checked
                // through expectLoadError.
                EXPECT_EQ(std::string(e.what()), c.thrown);
            }
        }
    }
}

// The reload replaces what it reads, applies the wedge time-step factor to the
// pulse spacing, keeps everything else, and rewrites both tables.
TEST_F(CaseLoad, ReloadReplacesItsKeysAndRewritesTheTables) {
    auto c = load(fixture("pulse1d.yaml"));
    // The reload reads the older-form fixture over an object built from the pulse fixture.
    c->update(fixture("legacy1d.yaml"));

    EXPECT_EQ(c->precision_str, "double");
    EXPECT_EQ(c->selected_precision, 1);
    EXPECT_EQ(c->type, Solver1D);
    EXPECT_EQ(c->dims.sim.x, 200u);
    EXPECT_EQ(c->dims.screen.x, 128u);  // width and height, not x and y
    EXPECT_EQ(c->dims.screen.y, 16u);
    const double sound = std::sqrt(1.4 * 287.0 * 400.0);
    EXPECT_DOUBLE_EQ(c->params.variables[Csound], sound);
    // Density is recomputed from the reloaded values: 50000 / (400 * 287).
    EXPECT_DOUBLE_EQ(c->params.variables[Density], 50000.0 / (400.0 * 287.0));
    EXPECT_DOUBLE_EQ(c->params.dx, 0.5);
    // The reload scales dx / Csound by the factor the 2-D cases use, while constructing from this
    // same file gives the 1.1832… factor.
    EXPECT_DOUBLE_EQ(c->params.dt, 0.9885016944851435 * (0.5 / sound));
    EXPECT_EQ(c->params.N_PROBE, 4);
    EXPECT_EQ(c->params.N_PROBE_STATIC, -3);
    EXPECT_EQ(c->params.CENTER, 100);
    EXPECT_DOUBLE_EQ(c->params.A, 0.02);
    EXPECT_DOUBLE_EQ(c->dt_ref, 2.0e-6);
    const double tau = c->params.dt * c->params.dt * 5.0 / 0.25;
    EXPECT_NEAR(c->params.beta, c->params.dt / (c->params.dt + 2 * tau), 1e-15);
    // Not read by the reload.
    EXPECT_DOUBLE_EQ(c->params.cv, 2.5);
    EXPECT_DOUBLE_EQ(c->T_MAX, 2.0);
    EXPECT_EQ(c->events.size(), 3u);
    EXPECT_EQ(c->output_path, "out/pulse_");

    c->casefile_log->flush();
    const std::string table = readFile("logs/casefile.log");
    // The table file must hold exactly two copies of the heading: the first load's and the
    // reload's, written after it.
    const std::size_t first = table.find("Physical Parameters");
    const std::size_t second = table.find("Physical Parameters", first + 1);
    ASSERT_NE(second, std::string::npos) << table;
    EXPECT_EQ(table.find("Physical Parameters", second + 1), std::string::npos);
    // In the reload's precision row, "double" is right-aligned in the 30-column value column, 24
    // blanks plus 6 letters.
    EXPECT_NE(table.find(" Precision" + std::string(11, ' ') + "  " + std::string(24, ' ') + "double  -     \n", second),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("Computed Parameters", second), std::string::npos);
}

// A reload that fails anywhere leaves the object exactly as it was, with the
// parser's exception or a refusal naming file, key and value.
TEST_F(CaseLoad, FailedReloadChangesNothing) {
    // Tables, parameters and dimensions are recorded once; every row below must leave all of them
    // exactly as they are.
    auto c = load(fixture("pulse1d.yaml"));
    c->casefile_log->flush();
    const std::string tables = readFile("logs/casefile.log");
    const SolverParams before = c->params;
    const Dimensions dims = c->dims;
    struct Case {
        const char* what;
        Edit edit;
        std::string thrown;  // "": the parser's exception
    };
    const std::vector<Case> cases = {
        {"no render window width", [](YAML::Node& n) { removeKey(n, "render_window.width"); }, ""},
        {"no pressure (read last)", [](YAML::Node& n) { removeKey(n, "physics.pressure"); }, ""},
        {"a 2-D domain for a 1-D case", [](YAML::Node& n) { setKey(n, "simulation.domain.Ny", 16); },
         "Case file \"legacy1d.yaml\": a 1-D domain must extend along x (simulation.domain Nx = 200, Ny = 16, Nz = 1)"},
        {"zero pulse width", [](YAML::Node& n) { setKey(n, "characteristics.sigma", 0); },
         "Case file \"legacy1d.yaml\": characteristics.sigma = 0 must not be zero"},
        {"empty render window", [](YAML::Node& n) { setKey(n, "render_window.height", 0); },
         "Case file \"legacy1d.yaml\": render_window.height = 0 is out of range (the window is at least 1 by 1)"},
        {"infinite speed of sound",
         [](YAML::Node& n) {
             // The same overflow as in the load refusals, now refused during a reload.
             setKey(n, "physics.temperature", 1e200);
             setKey(n, "physics.GasConstant", 1e200);
         },
         "Case file \"legacy1d.yaml\": the speed of sound sqrt(gamma R T) = inf (physics.gamma = 1.4, "
         "physics.GasConstant = 1e+200, physics.temperature = 1e+200) must be finite and positive"},
        {"relaxation out of range", [](YAML::Node& n) { setKey(n, "physics.viscosity", 1e308); },
         "Case file \"legacy1d.yaml\": the relaxation parameter beta = 0 (from physics.viscosity = 1e+308, ..."},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.what);
        const std::string file = writeEdited("legacy1d.yaml", e.edit);
        if (e.thrown.empty()) {
            // A missing key surfaces as the parser's exception, and the state checks below still
            // run.
            EXPECT_THROW(c->update(file), YAML::Exception);
        } else {
            try {
                c->update(file);
                ADD_FAILURE() << "reloaded";
            } catch (const std::runtime_error& error) {
                expectLoadError(error.what(), e.thrown, runtimeLog());
            }
        }
        // A byte comparison covers every field of SolverParams, including those no expectation
        // names.
        EXPECT_EQ(std::memcmp(&c->params, &before, sizeof before), 0);
        EXPECT_EQ(c->dims.sim.x, dims.sim.x);
        EXPECT_EQ(c->dims.screen.x, dims.screen.x);
        // The pulse load leaves the precision fields empty and 0; in the row whose missing key is
        // read last, precision was already read, so the object must be left alone until every key
        // succeeds.
        EXPECT_EQ(c->precision_str, "");
        EXPECT_EQ(c->selected_precision, 0);
        c->casefile_log->flush();
        // A failed reload writes no tables, so the file matches what the first load left.
        EXPECT_EQ(readFile("logs/casefile.log"), tables);
    }
}

// Reloading an object that has no loggers writes nothing and uses none.
TEST_F(CaseLoad, ReloadOfAnObjectWithoutLoggers) {
    testing::internal::CaptureStdout();
    Config c(settings, fixture("legacy1d.yaml"), true);
    // The reload reads render_window.width, so the edited 96 reaches screen.x.
    c.update(writeEdited("legacy1d.yaml", [](YAML::Node& n) { setKey(n, "render_window.width", 96); }));
    EXPECT_EQ(c.dims.screen.x, 96u);
    // Pressure 0 is refused by the positivity check, which applies during a reload too.
    const std::string refused = writeEdited("legacy1d.yaml", [](YAML::Node& n) { setKey(n, "physics.pressure", 0); });
    try {
        c.update(refused);
        ADD_FAILURE() << "reloaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Case file \"legacy1d.yaml\": physics.pressure = 0 must be positive");
    }
    // The refused reload leaves the width from the successful one.
    EXPECT_EQ(c.dims.screen.x, 96u);
    // Neither reload prints anything on stdout.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists("logs/casefile.log"));
}

}  // namespace
