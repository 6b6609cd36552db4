/*
 * Implements the probe tool's window. Each frame `render` draws three parts, and does so only
 * while the window is open and a command buffer exists: the domain plot, the probe list beside it,
 * and the signal section. Probes stay in the `probes` vector and are never erased. Removing one
 * clears its `active` flag so that `add_probe` can reuse the slot, which keeps each probe's index
 * (its drag-point ID and its default name) stable. The signal section stores the command buffer's
 * request size and plots up to `kSignalPlotPoints` values of the request buffer against
 * `offset_data`. `DrawSelectionTable` edits a `SelectionState` and clamps it only after the table
 * has been drawn.
 */
#include "Rendering/Interactive/Probes.h"

#include <imgui.h>
#include <implot.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <iostream>

#include "Utils/CommandBuffers/CommandBuffer.h"

namespace {

// Point and annotation colour of the selected probe; every other active probe uses kProbe.
const ImVec4 kSelectedProbe(1.0f, 0.8f, 0.0f, 1.0f);
const ImVec4 kProbe(1.0f, 0.35f, 0.35f, 1.0f);
// kGreen, kRed and kOrange colour the selection table's maximum, its clamp notice and its size
// warning.
const ImVec4 kGreen(0.3f, 0.85f, 0.4f, 1.0f);
const ImVec4 kRed(0.95f, 0.3f, 0.3f, 1.0f);
const ImVec4 kOrange(0.95f, 0.6f, 0.1f, 1.0f);
// Bytes in a mebibyte; every MB figure in the selection table is a byte count divided by this.
constexpr double kMiB = 1048576.0;
// A selection never exceeds 2^30 bytes, which is 268435456 floats or 134217728 doubles before the
// buffer-size bound is applied.
constexpr std::size_t kSelectionCapBytes = std::size_t{1} << 30;
// Selections above this byte count (10 MiB) get the orange plotting warning.
constexpr std::size_t kPlotWarningBytes = 10485760;

// Starts a table row with `label` in column 0, aligned to frame padding so it sits level with a
// widget, and leaves column 1 current for the caller's widget.
void table_label(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::TableSetColumnIndex(1);
}

// A 120-pixel integer input with step 1 and fast step 100, and an optional hover tooltip formatted
// from `tooltip_format` and `tooltip_value`; returns what InputInt reports for this frame.
bool int_field(const char* label, int* value, const char* tooltip_format, int tooltip_value) {
    ImGui::SetNextItemWidth(120.0f);
    const bool edited = ImGui::InputInt(label, value, 1, 100);
    if (tooltip_format && ImGui::IsItemHovered()) ImGui::SetTooltip(tooltip_format, tooltip_value);
    return edited;
}

}  // namespace

// offset_data is sized to kSignalPlotPoints and filled with 0, 1, 2, ... to act as the signal
// plot's x axis; the cell count starts from a 64-bit value so the x*y*z product is not computed in
// 32 bits.
template <class T, class T4>
Probes<T, T4>::Probes(dim3 compute_dim, CommandBuffer* command_buffer_)
    : Panel("Simulation Probes"),
      command_buffer(command_buffer_),
      offset_data(kSignalPlotPoints),
      stride(compute_dim.x),
      plane_cells_(std::uint64_t{compute_dim.x} * compute_dim.y * compute_dim.z) {
    for (int i = 0; i < kSignalPlotPoints; ++i) offset_data[i] = static_cast<T>(i);
}

template <class T, class T4>
void Probes<T, T4>::add_probe(double px, double py) {
    // Only x is clamped: with domain_w 1024, x 2000 becomes 1023 and x -5 becomes 0, while y is
    // stored as given. The max with 0 keeps the bounds ordered when domain_w is below 1, as
    // std::clamp requires.
    px = std::clamp(px, 0.0, std::max(0.0, domain_w - 1.0));
    // Reuses the lowest-index inactive slot; the vector grows only when every slot is active.
    auto revive = std::find_if(probes.begin(), probes.end(), [](const Probe& probe) { return !probe.active; });
    const int index = revive != probes.end() ? static_cast<int>(revive - probes.begin()) : static_cast<int>(probes.size());
    // emplace_back may reallocate, so the probe reference is taken only afterwards, through the
    // index.
    if (revive == probes.end()) probes.emplace_back();
    Probe& probe = probes[index];
    // The name follows the slot index, so a revived slot gets its old number: after removing Probe
    // 1, the next added probe is Probe 1 again.
    std::snprintf(probe.name, sizeof(probe.name), "Probe %d", index);
    probe.x = px;
    probe.y = py;
    probe.active = true;
    probe.show_plot = false;
    selected_probe = index;
}

template <class T, class T4>
void Probes<T, T4>::render() {
    // End is called whatever Begin returns, as Dear ImGui requires; the content is skipped when
    // the window is collapsed or there is no command buffer.
    if (ImGui::Begin("Probes") && command_buffer) {
        render_domain();
        ImGui::SameLine();
        render_probe_list();
        render_signal();
    }
    ImGui::End();
}

template <class T, class T4>
void Probes<T, T4>::render_domain() {
    bool open_menu = false;
    // No plot menus: the right-click belongs to "Add probe here".
    constexpr ImPlotFlags flags = ImPlotFlags_NoLegend | ImPlotFlags_NoMouseText | ImPlotFlags_NoMenus;
    if (ImPlot::BeginPlot("Domain", ImVec2(220.0f, 220.0f), flags)) {
        ImPlot::SetupAxes(nullptr, nullptr, ImPlotAxisFlags_NoTickLabels, ImPlotAxisFlags_NoTickLabels);
        ImPlot::SetupAxesLimits(0.0, domain_w, 0.0, domain_h, ImPlotCond_Always);
        // A right-click over the plot records the mouse position in plot coordinates; the popup is
        // opened only after EndPlot, outside the plot's scope.
        if (ImPlot::IsPlotHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
            const ImPlotPoint mouse = ImPlot::GetPlotMousePos();
            context_menu_pos = {mouse.x, mouse.y};
            open_menu = true;
        }
        // The slot index is the drag-point ID, so IDs stay unique and stable across frames.
        // Dragging moves the probe without any clamping and selects it.
        for (int i = 0; i < static_cast<int>(probes.size()); ++i) {
            Probe& probe = probes[i];
            if (!probe.active) continue;
            const ImVec4 colour = i == selected_probe ? kSelectedProbe : kProbe;
            if (ImPlot::DragPoint(i, &probe.x, &probe.y, colour, 6.0f)) selected_probe = i;
            ImPlot::Annotation(probe.x, probe.y, colour, ImVec2(8.0f, -8.0f), false, "%s", probe.name);
        }
        ImPlot::EndPlot();
    }
    // The popup stays open on later frames until it is dismissed, and context_menu_pos keeps the
    // click position for its title and for the added probe.
    if (open_menu) ImGui::OpenPopup("probe_context");
    if (ImGui::BeginPopup("probe_context")) {
        ImGui::Text("(%.0f, %.0f)", context_menu_pos.x, context_menu_pos.y);
        ImGui::Separator();
        if (ImGui::MenuItem("Add probe here")) add_probe(context_menu_pos.x, context_menu_pos.y);
        ImGui::EndPopup();
    }
}

template <class T, class T4>
void Probes<T, T4>::render_probe_list() {
    ImGui::BeginGroup();
    ImGui::TextDisabled("Add probe");
    ImGui::SetNextItemWidth(80.0f);
    // Typed coordinates persist between frames in manual_x and manual_y; Add passes them to
    // add_probe, which clamps only x.
    ImGui::InputDouble("X##manual", &manual_x, 0.0, 0.0, "%.1f");
    ImGui::SetNextItemWidth(80.0f);
    ImGui::InputDouble("Y##manual", &manual_y, 0.0, 0.0, "%.1f");
    if (ImGui::Button("Add")) add_probe(manual_x, manual_y);

    ImGui::TextDisabled("Active probes");
    for (int i = 0; i < static_cast<int>(probes.size()); ++i) {
        Probe& probe = probes[i];
        if (!probe.active) continue;
        const bool selected = i == selected_probe;
        // PushID(i) scopes each row's Selectable and its "x" button, whose labels repeat across
        // rows.
        ImGui::PushID(i);
        if (selected) ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0.25f, 0.45f, 0.9f, 0.5f));
        if (ImGui::Selectable(probe.name, selected, 0, ImVec2(120.0f, 0.0f))) selected_probe = i;
        if (selected) ImGui::PopStyleColor();
        ImGui::SameLine();
        ImGui::TextDisabled("(%.0f, %.0f)", probe.x, probe.y);
        ImGui::SameLine();
        // Removing only deactivates the probe, which leaves its slot for add_probe to revive;
        // removing the selected probe leaves no selection.
        if (ImGui::SmallButton("x")) {
            probe.active = false;
            if (selected_probe == i) selected_probe = -1;
        }
        ImGui::PopID();
    }
    ImGui::EndGroup();
}

template <class T, class T4>
void Probes<T, T4>::render_signal() {
    Request& request = command_buffer->request;
    std::atomic_ref<std::uint64_t> request_size(request.size);
    // On the first frame the length field is seeded from the current request size, capped at
    // INT_MAX so the int conversion cannot overflow.
    if (!signal_fields_init_) {
        signal_length_ = static_cast<int>(std::min<std::uint64_t>(request_size.load(std::memory_order_relaxed), INT_MAX));
        signal_fields_init_ = true;
    }
    ImGui::SetNextItemWidth(100.0f);
    ImGui::InputInt("X", &signal_x_, 1, 100);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100.0f);
    ImGui::InputInt("Y", &signal_y_, 1, 100);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100.0f);
    ImGui::InputInt("Length", &signal_length_, 1, 100);

    // Never more than the buffer holds or the plane has left after the
    // window's first element; the simulation thread reads the size atomically.
    const std::uint64_t left = request.address < plane_cells_ ? plane_cells_ - request.address : 0;
    // A negative selection length counts as zero, and an address at or past the plane end leaves
    // zero cells without unsigned wrap-around. Example: a plane of 1048576 cells, address 1048000,
    // request length 4096 and selection length 3000 give left 576 and size 576.
    const std::uint64_t wanted = static_cast<std::uint64_t>(std::max(sel.length, 0));
    const std::uint64_t size = std::min({wanted, request.length, left});
    request_size.store(size, std::memory_order_relaxed);
    // The table edits and clamps sel after the size has been stored, so a length typed in this
    // frame reaches the request on the next frame.
    DrawSelectionTable(sel, 1000, 1000);

    if (ImPlot::BeginPlot("Signal", ImVec2(-1.0f, 0.0f))) {
        // At most kSignalPlotPoints values are plotted because offset_data holds only that many x
        // values; the buffer is read as T, and nothing is drawn while it has no data or the size
        // is zero.
        const int points = static_cast<int>(std::min<std::uint64_t>(size, kSignalPlotPoints));
        if (request.buffer.data && points > 0)
            ImPlot::PlotLine("x", offset_data.data(), static_cast<const T*>(request.buffer.data), points);
        ImPlot::EndPlot();
    }
    std::cout << "done\n";
}

template <class T, class T4>
void Probes<T, T4>::DrawSelectionTable(SelectionState& selection, int buffer_width, int buffer_height) {
    // Negative dimensions count as zero; an empty buffer gives a total of 0, a max_length of 0,
    // and the fallback length cap of 100.
    const std::size_t width = static_cast<std::size_t>(std::max(buffer_width, 0));
    const std::size_t height = static_cast<std::size_t>(std::max(buffer_height, 0));
    const std::size_t total = width * height;
    const std::size_t element = ElementSize(selection.type);
    // The smaller of the byte cap in elements and the buffer size: 1000 × 1000 floats gives
    // min(268435456, 1000000) = 1000000.
    const std::size_t max_length = std::min(kSelectionCapBytes / element, total);
    const int max_x = std::max(0, buffer_width - 1);
    const int max_y = std::max(0, buffer_height - 1);

    ImGui::Separator();
    ImGui::TextUnformatted("Signal Selection");
    if (ImGui::BeginTable("SelectionTable", 2)) {
        ImGui::TableSetupColumn("Parameter", ImGuiTableColumnFlags_WidthFixed, 160.0f);
        ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableHeadersRow();

        table_label("Buffer type");
        const char* types[] = {"float  (4 bytes)", "double (8 bytes)"};
        // The combo edits an index (0 float, 1 double) that is mapped back to the enum only when a
        // new entry is picked.
        int type = selection.type == Double ? 1 : 0;
        if (ImGui::Combo("##BufferType", &type, types, IM_ARRAYSIZE(types))) selection.type = type == 1 ? Double : Float;

        table_label("Buffer length");
        // For example, 1000000 floats are 4000000 bytes, shown as 3.81 MB.
        ImGui::Text("%zu elements  (%.2f MB total)", total, static_cast<double>(total * element) / kMiB);

        table_label("Max selection");
        ImGui::TextColored(kGreen, "%d elements", static_cast<int>(max_length));
        ImGui::SameLine();
        ImGui::TextDisabled("(1 GB cap)");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("Selections are hard-capped at 1 GB.\nSwitching to double halves the max element count.");

        table_label("Position X");
        int_field("##PosX", &selection.pos_x, "Column start, clamped to [0, %d]", max_x);
        table_label("Position Y");
        int_field("##PosY", &selection.pos_y, "Row start, clamped to [0, %d]", max_y);
        table_label("Length");
        int_field("##Length", &selection.length, nullptr, 0);
        ImGui::EndTable();
    }

    // A copy taken before clamping lets the code tell whether any field changed, which decides the
    // red notice; the inputs show the clamped values from the next frame on.
    const SelectionState before = selection;
    // The cap is never below 100, so even an empty buffer accepts lengths 1 to 100, and a length
    // of 0 or less becomes 1.
    const int length_cap = static_cast<int>(std::max<std::size_t>(100, max_length));
    selection.pos_x = std::clamp(selection.pos_x, 0, max_x);
    selection.pos_y = std::clamp(selection.pos_y, 0, max_y);
    selection.length = std::clamp(selection.length, 1, length_cap);
    const bool clamped = selection.pos_x != before.pos_x || selection.pos_y != before.pos_y ||
                         selection.length != before.length;

    // Bytes are computed in double: 3000 floats are 12000 bytes, 0.01 MB, and a bar fraction of
    // 12000 / 2^30, about 0.00001.
    const double bytes = static_cast<double>(selection.length) * static_cast<double>(element);
    ImGui::Text("Selection size: %.2f MB", bytes / kMiB);
    const float fraction = static_cast<float>(std::clamp(bytes / static_cast<double>(kSelectionCapBytes), 0.0, 1.0));
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f));
    if (clamped) ImGui::TextColored(kRed, "\xE2\x9A\xA0 Input was out of range and has been clamped.");
    // Compared after clamping: in a 2000 × 2000 double buffer, a length of 2000000 is 16000000
    // bytes, about 15.3 MB, which triggers the warning.
    if (bytes > static_cast<double>(kPlotWarningBytes))
        ImGui::TextColored(kOrange,
                           "\xE2\x9A\xA0 Selection is %.1f MB - selections above ~10 MB may impact plotting "
                           "performance (frame time) since the full range is re-plotted each frame.",
                           bytes / kMiB);
}

// These explicit instantiations supply the definitions that the header declares extern for the two
// precisions.
template class Probes<float, float4>;
template class Probes<double, double4_32a>;
