// Set-up of a run: the factory's choice of instance, and the refusals of the
// dispatch and of initialize_default, each with its message and nothing left
// allocated.
#include <spdlog/sinks/ostream_sink.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <typeinfo>

#include "Utils/Console/interrupt.h"
#include "tests/Solver/solver_test_fixture.h"

namespace solvertest {
namespace {

using SolverSetupTest = SolverTest;

TEST_F(SolverSetupTest, FactoryPicksTheInstanceByDimensionAndPrecisions) {
    SolverRun run(testDir(), "pulse1d.yaml");
    struct Row {
        SolverType type;
        precisionMode compute, storage;
        const std::type_info* instance;  // null: no match
    };
    const Row rows[] = {
        {Solver1D, float_64, double64_4_32a, &typeid(Solver1D64)},
        {Solver1D, float_32, float32_4, nullptr},
        {Solver1D, float_64, float32_4, nullptr},
        {Solver2D, float_32, float32_4, &typeid(Solver2D32)},
        {Solver2D, float_64, double64_4_32a, &typeid(Solver2D64)},
        {Solver2D, float_64, float32_4, nullptr},
        {Solver2D, float_32, double64_4_32a, nullptr},
        {Solver2D, float_64, double64_4_16a, nullptr},
        {Solver2D, float_16, float32_4, nullptr},
        {Solver3D, float_64, double64_4_32a, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "type " << row.type << " compute " << row.compute << " storage "
                                          << row.storage);
        run.config->type = row.type;
        run.settings->precision_modes[ComputeType] = row.compute;
        run.settings->precision_modes[DRAMType] = row.storage;
        run.settings->precision_modes[RegisterType] = float_16;  // plays no part
        std::ostringstream logged;
        auto logger =
            std::make_shared<spdlog::logger>("factory", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
        logger->set_pattern("%v");
        std::unique_ptr<SolverBase> solver;
        ::testing::internal::CaptureStdout();
        std::string error;
        try {
            dispatchPrecision(run.cb, solver, logger);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (row.instance) {
            ASSERT_TRUE(solver);
            EXPECT_TRUE(typeid(*solver) == *row.instance);
            EXPECT_EQ(out, "Dispatching Solver...Done!\n");
            EXPECT_EQ(solver->getSolverTime(), 0.0);
        } else {
            EXPECT_FALSE(solver);
            EXPECT_EQ(out, "Dispatching Solver...");
            // One error line, which the error repeats after the stage text: it names
            // the settings keys and the combinations that exist, not build macros.
            const std::string line = logged.str();
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_EQ(error, "Error dispatching solver. Check Runtime.log: " + line.substr(0, line.size() - 1));
            EXPECT_EQ(line.rfind(fmt::format("No matching solver was dispatched for type={} computeMode={} "
                                             "storageMode={}: ",
                                             static_cast<int>(row.type), static_cast<int>(row.compute),
                                             static_cast<int>(row.storage)),
                                 0),
                      0u)
                << line;
            for (const std::string& part : std::vector<std::string>{
                     "runtime.precision.compute selecting", "runtime.precision.DRAM selecting",
                  "in settings file \"" + run.settings->source_path + "\"",
                  "1-D with compute float_64 (\"double\") and DRAM double64_4_32a (\"double4_32a\")",
                  "2-D with compute float_32 (\"float\") and DRAM float32_4 (\"float4_32a\")"})
                EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
            EXPECT_EQ(line.find("macro"), std::string::npos) << line;
        }
    }
}

// One refused set-up: how the run is changed, where it stops, what it says.
struct Refusal {
    const char* name;
    const char* caseFile;
    std::function<void(SolverRun&)> change;
    bool atDispatch;                    // refused by the factory, not by initialize_default
    std::vector<std::string> message;  // parts of the error text
};

void use2D(SolverRun& run, bool dynamicWeights) {
    run.settings->precision_modes[DRAMType] = float32_4;
    run.settings->precision_modes[ComputeType] = float_32;
    run.config->dynamicWeights = dynamicWeights;
}

TEST_F(SolverSetupTest, RefusedSetUpsNameTheCauseAndLeaveNothingAllocated) {
    const std::string dir = testDir();
    enterWorkFolder(dir);  // static probe files go to ../Results
    const Refusal refusals[] = {
        {"block below 49 threads", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             r.config->dims.sim = dim3(32, 16, 1);
             r.settings->sim_threads = dim3(128, 1, 1);
         },
         false,
         {"runtime -> thread_config (128, 1, 1)", "blocks of 32 x 1 x 1 = 32 threads", "32 x 16 lattice",
          "at least 49"}},
        {"dynamic weights above 128 threads", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, true);
             r.settings->sim_threads = dim3(16, 16, 1);
         },
         false,
         {"runtime -> thread_config (16, 16, 1)", "= 256 threads", "at most 128"}},
        {"2-D block above the kernel limit", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             device::setKernelMaxThreadsPerBlock(100);
         },
         false,
         {"runtime -> thread_config (16, 8, 1)", "= 128 threads", "at most 100 threads"}},
        {"1-D block above the kernel limit", "pulse1d.yaml", [](SolverRun&) { device::setKernelMaxThreadsPerBlock(8); },
         false,
         {"runtime -> thread_config (16, 8, 1)", "blocks of 16 x 1 x 1 = 16 threads", "400 x 1 lattice",
          "at most 8 threads"}},
        {"1-D with dynamic weights", "pulse1d.yaml", [](SolverRun& r) { r.config->dynamicWeights = true; }, true,
         {"runtime -> solver -> Dynamic_weights"}},
        {"probe past the row", "pulse1d.yaml",
         [](SolverRun& r) { r.cb.static_probes.emplace_back(400, "probe_past.txt"); }, false,
         {"probe_past.txt", "cell 400", "400 x 1 lattice"}},
        {"probe before the row", "pulse1d.yaml",
         [](SolverRun& r) { r.cb.static_probes.emplace_back(-1, "probe_before.txt"); }, false,
         {"probe_before.txt", "cell -1"}},
        {"zero sigma", "pulse1d.yaml", [](SolverRun& r) { r.config->params.sigma = 0.0; }, false,
         {"sigma = 0"}},
        {"missing mask file", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             r.config->boundary_enable = true;
             r.config->default_boundary = false;
             r.config->boundary_path = "no_such_mask.txt";
         },
         false,
         {"no_such_mask.txt"}},
        {"out of device memory", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             device::setMemoryBudget(64 * 1024);
         },
         false,
         {"16 x 16 lattice does not fit the device memory", "65536 bytes (0.1 MiB) are free"}},
        {"device populations in pinned host memory", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             r.settings->buffer_types[3] = HostPinned;
             r.settings->buffer_type_names[3] = "HostPinned";
         },
         false,
         {"memory.buffers.device.distributions = \"HostPinned\"", "host memory"}},
        {"unknown device placement (read as HostPinned)", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             r.settings->buffer_types[2] = HostPinned;
             r.settings->buffer_type_names[2] = "GPU";
         },
         false,
         {"memory.buffers.device.fields = \"GPU\"", "unrecognised placement means HostPinned"}},
        {"1-D device fields in host memory", "pulse1d.yaml",
         [](SolverRun& r) {
             r.settings->buffer_types[2] = HostGeneric;
             r.settings->buffer_type_names[2] = "HostGeneric";
         },
         false,
         {"memory.buffers.device.fields = \"HostGeneric\""}},
        {"error pending before the initial state", "riemann2d.yaml",
         [](SolverRun& r) {
             use2D(r, false);
             void* p = nullptr;
             cudaMalloc(&p, std::size_t{1} << 62);  // fails and leaves its error pending
         },
         false,
         {"Failed to initialize simulation: a device error in the set-up before the initial state: "}},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::size_t before = device::liveAllocationCount();
        {
            SolverRun run(dir + "run/", refusal.caseFile);
            refusal.change(run);
            std::string error;
            try {
                run.start();
                if (!refusal.atDispatch) run.solver->initialize_default();
            } catch (const std::exception& e) {
                error = e.what();
            }
            ASSERT_FALSE(error.empty()) << "not refused";
            for (const std::string& part : refusal.message)
                EXPECT_NE(error.find(part), std::string::npos) << error << "\n  lacks: " << part;
            EXPECT_EQ(run.cb.variables, nullptr) << error;  // no pointer to released memory
            if (refusal.atDispatch) {
                EXPECT_FALSE(run.solver);
            } else {
                ASSERT_TRUE(run.solver);
                auto* s1 = dynamic_cast<Solver1D64*>(run.solver.get());
                auto* s2 = dynamic_cast<Solver2D32*>(run.solver.get());
                EXPECT_TRUE((s1 && !s1->controller) || (s2 && !s2->controller));
            }
        }
        EXPECT_EQ(device::liveAllocationCount(), before);
        device::setMemoryBudget(0);
        device::setKernelMaxThreadsPerBlock(0);
        cudaGetLastError();
    }
}

// The caller's interruption ends the set-up at whichever of its checks it is
// seen (between allocations, after the zeroing, within and after the initial
// state's launches): RunInterrupted leaves, nothing stays allocated, no error
// is pending and no device error is recorded. The uninterrupted set-up makes
// a check at least after every pair of planes it allocates. A check that
// reports the interruption once only (as Python's signal check does) ends
// the set-up too: the interruption, once seen, is not forgotten.
TEST_F(SolverSetupTest, AnInterruptionAtAnyCheckOfTheSetUpLeavesNothingAllocated) {
    struct Case {
        const char* name;
        const char* caseFile;
        bool twoD;
        int step;        // checks skipped between tried interruption points, for speed
        int fewestChecks;
        bool once;       // the check reports the interruption at one call only
    } cases[] = {
        {"1-D", "pulse1d.yaml", false, 1, 6, false},
        {"2-D", "riemann2d.yaml", true, 7, 2 * (Pipeline2D::kPopulationPlanes + 2 * Pipeline2D::kBatchWidth) / 2,
         false},
        {"2-D, reported once", "riemann2d.yaml", true, 7,
         2 * (Pipeline2D::kPopulationPlanes + 2 * Pipeline2D::kBatchWidth) / 2, true},
    };
    const std::string dir = testDir();
    enterWorkFolder(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = device::liveAllocationCount();
        for (int after = 0;; after += after < 3 ? 1 : c.step) {
            SCOPED_TRACE(after);
            struct Count {
                int after;
                bool once;
                int calls = 0;
            } count{after, c.once};
            bool interrupted = false;
            {
                SolverRun run(dir + "run/", c.caseFile);
                if (c.twoD) use2D(run, false);
                run.start();
                runtime::InterruptScope scope(
                    [](void* p) {
                        auto& n = *static_cast<Count*>(p);
                        ++n.calls;
                        return n.once ? n.calls == n.after + 1 : n.calls > n.after;
                    },
                    &count);
                try {
                    run.solver->initialize_default();
                } catch (const runtime::RunInterrupted&) {
                    interrupted = true;
                }
                EXPECT_FALSE(run.cb.device_error.recorded());
                if (interrupted) EXPECT_EQ(run.cb.variables, nullptr);
                EXPECT_EQ(interrupted, count.calls > after) << "an interruption reported is an interruption seen";
            }
            EXPECT_EQ(device::liveAllocationCount(), before);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            if (!interrupted) {
                EXPECT_GE(count.calls, c.fewestChecks);
                break;
            }
            ASSERT_LT(after, 10000) << "never completed";
        }
    }
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The set-up's own figure of the bytes it needs is what its allocations take
// (device buffers and, in this build, the pinned host twins that come out of
// the same memory): with exactly that much free the set-up succeeds, with one
// byte less it is refused before anything is allocated, naming both figures
// on the solver log and the memory log. When the memory shrinks by a byte
// after that check (taken by something else meanwhile), the set-up's last
// allocation fails: it names what it was allocating, releases everything,
// and leaves no pointer to the released lattice in the command buffer.
TEST_F(SolverSetupTest, DeviceMemoryCheckCountsWhatTheSetUpAllocates) {
    struct Case {
        const char* name;
        const char* caseFile;
        precisionMode dram, compute;
        const char* memoryLog;  // file name in the run folder
    } cases[] = {
        {"1-D", "pulse1d.yaml", double64_4_32a, float_64, "memory_full.log"},
        {"2-D single precision", "riemann2d.yaml", float32_4, float_32, "memory.log"},
        {"2-D double precision", "riemann2d.yaml", double64_4_32a, float_64, "memory.log"},
    };
    const std::string dir = testDir();
    enterWorkFolder(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto configure = [&](SolverRun& r) {
            r.settings->precision_modes[DRAMType] = c.dram;
            r.settings->precision_modes[ComputeType] = c.compute;
        };
        const auto taken = [] { return device::liveDeviceBytes() + device::livePinnedBytes(); };
        const std::size_t baseBytes = taken();
        const std::size_t baseCount = device::liveAllocationCount();
        std::size_t need = 0;
        {
            SolverRun run(dir + "measure/", c.caseFile);
            configure(run);
            run.initialize();
            need = taken() - baseBytes;
        }
        ASSERT_GT(need, 0u);
        {
            device::setMemoryBudget(baseBytes + need - 1);
            SolverRun run(dir + "short/", c.caseFile);
            configure(run);
            std::string error;
            try {
                run.initialize();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            EXPECT_EQ(device::liveAllocationCount(), baseCount) << "nothing allocated";
            const std::string figures = fmt::format("need {} bytes", need);
            const std::string free = fmt::format("{} bytes ({:.1f} MiB) are free", need - 1,
                                                 static_cast<double>(need - 1) / 1048576.0);
            for (const std::string& text : {error, run.solverLog(), readText(run.dir() + c.memoryLog)}) {
                EXPECT_NE(text.find(figures), std::string::npos) << text;
                EXPECT_NE(text.find(free), std::string::npos) << text;
                EXPECT_NE(text.find(fmt::format("The {} x {} lattice", run.config->dims.sim.x, run.config->dims.sim.y)),
                          std::string::npos)
                    << text;
            }
        }
        {
            device::setMemoryBudget(baseBytes + need);
            SolverRun run(dir + "exact/", c.caseFile);
            configure(run);
            EXPECT_NO_THROW(run.initialize());
        }
        {
            device::setMemoryBudget(0);
            SolverRun run(dir + "shrunk/", c.caseFile);
            configure(run);
            run.start();
            struct Shrink {
                std::size_t budget;
            } shrink{baseBytes + need - 1};
            // The set-up's checks for an interruption come after its memory check.
            runtime::InterruptScope scope(
                [](void* p) {
                    device::setMemoryBudget(static_cast<Shrink*>(p)->budget);
                    return false;
                },
                &shrink);
            std::string error;
            try {
                run.solver->initialize_default();
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
            EXPECT_EQ(run.cb.variables, nullptr) << error;
            EXPECT_EQ(device::liveAllocationCount(), baseCount) << "nothing allocated";
        }
        device::setMemoryBudget(0);
        EXPECT_EQ(device::liveAllocationCount(), baseCount);
    }
}

// An initial state without an equilibrium is counted and refused with the
// case keys that shaped it; the device stays usable and the failed set-up
// releases what it allocated.
TEST_F(SolverSetupTest, NotANumberInitialStateNamesItsCountAndKeys) {
    const std::size_t before = device::liveAllocationCount();
    SolverRun run(testDir(), "pulse1d.yaml");
    run.config->params.A = std::nan("");
    run.start();
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        run.solver->initialize_default();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::testing::internal::GetCapturedStdout();
    const std::string expected =
        "Failed to initialize simulation: the initial state is not a finite number in 400 of the 400 cells; it comes "
        "from case file \"" + fixture("pulse1d.yaml") + "\": the pulse of characteristics.amplitude = nan, "
        "characteristics.sigma = ";
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    EXPECT_NE(error.find("simulation.pulse.offset (the pulse's centre at cell "), std::string::npos) << error;
    EXPECT_NE(run.solverLog().find(error), std::string::npos);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    run.solver.reset();
    EXPECT_EQ(device::liveAllocationCount(), before);
}

}  // namespace
}  // namespace solvertest
