// Panel base: number format, tables and editable rows, button groups, the
// YAML file list and the file selector, driven headless.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Rendering/Interactive/Panel.h"
#include "panel_harness.h"

namespace fs = std::filesystem;
using panel_test::HeadlessUi;

namespace {

// Pins each test window to the same position and size on every frame, so widgets keep their places
// between frames. End runs even when Begin returns false, as ImGui requires.
void window(const char* title, const std::function<void()>& body) {
    ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f));
    ImGui::SetNextWindowSize(ImVec2(900.0f, 700.0f));
    if (ImGui::Begin(title)) body();
    ImGui::End();
}

// A fresh folder, made the working directory for the test's lifetime.
class ScratchFolder {
public:
    // The folder name joins the test name and the process id, so separate tests and separate runs
    // get separate folders. Any leftover folder is removed first. The working directory is saved
    // here and restored by the destructor; tests that need to move into the folder call
    // fs::current_path themselves.
    ScratchFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("panel_") + info->name() + "_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        previous_ = fs::current_path();
    }
    ~ScratchFolder() {
        // Restores the working directory before removing the folder a test may have moved into.
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }
    // Creates any missing parent folders, then writes a one-line YAML body to the file.
    void touch(const fs::path& relative) const {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "x: 1\n";
    }

private:
    // Folder removed on destruction.
    fs::path root_;
    // Working directory restored on destruction.
    fs::path previous_;
};

}  // namespace

// Values with magnitude from 0.001 to 100000 (both ends included) print in fixed notation with
// four decimals. Zero and everything outside that range print in four-digit scientific notation;
// for example, 123456 becomes 1.2346e+05 and -0.0005 becomes -5.0000e-04.
TEST(PanelBase, DoubleCellsSwitchToScientificOutsideTheReadableRange) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {12345.678, "12345.6780"},  {123456.0, "1.2346e+05"}, {0.0, "0.0000e+00"},      {0.001, "0.0010"},
        {-0.0005, "-5.0000e-04"},   {100000.0, "100000.0000"}, {-250000.0, "-2.5000e+05"}, {1.5, "1.5000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_cell_double(c.value), c.text) << c.value;
}

TEST(PanelBase, PropertyTablesShowTheirRowsAndTitles) {
    HeadlessUi ui;
    const auto draw = [] {
        window("Tables", [] {
            render_property_table("Parameters", [] {
                add_row("Solver", "float", "-");
                add_row_double("Length", 12345.678, "m");
                add_row_double("Huge", 123456.0, nullptr);
                add_same_row_int(42, 2);
            });
            // This overload also takes four column widths before the row body.
            render_property_table("Wide", 80.0f, 80.0f, 40.0f, 40.0f, [] {
                add_row("Name", "value", "u1");
                add_same_row_double(0.0, 3);
                add_same_row("extra", 3);
            });
        });
    };
    ui.frames(3, draw);
    for (const char* text : {"Parameters", "Solver", "float", "-", "12345.6780", "m", "1.2346e+05", "42", "Wide",
                             "0.0000e+00", "extra"})
        EXPECT_TRUE(ui.has(text)) << text;
    // The cell beside the "Length" label shows add_row_double's value formatted as
    // format_cell_double does.
    EXPECT_EQ(ui.right_of("Length"), "12345.6780");
}

TEST(PanelBase, ButtonGroupClickSelectsAndReportsEvenTheActiveChoice) {
    HeadlessUi ui;
    const char* choices[] = {"Left", "Middle", "Right"};
    int active = 1;
    bool clicked = false;
    const auto draw = [&] {
        // OR-ing keeps a true returned in any frame, so a click is not lost when later frames
        // return false.
        window("Group", [&] { clicked = render_button_group(active, choices, 3, "modes") || clicked; });
    };
    ui.frames(3, draw);
    EXPECT_FALSE(clicked);

    // Clicking the already active "Middle" must still report a click and leave active at 1.
    ASSERT_TRUE(ui.click_text("Middle", draw));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(active, 1);

    clicked = false;
    ASSERT_TRUE(ui.click_text("Right", draw));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(active, 2);

    int none = 0;
    // With zero choices the group draws nothing and returns false.
    EXPECT_FALSE(render_button_group(none, choices, 0, "empty"));  // nothing drawn, no division by zero
}

TEST(PanelBase, SixtyFourBitRowsKeepValuesBeyondThirtyTwoBitsUntilEdited) {
    HeadlessUi ui;
    long long big = 5'000'000'000LL;
    int small = 7;
    double real = 0.25;
    bool long_committed = false, int_committed = false;
    const auto draw = [&] {
        window("Editable", [&] {
            render_property_table("Edit", [&] {
                // Same OR pattern: a commit seen in one frame stays recorded.
                long_committed = add_row_long_editable("Cells", &big, "-") || long_committed;
                int_committed = add_row_int_editable("Steps", &small, nullptr) || int_committed;
                add_row_double_editable("Spacing", &real, "m");
            });
        });
    };
    ui.frames(3, draw);
    EXPECT_EQ(big, 5'000'000'000LL);  // drawing alone writes nothing back
    EXPECT_TRUE(ui.has("5000000000"));
    EXPECT_TRUE(ui.has("0.2500"));

    // Edit the 64-bit row: the value is applied while typing, and the row
    // reports the edit once the field loses focus.
    ASSERT_TRUE(ui.click_text("5000000000", draw));
    // Typing replaces the 64-bit value frame by frame, so it already holds 6000000000 before any
    // commit.
    ui.type("6000000000", draw);
    EXPECT_EQ(big, 6'000'000'000LL);
    EXPECT_FALSE(long_committed);
    // A click far outside the 900×700 window takes focus away, which is when the row reports its
    // commit.
    ui.click(ImVec2(1900.0f, 1500.0f), draw);  // focus elsewhere
    EXPECT_TRUE(long_committed);

    ASSERT_TRUE(ui.click_text("7", draw));
    ui.type("9", draw);
    ui.click(ImVec2(1900.0f, 1500.0f), draw);
    // The int row behaves the same way: the edited value is applied and the commit is reported
    // after the focus leaves.
    EXPECT_EQ(small, 9);
    EXPECT_TRUE(int_committed);
}

TEST(PanelBase, YamlListHoldsOnlyRegularYamlFiles) {
    ScratchFolder scratch;
    scratch.touch("cases/a.yaml");
    scratch.touch("cases/b.yml");
    scratch.touch("cases/notes.YAML");
    fs::create_directories(scratch.root() / "cases" / "c.yaml");
    // Only regular files ending in lowercase ".yaml" are listed. ".yml", ".YAML" and a folder
    // named c.yaml are all left out.
    EXPECT_EQ(get_yaml_files((scratch.root() / "cases").string()), std::vector<std::string>{"a.yaml"});
    EXPECT_TRUE(get_yaml_files((scratch.root() / "missing").string()).empty());
    // A missing folder or a path to a file yields an empty list rather than an error.
    EXPECT_TRUE(get_yaml_files((scratch.root() / "cases" / "a.yaml").string()).empty());  // a file, not a folder
}

TEST(PanelBase, FileSelectorBuildsThePathFromTheListedFolder) {
    ScratchFolder scratch;
    scratch.touch("case.yaml");
    scratch.touch("run/configs/first.yaml");
    scratch.touch("run/configs/second.yaml");
    // With "run" as the working directory, ".." is the scratch root holding case.yaml, and
    // "./configs" holds the two other files.
    fs::current_path(scratch.root() / "run");

    std::vector<std::string> configs;
    bool initialised = false;
    int selected = -1;
    std::string path = "settings.yaml";
    bool changed = false;
    const auto draw = [&] {
        window("Files", [&] {
            changed = render_file_selector_row("case", configs, "..", initialised, selected, path) || changed;
        });
    };
    HeadlessUi ui;
    ui.frames(3, draw);
    // The first frame lists the given folder and sets initialised, so later frames do not relist
    // it.
    EXPECT_TRUE(initialised);
    EXPECT_EQ(configs, std::vector<std::string>{"case.yaml"});
    ASSERT_TRUE(ui.click_text("Select .yaml file...", draw));
    ASSERT_TRUE(ui.click_text("case.yaml", draw));
    EXPECT_TRUE(changed);
    // The chosen path joins the listed folder and the file name with "/".
    EXPECT_EQ(path, "../case.yaml");
    EXPECT_EQ(selected, 0);

    // The same file again: no change.
    changed = false;
    ASSERT_TRUE(ui.click_text("case.yaml", draw));  // the preview opens the list
    // The third argument picks the second on-screen match, which is the entry in the open list
    // rather than the preview.
    ASSERT_TRUE(ui.click_text("case.yaml", draw, 1));
    // Picking the file that is already selected reports no change.
    EXPECT_FALSE(changed);
    EXPECT_EQ(path, "../case.yaml");

    // A refresh lists ./configs and clears the selection; a file chosen
    // from there carries that folder.
    ASSERT_TRUE(ui.click_text("case.yaml", draw));
    // The refresh lists ./configs, not the given "..", and resets the selection to -1.
    ASSERT_TRUE(ui.click_text(" (Refresh List...) ", draw));
    EXPECT_EQ(selected, -1);
    ASSERT_EQ(configs.size(), 2u);
    // One more frame lets the preview redraw with its placeholder text after the selection was
    // cleared.
    ui.frame(draw);
    EXPECT_TRUE(ui.has("Select .yaml file..."));
    ASSERT_TRUE(ui.click_text("Select .yaml file...", draw));
    ASSERT_TRUE(ui.click_text("second.yaml", draw));
    EXPECT_TRUE(changed);
    EXPECT_EQ(path, "./configs/second.yaml");
    EXPECT_EQ(configs[selected], "second.yaml");
}

TEST(PanelBase, FileSelectorNeverReadsPastAShrunkenList) {
    ScratchFolder scratch;
    scratch.touch("cases/only.yaml");
    std::vector<std::string> configs{"a.yaml", "b.yaml", "c.yaml"};
    bool initialised = true;
    int selected = 2;
    std::string path;
    HeadlessUi ui;
    const auto draw = [&] {
        window("Files", [&] {
            render_file_selector("Case file", configs, (scratch.root() / "cases").string(), initialised, selected,
                                 path);
        });
    };
    ui.frames(2, draw);
    EXPECT_TRUE(ui.has("c.yaml"));
    // The list now has one entry, while selected still points at index 2.
    configs.resize(1);  // as after a refresh of a smaller folder
    ui.frame(draw);
    // The selector resets an out-of-range selection to -1 and shows the placeholder instead of
    // reading configs[2].
    EXPECT_EQ(selected, -1);
    EXPECT_TRUE(ui.has("Select .yaml file..."));
    EXPECT_TRUE(ui.has("Case file"));

    // With initialised false, the next frame replaces configs with the given folder's listing.
    initialised = false;  // relists the given folder
    ui.frame(draw);
    EXPECT_EQ(configs, std::vector<std::string>{"only.yaml"});
}
