// Direct back end: no graphics API. The colour mapping writes an RGB8 frame
// in device memory; each render copies it to the host, draws a two-line text
// overlay with Dear ImGui's default font, and writes the raw RGB24 bytes to
// the standard input of the selected encoder process (one per raster field).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Rendering/Renderer/EncoderProcess.h"
#include "Rendering/Renderer/GenericRenderer.h"

struct ImFont;
struct ImGuiContext;

class DirectRenderer : public GenericRenderer {
public:
    std::vector<EncoderProcess> encoders;  // in the order of the case's raster fields
    unsigned char* texture = nullptr;       // device RGB8 frame, W*H*3 bytes, owned by frame_
    unsigned char* host_texture = nullptr;  // host copy of the frame, owned by host_frame_
    ImFont* overlay_font = nullptr;
    unsigned char* atlas_pixels = nullptr;  // RGBA8, owned by Dear ImGui
    int atlas_w = 0;
    int atlas_h = 0;
    int frame_idx = 0;  // frames written, all encoders together

    // Allocates the frames (zero-filled, so the first frame is black), starts
    // one encoder per raster field and builds the overlay font. The encoder
    // command stays a shell command; the field's output name follows it as one
    // literal argument. A W x H window that differs from `screen_size` is refused.
    DirectRenderer(dim3 screen_size, const char* label1, const char* label2, CommandBuffer* commandBuffer,
                   std::shared_ptr<spdlog::logger>& log);
    ~DirectRenderer() override;

    // Copies the frame, draws the overlay and writes the frame to the encoder
    // that `selected_encoder` names. No write without a live encoder; an
    // encoder that died, whose pipe fails or that takes no frame and makes no
    // progress for EncoderProcess::kStallTimeout is logged and dropped (a
    // stuck one is also terminated); the run goes on with the others.
    void renderToTexture() override;
    void renderToScreen() override {}
    void mapToOPENGL() override {}
    void mapToCUDA() override {}
    // The run's end: closes every pipe, waits for the encoders while they
    // make progress, all within one wait limit (then SIGTERM and SIGKILL, see
    // EncoderProcess::finishAll) and logs how each ended, puts each complete video in place of its output,
    // releases the frames and the overlay font. Runs once; later calls (of
    // either form) do nothing. Destroying the back end without it discards
    // every encoder's output.
    void finalize() override;
    // The same at the end of a run that failed: a complete video is put in
    // place only where no file of its name is, so an earlier video stays.
    void finalizeFailedRun() override;

    void imgui_rasterize_onto(unsigned char* out, int W, int H);
    void draw_text_cpu(const char* text, int x, int y, unsigned char r, unsigned char g, unsigned char b);

private:
    struct FreeHostFrame {
        void operator()(unsigned char* p) const noexcept;
    };
    struct DestroyImGuiContext {
        void operator()(ImGuiContext* context) const noexcept;
    };

    // Owners, so that a constructor that throws part-way releases what it made.
    std::unique_ptr<ImGuiContext, DestroyImGuiContext> imgui;
    bool finalized = false;
    device::DeviceArray<unsigned char> frame_;
    std::unique_ptr<unsigned char, FreeHostFrame> host_frame_;  // calloc'ed

    void startEncoder(const std::string& output);
    void close(EncoderProcess::Output output);
};
