// The render configuration: window, renderer, shaders, encoder command.
#include <gtest/gtest.h>

#include "Rendering/config.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Files/encoder_names.h"
#include "Utils/LaunchConfig.h"
#include "config_test_support.h"

namespace {

using namespace config_test;

// formatEncoderCommand fills at most two integer conversions with the width, then the height (640
// and 480 here), so "%u:%i" becomes "640:480". Flags, width and precision such as "%05d", "%#x"
// and "%.4o" are honoured, as are the l and ll lengths. Other conversions, "*", positional "1$",
// "h", a third conversion, a dangling "%" or an incomplete "%5" make it throw.
TEST(EncoderCommand, TemplatesFormatOrAreRefused) {
    struct Case {
        const char* tmpl;
        const char* expected;  // null: refused
    } cases[] = {
        {"ffmpeg -s %dx%d -i - ", "ffmpeg -s 640x480 -i - "},
        {"ffmpeg -i - out.mp4", "ffmpeg -i - out.mp4"},  // no conversion: unchanged
        {"", ""},
        {"%u:%i", "640:480"},
        {"w=%d only", "w=640 only"},
        {"100%% %05d|%-5d|%x", nullptr},  // three conversions
        {"100%% %05d|%-5d|", "100% 00640|480  |"},
        {"%ld %lld %zu", nullptr},
        {"%ld %llu", "640 480"},
        {"%#x %.4o", "0x280 0740"},
        {"%s", nullptr},
        {"%n", nullptr},
        {"%f", nullptr},
        {"%*d", nullptr},
        {"%1$d", nullptr},
        {"%hd", nullptr},
        {"%d %d %d", nullptr},
        {"trailing %", nullptr},
        {"%5", nullptr},
        {"%600d", nullptr},  // wider than the command
    };
    // Rows with an expected string must format to exactly that text; rows holding null must throw
    // std::invalid_argument.
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(files::formatEncoderCommand(c.tmpl, 640, 480), c.expected) << c.tmpl;
        } else {
            EXPECT_THROW(files::formatEncoderCommand(c.tmpl, 640, 480), std::invalid_argument) << c.tmpl;
        }
    }
    // Results must leave room for the terminator of the 512-character command.
    EXPECT_EQ(files::formatEncoderCommand(std::string(507, 'a') + "%d", 640, 480).size(), 510u);
    // 508 bytes plus "640" make 511, the longest result accepted, which leaves one byte of the
    // 512-byte command for the terminator.
    EXPECT_EQ(files::formatEncoderCommand(std::string(508, 'a') + "%d", 640, 480).size(), 511u);
    // 509 plus 3 is 512, leaving no byte for the terminator, so this throws.
    EXPECT_THROW(files::formatEncoderCommand(std::string(509, 'a') + "%d", 640, 480), std::invalid_argument);
    // A template 512 bytes long is refused even with no conversion to expand.
    EXPECT_THROW(files::formatEncoderCommand(std::string(512, 'a'), 640, 480), std::invalid_argument);
    // The three-byte string holds a NUL in the middle, and such a template is refused.
    EXPECT_THROW(files::formatEncoderCommand(std::string("a\0b", 3), 640, 480), std::invalid_argument);
}

class RenderConfigLoad : public ScratchDir {};

TEST_F(RenderConfigLoad, FixtureLoadsAndPrintsTheCommand) {
    testing::internal::CaptureStdout();
    // Construction prints the formatted command and a newline to stdout. params keeps the template
    // from runtime.encoding.args, and cmd holds it with the 64 by 32 window filled in.
    RenderConfig r(fixture("settings.yaml"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ffmpeg -f rawvideo -pix_fmt rgb24 -s 64x32 -i - \n");
    EXPECT_STREQ(r.cmd, "ffmpeg -f rawvideo -pix_fmt rgb24 -s 64x32 -i - ");
    EXPECT_EQ(r.params, "ffmpeg -f rawvideo -pix_fmt rgb24 -s %dx%d -i - ");
    EXPECT_EQ(r.window_size.x, 64u);
    EXPECT_EQ(r.window_size.y, 32u);
    EXPECT_EQ(r.window_size.z, 1u);
    EXPECT_EQ(r.contextProvider, DIRECT);
    EXPECT_EQ(r.compute_shader_path, "shaders/colormap.comp");
    EXPECT_EQ(r.fragment_shader_path, "shaders/quad.frag");
    EXPECT_TRUE(r.encoding);
    EXPECT_EQ(r.N_FRAMES, 10);
    // The render launch is compared with getLaunchConfig for the 64 by 32 window and a 16 by 16
    // block, so its block counts follow from the window size.
    const LaunchConfig expected = getLaunchConfig(dim3(64, 32, 1), dim3(16, 16, 1));
    EXPECT_EQ(r.renderConfig.block.x, expected.block.x);
    EXPECT_EQ(r.renderConfig.block.y, expected.block.y);
    EXPECT_EQ(r.renderConfig.thread.x, 16u);
}

TEST_F(RenderConfigLoad, EditsLoadOrAreRefused) {
    // Each row edits the settings file. A row with check must load and pass that check; a row
    // without one must throw a std::runtime_error whose text is compared with thrown.
    struct Case {
        const char* what;
        Edit edit;
        std::function<void(const RenderConfig&)> check;  // null: refused
        std::string thrown;                              // "" : the parser's own exception
        TextEdit text = nullptr;                         // applied to the edited file's text
    };
    const std::vector<Case> cases = {
        {"egl", [](YAML::Node& n) { setKey(n, "runtime.rendering.renderer", "egl"); },
         [](const RenderConfig& r) { EXPECT_EQ(r.contextProvider, EGL); }, ""},
        {"no frame budget", [](YAML::Node& n) { setKey(n, "runtime.encoding.N_FRAMES", 0); },
         [](const RenderConfig& r) { EXPECT_EQ(r.N_FRAMES, 0); }, ""},
        {"negative frame budget", [](YAML::Node& n) { setKey(n, "runtime.encoding.N_FRAMES", -3); }, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.N_FRAMES = -3 must not be negative"},
        {"encoding disabled", [](YAML::Node& n) { setKey(n, "runtime.encoding.enabled", false); },
         [](const RenderConfig& r) { EXPECT_FALSE(r.encoding); }, ""},
        // Missing keys and values that do not convert name the settings file and the key.
        {"no enabled key", [](YAML::Node& n) { removeKey(n, "runtime.encoding.enabled"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.enabled is missing"},
        {"enabled not boolean", [](YAML::Node& n) { setKey(n, "runtime.encoding.enabled", "maybe"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.enabled = \"maybe\" is not a boolean (true or false)"},
        {"no window", [](YAML::Node& n) { removeKey(n, "runtime.rendering.render_window"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.rendering.render_window.x is missing"},
        {"no encoder command", [](YAML::Node& n) { removeKey(n, "runtime.encoding.args"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.args is missing"},
        {"null shader path",
         [](YAML::Node& n) { setKey(n, "runtime.rendering.compute_shader", YAML::Node(YAML::NodeType::Null)); }, nullptr,
         "Settings file \"settings.yaml\": runtime.rendering.compute_shader = null is not a file name"},
        {"not YAML", nullptr, nullptr, "\"settings.yaml\" is not valid YAML: yaml-cpp: error at line ...",
         appended("rendering: [\n")},
        {"empty window", [](YAML::Node& n) { setKey(n, "runtime.rendering.render_window.y", 0); }, nullptr,
         "Settings file \"settings.yaml\": runtime.rendering.render_window.y = 0 is out of range (the window is at "
         "least 1 by 1)"},
        {"string conversion", [](YAML::Node& n) { setKey(n, "runtime.encoding.args", "ffmpeg -s %sx%d"); }, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.args = \"ffmpeg -s %sx%d\" is refused: the encoder "
         "command may hold only integer conversions for width and height, not \"%s\""},
        // Control characters are escaped, so a NUL keeps the reason and a
        // carriage return cannot split the log line.
        {"NUL in the command",
         [](YAML::Node& n) { setKey(n, "runtime.encoding.args", std::string("ffmpeg\0 -s %dx%d", 16)); }, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.args = \"ffmpeg\\x00 -s %dx%d\" is refused: the encoder "
         "command contains a NUL character"},
        // (Written as the escape "\r": a line of the file that ends in CR alone is refused.)
        {"carriage return in the command", nullptr, nullptr,
         "Settings file \"settings.yaml\": runtime.encoding.args = \"ffmpeg\\r%f\" is refused: the encoder command "
         "may hold only integer conversions for width and height, not \"%f\"",
         replaced("\"ffmpeg -f rawvideo -pix_fmt rgb24 -s %dx%d -i - \"", "\"ffmpeg\\r%f\"")},
        {"key written twice", nullptr, nullptr,
         "Settings file \"settings.yaml\": key runtime.encoding.N_FRAMES appears twice (lines 14 and 15)",
         replaced("N_FRAMES: 10\n", "N_FRAMES: 10\n    N_FRAMES: 0\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The edited copy keeps the name settings.yaml, because the third argument is empty, and
        // the expected messages quote that name.
        const std::string file = writeEdited("settings.yaml", c.edit, "", c.text);
        testing::internal::CaptureStdout();
        if (c.check) {
            try {
                RenderConfig r(file);
                c.check(r);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
            }
        } else if (c.thrown.empty()) {
            EXPECT_THROW(RenderConfig r(file), YAML::Exception);
        } else {
            try {
                RenderConfig r(file);
                ADD_FAILURE() << "loaded";
            } catch (const std::runtime_error& e) {
                expectMessage(e.what(), c.thrown);
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // A refused load must print nothing, so the command line seen when the file loads is
        // printed only after every check has passed.
        if (!c.check) {
            EXPECT_EQ(out, "");
        }
    }
}

// checkRenderWindows holds a 2-D case to the settings window: 64 by 32 on both sides passes, while
// 128 by 32 throws. A 1-D case is accepted even against the wider window.
TEST_F(RenderConfigLoad, A2DRunNeedsEqualWindowsA1DRunDoesNot) {
    auto rl = logging::createFileLogger("rl", "Runtime.log");
    testing::internal::CaptureStdout();
    auto settings = std::make_shared<SettingsConfig>(fixture("settings.yaml"), rl);
    // Only the width changes, so the message below shows 128 x 32 against the case file's 64 x 32.
    const std::string wide = writeEdited("settings.yaml", [](YAML::Node& n) {
        setKey(n, "runtime.rendering.render_window.x", 128);
    }, "wide.yaml");
    RenderConfig same(fixture("settings.yaml"));
    RenderConfig other(wide);
    auto wedge = std::make_unique<Config>(settings, fixture("wedge2d.yaml"), rl);
    testing::internal::GetCapturedStdout();

    EXPECT_NO_THROW(checkRenderWindows(*wedge, same, "settings.yaml", "wedge2d.yaml"));
    try {
        checkRenderWindows(*wedge, other, "wide.yaml", "wedge2d.yaml");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Render windows differ: case file \"wedge2d.yaml\" render_window is 64 x 32, settings file "
                  "\"wide.yaml\" runtime.rendering.render_window is 128 x 32; a 2-D run draws and encodes one frame "
                  "size, so they must be equal");
    }

    // The runtime logger is reset and made again before the second Config load, as the key-table
    // check does between its Config loads.
    logging::resetFileLoggers();
    rl = logging::createFileLogger("rl", "Runtime.log");
    testing::internal::CaptureStdout();
    auto pulse = std::make_unique<Config>(settings, fixture("pulse1d.yaml"), rl);
    testing::internal::GetCapturedStdout();
    // pulse1d.yaml is the 1-D case, so the differing window passes.
    EXPECT_NO_THROW(checkRenderWindows(*pulse, other, "wide.yaml", "pulse1d.yaml"));
}

}  // namespace
