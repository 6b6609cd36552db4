// Base of the interactive panel's Dear ImGui windows and the free functions
// with which every panel draws its property tables, editable rows, button
// groups and the YAML file selector. A windowed provider constructs the panels
// once the command buffer exists and calls each panel's `render` once per
// displayed frame, between starting and rendering its Dear ImGui frame.
#pragma once

#include <functional>
#include <string>
#include <vector>

class Panel {
public:
    bool show = false;  // whether the window is open
    const char* items[5] = {"V_mag", "V_curl", "Density", "Alpha", "Iterations"};
    const char* cmaps[3] = {"Viridis", "Plasma", "Turbo"};
    const char* name;  // window title (borrowed)

    explicit Panel(const char* name);
    virtual ~Panel() = default;
    virtual void render() {}
};

// Text of a double-valued cell: "%.4e" below 0.001 or above 100000 in
// magnitude (so 0 reads 0.0000e+00), "%.4f" otherwise.
std::string format_cell_double(double value);

// A titled 3-column table (Name 120, Value 420, Unit 10) whose rows `content` adds.
void render_property_table(const char* label, std::function<void()> content);
// The same with four fixed columns of the given widths.
void render_property_table(const char* label, float f1, float f2, float f3, float f4,
                           std::function<void()> content);

// Read-only rows: name dimmed, value, unit dimmed when given.
void add_row(const char* name, const char* value, const char* unit);
void add_row_double(const char* name, double value, const char* unit);

// Editable rows, under an ID scope named by the row. The integer forms return
// true when the field lost focus after an edit in this frame; the 64-bit form
// edits a 64-bit field and writes the variable only when it is edited.
void add_row_double_editable(const char* name, double* value, const char* unit);
bool add_row_int_editable(const char* name, int* value, const char* unit);
bool add_row_long_editable(const char* name, long long* value, const char* unit);

// One more cell of the current row, in `column`.
void add_same_row(const char* value, int column);
void add_same_row_double(double value, int column);
void add_same_row_int(int value, int column);

// `size` equal-width buttons on one line; a click makes its index the active
// choice (even when it already is) and returns true.
bool render_button_group(int& active_choice, const char** choices, int size, const char* id);

// Names of the regular ".yaml" files in `folder_path`, in directory order;
// empty for a missing path, cut short silently by a listing error.
std::vector<std::string> get_yaml_files(const std::string& folder_path);

// A combo box of the YAML files of `dir` (listed once, when `list_initialized`
// is false). " (Refresh List...) " relists "./configs" and clears the
// selection. Choosing a file sets `selected_idx` and, when the file's path
// (the listed folder joined with its name) differs from `simconfig_path`,
// stores it there and returns true.
bool render_file_selector_row(const char* name, std::vector<std::string>& available_configs, std::string dir,
                              bool& list_initialized, int& selected_idx, std::string& simconfig_path);
// The same as one row of a property table titled `name`.
bool render_file_selector(const char* name, std::vector<std::string>& available_configs, std::string dir,
                          bool& list_initialized, int& selected_idx, std::string& simconfig_path);
