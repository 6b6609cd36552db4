/*
 * Renders frames with no graphics API. The constructor checks the configured window against the
 * case's size, allocates a device RGB8 frame and a host copy, starts one encoder per raster field
 * and builds a font atlas in a private ImGui context. Each renderToTexture copies the device frame
 * to the host, blends a text overlay onto it on the CPU using the atlas, and writes the result to
 * the selected encoder. close runs at most once, reached from finalize, finalizeFailedRun or the
 * destructor. It finishes all encoders together and then frees the frames, so renderToTexture does
 * nothing after it.
 */
#include "Rendering/Renderer/DirectRenderer.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Rendering/Postprocessing/field_ids.h"
#include "Rendering/config.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "platform/device_support.h"

DirectRenderer::DirectRenderer(dim3 screen_size, const char*, const char*, CommandBuffer* commandBuffer,
                               std::shared_ptr<spdlog::logger>& log)
    : GenericRenderer(screen_size, commandBuffer, log) {
    const dim3 window = com->renderConfig->window_size;
    if (window.x != screen_size.x || window.y != screen_size.y) {
        throw std::runtime_error(fmt::format("Direct renderer: the settings' render window {} x {} differs from the "
                                             "case's render window {} x {}",
                                             window.x, window.y, screen_size.x, screen_size.y));
    }
    // Three bytes per pixel, computed in size_t so a large window cannot overflow int; a 1920 x
    // 1080 window gives 6,220,800 bytes.
    const std::size_t bytes = static_cast<std::size_t>(window.x) * window.y * 3;
    device::throwOnAllocationError(device::allocate(frame_, bytes),
                         fmt::format("Direct renderer: allocating the {} x {} device frame ({} bytes) failed", window.x,
                                     window.y, bytes));
    texture = frame_.get();
    host_frame_.reset(static_cast<unsigned char*>(std::calloc(bytes, 1)));
    host_texture = host_frame_.get();
    // No encoder has started yet, so close with Discard here only drops the overlay state and
    // frees the frames. It also marks the renderer finalized before the throw.
    if (!host_texture || device::cleared(cudaMemset(texture, 0, bytes)) != cudaSuccess) {
        close(EncoderProcess::Output::Discard);
        throw device::AllocationError(
            fmt::format("Direct renderer: allocating the {} x {} frame ({} bytes of host memory) failed", window.x,
                        window.y, bytes));
    }

    // With the capacity reserved, the vector does not reallocate while the loop emplaces one
    // encoder per raster field in configuration order. Index i then names the encoder of the ith
    // field, which is what selected_encoder indexes.
    encoders.reserve(com->config->fields_to_raster.size());
    for (const FieldRasterConfig& field : com->config->fields_to_raster) startEncoder(field.output);

    // The overlay builds its font atlas in its own context. The caller's current context is saved
    // and restored afterwards, so it stays current.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    imgui.reset(ImGui::CreateContext());
    ImGui::SetCurrentContext(imgui.get());
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Build();
    // The atlas pixels belong to this context and stay valid only until imgui is reset in close,
    // which also nulls atlas_pixels.
    io.Fonts->GetTexDataAsRGBA32(&atlas_pixels, &atlas_w, &atlas_h);
    // Without a font, overlay_font stays null and draw_text_cpu returns at once.
    overlay_font = io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0];
    ImGui::SetCurrentContext(previous);
    // Handed to the command buffer last: a constructor that throws releases
    // both frames and the overlay's context (their owners are members) and
    // leaves the command buffer without the frame.
    com->texture = texture;
}

void DirectRenderer::FreeHostFrame::operator()(unsigned char* p) const noexcept { std::free(p); }

void DirectRenderer::DestroyImGuiContext::operator()(ImGuiContext* context) const noexcept {
    ImGui::DestroyContext(context);
}

// Destroyed without the run's finalize: the run stopped before it rendered
// (a refusal at set-up), so no encoder output replaces an earlier video.
DirectRenderer::~DirectRenderer() { close(EncoderProcess::Output::Discard); }

void DirectRenderer::startEncoder(const std::string& output) {
    // The configured command runs in the shell as written, followed by the
    // output name (see EncoderProcess::start).
    encoders.emplace_back(output, log);
    encoders.back().start(com->renderConfig->cmd);
}

void DirectRenderer::renderToTexture() {
    // After close both frames are released, so nothing is copied or written.
    if (finalized) return;
    const dim3 window = com->renderConfig->window_size;
    const std::size_t bytes = static_cast<std::size_t>(window.x) * window.y * 3;
    // A failed copy skips the overlay and the write, so frame_idx does not advance for that frame.
    if (cudaError_t err = cudaMemcpy(host_texture, texture, bytes, cudaMemcpyDeviceToHost); err != cudaSuccess) {
        log->error("Copying the frame to the host failed: {}", cudaGetErrorString(err));
        return;
    }
    imgui_rasterize_onto(host_texture, static_cast<int>(window.x), static_cast<int>(window.y));
    const int selected = com->selected_encoder;
    // A negative or out-of-range selection still copies and draws the frame but hands it to no
    // encoder.
    if (selected < 0 || static_cast<std::size_t>(selected) >= encoders.size()) return;
    // frame_idx counts only frames an encoder accepted in full.
    if (encoders[static_cast<std::size_t>(selected)].write(host_texture, bytes)) ++frame_idx;
}

void DirectRenderer::finalize() { close(EncoderProcess::Output::Keep); }

void DirectRenderer::finalizeFailedRun() { close(EncoderProcess::Output::KeepIfNew); }

void DirectRenderer::close(EncoderProcess::Output output) {
    if (finalized) return;
    finalized = true;
    imgui.reset();
    overlay_font = nullptr;
    atlas_pixels = nullptr;
    // Every input closes first, so the encoders finish side by side; each
    // one's idle time counts from its close, and one wait limit bounds them all.
    EncoderProcess::finishAll(encoders, output);
    log->flush();
    // The command buffer's pointer is cleared only while it still names this frame.
    if (texture && com->texture == texture) com->texture = nullptr;
    frame_.reset();
    texture = nullptr;
    host_frame_.reset();
    host_texture = nullptr;
}

void DirectRenderer::imgui_rasterize_onto(unsigned char*, int, int) {
    char text[64];
    // The 64-byte buffer bounds the line; snprintf truncates anything longer.
    std::snprintf(text, sizeof text, "Time: %f us", loadSolverTime(*com));
    draw_text_cpu(text, 10, 10, 255, 255, 255);
    const char* quantity = fieldQuantityName(com->selected_field.load());
    std::snprintf(text, sizeof text, "Field: %s", quantity ? quantity : "none");
    draw_text_cpu(text, 10, 30, 100, 220, 0);
}

void DirectRenderer::draw_text_cpu(const char* text, int x, int y, unsigned char r, unsigned char g,
                                   unsigned char b) {
    if (!overlay_font || !atlas_pixels || !host_texture) return;
    const dim3 window = com->renderConfig->window_size;
    const int W = static_cast<int>(window.x);
    const int H = static_cast<int>(window.y);
    const float colour[3] = {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
    int pen = x;
    for (const char* c = text; *c; ++c) {
        const ImFontGlyph* glyph =
            overlay_font->FindGlyph(static_cast<ImWchar>(static_cast<short>(static_cast<signed char>(*c))));
        if (!glyph) continue;
        // The glyph's UV rectangle is scaled to atlas pixels; with an atlas 512 wide and U0 = 0.25
        // the glyph starts at column 128.
        const int gx0 = static_cast<int>(static_cast<float>(atlas_w) * glyph->U0);
        const int gy0 = static_cast<int>(static_cast<float>(atlas_h) * glyph->V0);
        const int gx1 = static_cast<int>(static_cast<float>(atlas_w) * glyph->U1);
        const int gy1 = static_cast<int>(static_cast<float>(atlas_h) * glyph->V1);
        const int ox0 = pen + static_cast<int>(glyph->X0);
        const int oy0 = y + static_cast<int>(glyph->Y0);
        for (int row = 0; row < gy1 - gy0; ++row) {
            for (int column = 0; column < gx1 - gx0; ++column) {
                // The atlas is RGBA with 4 bytes per pixel; offset 3 selects the alpha byte.
                const std::size_t a = (static_cast<std::size_t>(gy0 + row) * atlas_w + gx0 + column) * 4 + 3;
                const float alpha = static_cast<float>(atlas_pixels[a]) / 255.0f;
                const int ox = ox0 + column;
                const int oy = oy0 + row;
                // Near-transparent texels are skipped, and pixels outside the window are dropped,
                // so text clips at the frame's edges.
                if (alpha < 0.01f || ox < 0 || ox >= W || oy < 0 || oy >= H) continue;
                unsigned char* p = host_texture + (static_cast<std::size_t>(oy) * W + ox) * 3;
                // Each channel is colour * alpha + old * (1 - alpha); white (255) at alpha 0.5
                // over black gives 127.
                for (int ch = 0; ch < 3; ++ch)
                    p[ch] = static_cast<unsigned char>(colour[ch] * alpha + static_cast<float>(p[ch]) * (1.0f - alpha));
            }
        }
        // The pen moves by the glyph's advance only; a character with no glyph adds no advance.
        pen += static_cast<int>(glyph->AdvanceX);
    }
}
