#include "Rendering/Renderer/DirectRenderer.h"

#include <imgui.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "CommandBuffers/CommandBuffer.h"
#include "Configuration/Config.h"
#include "Rendering/Postprocessing/field_ids.h"
#include "Rendering/config.h"

extern char** environ;

namespace {

// Writes all of `data`, resuming after signals and partial writes. A reader
// that has gone away gives EPIPE: SIGPIPE is held back for this thread while
// writing, and one it raised is consumed, so it never ends the process.
int writeAll(int fd, const unsigned char* data, std::size_t n) {
    sigset_t pipeSet, previous, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    int error = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    if (error == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

}  // namespace

DirectRenderer::DirectRenderer(dim3 screen_size, const char*, const char*, CommandBuffer* commandBuffer,
                               std::shared_ptr<spdlog::logger>& log)
    : GenericRenderer(screen_size, commandBuffer, log) {
    const dim3 window = com->renderConfig->window_size;
    if (window.x != screen_size.x || window.y != screen_size.y) {
        throw std::runtime_error(fmt::format("Direct renderer: the settings' render window {} x {} differs from the "
                                             "case's render window {} x {}",
                                             window.x, window.y, screen_size.x, screen_size.y));
    }
    const std::size_t bytes = static_cast<std::size_t>(window.x) * window.y * 3;
    void* frame = nullptr;
    if (cudaError_t e = cudaMalloc(&frame, bytes); e != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(fmt::format("Direct renderer: allocating the {} x {} device frame failed: {}",
                                             window.x, window.y, cudaGetErrorString(e)));
    }
    texture = static_cast<unsigned char*>(frame);
    host_texture = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (!host_texture || cudaMemset(texture, 0, bytes) != cudaSuccess) {
        cudaGetLastError();
        finalize();
        throw std::runtime_error(
            fmt::format("Direct renderer: allocating the {} x {} frame failed", window.x, window.y));
    }
    com->texture = texture;

    for (const FieldRasterConfig& field : com->config->fields_to_raster) startEncoder(field.output);

    ImGuiContext* previous = ImGui::GetCurrentContext();
    imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Build();
    io.Fonts->GetTexDataAsRGBA32(&atlas_pixels, &atlas_w, &atlas_h);
    overlay_font = io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0];
    ImGui::SetCurrentContext(previous);
}

DirectRenderer::~DirectRenderer() { finalize(); }

void DirectRenderer::startEncoder(const std::string& output) {
    EncoderProcess e;
    e.output = output;
    // The configured command runs in the shell as written; the output name is
    // its first positional parameter, quoted, so the shell never parses it.
    const std::string script = std::string(com->renderConfig->cmd) + "\"$1\"";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log->error("Encoder for \"{}\" could not be started: pipe: {}", output, std::strerror(errno));
        encoders.push_back(e);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    const_cast<char*>("sh"), const_cast<char*>(output.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        log->error("Encoder for \"{}\" could not be started: {}", output, std::strerror(rc));
    } else {
        e.pid = pid;
        e.fd = fds[1];
    }
    encoders.push_back(e);
}

void DirectRenderer::reap(EncoderProcess& e, bool wait) {
    if (e.pid <= 0 || e.reaped) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(e.pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == e.pid) {
        e.reaped = true;
        log->info("Encoder for \"{}\" {}", e.output, describeStatus(status));
    } else if (r < 0) {
        e.reaped = true;
        log->error("Encoder for \"{}\": waiting for it failed: {}", e.output, std::strerror(errno));
    }
}

void DirectRenderer::dropEncoder(EncoderProcess& e, const std::string& reason) {
    log->error("Encoder for \"{}\" dropped: {}; its video ends here, the run goes on", e.output, reason);
    log->flush();
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
}

void DirectRenderer::renderToTexture() {
    if (finalized) return;
    const dim3 window = com->renderConfig->window_size;
    const std::size_t bytes = static_cast<std::size_t>(window.x) * window.y * 3;
    if (cudaError_t err = cudaMemcpy(host_texture, texture, bytes, cudaMemcpyDeviceToHost); err != cudaSuccess) {
        log->error("Copying the frame to the host failed: {}", cudaGetErrorString(err));
        return;
    }
    imgui_rasterize_onto(host_texture, static_cast<int>(window.x), static_cast<int>(window.y));
    const int selected = com->selected_encoder;
    if (selected < 0 || static_cast<std::size_t>(selected) >= encoders.size()) return;
    EncoderProcess& e = encoders[static_cast<std::size_t>(selected)];
    if (e.fd < 0) return;
    reap(e, false);
    if (e.reaped) {
        dropEncoder(e, "the encoder process has ended");
        return;
    }
    if (const int error = writeAll(e.fd, host_texture, bytes); error != 0) {
        dropEncoder(e, std::string("writing the frame failed: ") + std::strerror(error));
        return;
    }
    ++frame_idx;
}

void DirectRenderer::finalize() {
    if (finalized) return;
    finalized = true;
    if (imgui) ImGui::DestroyContext(imgui);
    imgui = nullptr;
    overlay_font = nullptr;
    atlas_pixels = nullptr;
    for (EncoderProcess& e : encoders) {
        if (e.fd >= 0) ::close(e.fd);
        e.fd = -1;
        reap(e, true);
    }
    log->flush();
    if (texture) {
        if (com->texture == texture) com->texture = nullptr;
        cudaFree(texture);
    }
    texture = nullptr;
    std::free(host_texture);
    host_texture = nullptr;
}

void DirectRenderer::imgui_rasterize_onto(unsigned char*, int, int) {
    char text[64];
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
        const int gx0 = static_cast<int>(static_cast<float>(atlas_w) * glyph->U0);
        const int gy0 = static_cast<int>(static_cast<float>(atlas_h) * glyph->V0);
        const int gx1 = static_cast<int>(static_cast<float>(atlas_w) * glyph->U1);
        const int gy1 = static_cast<int>(static_cast<float>(atlas_h) * glyph->V1);
        const int ox0 = pen + static_cast<int>(glyph->X0);
        const int oy0 = y + static_cast<int>(glyph->Y0);
        for (int row = 0; row < gy1 - gy0; ++row) {
            for (int column = 0; column < gx1 - gx0; ++column) {
                const std::size_t a = (static_cast<std::size_t>(gy0 + row) * atlas_w + gx0 + column) * 4 + 3;
                const float alpha = static_cast<float>(atlas_pixels[a]) / 255.0f;
                const int ox = ox0 + column;
                const int oy = oy0 + row;
                if (alpha < 0.01f || ox < 0 || ox >= W || oy < 0 || oy >= H) continue;
                unsigned char* p = host_texture + (static_cast<std::size_t>(oy) * W + ox) * 3;
                for (int ch = 0; ch < 3; ++ch)
                    p[ch] = static_cast<unsigned char>(colour[ch] * alpha + static_cast<float>(p[ch]) * (1.0f - alpha));
            }
        }
        pen += static_cast<int>(glyph->AdvanceX);
    }
}
