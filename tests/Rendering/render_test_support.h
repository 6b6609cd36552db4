// Shared set-up of the rendering tests: a command buffer with a render
// configuration written per test, the case object of the small 2-D fixture,
// and a field plane stack of the compressed layout filled by the test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Rendering/Postprocessing/colormaps.h"
#include "Rendering/config.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "platform/device_api.h"
#include "platform/graphics_interop.h"
#include "tests/scratch_dir.h"

namespace rendertest {

namespace fs = std::filesystem;

inline std::string shader(const std::string& name) { return std::string(SOLVER_SOURCE_DIR) + "/Rendering/shaders/" + name; }

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The scratch folder of the test `info`, in the build tree (never a folder
// that another build or checkout on the machine shares). Each test's is
// emptied when the test starts and removed when it ends, passed or failed.
inline fs::path scratchDirOf(const ::testing::TestInfo& info) {
    std::string name = std::string(info.test_suite_name()) + "_" + info.name();
    for (char& c : name)
        if (c == '/') c = '_';
    return testscratch::root() / "solver_render" / name;
}

class ScratchPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::error_code ec;
        fs::remove_all(scratchDirOf(info), ec);
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::error_code ec;
        fs::remove_all(scratchDirOf(info), ec);
    }
};
inline const bool kScratchPerTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchPerTest);
    return true;
}();

// The running test's scratch folder.
inline fs::path testDir() { return scratchDirOf(*::testing::UnitTest::GetInstance()->current_test_info()); }

// A fresh folder for a run, in the test's scratch folder.
inline fs::path freshDir() {
    const fs::path dir = testDir() / "run";
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct RenderSettings {
    std::string renderer = "direct";
    unsigned width = 37;
    unsigned height = 21;
    std::string args;  // empty: "cat > '<the run's folder>/encoder_sink' "
    std::string compute = shader("colormap.comp");
    std::string vertex = shader("quad.vert");
    std::string fragment = shader("quad.frag");
};

// Settings, case, render configuration and command buffer of one run at a
// 37 x 21 screen over an 8 x 6 lattice, with the logs in a fresh folder.
struct RenderRun {
    fs::path dir;
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<SettingsConfig> settings;
    std::shared_ptr<Config> config;
    std::unique_ptr<RenderConfig> render;
    CommandBuffer cb;

    explicit RenderRun(const RenderSettings& rs = RenderSettings{}, unsigned nx = 8, unsigned ny = 6)
        : dir(freshDir()) {
        ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        logging::resetFileLoggers();
        log = logging::createFileLogger("render_test", (dir / "PreprocessPipeline.log").string());
        settings = std::make_shared<SettingsConfig>(std::string(SOLVER_TEST_FIXTURES) + "/config/settings.yaml", log);
        settings->log_path = dir.string() + "/";
        config = std::make_shared<Config>(settings, std::string(SOLVER_TEST_FIXTURES) + "/config/wedge2d.yaml", log);
        config->dims.sim = dim3(nx, ny, 1);
        config->dims.screen = dim3(rs.width, rs.height, 1);
        config->fields_to_raster.clear();
        const fs::path path = dir / "render_settings.yaml";
        std::ofstream(path) << "runtime:\n  rendering:\n    render_window: {x: " << rs.width << ", y: " << rs.height
                            << "}\n    renderer: " << rs.renderer << "\n    compute_shader: \"" << rs.compute
                            << "\"\n    vertex_shader: \"" << rs.vertex << "\"\n    fragment_shader: \"" << rs.fragment
                            << "\"\n  encoding:\n    enabled: true\n    args: '"
                            << (rs.args.empty() ? "cat > \"" + (dir / "encoder_sink").string() + "\" " : rs.args)
                            << "'\n    N_FRAMES: 3\n";
        render = std::make_unique<RenderConfig>(path.string());
        cb.settings = settings;
        cb.config = config;
        cb.renderConfig = render.get();
    }
    ~RenderRun() {
        cudaDeviceReset();
        device::setMemoryBudget(0);
        device::setInteropMoveOnMap(false);
        device::setLaunchLog(false);
        logging::resetFileLoggers();
    }
    RenderRun(const RenderRun&) = delete;
    RenderRun& operator=(const RenderRun&) = delete;

    Dimensions dims() const { return config->dims; }
    std::string logText() {
        log->flush();
        return readFile(dir / "PreprocessPipeline.log");
    }
    void addRasterField(const std::string& output, int id) {
        FieldRasterConfig f;
        f.name = "field" + std::to_string(config->fields_to_raster.size());
        f.output = output;
        f.id = id;
        config->fields_to_raster.push_back(f);
    }
};

// Both field stacks of the compressed layout (seven planes of nx * ny scalars
// each, in U), filled on the host and uploaded with the device pointer table.
template <class U, class T>
struct FieldStack {
    unsigned nx, ny;
    std::vector<U> fields, fieldBuffer;  // host images
    SystemVariables<T, 49, 8> table{};
    SystemVariables<T, 49, 8>* deviceTable = nullptr;

    FieldStack(unsigned nx_, unsigned ny_) : nx(nx_), ny(ny_), fields(planeCount()), fieldBuffer(planeCount()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&table.fields.data), bytes()), cudaSuccess);
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&table.fieldBuffer.data), bytes()), cudaSuccess);
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&deviceTable), sizeof table), cudaSuccess);
        upload();
    }
    ~FieldStack() {
        cudaFree(table.fields.data);
        cudaFree(table.fieldBuffer.data);
        cudaFree(deviceTable);
    }
    FieldStack(const FieldStack&) = delete;
    FieldStack& operator=(const FieldStack&) = delete;

    std::size_t planeCount() const { return 7 * static_cast<std::size_t>(nx) * ny; }
    std::size_t bytes() const { return planeCount() * sizeof(U); }
    U& at(std::vector<U>& stack, int plane, unsigned x, unsigned y) {
        return stack[(static_cast<std::size_t>(plane) * ny + y) * nx + x];
    }
    void upload() {
        ASSERT_EQ(cudaMemcpy(table.fields.data, fields.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(table.fieldBuffer.data, fieldBuffer.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(deviceTable, &table, sizeof table, cudaMemcpyHostToDevice), cudaSuccess);
    }
};

// A scalar plane and an RGB8 frame of a w x h screen, published in the
// command buffer as the direct back end does.
struct ScreenBuffers {
    float* plane = nullptr;
    unsigned char* frame = nullptr;
    ScreenBuffers(CommandBuffer& cb, unsigned w, unsigned h) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&plane), std::size_t{w} * h * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&frame), std::size_t{w} * h * 3), cudaSuccess);
        cb.dev_r = plane;
        cb.texture = frame;
    }
    ~ScreenBuffers() {
        cudaFree(plane);
        cudaFree(frame);
    }
    ScreenBuffers(const ScreenBuffers&) = delete;
    ScreenBuffers& operator=(const ScreenBuffers&) = delete;
};

inline std::vector<float> download(const float* device, std::size_t n) {
    std::vector<float> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

inline bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The colour mapping of one value, as the device computes it: red, green, blue
// in 0 to 1 (NaN for a NaN position).
inline void referenceColour(const ImVec4* cmap, float v, float first, float second, float out[3]) {
    const float t = 256.0f * (v - first) / (second - first);
    const ImVec4* a;
    const ImVec4* b;
    float f;
    if (t < 0.0f) {
        a = b = &cmap[0], f = 0.0f;
    } else if (t < 255.0f || std::isnan(t)) {
        const int k = std::isnan(t) ? 0 : static_cast<int>(t);
        a = &cmap[k], b = &cmap[k + 1], f = t - static_cast<float>(k);
    } else {
        a = b = &cmap[255], f = 0.0f;
    }
    out[0] = a->x * (1.0f - f) + b->x * f;
    out[1] = a->y * (1.0f - f) + b->y * f;
    out[2] = a->z * (1.0f - f) + b->z * f;
}

inline unsigned char toByte(float c) {
    if (std::isnan(c)) c = 0.0f;
    c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    return static_cast<unsigned char>(c * 255.0f);
}

}  // namespace rendertest
