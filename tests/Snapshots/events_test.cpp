// Events on a fake solver: timing (strict for case events, inclusive for
// armed ones), "EXT" and the events after it, snapshot file names, the density
// trigger and its armed capture events, failing actions, and snapshots that
// fail in the real writer without stopping the run.
#include <cmath>

#include "Simulation/Solver/src/FieldWriters.h"
#include "Utils/Console/run_notices.h"
#include "Utils/eventHandler/Events.h"
#include "snapshot_test_support.h"

namespace {

using namespace snaptest;

class EventsTest : public RunFixture {
protected:
    std::unique_ptr<SolverBase> holder;
    FakeSolver* solver = nullptr;
    std::int64_t noseAddress = 0;

    void SetUp() override {
        RunFixture::SetUp();
        auto s = std::make_unique<FakeSolver>(&com);
        solver = s.get();
        holder = std::move(s);
        config->events.clear();
        config->capture_events.clear();
        config->dims.sim = dim3(16, 16, 1);
        noseAddress = 2 * 16 * 16 + 8 * 16 + 4;  // nose (0.25, 0.5): cell (4, 8) of plane 2
    }
    Events build() { return initializeEvents(config, eventLog, com); }
    void pass(Events& events, double time) {
        solver->setTime(time);
        events.process(holder);
    }
};

TEST_F(EventsTest, CaseEventsFireStrictlyAfterTheirTimeAndExtEndsTheRunAfterEarlierEvents) {
    config->events = {{100, "snap"}, {100, "EXT"}, {100, "late"}, {150, "later"}};
    Events events = build();
    ASSERT_EQ(events.events.size(), 5u);  // four case events and the density trigger

    pass(events, 99.0);
    pass(events, 100.0);  // equal to the event time: not yet
    EXPECT_TRUE(solver->exports.empty());
    EXPECT_FALSE(com.end.load());

    pass(events, 100.5);
    EXPECT_EQ(solver->exports, (std::vector<std::string>{dir + "snap_100", dir + "snap_100"}));
    EXPECT_TRUE(com.end.load());
    EXPECT_EQ(solver->finalizeCalls, 1);
    EXPECT_EQ(eventLines(), (std::vector<std::string>{
                                "info: Event Triggered: snap at  100.5000 us",
                                "info: Event Triggered: EXT at  100.5000 us",
                                "warning: Simulation finished",
                                "info: Event Triggered: late at  100.5000 us",
                            }));
    EXPECT_EQ(events.events.size(), 2u);  // "later" and the density trigger stay pending

    pass(events, 200.0);
    pass(events, 300.0);
    EXPECT_EQ(solver->exports.size(), 3u);  // each event acts once
    EXPECT_EQ(solver->exports.back(), dir + "snap_150");
    EXPECT_EQ(events.events.size(), 1u);
}

TEST_F(EventsTest, FileNamesUseTheTimeRoundedHalfAwayFromZero) {
    config->events = {{149.6, "a"}, {2.5, "b"}, {-2.5, "c"}, {-0.4, "d"}, {149.4, "e"}, {0.5, "f"}};
    Events events = build();
    pass(events, 1000.0);
    const std::string p = dir + "snap_";
    EXPECT_EQ(solver->exports, (std::vector<std::string>{p + "150", p + "3", p + "-3", p + "0", p + "149", p + "1"}));
}

TEST_F(EventsTest, DensityTriggerArmsTheCaptureEventsOnce) {
    config->capture_events = {{50, "EXT"}, {0, "probe"}, {20, "mid"}};
    Events events = build();
    ASSERT_EQ(events.events.size(), 1u);

    solver->voxels[noseAddress] = 0.3;  // equal to the threshold: not yet
    pass(events, 10.0);
    EXPECT_EQ(solver->voxelReads, (std::vector<long long>{noseAddress}));
    EXPECT_TRUE(eventLines().empty());

    solver->voxels[noseAddress] = 0.31;
    pass(events, 40.0);  // fires; the armed events are checked in the same pass with elapsed 0
    EXPECT_EQ(solver->exports, (std::vector<std::string>{dir + "snap_0"}));
    EXPECT_EQ(com.triggerTime, 0.0);
    EXPECT_EQ(eventLines(), (std::vector<std::string>{
                                "info: Shock Capture at nosecone EVENT triggered",
                                "info: Time since impact:  0.0000",
                                "info: Event Triggered: probe at  40.0000 us",
                            }));

    pass(events, 59.75);  // elapsed 19.75 < 20
    pass(events, 60.0);   // elapsed 20: the armed export fires (inclusive)
    EXPECT_EQ(solver->exports, (std::vector<std::string>{dir + "snap_0", dir + "snap_20"}));
    EXPECT_EQ(com.triggerTime, 20.0);
    EXPECT_FALSE(com.end.load());

    pass(events, 90.0);  // elapsed 50 = delay: the run ends
    EXPECT_TRUE(com.end.load());
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(solver->voxelReads.size(), 2u);  // no reads once the trigger has fired
    const auto lines = eventLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{
                  "info: Time since impact:  19.7500",
                  "info: Time since impact:  20.0000",
                  "info: Event Triggered: mid at  60.0000 us",
                  "info: Time since impact:  50.0000",
                  "info: Event Triggered: EXT at  90.0000 us",
                  "warning: Simulation finished",
              }));
}

TEST_F(EventsTest, TriggerWatchesTheNoseCellWhenTheRowIsNotWhole) {
    // nx 1000, ny 501, nose (0.25, 0.5): row 250, column 250.
    config->dims.sim = dim3(1000, 501, 1);
    Events events = build();
    pass(events, 1.0);
    EXPECT_EQ(solver->voxelReads, (std::vector<long long>{2LL * 1000 * 501 + 250LL * 1000 + 250}));

    // A lattice of more than 2^31 cells: the address is formed in 64 bits.
    config->dims.sim = dim3(70000, 70000, 1);
    Events big = build();
    solver->voxelReads.clear();
    pass(big, 1.0);
    EXPECT_EQ(solver->voxelReads, (std::vector<long long>{2LL * 70000 * 70000 + 35000LL * 70000 + 17500}));
}

TEST_F(EventsTest, EmptyCaptureListAndNoEventsStillHaveTheTrigger) {
    Events events = build();
    ASSERT_EQ(events.events.size(), 1u);
    solver->voxels[noseAddress] = 1.0;
    pass(events, 5.0);
    pass(events, 6.0);
    EXPECT_EQ(eventLines(), (std::vector<std::string>{"info: Shock Capture at nosecone EVENT triggered"}));
    EXPECT_TRUE(events.events.empty());
}

TEST_F(EventsTest, AThrowingActionIsLoggedCountsAsFiredAndThePassGoesOn) {
    config->events = {{10, "snap"}, {10, "EXT"}};
    Events events = build();
    solver->onExport = [](const std::string&) { throw std::runtime_error("disk full"); };
    events.push(std::make_unique<TypedEvent<VoxelEvent>>(
        VoxelEvent{}, [](const auto&, const auto&) { return true; },
        [](auto&, const auto&, Events&) { throw 42; }));
    EXPECT_NO_THROW(pass(events, 11.0));
    EXPECT_TRUE(com.end.load());
    EXPECT_EQ(eventLines(), (std::vector<std::string>{
                                "info: Event Triggered: snap at  11.0000 us",
                                "error: Event failed: disk full",
                                "info: Event Triggered: EXT at  11.0000 us",
                                "warning: Simulation finished",
                                "error: Event failed: unknown exception",
                            }));
    pass(events, 12.0);
    EXPECT_EQ(solver->exports.size(), 1u);  // not retried
    EXPECT_EQ(events.events.size(), 1u);    // only the density trigger is left
}

// A snapshot whose state is not a finite number ends the run: the error
// leaves the pass (the simulation thread ends the run with it) and is no
// notice of a snapshot not written; the events after it are not dispatched.
TEST_F(EventsTest, AStateThatIsNotFiniteAtASnapshotLeavesThePass) {
    config->events = {{10, "snap"}, {10, "EXT"}};
    Events events = build();
    solver->onExport = [](const std::string&) { throw StateNotFinite("the state is not a finite number"); };
    run_notices::clear();
    EXPECT_THROW(pass(events, 11.0), StateNotFinite);
    EXPECT_FALSE(com.end.load());  // "EXT" was not reached
    EXPECT_TRUE(run_notices::take().empty());
}

// Names from the case file reach the event log escaped, so none can split or
// cut a line; each snapshot is followed by the time of its state and the
// count of not-a-number density cells (a solver that cannot tell adds none).
TEST_F(EventsTest, NamesAreEscapedAndSnapshotsLogTheirTimeAndNotANumberCount) {
    const std::string name("a\nb\x01" "c\0d", 7);
    config->events = {{10, name}, {20, "plain"}, {30, "late"}};
    config->output_path = dir + "out\t_";
    Events events = build();
    solver->summary = SnapshotSummary{7.25, 256, 12};
    pass(events, 10.5);
    solver->summary.reset();
    pass(events, 20.5);
    solver->onExport = [](const std::string&) { throw std::runtime_error("disk\nfull"); };
    pass(events, 30.5);
    EXPECT_EQ(solver->exports, (std::vector<std::string>{dir + "out\t_10", dir + "out\t_20", dir + "out\t_30"}));
    EXPECT_EQ(eventLines(), (std::vector<std::string>{
                                "info: Event Triggered: a\\nb\\x01c\\x00d at  10.5000 us",
                                "info: Snapshot \"" + dir + "out\\t_10\" holds the state at 7.2500 us; 12 of 256 "
                                "density cells were not a number (written as 0)",
                                "info: Event Triggered: plain at  20.5000 us",
                                "info: Event Triggered: late at  30.5000 us",
                                "error: Event failed: disk\\nfull",
                            }));
}

// Snapshots through the real writer from a device stack; each failure leaves
// no file behind, logs one error line naming the file, and the run goes on to
// its "EXT" event in the same pass.
TEST_F(EventsTest, SnapshotFailuresAreLoggedAndTheRunGoesOn) {
    DeviceStack<float> stack(16, 16, 7), shortStack(16, 16, 3), onePlaneRow(16, 1, 4);
    for (int p = 0; p < 7; ++p) stack.fill(p, [p](auto x, auto y) { return 1.0 + p + 0.01 * x + 0.02 * y; });
    stack.upload();
    shortStack.upload();
    onePlaneRow.upload();

    struct Row {
        const char* what;
        std::string outputPath;              // the case's output path
        std::function<void()> prepare;       // what exists before the event
        DeviceStack<float>* fields;
        std::uint64_t planes;
        int dimension;
        std::string cause;                   // part of the error line ("" for none)
        bool fileAfter;                      // a valid snapshot exists afterwards
    };
    const std::string target = dir + "snap_10";
    const std::vector<Row> rows = {
        {"output folder missing", dir + "missing/snap_", [] {}, &stack, 7, 2, "does not exist", false},
        {"output folder is a file", dir + "afile/snap_", [&] { std::ofstream(dir + "afile") << "x"; }, &stack, 7, 2,
         "\"" + dir + "afile\" is not a folder", false},
        {"target not writable (a folder)", dir + "snap_", [&] { fs::create_directory(target); }, &stack, 7, 2,
         "cannot replace", false},
        {"existing file replaced", dir + "snap_", [&] { std::ofstream(target) << "old"; }, &stack, 7, 2, "", true},
        {"failed rewrite keeps the earlier file", dir + "snap_",
         [&] { fieldio::exportAsHDF5<float>(target, stack.device, 16, 16, 7, 2, *config, 0.0); }, &shortStack, 6, 2,
         "device copy", true},
        {"1-D stack with 3 planes", dir + "snap_", [] {}, &onePlaneRow, 3, 1, "holds 3 planes", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(target);
        row.prepare();
        const std::string before = fs::is_regular_file(target) ? readFile(target) : "";
        config->output_path = row.outputPath;
        config->events = {{10, "snap"}, {10, "EXT"}};
        com.end.store(false);
        const std::size_t earlier = eventLines().size();
        solver->onExport = [&](const std::string& name) {
            fieldio::exportAsHDF5<float>(name, row.fields->device, row.fields->nx, row.fields->ny, row.planes,
                                         row.dimension, *config, 0.0);
        };
        Events events = build();
        EXPECT_NO_THROW(pass(events, 10.5));
        EXPECT_TRUE(com.end.load());  // the run goes on to its end event
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);

        const auto all = eventLines();
        const std::vector<std::string> lines(all.begin() + static_cast<long>(earlier), all.end());
        ASSERT_EQ(lines.size(), row.cause.empty() ? 3u : 4u);
        EXPECT_EQ(lines.front(), "info: Event Triggered: snap at  10.5000 us");
        EXPECT_EQ(lines.back(), "warning: Simulation finished");
        if (!row.cause.empty()) {
            EXPECT_NE(lines[1].find("error: Event failed: HDF5 snapshot \"" + row.outputPath + "10\""),
                      std::string::npos)
                << lines[1];
            EXPECT_NE(lines[1].find(row.cause), std::string::npos) << lines[1];
        }
        if (row.fileAfter) {
            H5Reader r(target);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.dataset("density").values.size(), 256u);
            if (!before.empty() && before != "old") {
                EXPECT_EQ(readFile(target), before);
            }
        } else {
            EXPECT_FALSE(fs::is_regular_file(target));
        }
        for (const auto& name : listDir(dir)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

}  // namespace
