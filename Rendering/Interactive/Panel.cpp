/*
 * Draws ImGui property tables: a title, a fixed-width column table, then rows of name, value and
 * unit, read-only or editable, plus a row of choice buttons and a combo listing the .yaml files of
 * a folder. Row helpers must be called from the content callback of render_property_table, because
 * they place cells with TableNextRow and TableSetColumnIndex. Editable rows push an ID, two
 * colours and two style vars in begin_editable_row and pop the same counts in end_editable_row.
 * Both file selectors share one combo body, which keeps a flag per selector in ImGui's state
 * storage telling whether the list came from ./configs, so a picked name is joined to the folder
 * it was listed from.
 */
#include "Rendering/Interactive/Panel.h"

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

const ImVec4 kTitleColour(0.35f, 0.65f, 1.0f, 1.0f);
constexpr ImGuiTableFlags kPropertyTableFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH;
constexpr const char* kConfigsFolder = "./configs";

const char* cell_double_format(double value) {
    const double magnitude = std::fabs(value);
    // Magnitudes below 0.001 or above 100000 use scientific form: 0.0005 gives "5.0000e-04",
    // 123.456 gives "123.4560"; zero has magnitude 0, below 0.001, so it prints as "0.0000e+00".
    return magnitude < 0.001 || magnitude > 100000.0 ? "%.4e" : "%.4f";
}

void property_table_title(const char* label) {
    ImGui::Spacing();
    ImGui::TextColored(kTitleColour, "%s", label);
}

void unit_cell(const char* unit) {
    // A null unit leaves the unit column empty.
    if (!unit) return;
    ImGui::TableSetColumnIndex(2);
    ImGui::TextDisabled("%s", unit);
}

// Name cell of an editable row, then the value cell's ID scope and styles.
void begin_editable_row(const char* name) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("%s", name);
    ImGui::TableSetColumnIndex(1);
    // The row name scopes the ID, so every row's "##val" input is distinct; two rows with the same
    // name would share one ID.
    ImGui::PushID(name);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0.2f, 0.2f, 0.25f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0f, 2.0f));
    // -FLT_MIN stretches the input to the right edge of the value column.
    ImGui::SetNextItemWidth(-FLT_MIN);
}

void end_editable_row(const char* unit) {
    // Pops exactly what begin_editable_row pushed, so each begin needs one matching end.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::PopID();
    unit_cell(unit);
}

// Per-selector storage key: nonzero while the list holds "./configs" rather
// than the selector's own folder (set by a refresh).
ImGuiID listed_configs_key(const char* name) {
    ImGui::PushID(name);
    // Made under the selector's name, so each selector keeps its own flag in the current window's
    // storage.
    const ImGuiID key = ImGui::GetID("##yaml_listed_from_configs");
    ImGui::PopID();
    return key;
}

// The combo body shared by both file selectors.
bool yaml_file_combo(const char* combo_label, const char* name, std::vector<std::string>& available_configs,
                     const std::string& dir, bool& list_initialized, int& selected_idx, std::string& simconfig_path) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID listed_key = listed_configs_key(name);
    // The first call lists the given folder and clears the flag.
    if (!list_initialized) {
        available_configs = get_yaml_files(dir);
        list_initialized = true;
        storage->SetInt(listed_key, 0);
    }
    // An index outside the list, for example after a refresh shortened it, falls back to no
    // selection.
    if (selected_idx < -1 || selected_idx >= static_cast<int>(available_configs.size())) selected_idx = -1;

    const char* preview = selected_idx == -1 ? "Select .yaml file..." : available_configs[selected_idx].c_str();
    bool changed = false;
    if (ImGui::BeginCombo(combo_label, preview)) {
        // A refresh always lists ./configs, not the given folder, sets the flag and clears the
        // selection; the stored path stays as it was.
        if (ImGui::Selectable(" (Refresh List...) ")) {
            available_configs = get_yaml_files(kConfigsFolder);
            storage->SetInt(listed_key, 1);
            selected_idx = -1;
        }
        ImGui::Separator();
        // Names are joined to the folder they were listed from, as the flag records.
        const std::filesystem::path folder(storage->GetInt(listed_key, 0) ? kConfigsFolder : dir);
        for (int i = 0; i < static_cast<int>(available_configs.size()); ++i) {
            const bool selected = i == selected_idx;
            // The index scopes each entry's ID, so equal file names do not clash.
            ImGui::PushID(i);
            if (ImGui::Selectable(available_configs[i].c_str(), selected)) {
                selected_idx = i;
                // generic_string uses forward slashes: folder "scenes" and "a.yaml" give
                // "scenes/a.yaml".
                const std::string path = (folder / available_configs[i]).generic_string();
                // Picking the file already stored reports no change.
                if (path != simconfig_path) {
                    simconfig_path = path;
                    changed = true;
                }
            }
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return changed;
}

}  // namespace

Panel::Panel(const char* name_) : name(name_) {}

std::string format_cell_double(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), cell_double_format(value), value);
    // Both formats keep four decimals, and the magnitude split keeps fixed output short, well
    // inside the 32-byte buffer.
    return text;
}

void render_property_table(const char* label, std::function<void()> content) {
    property_table_title(label);
    // Content runs, and EndTable is called, only when BeginTable returns true, that is when the
    // table is visible.
    if (ImGui::BeginTable(label, 3, kPropertyTableFlags)) {
        ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthFixed, 120.0f);
        ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthFixed, 420.0f);
        ImGui::TableSetupColumn("Unit", ImGuiTableColumnFlags_WidthFixed, 10.0f);
        if (content) content();
        ImGui::EndTable();
    }
}

// Like the three-column form but with four caller-given widths; the third and fourth columns are
// both headed "Unit".
void render_property_table(const char* label, float f1, float f2, float f3, float f4, std::function<void()> content) {
    property_table_title(label);
    if (ImGui::BeginTable(label, 4, kPropertyTableFlags)) {
        ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthFixed, f1);
        ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthFixed, f2);
        ImGui::TableSetupColumn("Unit", ImGuiTableColumnFlags_WidthFixed, f3);
        ImGui::TableSetupColumn("Unit", ImGuiTableColumnFlags_WidthFixed, f4);
        if (content) content();
        ImGui::EndTable();
    }
}

void add_row(const char* name, const char* value, const char* unit) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::TextDisabled("%s", name);
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(value);
    unit_cell(unit);
}

void add_row_double(const char* name, double value, const char* unit) {
    add_row(name, format_cell_double(value).c_str(), unit);
}

void add_row_double_editable(const char* name, double* value, const char* unit) {
    begin_editable_row(name);
    // Zero steps hide the step buttons; edits go straight into *value, and the display format is
    // chosen from the value each frame.
    ImGui::InputDouble("##val", value, 0.0, 0.0, cell_double_format(*value));
    end_editable_row(unit);
}

bool add_row_int_editable(const char* name, int* value, const char* unit) {
    begin_editable_row(name);
    ImGui::InputInt("##val", value, 0, 0);
    // True only on the frame the user leaves the field after changing it; it must be read before
    // end_editable_row, since the unit text would become the last item.
    const bool committed = ImGui::IsItemDeactivatedAfterEdit();
    end_editable_row(unit);
    return committed;
}

bool add_row_long_editable(const char* name, long long* value, const char* unit) {
    // Makes sure long long matches ImGuiDataType_S64 before its address is handed over.
    static_assert(sizeof(long long) == 8);
    begin_editable_row(name);
    ImGui::InputScalar("##val", ImGuiDataType_S64, value, nullptr, nullptr, "%lld");
    const bool committed = ImGui::IsItemDeactivatedAfterEdit();
    end_editable_row(unit);
    return committed;
}

void add_same_row(const char* value, int column) {
    // Fills another cell of the current row without starting a new one.
    ImGui::TableSetColumnIndex(column);
    ImGui::TextUnformatted(value);
}

void add_same_row_double(double value, int column) { add_same_row(format_cell_double(value).c_str(), column); }

void add_same_row_int(int value, int column) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d", value);
    add_same_row(text, column);
}

bool render_button_group(int& active_choice, const char** choices, int size, const char* id) {
    if (size <= 0 || !choices) return false;
    bool clicked = false;
    ImGui::PushID(id);
    // The width is split evenly less the spacing: 300 pixels and 3 choices with 8 pixels of
    // spacing give 92 each. An active_choice outside 0 to size - 1 highlights no button.
    const float width = ImGui::GetContentRegionAvail().x / static_cast<float>(size) - ImGui::GetStyle().ItemSpacing.x;
    for (int i = 0; i < size; ++i) {
        const ImVec4 colour = i == active_choice ? ImVec4(0.2f, 0.4f, 0.8f, 1.0f) : ImVec4(0.15f, 0.15f, 0.17f, 1.0f);
        ImGui::PushID(i);
        ImGui::PushStyleColor(ImGuiCol_Button, colour);
        if (ImGui::Button(choices[i], ImVec2(width, 0.0f))) {
            active_choice = i;
            clicked = true;
        }
        ImGui::PopStyleColor();
        ImGui::PopID();
        if (i + 1 < size) ImGui::SameLine();
    }
    ImGui::PopID();
    return clicked;
}

std::vector<std::string> get_yaml_files(const std::string& folder_path) {
    std::vector<std::string> files;
    std::error_code error;
    // A missing folder, or one that cannot be checked, gives an empty list.
    if (!std::filesystem::is_directory(folder_path, error)) return files;
    std::filesystem::directory_iterator it(folder_path, error);
    // An iteration error ends the loop and keeps the names found so far; entries whose type cannot
    // be read are skipped.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        // Only the file name is kept, not the path; the extension must be exactly ".yaml", so
        // ".yml" or ".YAML" files are left out.
        if (it->is_regular_file(kindError) && it->path().extension() == ".yaml")
            files.push_back(it->path().filename().string());
    }
    return files;
}

bool render_file_selector_row(const char* name, std::vector<std::string>& available_configs, std::string dir,
                              bool& list_initialized, int& selected_idx, std::string& simconfig_path) {
    // A hidden label made from the name gives each selector row its own combo ID.
    const std::string label = std::string("##yaml_files_") + name;
    return yaml_file_combo(label.c_str(), name, available_configs, dir, list_initialized, selected_idx,
                           simconfig_path);
}

bool render_file_selector(const char* name, std::vector<std::string>& available_configs, std::string dir,
                          bool& list_initialized, int& selected_idx, std::string& simconfig_path) {
    bool changed = false;
    render_property_table(name, [&] {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::AlignTextToFramePadding();
        ImGui::TextDisabled("%s", name);
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Changed is set through the capture, so it stays false when the table is not visible and
        // the callback never runs.
        changed = yaml_file_combo("##yaml_files", name, available_configs, dir, list_initialized, selected_idx,
                                  simconfig_path);
    });
    return changed;
}
