// The headless OpenGL back end on Mesa's software EGL device: frames drawn and
// read back, the interop stand-in under a runtime that moves the mapped block,
// set-up failure texts and the release of every resource.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Renderer/EGLRenderer.h"
#include "Rendering/Renderer/Renderer.h"
#include "Rendering/Renderer/Shader.h"
#include "Rendering/Renderer/opengl.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {

constexpr unsigned W = 37, H = 21, NX = 8, NY = 6;

// Selects the EGL back end; no encoder command is needed.
RenderSettings eglSettings() {
    RenderSettings s;
    s.renderer = "egl";
    return s;
}

// The RGBA32F output texture and the pbuffer's colours, read back.
std::vector<float> readTexture(const GenericRenderer& back) {
    std::vector<float> texels(4 * W * H);
    // The texture is unbound afterwards so later GL calls find the binding at zero again.
    glBindTexture(GL_TEXTURE_2D, back.texture.texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texels;
}

std::vector<unsigned char> readScreen() {
    std::vector<unsigned char> pixels(4 * W * H);
    // Rows are read back without padding, so pixel (x, y) is at 4 * (y * W + x) as in the texture.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Bits per colour channel of the pbuffer's configuration (the smallest channel).
int colourBits(const EGLRenderer& back) {
    // The surface gives only its configuration id; the config is looked up by that id to read
    // channel sizes, and 0 on failure makes the caller's ASSERT_GE fail.
    EGLint id = 0, count = 0;
    eglQuerySurface(back.display, back.surface, EGL_CONFIG_ID, &id);
    const EGLint wanted[] = {EGL_CONFIG_ID, id, EGL_NONE};
    EGLConfig config = nullptr;
    if (!eglChooseConfig(back.display, wanted, &config, 1, &count) || count < 1) return 0;
    EGLint r = 0, g = 0, b = 0;
    eglGetConfigAttrib(back.display, config, EGL_RED_SIZE, &r);
    eglGetConfigAttrib(back.display, config, EGL_GREEN_SIZE, &g);
    eglGetConfigAttrib(back.display, config, EGL_BLUE_SIZE, &b);
    return std::min({r, g, b});
}

}  // namespace

TEST(EGLRenderer, FrameDrawnEqualsTheColourMappedImage) {
    RenderRun run(eglSettings());
    // Counted before the field stack allocates, so after teardown only the stack's three
    // allocations may remain.
    const std::size_t baseline = device::liveAllocationCount();
    // From here every map gives the planes a new address with poisoned contents, so code that
    // cached a pointer would read garbage.
    device::setInteropMoveOnMap(true);
    FieldStack<float, float4> stack(NX, NY);
    for (unsigned y = 0; y < NY; ++y)
        for (unsigned x = 0; x < NX; ++x) stack.at(stack.fields, 2, x, y) = 1.0f + 0.125f * static_cast<float>(x + NX * y);
    stack.upload();
    run.cb.variables = stack.deviceTable;
    run.cb.selected_field = 1;
    run.cb.screen_limits = Vec2<double>{7.0, 1.0};
    {
        Renderer renderer(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
        ASSERT_NE(renderer.renderer, nullptr);
        // Given no plane pointer; binding points run.cb.dev_r at the resource's r buffer, as the
        // next check asserts.
        Postprocessor<float, float4> post(colormaps[2], static_cast<float*>(nullptr), run.dims(), 256);
        post.bing_graphics_resource(renderer.get_graphics_resource());
        EXPECT_EQ(run.cb.dev_r, renderer.get_graphics_resource()->r.buffer);

        // The initial frame is black (every plane starts at zero).
        renderer.render();
        // Before any colour mapping each texel channel is 0 or 1.
        for (float v : readTexture(*renderer.renderer)) EXPECT_TRUE(v == 0.0f || v == 1.0f);
        const std::vector<unsigned char> first = readScreen();
        // R + G + B of zero: the first screen is black.
        for (std::size_t i = 0; i < first.size(); i += 4) ASSERT_EQ(first[i] + first[i + 1] + first[i + 2], 0) << i;

        // The runtime moved and poisoned the planes on the map; the command
        // buffer follows them.
        float* const before = run.cb.dev_r;
        for (int frame = 0; frame < 2; ++frame) {
            post.postprocess(&run.cb);
            // postprocess must not have flagged the run to end.
            ASSERT_FALSE(run.cb.end.load());
            EXPECT_EQ(run.cb.dev_r, renderer.get_graphics_resource()->r.buffer);
            renderer.render();
            // Each map moved the planes, so the command buffer's pointer must have left its
            // earlier address and followed the resource.
            EXPECT_NE(run.cb.dev_r, before);
            EXPECT_EQ(run.cb.dev_r, renderer.get_graphics_resource()->r.buffer);
        }
        const std::vector<float> texels = readTexture(*renderer.renderer);
        const std::vector<unsigned char> screen = readScreen();
        // The pbuffer holds what its configuration's colour depth can.
        const int bits = colourBits(*static_cast<EGLRenderer*>(renderer.renderer.get()));
        ASSERT_GE(bits, 5);
        // One quantisation level in 0..255 units: 1.0 for 8 bits, 255/31 (about 8.2) for 5; the
        // screen may differ by that plus one.
        const float step = 255.0f / static_cast<float>((1 << bits) - 1);
        int checked = 0;
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                float scalar = 0.0f;
                // Pixels within four of an edge are expected to show the colour of 0.
                if (!(x < 4 || y < 4 || x > W - 4 || y > H - 4)) {
                    // Nearest sample of the grid: x = 20 gives 20 / 37 * 8 = 4.32, column 4.
                    const unsigned xs = static_cast<unsigned>(static_cast<float>(x) / W * NX);
                    const unsigned ys = static_cast<unsigned>(static_cast<float>(y) / H * NY);
                    scalar = stack.at(stack.fields, 2, xs, ys);
                }
                float colour[3];
                referenceColour(turbo, scalar, 7.0f, 1.0f, colour);
                const std::size_t i = 4 * (static_cast<std::size_t>(y) * W + x);
                for (int ch = 0; ch < 3; ++ch) {
                    // The float texture must match the reference colour exactly, unlike the
                    // quantised screen.
                    ASSERT_EQ(texels[i + ch], colour[ch]) << "texel (" << x << ", " << y << ") channel " << ch;
                    ASSERT_NEAR(screen[i + ch], colour[ch] * 255.0f, step + 1.0f) << "pixel (" << x << ", " << y << ")";
                }
                ++checked;
            }
        // Every one of the W * H = 777 pixels was compared.
        EXPECT_EQ(checked, static_cast<int>(W * H));
    }
    // The renderer released its registrations, buffers, objects and context.
    EXPECT_EQ(device::liveGraphicsResourceCount(), 0u);
    EXPECT_EQ(device::liveAllocationCount(), baseline + 3) << "only the test's field stack is left";
    // Releasing the resources also clears the command buffer's plane pointer.
    EXPECT_EQ(run.cb.dev_r, nullptr);
    const std::string log = run.logText();
    EXPECT_NE(log.find("Running OpenGL (EGL Context) : "), std::string::npos);
    EXPECT_NE(log.find("Non NVIDIA context; Interoperability may fail."), std::string::npos);
    EXPECT_NE(log.find("Found 1 EGL devices"), std::string::npos) << log;
}

// The stand-in behind the runtime's interop calls, with the runtime's error codes.
TEST(GraphicsInterop, MapUnmapAndErrors) {
    RenderRun run(eglSettings());
    cudaGraphicsResource* res = nullptr;
    // No context current yet.
    EXPECT_EQ(cudaGraphicsGLRegisterBuffer(&res, 1, cudaGraphicsRegisterFlagsNone), cudaErrorInvalidGraphicsContext);
    // Clears the last error so the failure above does not show in later checks.
    cudaGetLastError();
    EGLRenderer back(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
    // 12345 names no buffer of the new context.
    EXPECT_EQ(cudaGraphicsGLRegisterBuffer(&res, 12345, cudaGraphicsRegisterFlagsNone), cudaErrorInvalidValue);
    cudaGetLastError();
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    const std::vector<float> initial = {1, 2, 3, 4};
    // 16 bytes, the four floats of initial.
    glBufferData(GL_SHADER_STORAGE_BUFFER, 16, initial.data(), GL_DYNAMIC_DRAW);
    ASSERT_EQ(cudaGraphicsGLRegisterBuffer(&res, buffer, cudaGraphicsRegisterFlagsNone), cudaSuccess);
    void* p = nullptr;
    std::size_t bytes = 0;
    // An unmapped resource gives no pointer and cannot be unmapped.
    EXPECT_EQ(cudaGraphicsResourceGetMappedPointer(&p, &bytes, res), cudaErrorNotMapped);
    EXPECT_EQ(cudaGraphicsUnmapResources(1, &res), cudaErrorNotMapped);
    ASSERT_EQ(cudaGraphicsMapResources(1, &res), cudaSuccess);
    EXPECT_EQ(cudaGraphicsMapResources(1, &res), cudaErrorAlreadyMapped);
    ASSERT_EQ(cudaGraphicsResourceGetMappedPointer(&p, &bytes, res), cudaSuccess);
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(download(static_cast<float*>(p), 4), initial) << "a mapped buffer shows its content";
    const std::vector<float> written = {5, 6, 7, 8};
    ASSERT_EQ(cudaMemcpy(p, written.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaGraphicsUnmapResources(1, &res), cudaSuccess);
    std::vector<float> gl(4);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 16, gl.data());
    EXPECT_EQ(gl, written) << "unmapping uploads the block into the buffer";
    GLint bound = 0;
    glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(buffer)) << "the caller's binding is untouched";

    // A runtime that moves the block: a new address on every map, poisoned
    // for a write-discard registration.
    cudaGraphicsResource* discard = nullptr;
    // A second registration of the same buffer, this one write-discard.
    ASSERT_EQ(cudaGraphicsGLRegisterBuffer(&discard, buffer, cudaGraphicsRegisterFlagsWriteDiscard), cudaSuccess);
    device::setInteropMoveOnMap(true);
    void* last = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cudaGraphicsMapResources(1, &discard), cudaSuccess);
        // The size may be null when the caller does not want it.
        ASSERT_EQ(cudaGraphicsResourceGetMappedPointer(&p, nullptr, discard), cudaSuccess);
        EXPECT_NE(p, last);
        // Write-discard content is poisoned on map, so every float reads as NaN.
        for (float v : download(static_cast<float*>(p), 4)) EXPECT_TRUE(std::isnan(v));
        last = p;
        ASSERT_EQ(cudaGraphicsUnmapResources(1, &discard), cudaSuccess);
    }
    EXPECT_EQ(cudaGraphicsUnregisterResource(discard), cudaSuccess);
    // A handle already unregistered is refused.
    EXPECT_EQ(cudaGraphicsUnregisterResource(discard), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGraphicsUnregisterResource(res), cudaSuccess);
    EXPECT_EQ(device::liveGraphicsResourceCount(), 0u);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
}

TEST(EGLRenderer, RenderWithUnmappedPlanesIsAnInteropFailure) {
    RenderRun run(eglSettings());
    Renderer renderer(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
    auto* back = renderer.renderer.get();
    // Puts the planes on the OpenGL side, so render's map to the runtime finds them unmapped.
    back->mapToOPENGL();  // as if an earlier render failed before mapping back
    try {
        renderer.render();
        FAIL() << "render must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cuda - Opengl interop failure; check logs");
    }
    EXPECT_NE(run.logText().find("Mapping Cuda resource failed with : resource not mapped"), std::string::npos);
    // Maps the planes back before the Renderer is destroyed.
    back->mapToCUDA();
}

namespace {

struct ShaderFailure {
    std::string name;
    // Changes the settings, given the scratch folder to write shader files into, before the run is
    // built from them.
    std::function<void(RenderSettings&, const fs::path&)> edit;
    std::string logged;
};

}  // namespace

TEST(EGLRenderer, ShaderStageFailures) {
    const std::vector<ShaderFailure> cases = {
        {"missing vertex file", [](RenderSettings& s, const fs::path&) { s.vertex = "/nonexistent/quad.vert"; },
         "Shader initialization failed : Runtime Error. Check GLFW logs"},
        {"missing compute file", [](RenderSettings& s, const fs::path&) { s.compute = "/nonexistent/x.comp"; },
         "Shader initialization failed : File Not Found"},
        {"compute shader that does not compile",
         [](RenderSettings& s, const fs::path& dir) {
             s.compute = (dir / "bad.comp").string();
             // The body uses an undeclared name, so compilation fails.
             std::ofstream(s.compute) << "#version 430 core\nlayout(local_size_x = 16) in;\nvoid main() { oops; }\n";
         },
         "Compilation Failed: "},
    };
    for (const ShaderFailure& c : cases) {
        SCOPED_TRACE(c.name);
        RenderSettings s = eglSettings();
        const fs::path scratch = testDir() / "shaders";
        fs::create_directories(scratch);
        c.edit(s, scratch);
        // Built after the edit, so the run sees the changed shader paths.
        RenderRun run(s);
        // Counted after the run's set-up: a failed renderer set-up must free everything it
        // allocated.
        const std::size_t baseline = device::liveAllocationCount();
        try {
            Renderer renderer(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
            ADD_FAILURE() << "set-up must fail";
        } catch (const std::runtime_error& e) {
            // The thrown text is the same for every stage; the cause appears only in the log.
            EXPECT_STREQ(e.what(), "Render pipeline failure; check logs");
        }
        const std::string log = run.logText();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(device::liveGraphicsResourceCount(), 0u);
        EXPECT_EQ(device::liveAllocationCount(), baseline);
    }
}

TEST(Renderer, ProviderChoice) {
    // GLFW builds no back end; the base renderer does nothing.
    RenderRun run(RenderSettings{"glfw"});
    Renderer none(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
    EXPECT_EQ(none.renderer, nullptr);
    EXPECT_EQ(none.get_graphics_resource(), nullptr);
    // Rendering with no back end does nothing and must not throw.
    none.render();
    RendererBase base;
    base.render();
    EXPECT_EQ(base.get_graphics_resource(), nullptr);
    // Any other provider value is refused.
    run.render->contextProvider = static_cast<renderProvider>(7);
    try {
        Renderer bad(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No Renderer selected. Program cannot proceed");
    }
}

TEST(Shader, NeedsAContextWithEGL) {
    RenderRun run;
    try {
        // No EGL back end is built, so no context is current.
        Shader s(shader("quad.vert").c_str(), shader("quad.frag").c_str(), run.log, EGL);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Runtime Error. Check EGL logs");
    }
    EXPECT_NE(run.logText().find("No rendering context found; shader compilation cannot proceed"), std::string::npos);
}

TEST(Vertices, QuadLayout) {
    RenderRun run(eglSettings());
    // Built only to make a context current for the GL objects makeVertices creates.
    EGLRenderer back(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
    Vertices v = makeVertices(2);
    const std::vector<float> corners(v.vertices, v.vertices + 12);
    // Four corners of a unit square centred at the origin, three floats each, z at 0.
    EXPECT_EQ(corners, (std::vector<float>{-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, -0.5f, 0.5f, 0, 0.5f, 0.5f, 0}));
    // Two triangles, 0-1-3 and 0-2-3, sharing the diagonal from corner 0 to corner 3.
    EXPECT_EQ(std::vector<unsigned>(v.indices, v.indices + 6), (std::vector<unsigned>{0, 1, 3, 0, 2, 3}));
    // Sizes are in bytes: 12 floats * 4 = 48 and 6 indices * 4 = 24.
    EXPECT_EQ(v.v_size, 48u);
    EXPECT_EQ(v.i_size, 24u);
    EXPECT_NE(v.VAO, 0u);
    // The caller owns the GL objects and the new[] arrays and releases them here.
    glDeleteVertexArrays(1, &v.VAO);
    glDeleteBuffers(1, &v.VBO);
    glDeleteBuffers(1, &v.EBO);
    delete[] v.vertices;
    delete[] v.indices;
}
