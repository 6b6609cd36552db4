// The case load with many written names: the tests' wedge case with N
// snapshot events (N snapshot names, besides the logs, two videos and the
// four files the run reads, all checked against each other). The counter
// "per_event" is the load's time per event: a load whose check is near
// linear in the number of names keeps it about the same from a few hundred
// events to the about 25 000 that a file at the YAML node limit can hold.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    return std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/config/" + name;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A working folder holding the settings file, the boundary files and a case
// file with `events` snapshot events (and the end event), made the working
// directory; the previous one is restored when it goes.
class CaseFolder {
public:
    explicit CaseFolder(long events) : previous_(fs::current_path()) {
        dir_ = fs::path(SOLVER_TEST_SCRATCH) / "case_load_bench" / std::to_string(events);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "logs");
        fs::create_directories(dir_ / "out");
        fs::current_path(dir_);
        std::ofstream("settings.yaml") << readFile(fixture("settings.yaml"));
        std::ofstream("mask.txt") << "16 16 1\n";
        std::ofstream("normals.txt") << "16 16 2\n";
        std::string text = readFile(fixture("wedge2d.yaml"));
        std::ostringstream list;
        list << "events:\n";
        for (long i = 0; i < events; ++i) list << "  snap_" << i << ": {time: " << 1000 + i << "}\n";
        list << "  EXT: {time: 999}\n";
        const std::size_t from = text.find("events:\n");
        const std::size_t to = text.find("fields_to_rasterize:");
        text.replace(from, to - from, list.str());
        std::ofstream("case.yaml") << text;
    }
    ~CaseFolder() {
        std::error_code ec;
        fs::current_path(previous_, ec);
        fs::remove_all(dir_, ec);
    }
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;

private:
    fs::path previous_;
    fs::path dir_;
};

// One start-up's settings and case load, its standard output discarded.
void load() {
    logging::resetFileLoggers();
    auto log = logging::createFileLogger("rl", "Runtime.log");
    std::ostringstream discarded;
    std::streambuf* out = std::cout.rdbuf(discarded.rdbuf());
    try {
        auto settings = std::make_shared<SettingsConfig>("settings.yaml", log);
        Config config(settings, "case.yaml", log);
        benchmark::DoNotOptimize(config.events.data());
    } catch (...) {
        std::cout.rdbuf(out);
        throw;
    }
    std::cout.rdbuf(out);
    logging::resetFileLoggers();
}

void BM_CaseLoad(benchmark::State& state) {
    const long events = state.range(0);
    CaseFolder folder(events);
    for (auto _ : state) load();
    state.counters["events"] = static_cast<double>(events);
    state.counters["per_event"] = benchmark::Counter(static_cast<double>(events),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaseLoad)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(24000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
