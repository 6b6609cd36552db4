// Cost of drawing a field against the cost of computing it: one full 2-D step
// (float, constant weights) at N x N cells next to one rasterised field at
// N x N pixels (post-processing into the scalar plane with autoset, colour
// mapping and the back end's render) through the EGL back end on Mesa and
// through the direct back end into an encoder that discards its input. The
// direct back end's renderToTexture is also timed against a plain device copy
// plus write of the same frame into a pipe to /dev/null.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Postprocessing/colormaps.h"
#include "Rendering/Renderer/DirectRenderer.h"
#include "Rendering/Renderer/Renderer.h"
#include "Rendering/config.h"
#include "tests/Step/step_driver.h"

namespace {

namespace fs = std::filesystem;
using steptest::CaseValues;
using steptest::StepRun;
using steptest::Weights;

std::string benchDir() { return (fs::temp_directory_path() / "solver_render_bench").string() + "/"; }

// The settings, case and command buffer of a run drawing an n x n screen with
// the given back end; the encoder of the direct back end discards its input.
struct Setup {
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<SettingsConfig> settings;
    std::shared_ptr<Config> config;
    std::unique_ptr<RenderConfig> render;
    CommandBuffer cb;

    Setup(unsigned n, const std::string& provider) {
        ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        const std::string dir = benchDir();
        fs::create_directories(dir);
        logging::resetFileLoggers();
        log = logging::createFileLogger("render_bench", dir + "PreprocessPipeline.log");
        settings = std::make_shared<SettingsConfig>(steptest::fixture("settings.yaml"), log);
        settings->log_path = dir;
        config = std::make_shared<Config>(settings, steptest::fixture("case2d.yaml"), log);
        config->dims.sim = dim3(n, n, 1);
        config->dims.screen = dim3(n, n, 1);
        config->fields_to_raster.clear();
        FieldRasterConfig field;
        field.output = "/dev/null";
        config->fields_to_raster.push_back(field);
        const std::string shaders = std::string(SOLVER_SOURCE_DIR) + "/Rendering/shaders/";
        const std::string path = dir + "render_settings.yaml";
        std::ofstream(path) << "runtime:\n  rendering:\n    render_window: {x: " << n << ", y: " << n
                            << "}\n    renderer: " << provider << "\n    compute_shader: " << shaders
                            << "colormap.comp\n    vertex_shader: " << shaders << "quad.vert\n    fragment_shader: "
                            << shaders << "quad.frag\n  encoding:\n    enabled: true\n    args: 'cat > '\n"
                            << "    N_FRAMES: 1\n";
        render = std::make_unique<RenderConfig>(path);
        cb.settings = settings;
        cb.config = config;
        cb.renderConfig = render.get();
    }
    ~Setup() { logging::resetFileLoggers(); }
};

// A stepped lattice and, on its field planes, a renderer and post-processor of
// the given back end at a screen of the lattice's size.
struct Scene {
    std::unique_ptr<StepRun<float>> run;
    std::unique_ptr<Setup> setup;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<Postprocessor<float, float4>> post;

    Scene(unsigned n, const std::string& provider) {
        CaseValues values;
        values.constants.v_inf_x = 0.1;
        run = std::make_unique<StepRun<float>>(benchDir(), n, n, values);
        run->initialise();
        run->step(Weights::Constant);
        setup = std::make_unique<Setup>(n, provider);
        CommandBuffer& cb = setup->cb;
        cb.variables = run->table();
        renderer = std::make_unique<Renderer>(dim3(n, n, 1), "main", "etc", &cb, setup->log);
        post = std::make_unique<Postprocessor<float, float4>>(colormaps[2], cb.dev_r, setup->config->dims, 256);
        post->bing_graphics_resource(renderer->get_graphics_resource());
        cb.autoset = true;
    }
    ~Scene() {
        post.reset();
        renderer.reset();
        setup.reset();
        run.reset();
    }
};

int workers(const benchmark::State& state, int index) {
    const int w = static_cast<int>(state.range(index));
    return w > 0 ? w : device::availableCores();
}

void BM_Step(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    device::setWorkerCount(workers(state, 1));
    CaseValues values;
    values.constants.v_inf_x = 0.1;
    StepRun<float> run(benchDir(), n, n, values);
    run.initialise();
    run.step(Weights::Constant);
    for (auto _ : state) run.step(Weights::Constant);
    state.counters["cells"] = n * n;
    device::setWorkerCount(0);
}

// One rasterised field: post-process (field id in range(1)) and render.
void BM_Field(benchmark::State& state, const char* provider) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    device::setWorkerCount(workers(state, 2));
    Scene scene(n, provider);
    CommandBuffer& cb = scene.setup->cb;
    cb.selected_field = static_cast<int>(state.range(1));
    scene.renderer->render();
    for (auto _ : state) {
        scene.post->postprocess(&cb);
        scene.renderer->render();
    }
    if (cb.end.load()) state.SkipWithError("device error while post-processing");
    state.counters["pixels"] = n * n;
    device::setWorkerCount(0);
}
void BM_FieldEGL(benchmark::State& state) { BM_Field(state, "egl"); }
void BM_FieldDirect(benchmark::State& state) { BM_Field(state, "direct"); }

void BM_DirectRenderToTexture(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    Setup setup(n, "direct");
    DirectRenderer back(dim3(n, n, 1), "main", "etc", &setup.cb, setup.log);
    cudaMemset(back.texture, 0x40, std::size_t{n} * n * 3);
    for (auto _ : state) back.renderToTexture();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n * n * 3);
}

// The floor renderToTexture is measured against: copy the frame to the host
// and write it into a pipe to /dev/null.
void BM_CopyAndPipeWrite(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(n) * n * 3;
    void* device = nullptr;
    cudaMalloc(&device, bytes);
    cudaMemset(device, 0x40, bytes);
    std::vector<unsigned char> host(bytes);
    ::signal(SIGPIPE, SIG_IGN);
    FILE* sink = ::popen("cat > /dev/null", "w");
    const int fd = fileno(sink);
    for (auto _ : state) {
        cudaMemcpy(host.data(), device, bytes, cudaMemcpyDeviceToHost);
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t w = ::write(fd, host.data() + done, bytes - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) break;
            done += static_cast<std::size_t>(w);
        }
    }
    ::pclose(sink);
    cudaFree(device);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

}  // namespace

// Workers 0: all cores.
BENCHMARK(BM_Step)->ArgsProduct({{128, 256}, {1, 0}})->ArgNames({"n", "workers"})->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FieldEGL)->ArgsProduct({{128, 256}, {1, 0}, {1, 0}})->ArgNames({"n", "id", "workers"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FieldDirect)->ArgsProduct({{128, 256}, {1, 0}, {1, 0}})->ArgNames({"n", "id", "workers"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectRenderToTexture)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CopyAndPipeWrite)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
