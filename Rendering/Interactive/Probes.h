// The probe tool: a square plot of the domain on which the user places point
// probes (right-click or typed coordinates), the list of active probes, and a
// signal section that sizes the command buffer's field-window request and
// plots the request buffer against the sample index. The probes are interface
// state only (not the static probes of a 1-D run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Rendering/Interactive/Panel.h"
#include "platform/device_api.h"

class CommandBuffer;

enum BufferType : std::int32_t { Float = 0, Double = 1 };

constexpr std::size_t ElementSize(BufferType type) { return type == Double ? 8 : 4; }

struct SelectionState {
    int pos_x = 0;
    int pos_y = 512;
    int length = 3000;
    int stride = 3000;
    BufferType type = Float;
};

// Most points a signal plot draws (the x values held by `offset_data`).
inline constexpr int kSignalPlotPoints = 30000;

template <class T, class T4>
class Probes : public Panel {
public:
    struct Probe {
        char name[32] = {};
        double x = 0.0;
        double y = 0.0;
        bool active = true;
        bool show_plot = false;
    };
    struct PlotPosition {
        double x = 0.0;
        double y = 0.0;
    };

    CommandBuffer* command_buffer;
    bool selectedItems[5] = {};
    const char* itemNames[5] = {"Density", "Vmag", "Vcurl", "Alpha", "Beta"};
    int count = 0;
    double probe_y = 0.0;
    int offset_y = 0;
    std::vector<T> offset_data;  // 0, 1, ... 29999: x values of the signal plot
    SelectionState sel;
    PlotPosition context_menu_pos;  // plot position of the last right-click
    std::vector<Probe> probes;
    int selected_probe = -1;  // none
    double manual_x = 0.0;
    double manual_y = 0.0;
    double domain_w = 1024.0;
    double domain_h = 1024.0;
    int x = 0;
    int y = 1000;
    std::unique_ptr<T[]> p;  // never allocated by the tool
    unsigned int stride;     // simulation width

    // `compute_dim` is the lattice size; the request never reaches past its plane.
    Probes(dim3 compute_dim, CommandBuffer* command_buffer);

    // Revives the first inactive probe, or appends one, at (x clamped to
    // [0, domain_w - 1], y) and selects it.
    void add_probe(double x, double y);
    void render() override;
    // The selection editor of a `buffer_width` × `buffer_height` buffer;
    // clamps the position and length after the table.
    void DrawSelectionTable(SelectionState& sel, int buffer_width, int buffer_height);

private:
    void render_domain();
    void render_probe_list();
    void render_signal();

    std::uint64_t plane_cells_;  // values of one field plane
    bool signal_fields_init_ = false;
    int signal_x_ = 0;
    int signal_y_ = 0;
    int signal_length_ = 0;
};

extern template class Probes<float, float4>;
extern template class Probes<double, double4_32a>;
