// The settings file loader: fields, messages, wrappers and range refusals.
#include <gtest/gtest.h>

#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "config_test_support.h"

namespace {

using namespace config_test;
using namespace std::string_literals;

// Each test gets a runtime logger named "rl" that writes Runtime.log. It is created after
// ScratchDir::SetUp has run.
class SettingsLoad : public ScratchDir {
protected:
    std::shared_ptr<spdlog::logger> rl;
    void SetUp() override {
        ScratchDir::SetUp();
        rl = logging::createFileLogger("rl", "Runtime.log");
    }
    // Flushes first, because the file receives lines only when the logger flushes, and a refused
    // load may not reach the loader's final flush.
    std::string runtimeLog() {
        rl->flush();
        return readFile("Runtime.log");
    }
};

TEST_F(SettingsLoad, FixtureLoadsEveryField) {
    // A successful load prints one line: the progress text, the debug warning when DEBUG_MODE is
    // off, and "Done!".
    testing::internal::CaptureStdout();
    SettingsConfig s(fixture("settings.yaml"), rl);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Loading Settings...Debugging is not Enabled. Beware - Unphysical errors will no be caught. Done!\n");

    // sim_threads comes from runtime.thread_config. 8 by 8 by 1 gives 64 threads, well inside the
    // 1024 that the refusal rows enforce.
    EXPECT_EQ(s.sim_threads.x, 8u);
    EXPECT_EQ(s.sim_threads.y, 8u);
    EXPECT_EQ(s.sim_threads.z, 1u);
    EXPECT_TRUE(s.verbose_output);
    EXPECT_EQ(s.precision_modes[DRAMType], float32_4);
    EXPECT_EQ(s.precision_modes[RegisterType], float_32);
    EXPECT_EQ(s.precision_modes[ComputeType], float_32);
    EXPECT_EQ(s.dims.screen.x, 64u);
    EXPECT_EQ(s.dims.screen.y, 32u);
    EXPECT_EQ(s.dims.screen.z, 1u);
    EXPECT_EQ(s.dims.sim.x, 1u);
    EXPECT_FALSE(s.kernel_debug);
    EXPECT_TRUE(s.autoset);
    EXPECT_TRUE(s.execute);
    // The colour limits are floats; a NaN or infinite value is refused, as the rows below show.
    EXPECT_FLOAT_EQ(s.screen_limits_x, 0.25f);
    EXPECT_FLOAT_EQ(s.screen_limits_y, -0.5f);
    EXPECT_EQ(s.selected_field, 4);
    EXPECT_EQ(s.runs_per_frame, 7);
    EXPECT_EQ(s.mode, Shared);  // "DevicePure" read as initMode
    EXPECT_EQ(s.buffer_types[0], HostGeneric);
    EXPECT_EQ(s.buffer_types[1], HostPinned);  // "Device" read as memoryType
    EXPECT_EQ(s.buffer_types[2], DevicePure);
    EXPECT_EQ(s.buffer_types[3], DeviceAsync);
    EXPECT_EQ(s.bufferingMode, compressed);
    EXPECT_EQ(s.bufferingSize, 8);
    // n_dist and n_fields come from lattice.distributions and lattice.fields. A negative count is
    // refused, while zero fields load.
    EXPECT_EQ(s.n_dist, 14);
    EXPECT_EQ(s.n_fields, 4);
    EXPECT_EQ(s.contextProvider, DIRECT);
    EXPECT_EQ(s.compute_shader_path, "shaders/colormap.comp");
    EXPECT_EQ(s.vertex_shader_path, "shaders/quad.vert");
    EXPECT_EQ(s.fragment_shader_path, "shaders/quad.frag");
    EXPECT_EQ(s.logging_level, 1);
    EXPECT_EQ(s.solver_log, "solver.log");
    EXPECT_EQ(s.memory_log, "memory.log");
    // log_path keeps the folder exactly as written; a value without a trailing slash is not given
    // one.
    EXPECT_EQ(s.log_path, "logs/");
    EXPECT_FALSE(s.DEBUG_SYMBOLS);
    EXPECT_TRUE(s.applied);

    // The file receives its lines at the loader's final flush.
    const auto lines = readLines("Runtime.log");
    // There are at least five lines. The first and last are the loader's opening and closing
    // messages, with the section messages between them.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(lines.front().find("[info] Loading Settings"), std::string::npos);
    EXPECT_NE(lines.back().find("[info] Done!"), std::string::npos);
    // Section messages are searched for anywhere in the file, each with its trailing newline, so a
    // longer message starting with the same words does not match.
    const std::string log = readFile("Runtime.log");
    EXPECT_NE(log.find("[info] Loading Thread Configuration\n"), std::string::npos);
    // The thread line echoes the three values read, 8, 8 and 1.
    EXPECT_NE(log.find("[info] Thread Configuration loaded: x=8, y=8, z=1\n"), std::string::npos);
    EXPECT_NE(log.find("[info] Loading Verbose Configuration\n"), std::string::npos);
    EXPECT_NE(log.find("[info] Loading FP Precision\n"), std::string::npos);
    EXPECT_NE(log.find("[info] Loaded Precision : float\n"), std::string::npos);
    // The debug-off warning reaches the log at warning level as well as stdout.
    EXPECT_NE(log.find("[warning] Debugging is not Enabled. Beware - Unphysical errors will no be caught.\n"),
              std::string::npos);
}

// One row per change of the fixture; each either loads (then `check` runs) or
// is refused with the thrown text and a log line.
TEST_F(SettingsLoad, EditsOfOneKeyLoadOrAreRefused) {
    // what names the row in SCOPED_TRACE. edit changes the parsed tree and text changes the
    // written text; either may be null.
    struct Case {
        const char* what;
        Edit edit;
        std::function<void(const SettingsConfig&)> check;  // null: refused
        std::string thrown;                                // refused: thrown text (exact, or a prefix ending in "...")
        // An empty string means the log is not checked for this row.
        std::string logged;                                // text expected in Runtime.log
        TextEdit text = nullptr;                           // applied to the edited file's text
    };
    // Rows expecting this generic text pass an empty expectation to expectLoadError and rely on
    // logged to show the cause.
    const std::string fixed = "Error loading settings. Check Runtime.log";
    // Load failures quote the absolute working directory and the path as given, so the expected
    // prefix is built at run time.
    const std::string loadCause =
        "Settings file (path: " + fs::current_path().string() + ", given: settings.yaml) could not be loaded. Reason: ";
    const std::vector<Case> cases = {
        {"no verbose_output", [](YAML::Node& n) { removeKey(n, "runtime.verbose_output"); },
         [](const SettingsConfig& s) { EXPECT_FALSE(s.verbose_output); }, "",
         "[warning] Verbose config not found. Defaulting to False. Reason: "},
        {"precision without register", [](YAML::Node& n) { removeKey(n, "runtime.precision.register"); },
         [](const SettingsConfig& s) {
             // Removing one precision key sends all three back to the defaults. Here the defaults
             // equal the file's own values, so only the logged warning shows the fallback.
             EXPECT_EQ(s.precision_modes[DRAMType], float32_4);
             EXPECT_EQ(s.precision_modes[RegisterType], float_32);
             EXPECT_EQ(s.precision_modes[ComputeType], float_32);
         },
         "", "[warning] Loading FP Precision Failed. Defaulting to FP32. Reason: "},
        {"double precision",
         [](YAML::Node& n) {
             // DRAM and compute each convert their own string: "double4_32a" gives double64_4_32a,
             // and "double" gives float_64.
             setKey(n, "runtime.precision.DRAM", "double4_32a");
             setKey(n, "runtime.precision.compute", "double");
         },
         [](const SettingsConfig& s) {
             EXPECT_EQ(s.precision_modes[DRAMType], double64_4_32a);
             EXPECT_EQ(s.precision_modes[ComputeType], float_64);
         },
         "", "[info] Loaded Precision : float\n"},
        {"unlisted precision string", [](YAML::Node& n) { setKey(n, "runtime.precision.compute", "quad"); },
         [](const SettingsConfig& s) { EXPECT_EQ(s.precision_modes[ComputeType], float32_4); }, "", ""},
        {"renderer Direct", [](YAML::Node& n) { setKey(n, "runtime.rendering.renderer", "Direct"); },
         [](const SettingsConfig& s) { EXPECT_EQ(s.contextProvider, GLFW); }, "", ""},
        {"renderer egl", [](YAML::Node& n) { setKey(n, "runtime.rendering.renderer", "egl"); },
         [](const SettingsConfig& s) { EXPECT_EQ(s.contextProvider, EGL); }, "", ""},
        {"debug mode on", [](YAML::Node& n) { setKey(n, "DEBUG_MODE", true); },
         [](const SettingsConfig& s) { EXPECT_TRUE(s.DEBUG_SYMBOLS); }, "",
         "[warning] Debugging is  Enabled. Beware - will impact performance\n"},
        {"log folder without slash", [](YAML::Node& n) { setKey(n, "runtime.logging.logging_folder", "logs"); },
         [](const SettingsConfig& s) { EXPECT_EQ(s.log_path, "logs"); }, "", ""},
        {"largest block", [](YAML::Node& n) {
             // 1024 by 1 by 1 is accepted at the limit. The "too many threads" row multiplies 8, 8
             // and 32 to 2048 and is refused.
             setKey(n, "runtime.thread_config.x", 1024);
             setKey(n, "runtime.thread_config.y", 1);
         },
         [](const SettingsConfig& s) { EXPECT_EQ(s.sim_threads.x, 1024u); }, "", ""},
        {"no commands", [](YAML::Node& n) { removeKey(n, "commands"); }, nullptr, fixed,
         "[error] Command buffer pre-config could not be loaded. Reason: "},
        {"no DEBUG_MODE", [](YAML::Node& n) { removeKey(n, "DEBUG_MODE"); }, nullptr, fixed,
         "[error] Debug mode flag could not be loaded. Reason: "},
        {"runs_per_frame not an integer", [](YAML::Node& n) { setKey(n, "commands.runs_per_frame", 1.5); }, nullptr,
         fixed, "[error] Command buffer pre-config could not be loaded. Reason: "},
        {"no buffering section", [](YAML::Node& n) { removeKey(n, "solver"); }, nullptr, fixed,
         "[error] Memory configuration could not be loaded. Reason: "},
        {"no lattice fields", [](YAML::Node& n) { removeKey(n, "lattice.fields"); }, nullptr, fixed,
         "[error] Lattice properties could not be loaded. Reason: "},
        {"no shader", [](YAML::Node& n) { removeKey(n, "runtime.rendering.vertex_shader"); }, nullptr, fixed,
         "[error] Rendering configuration could not be loaded. Reason: "},
        {"no logging folder", [](YAML::Node& n) { removeKey(n, "runtime.logging.logging_folder"); }, nullptr, fixed,
         "[error] Logging parameters could not be loaded. Reason: "},
        {"no root render window", [](YAML::Node& n) { removeKey(n, "rendering"); }, nullptr, fixed,
         "[error] Render window dimensions could not be loaded. Reason: "},
        {"zero threads", [](YAML::Node& n) { setKey(n, "runtime.thread_config.y", 0); }, nullptr,
         "Settings file \"settings.yaml\": runtime.thread_config.y = 0 is out of range (1 to 1024 threads)",
         "[error] Settings file \"settings.yaml\": runtime.thread_config.y = 0"},
        {"negative threads", [](YAML::Node& n) { setKey(n, "runtime.thread_config.x", -8); }, nullptr,
         "Settings file \"settings.yaml\": runtime.thread_config.x = -8 is out of range (1 to 1024 threads)", ""},
        {"too many threads", [](YAML::Node& n) { setKey(n, "runtime.thread_config.z", 32); }, nullptr,
         "Settings file \"settings.yaml\": runtime.thread_config = (8, 8, 32) gives 2048 threads per block, more "
         "than 1024",
         ""},
        {"empty window", [](YAML::Node& n) { setKey(n, "rendering.render_window.x", 0); }, nullptr,
         "Settings file \"settings.yaml\": rendering.render_window.x = 0 is out of range (the window is at least 1 "
         "by 1)",
         ""},
        {"negative distribution planes", [](YAML::Node& n) { setKey(n, "lattice.distributions", -1); }, nullptr,
         "Settings file \"settings.yaml\": lattice.distributions = -1 must not be negative",
         "[error] Settings file \"settings.yaml\": lattice.distributions = -1 must not be negative\n"},
        {"negative field planes", [](YAML::Node& n) { setKey(n, "lattice.fields", -4); }, nullptr,
         "Settings file \"settings.yaml\": lattice.fields = -4 must not be negative", ""},
        {"no field planes", [](YAML::Node& n) { setKey(n, "lattice.fields", 0); },
         [](const SettingsConfig& s) { EXPECT_EQ(s.n_fields, 0); }, "", ""},
        {"colour limit not a number", [](YAML::Node& n) { setKey(n, "commands.screen_limits_x", ".nan"); }, nullptr,
         "Settings file \"settings.yaml\": commands.screen_limits_x = nan must be finite", ""},
        {"infinite colour limit", [](YAML::Node& n) { setKey(n, "commands.screen_limits_y", "-.inf"); }, nullptr,
         "Settings file \"settings.yaml\": commands.screen_limits_y = -inf must be finite", ""},
        {"key written twice", nullptr, nullptr,
         "Settings file \"settings.yaml\": key DEBUG_MODE appears twice (lines 38 and 39)", "",
         appended("DEBUG_MODE: true\n")},
        // A required value that does not convert: the cause names the file, key and value.
        {"selected field not an integer", [](YAML::Node& n) { setKey(n, "commands.selected_field", "four"); }, nullptr,
         "Command buffer pre-config could not be loaded. Reason: Settings file \"settings.yaml\": "
         "commands.selected_field = \"four\" is not a 32-bit integer",
         ""},
        {"missing required key", [](YAML::Node& n) { removeKey(n, "runtime.logging.memory_log"); }, nullptr,
         "Logging parameters could not be loaded. Reason: Settings file \"settings.yaml\": "
         "runtime.logging.memory_log is missing",
         ""},
        {"required key written flat", [](YAML::Node& n) {
             // The nested key is removed and the same dotted text is set as one top-level key. The
             // loader still reports the key missing and adds a hint to nest it.
             removeKey(n, "runtime.logging.memory_log");
             n["runtime.logging.memory_log"] = "memory.log";
         },
         nullptr,
         "Logging parameters could not be loaded. Reason: Settings file \"settings.yaml\": "
         "runtime.logging.memory_log is missing; \"runtime.logging.memory_log\" is written flat: write it nested, as "
         "memory_log inside logging inside runtime",
         ""},
        // An optional key that is present must convert; only an absent one takes the default.
        {"verbose output not a boolean", [](YAML::Node& n) { setKey(n, "runtime.verbose_output", "abc"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.verbose_output = \"abc\" is not a boolean (true or false)",
         "[error] Settings file \"settings.yaml\": runtime.verbose_output = \"abc\" is not a boolean"},
        {"precision string a sequence", [](YAML::Node& n) { setKey(n, "runtime.precision.DRAM", std::vector<int>{1}); },
         nullptr, "Settings file \"settings.yaml\": runtime.precision.DRAM = [1] is not a string", ""},
        {"null precision string",
         [](YAML::Node& n) { setKey(n, "runtime.precision.DRAM", YAML::Node(YAML::NodeType::Null)); }, nullptr,
         "Settings file \"settings.yaml\": runtime.precision.DRAM = null is not a string", ""},
        // Long values are shown cut between characters, never inside one or inside an escape.
        {"long precision sequence of two-byte characters",
         [](YAML::Node& n) {
             // Forty two-byte characters make an 80-byte string inside a one-element sequence.
             std::string mu;
             for (int i = 0; i < 40; ++i) mu += "\xce\xbc";
             setKey(n, "runtime.precision.DRAM", std::vector<std::string>{mu});
         },
         nullptr, [] {
             std::string shown = "[";
             // The shown value is "[" plus 29 whole characters, 59 bytes, followed by "...". One
             // more character would be split if the cut fell inside it.
             for (int i = 0; i < 29; ++i) shown += "\xce\xbc";
             return "Settings file \"settings.yaml\": runtime.precision.DRAM = " + shown + "... is not a string";
         }(), ""},
        {"long precision sequence of control characters",
         [](YAML::Node& n) { setKey(n, "runtime.precision.DRAM", std::vector<std::string>{std::string(20, '\x01')}); },
         nullptr, [] {
             // Each control byte is shown as a four-character escape. Fourteen of them after "["
             // make 57 characters, and the cut comes before the next escape, not inside it.
             std::string shown = "[";
             for (int i = 0; i < 14; ++i) shown += "\\x01";
             return "Settings file \"settings.yaml\": runtime.precision.DRAM = " + shown + "... is not a string";
         }(), ""},
        {"long selected field with a two-byte character at the cut",
         [](YAML::Node& n) { setKey(n, "commands.selected_field", std::string(59, 'a') + "\xce\xbc\xce\xbc"); }, nullptr,
         "Command buffer pre-config could not be loaded. Reason: Settings file \"settings.yaml\": "
         "commands.selected_field = \"" + std::string(59, 'a') + "\"... is not a 32-bit integer",
         ""},
        {"precision section not a mapping", [](YAML::Node& n) { setKey(n, "runtime.precision", "fp32"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.precision = \"fp32\" is not a mapping (it should hold "
         "runtime.precision.DRAM)",
         ""},
        {"register precision a mapping, DRAM absent",
         [](YAML::Node& n) {
             // With DRAM absent, the precision block could fall back to its defaults. But register
             // is present and is not a string, so the load is refused.
             removeKey(n, "runtime.precision.DRAM");
             setKey(n, "runtime.precision.register", YAML::Load("{bits: 32}"));
         },
         nullptr, "Settings file \"settings.yaml\": runtime.precision.register = {bits: 32} is not a string", ""},
        // Path-like values: no null, no NUL.
        {"NUL in the solver log", [](YAML::Node& n) { setKey(n, "runtime.logging.solver_log", "solver\0.log"s); },
         nullptr, "Settings file \"settings.yaml\": runtime.logging.solver_log = \"solver\\x00.log\" holds a NUL character",
         ""},
        {"null logging folder",
         [](YAML::Node& n) { setKey(n, "runtime.logging.logging_folder", YAML::Node(YAML::NodeType::Null)); }, nullptr,
         "Settings file \"settings.yaml\": runtime.logging.logging_folder = null is not a file name", ""},
        {"null shader", [](YAML::Node& n) { setKey(n, "runtime.rendering.vertex_shader", YAML::Node(YAML::NodeType::Null)); },
         nullptr, "Settings file \"settings.yaml\": runtime.rendering.vertex_shader = null is not a file name", ""},
        // Frame counts: below zero refused, zero warned of.
        {"negative steps per frame", [](YAML::Node& n) { setKey(n, "commands.runs_per_frame", -1); }, nullptr,
         "Settings file \"settings.yaml\": commands.runs_per_frame = -1 must not be negative",
         "[error] Settings file \"settings.yaml\": commands.runs_per_frame = -1 must not be negative\n"},
        {"no steps per frame", [](YAML::Node& n) { setKey(n, "commands.runs_per_frame", 0); },
         [](const SettingsConfig& s) { EXPECT_EQ(s.runs_per_frame, 0); }, "",
         "[warning] Settings file \"settings.yaml\": commands.runs_per_frame = 0: a 2-D run will take no step"},
        // The parse is bounded: node count, nesting and one document, each refused with what it is.
        {"a second document", nullptr, nullptr,
         loadCause + "\"settings.yaml\" holds a second YAML document, starting at line 39; the file must hold one",
         "", appended("---\nDEBUG_MODE: true\n")},
        {"nested too deeply", nullptr, nullptr,
         loadCause + "\"settings.yaml\" is nested too deeply at line 39: more than 64 levels of mappings and "
                     "sequences",
         "", appended("deep: " + std::string(500, '[') + std::string(500, ']') + "\n")},
        {"too many nodes", nullptr, nullptr, loadCause + "\"settings.yaml\" (...",
         "is too large to load: it holds more than 100000 YAML nodes\n", appended("big: [" + [] {
             // 100001 zeros in one sequence, together with the file's other nodes, pass the
             // 100000-node limit. The thrown text is matched only up to the "...", and logged
             // holds the rest.
             std::string items;
             for (int i = 0; i < 100000; ++i) items += "0,";
             return items;
         }() + "0]\n")},
        {"lines that end in CR alone", nullptr, nullptr,
         loadCause + "\"settings.yaml\" has lines that end in CR alone; the loaders read LF or CR LF line ends", "",
         [](std::string text) {
             // Every LF becomes CR, so each line of the file ends in CR alone.
             for (char& ch : text)
                 if (ch == '\n') ch = '\r';
             return text;
         }},
        // One line that ends in CR alone: a comment would swallow the key after it.
        {"a line that ends in CR alone among LF lines", nullptr, nullptr,
         loadCause + "\"settings.yaml\" has lines that end in CR alone; the loaders read LF or CR LF line ends", "",
         appended("# a note\rDEBUG_MODE: true\n")},
        {"lines that end in CR LF", nullptr, [](const SettingsConfig& s) { EXPECT_EQ(s.runs_per_frame, 7); }, "", "",
         [](std::string text) {
             // Every LF becomes CR LF. The load succeeds and runs_per_frame still reads 7, as in
             // the unedited file.
             std::string out;
             for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             return out;
         }},
        {"nested key written twice", nullptr, nullptr,
         "Settings file \"settings.yaml\": key lattice.fields appears twice (lines ...",
         "[error] Settings file \"settings.yaml\": key lattice.fields appears twice",
         replaced("fields: 4}", "fields: 4, fields: 9}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The runtime logger is dropped and made again for each row before its edited file is
        // written and loaded.
        logging::resetFileLoggers();
        rl = logging::createFileLogger("rl", "Runtime.log");
        // Each row's copy keeps the name settings.yaml, which the expected texts quote.
        const std::string file = writeEdited("settings.yaml", c.edit, "", c.text);
        // stdout is captured so the loader's progress text stays out of the run's output; its
        // content is not checked per row.
        testing::internal::CaptureStdout();
        if (c.check) {
            try {
                SettingsConfig s(file, rl);
                c.check(s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
            }
        } else {
            try {
                SettingsConfig s(file, rl);
                ADD_FAILURE() << "loaded";
            } catch (const std::runtime_error& e) {
                // The generic text becomes an empty expectation. Otherwise thrown is passed as
                // written, either exact or a prefix ending in "...", together with the current
                // log.
                expectLoadError(e.what(), c.thrown == fixed ? "" : c.thrown, runtimeLog());
            }
        }
        testing::internal::GetCapturedStdout();
        // The log is checked after either outcome, so warnings from loads that succeed are seen
        // too.
        if (!c.logged.empty()) {
            EXPECT_NE(runtimeLog().find(c.logged), std::string::npos) << runtimeLog();
        }
    }
}

// The missing file stops the load right after the progress text, with no "Done!" and no newline.
// The log line quotes both the working directory and the given name.
TEST_F(SettingsLoad, MissingFileNamesTheWorkingDirectoryAndThePath) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(SettingsConfig("nowhere.yaml", rl), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading Settings...");
    const std::string expected =
        "[error] Settings file (path: " + fs::current_path().string() + ", given: nowhere.yaml) could not be loaded.";
    EXPECT_NE(runtimeLog().find(expected), std::string::npos) << runtimeLog();
}

// A file whose read fails part-way (reading /proc/self/mem at offset 0 gives
// EIO) is reported as unreadable, not parsed as the part that was read.
TEST_F(SettingsLoad, ReadErrorIsReportedAsSuch) {
    testing::internal::CaptureStdout();
    try {
        SettingsConfig s("/proc/self/mem", rl);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        // Only the text up to "could not be read: " is fixed; the rest of the reason is matched
        // through the trailing "...".
        expectLoadError(e.what(),
                        "Settings file (path: " + fs::current_path().string() +
                            ", given: /proc/self/mem) could not be loaded. Reason: \"/proc/self/mem\" could not be "
                            "read: ...",
                        runtimeLog());
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
