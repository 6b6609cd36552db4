// The command buffer's initial state and the static probe signal files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <signal.h>
#include <sys/resource.h>

#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Console/run_notices.h"
#include "Utils/ProbeUtilities/StaticProbe.h"
#include "config_test_support.h"

namespace {

using namespace config_test;

// A freshly constructed CommandBuffer is expected to start with both frame-ready indices at -1,
// the simulation flagged as running, one run per frame, every pointer null and every collection
// empty; a change to any default in CommandBuffer must be mirrored here.
TEST(CommandBufferState, FreshRecordHoldsItsInitialValues) {
    auto cb = std::make_unique<CommandBuffer>();
    EXPECT_EQ(cb->sim_frame_ready.load(), -1);
    EXPECT_EQ(cb->ui_frame_ready.load(), -1);
    EXPECT_TRUE(cb->sim_running.load());
    EXPECT_EQ(cb->sim_step_count.load(), 0);
    EXPECT_FALSE(cb->end.load());
    EXPECT_FALSE(cb->autoset.load());
    EXPECT_FALSE(cb->SI_units.load());
    EXPECT_EQ(cb->selected_field.load(), 0);
    EXPECT_FALSE(cb->verbose_output.load());
    EXPECT_FALSE(cb->update_request.load());
    EXPECT_FALSE(cb->exit_render_loop.load());
    EXPECT_EQ(cb->runtime.load(), 0.0);
    EXPECT_EQ(cb->runs_per_frame, 1);
    EXPECT_EQ(cb->step_id, 0);
    EXPECT_EQ(cb->solverTime, 0.0);
    EXPECT_EQ(cb->triggerTime, 0.0);
    EXPECT_EQ(cb->screen_limits.x, 0.0);
    EXPECT_EQ(cb->screen_limits.y, 0.0);
    // The flags are OR-ed together, so one expectation covers them all, but a failure does not say
    // which flag was set.
    EXPECT_FALSE(cb->execute || cb->kernel_debug || cb->dump1 || cb->dump2 || cb->dump3 || cb->DEBUG_SYMBOLS ||
                 cb->mode);
    EXPECT_EQ(cb->config, nullptr);
    EXPECT_EQ(cb->settings, nullptr);
    EXPECT_EQ(cb->log, nullptr);
    EXPECT_EQ(cb->renderConfig, nullptr);
    EXPECT_EQ(cb->probes, nullptr);
    EXPECT_EQ(cb->variables, nullptr);
    EXPECT_EQ(cb->dev_r, nullptr);
    EXPECT_EQ(cb->texture, nullptr);
    EXPECT_EQ(cb->request.buffer.data, nullptr);
    // The four sizes are unsigned, so a zero sum means each of them is zero, short of a sum that
    // wraps around.
    EXPECT_EQ(cb->request.address + cb->request.size + cb->request.length + cb->request.buffer.size, 0u);
    EXPECT_EQ(cb->buffer_float4_32a.data, nullptr);
    EXPECT_EQ(cb->pcibuffer.data.data, nullptr);
    EXPECT_EQ(cb->pcibuffer.begin + cb->pcibuffer.end, 0u);
    // The two boundary paths are the only non-empty string defaults; they are relative, so they
    // depend on the process's working directory.
    EXPECT_EQ(cb->boundary_file, "../Cases/packed_array3.txt");
    EXPECT_EQ(cb->boundary_normals, "../Cases/normals3.txt");
    EXPECT_TRUE(cb->settings_path.empty());
    EXPECT_TRUE(cb->static_probes.empty());
    EXPECT_TRUE(cb->fields_to_rasterize.empty());
    EXPECT_TRUE(cb->output_paths.empty());
    EXPECT_EQ(cb->selected_encoder, 0);
    // A successful try_lock shows that the mutex starts unlocked; the unlock that follows keeps
    // the mutex from being destroyed while locked.
    EXPECT_TRUE(cb->control_mutex.try_lock());
    cb->control_mutex.unlock();
}

// The header written when a probe is created has five lines, one per column, so in every probe
// file the samples start at line index 5.
const char* const kHeader =
    "# Column 01: time [s] \n"
    "# Column 02: density \n"
    "# Column 03: x_velocity \n"
    "# Column 04: y_velocity \n"
    "# Column 05: pressure \n";

// The fixture runs each test from "work/" under its own scratch root, so a probe path such as
// "../Results/res/x.txt" lands in root()/Results/res.
class StaticProbes : public ScratchDir {};

TEST_F(StaticProbes, NewProbeWritesTheHeaderAndRecreationTruncates) {
    {
        // The constructor prefixes the given name with "../Results/", as the next check shows.
        StaticProbe probe(51806, "res/probe_p_3_signal.txt");
        EXPECT_EQ(probe.path, "../Results/res/probe_p_3_signal.txt");
        EXPECT_EQ(probe.address, 51806);
        // Flushed at creation, while the probe is still open.
        EXPECT_EQ(readFile(root() / "Results/res/probe_p_3_signal.txt"), kHeader);
        probe.time = 1.0;
        probe.log_value();
    }
    // After log_value and destruction, the file holds a sample line as well as the header.
    EXPECT_NE(readFile(root() / "Results/res/probe_p_3_signal.txt"), kHeader);
    // A new probe on the same path truncates the file back to the header alone, whatever address
    // it is given.
    StaticProbe again(1, "res/probe_p_3_signal.txt");
    EXPECT_EQ(readFile(root() / "Results/res/probe_p_3_signal.txt"), kHeader);
}

TEST_F(StaticProbes, SamplesConvertToPhysicalUnitsInScientificNotation) {
    {
        StaticProbe probe(7, "res/units.txt");
        probe.density = 1.0;
        probe.vx = 0.5;
        probe.temp = 2.0;
        // The time is stored raw and written divided by 1e6, so 2500.0 is written as 2.5e-3.
        probe.time = 2500.0;
        probe.log_value();
        // Converted values are kept in the probe.
        EXPECT_DOUBLE_EQ(probe.density, 1.1889633406);
        EXPECT_DOUBLE_EQ(probe.vx, 0.5 * 290.0137824208092);
        // The expected value after conversion is rebuilt with the same constants and the same
        // order of operations, so that EXPECT_DOUBLE_EQ compares like with like.
        const double p = ((0.0343786666667 * (1.1889633406 * 84107.99399999999)) / 100000.0 - 4.445041e-07) * 2.0;
        EXPECT_DOUBLE_EQ(probe.temp, p);
        probe.time = 1.0;
        probe.density = probe.vx = probe.temp = 0.0;
        probe.log_value();
    }
    // Checks that the literal 84107.99399999999 is the double just below 84107.994, so the
    // expected values above use that exact neighbour and not the decimal as written.
    EXPECT_EQ(std::nextafter(84107.994, 0.0), 84107.99399999999);
    const auto lines = readLines(root() / "Results/res/units.txt");
    // The file holds the five header lines and two samples.
    ASSERT_EQ(lines.size(), 7u);
    const double p = ((0.0343786666667 * (1.1889633406 * 84107.99399999999)) / 100000.0 - 4.445041e-07) * 2.0;
    // Each column is written with "{:.17e}" followed by two spaces, which is 23 characters plus 2,
    // so every column takes 25 characters and a row of five takes 125.
    EXPECT_EQ(lines[5], fmt::format("{:.17e}  {:.17e}  {:.17e}  {:.17e}  {:.17e}  ", 2.5e-3, 1.1889633406,
                                    0.5 * 290.0137824208092, 0.0, p));
    EXPECT_EQ(lines[5].substr(0, 25), "2.50000000000000005e-03  ");
    // Characters 75 to 99 are the fourth column, y_velocity, which was never set and is written as
    // zero.
    EXPECT_EQ(lines[5].substr(75, 25), "0.00000000000000000e+00  ");
    // The second sample's time of 1.0 becomes 1e-6, which prints as 9.99999999999999955e-07 at 17
    // digits.
    EXPECT_EQ(lines[6].substr(0, 25), "9.99999999999999955e-07  ");
}

TEST_F(StaticProbes, EachCopyAppendsOneSampleAfterTheHeader) {
    std::vector<StaticProbe> probes;
    probes.emplace_back(1, "res/a.txt");
    probes.emplace_back(2, "res/b.txt");
    constexpr int kPasses = 5;
    for (int pass = 0; pass < kPasses; ++pass) {
        // Every pass copies the original probes, and each copy appends exactly one line, so five
        // passes leave the header plus five samples in each file.
        std::vector<StaticProbe> copies = probes;  // the sampler works on copies
        for (StaticProbe& probe : copies) {
            probe.time = 1000.0 * pass;
            probe.density = pass;
            probe.log_value();
        }
    }
    for (const char* name : {"a.txt", "b.txt"}) {
        const auto lines = readLines(root() / "Results/res" / name);
        ASSERT_EQ(lines.size(), 5u + kPasses) << name;
        for (int pass = 0; pass < kPasses; ++pass)
            EXPECT_EQ(lines[5 + pass].substr(0, 25), fmt::format("{:.17e}  ", 1000.0 * pass / 1e6)) << name;
    }
    // The originals wrote nothing after the header and close their files last.
    probes.clear();
    // Destroying the originals neither truncates the file nor appends to it.
    EXPECT_EQ(readLines(root() / "Results/res/a.txt").size(), 5u + kPasses);
}

// The run notices of the probe files a run did not write in full.
std::vector<std::string> probeNotices() {
    std::vector<std::string> out;
    // Every notice taken must be of the OutputNotWritten kind; the messages come back in the order
    // that take() returns them.
    for (const run_notices::Notice& n : run_notices::take()) {
        EXPECT_EQ(n.kind, run_notices::Kind::OutputNotWritten) << n.message;
        out.push_back(n.message);
    }
    return out;
}

// Under a file size limit (as on a full disk) a probe file keeps whole lines
// only: a line that does not fit is taken out again, and the probe says why,
// once per run for the caller.
TEST_F(StaticProbes, FileSizeLimitLeavesWholeLinesAndAReason) {
    // A line is five 25-character columns plus its newline, 126 bytes.
    const std::size_t header = std::string(kHeader).size(), line = 5 * 25 + 1;
    struct Row {
        const char* what;
        rlim_t limit;
        std::size_t lines;  // lines in the file afterwards
    };
    // A limit of 60 bytes is below the size of the header, so the file ends up empty; header plus
    // two lines plus 60 bytes lets two samples fit and cuts the third, leaving 7 lines; header
    // plus four lines fits everything, leaving 9.
    for (const Row& row : {Row{"header cut", 60, 0}, Row{"third sample cut", header + 2 * line + 60, 7},
                           Row{"room for all", header + 4 * line, 9}}) {
        SCOPED_TRACE(row.what);
        run_notices::clear();
        // Reports are forgotten for each row; otherwise a path reported in an earlier row would
        // stay silent here.
        StaticProbe::forgetReportedFiles();  // each row is a run of its own
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG and does not end the
        // process.
        const auto handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = old;
        limited.rlim_cur = row.limit;
        setrlimit(RLIMIT_FSIZE, &limited);
        std::string error;
        {
            StaticProbe probe(1, "res/limited.txt");
            error = probe.writeError();
            for (int pass = 0; pass < 4; ++pass) {
                StaticProbe copy(probe);
                copy.time = 1000.0 * (pass + 1);
                copy.density = copy.vx = copy.temp = 0.5;
                copy.log_value();
                // Only the first error is kept, whether it came from the constructor's header
                // write or from a sample.
                if (error.empty()) error = copy.writeError();
            }
        }
        // The limit and the signal handler are restored before the file is read back, so the
        // checks below run without the limit.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);

        const std::string file = readFile(root() / "Results/res/limited.txt");
        const auto lines = readLines(root() / "Results/res/limited.txt");
        EXPECT_EQ(lines.size(), row.lines);
        // A partial line is taken out again, so the file is either empty or ends in a newline.
        EXPECT_TRUE(file.empty() || file.back() == '\n');
        EXPECT_EQ(file.substr(0, header), row.lines > 0 ? std::string(kHeader) : std::string());
        for (std::size_t i = 5; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].size(), line - 1) << i;
            // Line i holds sample i-4, whose time of 1000*(i-4) is scaled to 1e-3*(i-4).
            EXPECT_EQ(lines[i].substr(0, 25), fmt::format("{:.17e}  ", 1e-3 * static_cast<double>(i - 4))) << i;
        }
        EXPECT_EQ(error, row.lines == 9 ? std::string() : std::string(std::strerror(EFBIG)));
        // Exactly one notice per run, even when several samples failed.
        EXPECT_EQ(probeNotices(), row.lines == 9 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{
                                                       "Static probe file \"../Results/res/limited.txt\" not written "
                                                       "in full: " + std::string(std::strerror(EFBIG))});
    }
}

// Once per path and run, on standard error and for the caller; the next run
// (once the reports are forgotten at the end of this one) reports it again.
TEST_F(StaticProbes, UnopenableFileWarnsOncePerPath) {
    run_notices::clear();
    StaticProbe::forgetReportedFiles();
    const std::string warning =
        "Warning: cannot open the static probe file \"../Results/missing_folder/probe.txt\" for writing; its samples "
        "are dropped\n";
    const std::string notice = "Static probe file \"../Results/missing_folder/probe.txt\" not written in full: it "
                               "cannot be opened: " + std::string(std::strerror(ENOENT));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Each run logs three copies, yet the warning must appear on standard error exactly once.
        testing::internal::CaptureStderr();
        {
            StaticProbe probe(1, "missing_folder/probe.txt");
            for (int pass = 0; pass < 3; ++pass) {
                StaticProbe copy(probe);
                copy.log_value();
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
        EXPECT_EQ(probeNotices(), std::vector<std::string>{notice});
        // Forgetting the reports lets the second run warn and report again.
        StaticProbe::forgetReportedFiles();
    }
    // The probe does not create the missing folder.
    EXPECT_FALSE(fs::exists(root() / "Results/missing_folder"));
}

}  // namespace
