// The encoder process unit on its own: frames reach the encoder whole, and
// every wait on an encoder that misbehaves is bounded (stuck input, input
// closed while the process lingers, SIGTERM ignored), with the process group
// of its own that lets it outlive a Ctrl-C and lets it be ended as a whole.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "Rendering/Renderer/EncoderProcess.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/interrupt.h"
#include "Utils/Console/run_notices.h"
#include "Utils/Files/temporary_name.h"
#include "render_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Logged {
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> log =
        std::make_shared<spdlog::logger>("encoder", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
    std::string str() {
        log->flush();
        return text.str();
    }
};

// The running test's scratch folder (see rendertest::scratchDirOf).
fs::path scratchDir() { return rendertest::testDir(); }

fs::path scratch(const char* name) {
    const fs::path dir = scratchDir();
    fs::create_directories(dir);
    return dir / name;
}

// Waits until the encoder's shell has closed its standard input (or ended):
// only then does a write meet a closed pipe rather than a full one, however
// slowly the shell starts. False if that takes longer than ten seconds.
bool inputClosedBy(pid_t pid) {
    const fs::path input = fs::path("/proc") / std::to_string(pid) / "fd" / "0";
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(input, ec))) return true;
        ::usleep(10000);
    }
    return false;
}

double secondsSince(EncoderProcess::Clock::time_point t) {
    return std::chrono::duration<double>(EncoderProcess::Clock::now() - t).count();
}

// One process as /proc/<pid>/stat shows it.
struct ProcStat {
    char state = 0;
    long pgrp = 0;
    unsigned long long start = 0;  // clock ticks since boot
    // Running: not a zombie waiting for its reaper.
    bool running() const { return state != 'Z' && state != 'X'; }
};

// False when `pid` is no process.
bool procStat(long pid, ProcStat& p) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    long ppid = 0;
    if (!(rest >> p.state >> ppid >> p.pgrp)) return false;
    std::string skipped;
    for (int field = 6; field < 22 && rest >> skipped; ++field) {
    }
    return static_cast<bool>(rest >> p.start);
}

// True while a process of the group `pgid` runs that started at `since` or
// later.
bool groupRunning(pid_t pgid, unsigned long long since = 0) {
    for (const fs::directory_entry& d : fs::directory_iterator("/proc")) {
        ProcStat p;
        if (procStat(std::strtol(d.path().filename().c_str(), nullptr, 10), p) && p.pgrp == pgid && p.running() &&
            p.start >= since)
            return true;
    }
    return false;
}

// The group's processes other than the reaped leader take a moment to act on
// the signal sent to the group: true if any still runs after a second.
bool groupAlive(pid_t pgid) {
    for (int i = 0; i < 100 && groupRunning(pgid); ++i) ::usleep(10000);
    return groupRunning(pgid);
}

// True while process `pid` runs.
bool processRunning(long pid) {
    ProcStat p;
    return procStat(pid, p) && p.running();
}

// True if `pid` still runs after a second.
bool stillRunning(long pid) {
    for (int i = 0; i < 100 && processRunning(pid); ++i) ::usleep(10000);
    return processRunning(pid);
}

// The process groups a test starts, ended (SIGKILL) when the test ends,
// however it ends: a failed assertion returns early, and the unit under test
// may be what failed to end them. A group is signalled only while a process
// that started after this test process runs in it, so that an id another
// group took over meanwhile is never signalled. A test process killed outright
// (a timeout) ends nothing: the busy encoders loop only while it exists
// (`/proc/$PPID`), and the others end with their input or a short sleep.
class StartedGroups {
public:
    ~StartedGroups() {
        ProcStat self;
        if (!procStat(::getpid(), self)) return;
        for (const pid_t group : groups_)
            if (groupRunning(group, self.start)) ::kill(-group, SIGKILL);
    }
    // Starts `e` with `command`, its process group noted.
    bool start(EncoderProcess& e, const std::string& command) {
        const bool started = e.start(command);
        if (started) add(e.pid());
        return started;
    }
    void add(pid_t group) {
        if (group > 1 && group != ::getpgrp()) groups_.push_back(group);
    }

private:
    std::vector<pid_t> groups_;
};

// An encoder command that takes every frame and keeps none: its input goes to
// a file of the scratch folder; the output's name is an argument of `true`.
std::string drain(const char* name) { return "cat > '" + scratch(name).string() + "'; true "; }

// Busy for $1 ms of wall-clock time, forking `date` all along (CPU time in
// the group), then done.
const std::string kBusyFor =
    "busy() { e=$(( $(date +%s%N) / 1000000 + $1 )); "
    "while [ $(( $(date +%s%N) / 1000000 )) -lt $e ]; do :; done; }; ";

}  // namespace

TEST(EncoderProcess, FramesArriveWholeAndTheEncoderExitsByItself) {
    Logged logged;
    const fs::path out = scratch("frames.raw");
    std::string expected;
    {
        EncoderProcess e(out.string(), logged.log);
        ASSERT_TRUE(e.start("cat > "));
        // Its own process group, not ours: a terminal's Ctrl-C does not reach it.
        EXPECT_EQ(::getpgid(e.pid()), e.pid());
        EXPECT_NE(::getpgid(e.pid()), ::getpgrp());
        std::vector<unsigned char> frame(200000);  // larger than a pipe's buffer
        for (int f = 0; f < 3; ++f) {
            for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 3 + f);
            ASSERT_TRUE(e.write(frame.data(), frame.size()));
            expected.append(frame.begin(), frame.end());
        }
        e.finish();
        EXPECT_EQ(e.ending(), EncoderProcess::Ending::Exited);
        EXPECT_TRUE(e.succeeded());
        EXPECT_EQ(e.frames(), 3);
        EXPECT_FALSE(e.inPlace());
        EXPECT_FALSE(e.write(frame.data(), 1)) << "no write after finish";
    }
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == expected);
    EXPECT_NE(logged.str().find("Encoder for \"" + out.string() + "\" exited with status 0; 3 frames written"),
              std::string::npos)
        << logged.str();
}

// Bounds lowered for the tests: no progress for 0.3 s ends an encoder, a
// working one is reported every 0.5 s.
constexpr EncoderProcess::Bounds kShort{300ms, 20s, 500ms};

// Encoders that hold up the run, each with the way it must end and how long
// that may take. The scripts end with `true ` so that "$1" is an argument.
TEST(EncoderProcess, MisbehavingEncodersEndWithinBoundedTime) {
    struct Case {
        const char* what;
        const char* script;
        bool writeTimesOut;     // the stuck write drops and terminates it
        int signal;             // signal that ends it
        const char* logLine;    // what the log must say
        double atMostSeconds;   // from the first write to the end of finish
    } cases[] = {
        {"reads nothing", "sleep 30; true ", true, SIGTERM, "took no input for 0.3 s and made no progress", 2.0},
        {"closes its input and lingers", "exec 0<&-; sleep 30; true ", false, SIGTERM,
         "made no progress for 0.3 s and has not exited", 2.0},
        {"ignores SIGTERM", "trap '' TERM; exec 0<&-; sleep 30; true ", false, SIGKILL,
         "did not end within 2 s after SIGTERM; sending SIGKILL", 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logged logged;
        const std::string video = scratch("video.mp4").string();
        StartedGroups started;
        EncoderProcess e(video, logged.log, kShort);
        ASSERT_TRUE(started.start(e, c.script));
        if (c.writeTimesOut)
            ::usleep(100000);  // the shell has run its first commands
        else
            ASSERT_TRUE(inputClosedBy(e.pid()));  // else a loaded machine could time the write out first
        std::vector<unsigned char> frame(100000);
        const auto t0 = EncoderProcess::Clock::now();
        bool written = true;
        for (int f = 0; f < 20 && written; ++f) written = e.write(frame.data(), frame.size());
        EXPECT_FALSE(written);
        EXPECT_TRUE(e.dropped());
        EXPECT_EQ(e.terminated(), c.writeTimesOut) << "only a stuck write terminates at once";
        e.finish();
        EXPECT_LT(secondsSince(t0), c.atMostSeconds);
        EXPECT_EQ(e.ending(), EncoderProcess::Ending::Signalled);
        EXPECT_EQ(e.endSignal(), c.signal);
        EXPECT_FALSE(e.succeeded());
        EXPECT_FALSE(groupAlive(e.pid())) << "the shell's children end with it";
        const std::string log = logged.str();
        EXPECT_NE(log.find("Encoder for " + text::quoted(video) + " dropped: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_NE(log.find("was ended by signal " + std::to_string(c.signal)), std::string::npos) << log;
    }
}

TEST(EncoderProcess, DestroyingAStartedEncoderFinishesIt) {
    Logged logged;
    pid_t pid = -1;
    const auto t0 = EncoderProcess::Clock::now();
    {
        EncoderProcess e(scratch("x.raw").string(), logged.log);
        ASSERT_TRUE(e.start(drain("destroyed")));
        pid = e.pid();
        EncoderProcess moved(std::move(e));  // the moved-from object owns nothing
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_FALSE(groupAlive(pid));
    EXPECT_NE(logged.str().find("exited with status 0; 0 frames written"), std::string::npos) << logged.str();
}

// Temporary names hold the process id and a counter before the extension
// (the encoder picks its container from it), and fit NAME_MAX however long
// the target's name is: the stem is cut at a character boundary, and an
// extension too long to keep is cut with it.
TEST(EncoderProcess, TemporaryNamesAreUniqueKeepTheExtensionAndFitNameMax) {
    const std::string a250(250, 'a'), a255(255, 'a');
    std::string umlauts;  // 127 two-byte characters: 254 bytes, "ä"
    for (int i = 0; i < 127; ++i) umlauts += "\xC3\xA4";
    const std::pair<std::string, std::string> names[] = {
        {"video.mp4", "video.part-41-7.mp4"},
        {"out/v.mkv", "out/v.part-41-7.mkv"},
        {"x.tar.gz", "x.tar.part-41-7.gz"},
        {"a.b/noext", "a.b/noext.part-41-7"},
        {"a/b.c/noext", "a/b.c/noext.part-41-7"},  // the dot of an outer folder is no extension
        {".mp4", ".mp4.part-41-7"},
        {"dir/.h.mp4", "dir/.h.part-41-7.mp4"},
        // 246 + 10 + 4 bytes would pass 255: the stem loses 5 bytes.
        {"d/" + std::string(246, 'v') + ".mp4", "d/" + std::string(241, 'v') + ".part-41-7.mp4"},
        {a255, std::string(245, 'a') + ".part-41-7"},
        {a250, std::string(245, 'a') + ".part-41-7"},
        {"x." + std::string(250, 'e'), ("x." + std::string(250, 'e')).substr(0, 245) + ".part-41-7"},
        // Cut before a whole character, not inside one.
        {umlauts, umlauts.substr(0, 244) + ".part-41-7"},
    };
    for (const auto& [target, temporary] : names) {
        SCOPED_TRACE(target);
        const std::string got = files::temporaryName(target, 41, 7);
        EXPECT_EQ(got, temporary);
        EXPECT_LE(fs::path(got).filename().string().size(), 255u);
        EXPECT_TRUE(text::isValidUtf8(got));
    }
    // Two calls in one process never give the same name.
    EXPECT_NE(files::temporaryName("v.mp4"), files::temporaryName("v.mp4"));
    EXPECT_NE(files::temporaryName("v.mp4").find(".part-" + std::to_string(::getpid()) + "-"), std::string::npos);
}

namespace {

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The target is replaced only by a complete video: at least one frame and an
// exit with status 0 by itself, at the run's end (Keep). Any other ending
// leaves an earlier file byte for byte and removes the temporary.
TEST(EncoderProcess, OnlyACompleteVideoReplacesTheTarget) {
    enum Ending { Finish, FinishFailedRun, FinishDiscarding, Destroy };
    struct Case {
        const char* what;
        const char* command;  // followed by "$1", the name the encoder writes to
        int frames;
        Ending ending;
        bool earlier;   // a file at the target before the run
        bool replaced;  // the target holds the frames afterwards
        const char* logLine;  // what the log says, after the output's name
    } cases[] = {
        {"complete, earlier file", "cat > ", 2, Finish, true, true, "clip.raw\" written: 2 frames"},
        {"complete, no earlier file", "cat > ", 1, Finish, false, true, "clip.raw\" written: 1 frames"},
        {"exit status 3", "f() { cat > \"$1\"; exit 3; }; f ", 2, Finish, true, false,
         "clip.raw\" not written: the encoder exited with status 3; an earlier file there is kept"},
        {"exit status 3, no earlier file", "f() { cat > \"$1\"; exit 3; }; f ", 2, Finish, false, false,
         "clip.raw\" not written: the encoder exited with status 3; no file there"},
        {"killed", "f() { cat > \"$1\"; kill -KILL $$; }; f ", 2, Finish, true, false, "was ended by signal 9"},
        {"no frame", "cat > ", 0, Finish, true, false, "clip.raw\" not written: the encoder took no frame"},
        {"failed run, earlier file", "cat > ", 2, FinishFailedRun, true, false,
         "clip.raw\" not written: the run ended with an error; an earlier file there is kept"},
        {"failed run, no earlier file", "cat > ", 2, FinishFailedRun, false, true,
         "clip.raw\" written: 2 frames (the run ended with an error; there was no earlier file)"},
        {"run stopped before rendering", "cat > ", 2, FinishDiscarding, true, false,
         "clip.raw\" not written: the run stopped before rendering; an earlier file there is kept"},
        {"destroyed unfinished", "cat > ", 2, Destroy, true, false, "not written: the run stopped before rendering"},
    };
    const fs::path dir = scratch("settle");
    fs::create_directories(dir);
    const fs::path target = dir / "clip.raw";
    const std::string temporaryStem = (dir / "clip.part-").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        if (c.earlier) std::ofstream(target, std::ios::binary) << "earlier video";
        Logged logged;
        std::string sent;
        bool published = false;
        std::string temporary;
        {
            auto e = std::make_unique<EncoderProcess>(target.string(), logged.log);
            ASSERT_TRUE(e->start(c.command));
            temporary = e->writtenName();
            EXPECT_EQ(temporary.rfind(temporaryStem, 0), 0u) << temporary;
            EXPECT_TRUE(temporary.ends_with(".raw")) << temporary;
            for (int f = 0; f < c.frames; ++f) {
                const std::string frame(1000, static_cast<char>('a' + f));
                ASSERT_TRUE(e->write(frame.data(), frame.size()));
                sent += frame;
            }
            if (c.ending == Finish) e->finish();
            if (c.ending == FinishFailedRun) e->finish(EncoderProcess::Output::KeepIfNew);
            if (c.ending == FinishDiscarding) e->finish(EncoderProcess::Output::Discard);
            if (c.ending != Destroy) published = e->published();
        }
        EXPECT_EQ(published, c.replaced);
        EXPECT_FALSE(fs::exists(temporary)) << "the temporary is gone";
        if (c.replaced)
            EXPECT_TRUE(fileText(target) == sent);
        else if (c.earlier)
            EXPECT_EQ(fileText(target), "earlier video");
        else
            EXPECT_FALSE(fs::exists(target));
        EXPECT_NE(logged.str().find(c.logLine), std::string::npos) << logged.str();
    }
}

namespace {

// Waits until the encoder's shell has ended (a zombie until it is reaped);
// false after ten seconds.
bool shellEnded(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        ProcStat p;
        if (procStat(pid, p) && !p.running()) return true;
        ::usleep(10000);
    }
    return false;
}

// Waits until `file` holds at least `bytes` bytes; false after ten seconds.
bool holds(const std::string& file, std::uintmax_t bytes) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(file, ec);
        if (!ec && size >= bytes) return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

// An encoder that fails while the run goes on leaves no temporary behind
// until the run's end: it is removed at the frame that finds the failure,
// whether the encoder exited with an error, a file size limit ended it or
// the run ended it for taking no input.
TEST(EncoderProcess, AFailedEncodersTemporaryIsRemovedAtOnce) {
    const struct {
        const char* what;
        const char* command;
        bool ends;  // it ends by itself after the first frame (else it stops reading)
        const char* logLine;
    } rows[] = {
        {"exits with status 1", "f() { head -c 10 > \"$1\"; exit 1; }; f ", true,
         "not written: the encoder exited with status 1"},
        // The shell reports the signal that ended cat as status 153, or is cat.
        {"ended by the file size limit", "f() { ulimit -f 1; cat > \"$1\"; }; f ", true,
         "clip.raw\" not written: the encoder "},
        {"stops reading", "f() { head -c 10 > \"$1\"; sleep 30; }; f ", false,
         "took no input for 0.3 s and made no progress"},
    };
    const fs::path dir = scratch("failed");
    fs::create_directories(dir);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Logged logged;
        StartedGroups started;
        EncoderProcess e((dir / "clip.raw").string(), logged.log, kShort);
        ASSERT_TRUE(started.start(e, row.command));
        const std::string temporary = e.writtenName();
        // Past the 512-byte blocks of the file size limit.
        const std::string first(row.ends ? 2000 : 10, 'f');
        ASSERT_TRUE(e.write(first.data(), first.size()));
        if (row.ends)
            ASSERT_TRUE(shellEnded(e.pid()));
        else
            ASSERT_TRUE(holds(temporary, 10));
        ASSERT_TRUE(fs::exists(temporary));
        const std::vector<unsigned char> frame(200000);  // larger than a pipe's buffer
        EXPECT_FALSE(e.write(frame.data(), frame.size()));
        EXPECT_TRUE(e.dropped());
        EXPECT_FALSE(fs::exists(temporary)) << "removed before the run's end";
        e.finish();
        EXPECT_FALSE(e.published());
        EXPECT_TRUE(fs::is_empty(dir)) << "neither the temporary nor its lock file is left";
        EXPECT_NE(logged.str().find(row.logLine), std::string::npos) << logged.str();
    }
}

// Encoders that work slowly but steadily are waited for, however long the
// wait beyond the stall bound: one that takes long to read a frame, one that
// takes long to finish after its input closed. Both burn CPU time without
// taking input or writing output; the log says every report period that they
// are still working.
TEST(EncoderProcess, WorkingEncodersAreWaitedForBeyondTheStallBound) {
    const struct {
        const char* what;
        std::string command;
        const char* stillWorking;
    } cases[] = {
        {"slow to take a frame", kBusyFor + "busy 1500; f() { cat > \"$1\"; }; f ", "s on one frame; its output: "},
        {"slow to finish", kBusyFor + "f() { cat > \"$1\"; busy 1500; }; f ",
         "s since its input was closed; its output: "},
    };
    const fs::path dir = scratch("working");
    fs::create_directories(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir / "slow.raw";
        fs::remove(target);
        Logged logged;
        // A stall bound of 1 s: a loaded machine may leave the shell without
        // a time slice for a while; 1.5 s of work still outlasts it.
        StartedGroups started;
        EncoderProcess e(target.string(), logged.log, {1000ms, 20s, 500ms});
        ASSERT_TRUE(started.start(e, c.command));
        std::vector<unsigned char> frame(200000, 7);  // larger than a pipe's buffer
        const auto t0 = EncoderProcess::Clock::now();
        EXPECT_TRUE(e.write(frame.data(), frame.size()));
        e.finish();
        EXPECT_GT(secondsSince(t0), 1.0);
        EXPECT_TRUE(e.succeeded());
        EXPECT_FALSE(e.terminated());
        EXPECT_TRUE(e.published());
        EXPECT_EQ(fileText(target).size(), frame.size());
        const std::string log = logged.str();
        EXPECT_NE(log.find("Encoder for \"" + target.string() + "\" still working: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.stillWorking), std::string::npos) << log;
    }
}

// A target that is not a regular file is written in place: a symbolic link
// keeps pointing at its file, a FIFO stays the FIFO and its reader gets the
// frame.
TEST(EncoderProcess, TargetThatIsNotARegularFileIsWrittenInPlace) {
    const fs::path dir = scratch("in_place");
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "real.raw") << "earlier";
    fs::create_symlink("real.raw", dir / "link.raw");
    const fs::path fifo = dir / "pipe.raw";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Our read end, open before the encoder's write end: its open does not
    // wait, and the frame waits in the pipe.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const fs::path& target : {dir / "link.raw", fifo}) {
        SCOPED_TRACE(target.string());
        Logged logged;
        EncoderProcess e(target.string(), logged.log);
        ASSERT_TRUE(e.start("cat > "));
        EXPECT_EQ(e.writtenName(), target.string());
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
        EXPECT_TRUE(e.published());
    }
    char got[16] = {};
    const ssize_t n = ::read(reader, got, sizeof got);
    ::close(reader);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "frame");
    EXPECT_TRUE(fs::is_symlink(dir / "link.raw"));
    EXPECT_EQ(fileText(dir / "real.raw"), "frame");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3) << "no temporary";
}

// A video whose temporary is not beside its output when the encoder is done
// (its folder moved or replaced, or a command that changed folder) is not
// published, and the log says what is there instead.
TEST(EncoderProcess, ARenameWithoutItsTemporarySaysWhatIsThere) {
    const fs::path dir = scratch("stranded");
    const std::string d = dir.string();
    struct Row {
        const char* what;
        std::string command;  // writes its frames, then does to the folder what the row says
        std::string logged;   // after "its video could not be renamed from ... to the output: <error>; "
    } rows[] = {
        {"command that changes folder",
         "f() { mkdir -p " + d + "/vids && cd " + d + "/vids && cat > \"$(basename \"$1\")\"; }; f ",
         "the temporary was not found beside the output: it is no longer where it was written (a folder moved away), "
         "or the encoder command wrote it elsewhere; a command that changes folder should name the folder in the "
         "output, or write its output in place with a name prefix that holds the folder (such as \"mkdir -p vids; "
         "cat > vids/\")"},
        {"folder moved away", "f() { cat > \"$1\"; mv " + d + "/out " + d + "/moved; }; f ",
         "the temporary was not found beside the output: it is no longer where it was written"},
        {"folder replaced by a file", "f() { cat > \"$1\"; rm -r " + d + "/out; echo x > " + d + "/out; }; f ",
         "\"" + d + "/out\" is not a folder, and the temporary is no longer where it was written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        Logged logged;
        EncoderProcess e((dir / "out" / "clip.raw").string(), logged.log);
        ASSERT_TRUE(e.start(row.command));
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
        EXPECT_FALSE(e.published());
        const std::string log = logged.str();
        EXPECT_NE(log.find("its video could not be renamed from"), std::string::npos) << log;
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    }
}

// An output that the encoder does not open as a file reaches it unchanged: a
// temporary name would turn a stream URL into another URL.
TEST(EncoderProcess, OutputsThatAreNotFileNamesReachTheEncoderUnchanged) {
    for (const std::string output : {"rtmp://localhost/live/stream.flv", "-", "pipe:1"}) {
        SCOPED_TRACE(output);
        Logged logged;
        EncoderProcess e(output, logged.log);
        ASSERT_TRUE(e.start(drain("not_a_file")));
        EXPECT_EQ(e.writtenName(), output);
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
    }
}

// A command that ends in a name prefix, an option ("of=") or a quoted
// folder, composes the file with the output as the load's check does: the
// video is written in place under that name, and the log names it (and does
// not claim it missing).
TEST(EncoderProcess, APrefixTemplateWritesInPlaceUnderTheComposedName) {
    const fs::path dir = scratch("option_prefix");
    const fs::path target = dir / "opt.raw";
    const struct {
        std::string command;
        std::string output;
    } rows[] = {
        {"dd status=none of=", target.string()},
        {"cat > '" + dir.string() + "/'", "opt.raw"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        fs::remove_all(dir);
        fs::create_directories(dir);
        Logged logged;
        EncoderProcess e(row.output, logged.log);
        ASSERT_TRUE(e.start(row.command));
        EXPECT_EQ(e.writtenName(), row.output);
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
        EXPECT_TRUE(e.published());
        EXPECT_EQ(fileText(target), "frame");
        const std::string log = logged.str();
        EXPECT_NE(log.find("is written in place as \"" + target.string() +
                           "\": the encoder command ends in a name prefix"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("not found"), std::string::npos) << log;
    }
}

// An encoder whose output is discarded (the run stopped before it rendered)
// is not waited for while it works: it gets a moment to exit, then SIGTERM.
TEST(EncoderProcess, AnEncoderWhoseOutputIsDiscardedIsNotWaitedFor) {
    const fs::path dir = scratch("discarded");
    fs::create_directories(dir);
    const fs::path target = dir / "clip.raw";
    std::ofstream(target, std::ios::binary) << "earlier video";
    Logged logged;
    // Busy for ever once its input closes: CPU time all along.
    StartedGroups started;
    EncoderProcess e(target.string(), logged.log, kShort);
    ASSERT_TRUE(started.start(e, "f() { cat > \"$1\"; while [ -d /proc/$PPID ]; do :; done; }; f "));
    ASSERT_TRUE(e.write("frame", 5));
    const auto t0 = EncoderProcess::Clock::now();
    e.finish(EncoderProcess::Output::Discard);
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_EQ(e.ending(), EncoderProcess::Ending::Signalled);
    EXPECT_EQ(e.endSignal(), SIGTERM);
    EXPECT_FALSE(groupAlive(e.pid()));
    EXPECT_EQ(fileText(target), "earlier video");
    EXPECT_NE(logged.str().find("its output is discarded; sending SIGTERM"), std::string::npos) << logged.str();
}

// Output names come from the case file: every log line shows them escaped and
// quoted, so a line holds no raw control character and stays valid UTF-8.
TEST(EncoderProcess, LogLinesShowTheOutputEscaped) {
    Logged logged;
    const fs::path dir = scratch("escaped");
    fs::create_directories(dir);
    const std::string name = (dir / "a\nb\x01\xff.raw").string();
    {
        EncoderProcess e(name, logged.log);
        ASSERT_TRUE(e.start("exec 0<&-; exit 5; : "));
        ASSERT_TRUE(inputClosedBy(e.pid()));
        EXPECT_FALSE(e.write("frame", 5));  // dropped: the encoder has gone
        e.finish();
    }
    const std::string log = logged.str();
    const std::string shown = "\"" + (dir / "a\\nb\\x01\\xFF.raw").string() + "\"";
    EXPECT_NE(log.find("Encoder for " + shown + " dropped: "), std::string::npos) << log;
    EXPECT_NE(log.find("Encoder for " + shown + " exited with status 5"), std::string::npos) << log;
    EXPECT_NE(log.find("Video " + shown + " not written"), std::string::npos) << log;
    for (unsigned char c : log) EXPECT_TRUE(c >= 0x20 || c == '\n') << "raw control byte " << int(c);
    EXPECT_TRUE(text::isValidUtf8(log));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// ---------------------------------------------------------------------------
// Where the wait bounds count from, with short bounds: the outer limit of a
// frame write from the start of the write, the idle time after the input
// closed from the close, and output growth as progress.

namespace {

// Waits until the process `pid` runs the program `name` (its exec is done);
// false after ten seconds.
bool runs(pid_t pid, const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

// An encoder that works all along but never reads is ended at the wait limit
// counted from the start of the frame write, though it never stalls.
TEST(EncoderProcess, AFrameWriteEndsAtTheLimitFromItsStartHoweverBusyTheEncoder) {
    Logged logged;
    StartedGroups started;
    EncoderProcess e(scratch("busy.raw").string(), logged.log, {2000ms, 1000ms, 10s});
    ASSERT_TRUE(started.start(e, kBusyFor + "busy 5000; true "));
    std::vector<unsigned char> frame(200000);  // larger than a pipe's buffer
    const auto t0 = EncoderProcess::Clock::now();
    EXPECT_FALSE(e.write(frame.data(), frame.size()));
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_TRUE(e.terminated());
    e.finish();
    EXPECT_EQ(e.endSignal(), SIGTERM);
    EXPECT_NE(logged.str().find("it did not take a whole frame within 1 s"), std::string::npos) << logged.str();
}

// An encoder idle since its input closed has used up its stall bound when
// the wait for it begins that long after the close (as when another
// encoder was waited for first): it is ended at once. Ended at once means
// before a stall bound of the wait itself has passed: the time since the
// close that the log gives when it is ended stays below the close's age at
// the start of the wait plus the stall bound, which a stall counted from the
// start of the wait could not, however slowly a loaded machine runs it.
TEST(EncoderProcess, IdleTimeAfterTheInputClosedCountsFromTheClose) {
    Logged logged;
    StartedGroups started;
    EncoderProcess e(scratch("idle.raw").string(), logged.log, {2000ms, 20s, 10s});
    ASSERT_TRUE(started.start(e, "exec 0<&-; exec sleep 30; true "));
    ASSERT_TRUE(runs(e.pid(), "sleep"));
    ::usleep(200000);  // the program has started: no CPU time from here on
    e.closeInput();
    const auto closed = EncoderProcess::Clock::now();
    ::usleep(2300000);
    const double idle = secondsSince(closed);  // at the start of the wait
    e.finish();
    EXPECT_EQ(e.endSignal(), SIGTERM);
    const std::string log = logged.str();
    const std::string said = "made no progress for 2 s and has not exited ";
    const std::size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const double sinceClose = std::strtod(log.c_str() + at + said.size(), nullptr);  // to 0.1 s
    EXPECT_LT(sinceClose, idle + 2.0 - 0.05) << log;
}

// An encoder whose output grows is working, however little CPU time it
// uses: here it sleeps after its input closed while its file grows (written
// by this test), and it is waited for until it exits by itself.
TEST(EncoderProcess, OutputGrowthCountsAsProgress) {
    Logged logged;
    const fs::path target = scratch("growing.raw");
    EncoderProcess e(target.string(), logged.log, {800ms, 20s, 10s});
    ASSERT_TRUE(e.start("f() { cat > \"$1\"; exec sleep 2; }; f "));
    ASSERT_TRUE(e.write("frame", 5));
    std::atomic<bool> done{false};
    std::thread grow([&] {
        const std::string name = e.writtenName();
        while (!done) {
            // Never creates the file: it may have been renamed already.
            const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(fd, "+", 1);
                ::close(fd);
            }
            ::usleep(50000);
        }
    });
    e.finish();
    done = true;
    grow.join();
    EXPECT_TRUE(e.succeeded()) << logged.str();
    EXPECT_FALSE(e.terminated());
    EXPECT_TRUE(e.published());
}

namespace {

bool interruptNow(void*) { return true; }

}  // namespace

// The caller's interruption (Ctrl-C in Python) cuts a wait on a busy encoder:
// within the grace it is ended, its video is not published (an earlier file
// stays) and nothing of it is left; one that finishes within the grace still
// publishes.
TEST(EncoderProcess, AnInterruptionEndsTheWaitOnABusyEncoder) {
    const struct {
        const char* what;
        const char* command;
        bool writeCut;   // the frame write is cut (else the final wait)
        bool published;  // the video replaces the earlier file
    } cases[] = {
        {"busy, reads nothing", "while [ -d /proc/$PPID ]; do :; done; true ", true, false},
        {"busy after its input closed", "f() { cat > \"$1\"; while [ -d /proc/$PPID ]; do :; done; }; f ", false, false},
        {"finishes at once", "cat > ", false, true},
    };
    const fs::path dir = scratch("interrupted");
    fs::create_directories(dir);
    const fs::path target = dir / "clip.raw";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(target, std::ios::binary) << "earlier video";
        run_notices::clear();
        Logged logged;
        StartedGroups started;
        EncoderProcess e(target.string(), logged.log, kShort);
        ASSERT_TRUE(started.start(e, c.command));
        std::vector<unsigned char> frame(200000, 7);  // larger than a pipe's buffer
        const auto t0 = EncoderProcess::Clock::now();
        {
            runtime::InterruptScope scope(&interruptNow, nullptr);
            EXPECT_EQ(e.write(frame.data(), frame.size()), !c.writeCut);
            e.finish();
        }
        // The grace, then SIGTERM: far below the 20 s wait limit.
        EXPECT_LT(secondsSince(t0), 5.0);
        EXPECT_EQ(e.published(), c.published);
        EXPECT_EQ(e.interrupted(), !c.published);
        EXPECT_EQ(fileText(target) == "earlier video", !c.published);
        EXPECT_FALSE(groupAlive(e.pid()));
        if (!c.published)
            EXPECT_NE(logged.str().find("the run was interrupted while the encoder worked"), std::string::npos)
                << logged.str();
        EXPECT_TRUE(run_notices::take().empty()) << "the caller interrupted it: no notice";
    }
}

// All encoders of a teardown share one wait limit: two that stay busy after
// their input closed are both ended when it passes, not one limit each.
TEST(EncoderProcess, OneWaitLimitBoundsTheWholeTeardown) {
    Logged logged;
    StartedGroups started;
    std::vector<EncoderProcess> encoders;
    encoders.reserve(2);
    for (const char* name : {"a.raw", "b.raw"}) {
        fs::create_directories(scratchDir() / "limit");
        encoders.emplace_back((scratchDir() / "limit" / name).string(), logged.log,
                              EncoderProcess::Bounds{1000ms, 1500ms, 500ms});
        ASSERT_TRUE(started.start(encoders.back(), "f() { cat > \"$1\"; while [ -d /proc/$PPID ]; do :; done; }; f "));
        ASSERT_TRUE(encoders.back().write("frame", 5));
    }
    const auto t0 = EncoderProcess::Clock::now();
    EncoderProcess::finishAll(encoders, EncoderProcess::Output::Keep);
    // One limit (1.5 s) and the SIGTERMs; two limits one after the other take 3 s.
    EXPECT_LT(secondsSince(t0), 2.8);
    for (const EncoderProcess& e : encoders) {
        EXPECT_TRUE(e.terminated());
        EXPECT_FALSE(e.published());
        EXPECT_FALSE(groupAlive(e.pid()));
    }
    EXPECT_NE(logged.str().find("the limit is 1.5 s"), std::string::npos) << logged.str();
}

// An encoder that stops taking frames before the run's last one and exits 0
// holds part of the run: settled as a failed run's video (kept only where no
// file was, never over an earlier one), the log saying how many frames it
// holds, and a notice for the caller.
TEST(EncoderProcess, AVideoCutShortNeverReplacesAnEarlierOne) {
    const fs::path dir = scratch("cut_short");
    fs::create_directories(dir);
    const fs::path target = dir / "clip.raw";
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "earlier file" : "no earlier file");
        fs::remove(target);
        if (earlier) std::ofstream(target, std::ios::binary) << "earlier video";
        run_notices::clear();
        Logged logged;
        EncoderProcess e(target.string(), logged.log);
        ASSERT_TRUE(e.start("head -c 3000 > "));
        const std::string frame(1000, 'f');
        for (int f = 0; f < 3; ++f) ASSERT_TRUE(e.write(frame.data(), frame.size()));
        ASSERT_TRUE(inputClosedBy(e.pid()));
        for (int f = 3; f < 17; ++f) EXPECT_FALSE(e.write(frame.data(), frame.size()));
        e.finish();
        EXPECT_TRUE(e.succeeded()) << "head exits 0";
        EXPECT_EQ(e.published(), !earlier);
        EXPECT_EQ(fileText(target), earlier ? "earlier video" : std::string(3000, 'f'));
        const std::string log = logged.str();
        EXPECT_NE(log.find(earlier ? "clip.raw\" not written: its encoder was dropped after 3 of 17 frames; an "
                                     "earlier file there is kept"
                                   : "clip.raw\" written: 3 of 17 frames (its encoder was dropped; there was no "
                                     "earlier file)"),
                  std::string::npos)
            << log;
        const std::vector<run_notices::Notice> notices = run_notices::take();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].kind, run_notices::Kind::OutputNotWritten);
        EXPECT_EQ(notices[0].message.rfind(target.string() + (earlier ? " not written: " : " holds only 3 of 17"), 0),
                  0u)
            << notices[0].message;
    }
}

// A video the run asked for and did not get is a notice naming it and the
// cause; a video written is none.
TEST(EncoderProcess, AVideoNotWrittenIsANoticeNamingItsCause) {
    const fs::path dir = scratch("notices");
    fs::create_directories(dir);
    const struct {
        const char* what;
        const char* command;
        int frames;
        std::string notice;  // after the output's name; empty: none
        const char* folder = "";  // of the output, in the scratch folder
    } cases[] = {
        {"command not found", "no_such_encoder_program ", 1,
         " not written: the encoder exited with status 127, its command was not found"},
        {"exit status 3", "f() { cat > \"$1\"; exit 3; }; f ", 1, " not written: the encoder exited with status 3"},
        {"no frame", "cat > ", 0, " not written: the encoder took no frame"},
        {"written", "cat > ", 1, ""},
        // Not started, as a snapshot there is not written.
        {"folder missing", "cat > ", 1, " not written: the folder " + text::quoted((dir / "missing").string()) +
                                            " does not exist", "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_notices::clear();
        Logged logged;
        const std::string target = (dir / c.folder / "v.raw").string();
        EncoderProcess e(target, logged.log);
        ASSERT_EQ(e.start(c.command), *c.folder == '\0');
        for (int f = 0; f < c.frames; ++f) e.write("frame", 5);
        e.finish();
        const std::vector<run_notices::Notice> notices = run_notices::take();
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].message, target + c.notice);
        EXPECT_NE(logged.str().find("[warning] Video"), std::string::npos) << logged.str();
    }
}

namespace {

// A writer in another process holding a temporary's lock file, as a run in
// another pid namespace or on another host does: the process id that the
// temporary's name holds is none of its own. It lets go when it is
// destroyed, or when this process ends however it ends (it waits for the end
// of a pipe that only this process holds).
class Holder {
public:
    explicit Holder(const std::string& lockFile) {
        int ready[2], done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(done, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const char* name = lockFile.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only its own ends: a pipe end of another holder kept open here
            // would keep that holder waiting.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != done[0]) ::close(fd);
            const int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 1 : 0;
            [[maybe_unused]] const ssize_t w = ::write(ready[1], &ok, 1);
            char c;
            while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char ok = 0;
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~Holder() {
        if (done_ >= 0) ::close(done_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool held_ = false;
};

}  // namespace

// Temporaries of the target that no writer holds (a killed run's, wherever
// it ran) are removed when the output starts, and logged: those without a
// lock file, those whose lock file no process holds, and a lock file whose
// temporary is gone, whatever process of this machine has the id their name
// holds. One held by a writer is kept, though its id is no process here; so
// is another target's. The encoder's own temporary is held while it runs,
// and its lock file goes with it.
TEST(EncoderProcess, TemporariesNoWriterHoldsAreRemovedAtStart) {
    const fs::path dir = scratch("left_temporaries");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    // Foreign: a file named like a lock file that holds something (not a
    // writer's, which is empty): neither it nor its temporary is touched.
    enum Lock { None, Unheld, Held, Foreign };
    const struct {
        const char* what;
        pid_t pid;
        Lock lock;
        bool removed;
        bool temporary = true;  // false: its lock file alone
    } rows[] = {
        {"a process that is gone, no lock file", dead, None, true},
        {"a process that is gone, its lock file not held", dead, Unheld, true},
        {"an id that is no process here, held by a writer", dead, Held, false},
        {"a live process's id, no lock file", ::getppid(), None, true},
        {"a live process's id, its lock file not held", ::getppid(), Unheld, true},
        {"a live process's id, held by a writer", ::getppid(), Held, false},
        {"a process that is gone, its lock file alone", dead, Unheld, true, false},
        {"a process that is gone, a file named like its lock file that is not one", dead, Foreign, false},
    };
    const fs::path target = dir / "clip.mp4";
    std::vector<std::unique_ptr<Holder>> holders;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].temporary) std::ofstream(files::temporaryName(target.string(), rows[i].pid, i)) << "left";
        const std::string lock = files::lockFileName(target.string(), rows[i].pid, i);
        if (rows[i].lock == Unheld) std::ofstream(lock) << "";
        if (rows[i].lock == Foreign) std::ofstream(lock) << "precious";
        if (rows[i].lock == Held) {
            holders.push_back(std::make_unique<Holder>(lock));
            ASSERT_TRUE(holders.back()->held());
        }
    }
    const std::string otherTarget = files::temporaryName((dir / "clip2.mp4").string(), dead, 3);
    std::ofstream(otherTarget) << "left";
    Logged logged;
    {
        EncoderProcess e(target.string(), logged.log);
        ASSERT_TRUE(e.start("cat > "));
        ASSERT_TRUE(e.write("frame", 5));
        for (int i = 0; i < 1000 && !fs::exists(e.writtenName()); ++i) ::usleep(10000);
        ASSERT_TRUE(fs::exists(e.writtenName()));
        // A run elsewhere, meanwhile, keeps this encoder's temporary.
        for (const files::LeftTemporary& t : files::removeAbandonedTemporaries(target.string()))
            ADD_FAILURE() << "a scan while the encoder runs found " << t.path;
        EXPECT_TRUE(fs::exists(e.writtenName()));
        e.finish(EncoderProcess::Output::Discard);
        EXPECT_FALSE(fs::exists(e.writtenName()));
    }
    const std::string log = logged.str();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        const std::string temporary = files::temporaryName(target.string(), rows[i].pid, i);
        const std::string lock = files::lockFileName(target.string(), rows[i].pid, i);
        EXPECT_EQ(fs::exists(temporary), rows[i].temporary && !rows[i].removed);
        EXPECT_EQ(fs::exists(lock), rows[i].lock == Held || rows[i].lock == Foreign);
        const std::string removed = rows[i].temporary ? temporary : lock;  // what the log names
        EXPECT_EQ(log.find("Removed " + text::quoted(removed) + ", a temporary of " + text::quoted(target.string()) +
                           " left by process " + std::to_string(rows[i].pid) + ", which no writer holds any more") !=
                      std::string::npos,
                  rows[i].removed)
            << log;
    }
    EXPECT_TRUE(fs::exists(otherTarget));
    holders.clear();
    // Once its writer has let go, a held temporary goes with the next start.
    EncoderProcess next(target.string(), logged.log);
    ASSERT_TRUE(next.start("cat > "));
    next.finish(EncoderProcess::Output::Discard);
    const std::size_t foreign = std::size(rows) - 1;
    const std::set<fs::path> kept = {otherTarget, files::temporaryName(target.string(), dead, foreign),
                                     files::lockFileName(target.string(), dead, foreign)};
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        EXPECT_EQ(kept.count(entry.path()), 1u) << "left: " << entry.path();
}

// An encoder whose work runs in a process group of its own (`timeout` starts
// one) is judged by the CPU time of all its descendants: it is waited for
// while they work, and ending it ends their groups too.
TEST(EncoderProcess, DescendantsInOtherProcessGroupsCount) {
    const fs::path dir = scratch("descendants");
    fs::create_directories(dir);
    {
        SCOPED_TRACE("busy for 2.5 s after its input closed");
        const fs::path target = dir / "slow.raw";
        Logged logged;
        StartedGroups started;
        EncoderProcess e(target.string(), logged.log, {1000ms, 20s, 500ms});
        ASSERT_TRUE(
            started.start(e, "f() { timeout 600 sh -c '" + kBusyFor + "cat > \"$1\"; busy 2500' sh \"$1\"; }; f "));
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
        EXPECT_TRUE(e.succeeded()) << logged.str();
        EXPECT_TRUE(e.published());
        EXPECT_EQ(fileText(target), "frame");
    }
    {
        SCOPED_TRACE("idle: ended with everything it started");
        const fs::path pidFile = dir / "inner.pid";
        Logged logged;
        StartedGroups started;
        EncoderProcess e((dir / "idle.raw").string(), logged.log, kShort);
        ASSERT_TRUE(started.start(e, "f() { timeout 60 sh -c 'echo $$ > \"$0\"; exec 0<&-; sleep 60' " +
                                         pidFile.string() + "; }; f "));
        long inner = 0;
        for (int i = 0; i < 500 && inner == 0; ++i, ::usleep(10000)) std::ifstream(pidFile) >> inner;
        ASSERT_GT(inner, 0);
        started.add(::getpgid(static_cast<pid_t>(inner)));
        e.finish();
        EXPECT_TRUE(e.terminated());
        EXPECT_FALSE(stillRunning(inner)) << "the timeout's group was ended too";
    }
}

// An encoder that closes its input with frames still unread stopped early,
// even when every write went into the pipe: it is dropped, and the frames it
// left unread do not count as written, nor does a frame it read only part of
// (the log says how many of the run's it took). One that read every frame
// before closing took the whole run.
TEST(EncoderProcess, AnEncoderThatLeavesFramesUnreadIsDropped) {
    const fs::path dir = scratch("unread");
    fs::create_directories(dir);
    const struct {
        int bytes;   // what the encoder reads of the four frames of 100 bytes
        int frames;  // the frames it took whole
    } rows[] = {{200, 2}, {250, 2}, {400, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        const fs::path target = dir / "clip.raw";
        fs::remove(target);
        run_notices::clear();
        Logged logged;
        EncoderProcess e(target.string(), logged.log);
        // dd reads exactly what it is asked for: the rest stays in the pipe.
        // It starts reading only once every frame is in the pipe (a write
        // after it closed its input would fail), and the shell lives on a
        // moment after closing its input, then exits 0.
        const fs::path go = dir / "go";
        fs::remove(go);
        ASSERT_TRUE(e.start("f() { while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; dd bs=50 count=" +
                            std::to_string(row.bytes / 50) +
                            " iflag=fullblock status=none > \"$1\"; exec 0<&-; sleep 0.5; }; f "));
        const std::string frame(100, 'f');
        for (int f = 0; f < 4; ++f) ASSERT_TRUE(e.write(frame.data(), frame.size()));  // all fit the pipe
        std::ofstream(go).put('\n');
        ASSERT_TRUE(inputClosedBy(e.pid()));
        EXPECT_EQ(e.accepting(), true);
        e.closeInput();
        const bool whole = row.frames == 4;
        EXPECT_EQ(e.dropped(), !whole);
        EXPECT_EQ(e.frames(), row.frames);
        e.finish(EncoderProcess::Output::Keep);
        EXPECT_TRUE(e.succeeded()) << logged.str();
        EXPECT_TRUE(e.published()) << "no earlier file";
        EXPECT_EQ(fileText(target), std::string(static_cast<std::size_t>(row.bytes), 'f'));
        const std::string log = logged.str();
        const std::string frames = std::to_string(row.frames);
        EXPECT_NE(log.find("exited with status 0; " + frames + " frames written"), std::string::npos) << log;
        EXPECT_NE(log.find(whole ? "clip.raw\" written: 4 frames"
                                 : "clip.raw\" written: " + frames + " of 4 frames (its encoder was dropped; there was "
                                                                      "no earlier file)"),
                  std::string::npos)
            << log;
        const std::vector<run_notices::Notice> notices = run_notices::take();
        ASSERT_EQ(notices.size(), whole ? 0u : 1u);
        if (!whole) {
            EXPECT_EQ(notices[0].message.rfind(target.string() + " holds only " + frames + " of 4 frames: ", 0), 0u);
        }
    }
}

// A frame whose write failed part way is no frame: its bytes left in the pipe
// do not take a whole frame off those written before it.
TEST(EncoderProcess, AFrameWhoseWriteFailedLeavesTheFramesBeforeItCounted) {
    const fs::path dir = scratch("failed_frame");
    fs::create_directories(dir);
    const fs::path target = dir / "clip.raw";
    run_notices::clear();
    Logged logged;
    StartedGroups started;
    EncoderProcess e(target.string(), logged.log);
    // The encoder reads the first frame whole, then closes its input while the
    // second, larger than the pipe, is being written: part of it stays in the
    // pipe and its write fails.
    ASSERT_TRUE(started.start(
        e, "f() { dd bs=200000 count=1 iflag=fullblock status=none > \"$1\"; sleep 0.3; exec 0<&-; sleep 0.3; }; f "));
    const std::string frame(200000, 'f');
    ASSERT_TRUE(e.write(frame.data(), frame.size()));
    EXPECT_FALSE(e.write(frame.data(), frame.size()));
    EXPECT_TRUE(e.dropped());
    EXPECT_EQ(e.frames(), 1);
    e.finish(EncoderProcess::Output::Keep);
    EXPECT_EQ(fileText(target).size(), frame.size());
    const std::string log = logged.str();
    EXPECT_NE(log.find("clip.raw\" written: 1 of 2 frames"), std::string::npos) << log;
    run_notices::take();
}

// A process the encoder left running that ignores SIGTERM ends with the
// run all the same: SIGKILL follows the SIGTERM.
TEST(EncoderProcess, ALeftoverThatIgnoresSigtermIsKilled) {
    const fs::path dir = scratch("stubborn");
    fs::create_directories(dir);
    const fs::path pidFile = dir / "left.pid";
    Logged logged;
    StartedGroups started;  // ends it, in the encoder's group, should the test fail
    EncoderProcess e((dir / "clip.raw").string(), logged.log);
    ASSERT_TRUE(started.start(e, "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; exec sleep 60' '" + pidFile.string() +
                                     "' & cat > "));
    ASSERT_TRUE(e.write("frame", 5));
    // Its pid is written once it ignores SIGTERM.
    long left = 0;
    for (int i = 0; i < 1000 && left == 0; ++i, ::usleep(10000)) std::ifstream(pidFile) >> left;
    ASSERT_GT(left, 0);
    e.finish();
    EXPECT_TRUE(e.succeeded()) << logged.str();
    EXPECT_FALSE(processRunning(left)) << "it outlived the encoder";
    EXPECT_NE(logged.str().find("1 process it started did not end within 2 s after SIGTERM; sending SIGKILL"),
              std::string::npos)
        << logged.str();
}

// An encoder starts with SIGTERM at its default, though the run ignores it:
// SIGTERM ends it, no SIGKILL needed.
TEST(EncoderProcess, AnEncoderStartsWithSigtermAtItsDefault) {
    Logged logged;
    StartedGroups started;
    EncoderProcess e(scratch("sigterm.raw").string(), logged.log);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    const bool ok = e.start("exec 0<&-; exec sleep 30; true ");
    ::sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(ok);
    started.add(e.pid());
    e.finish(EncoderProcess::Output::Discard);
    EXPECT_EQ(e.ending(), EncoderProcess::Ending::Signalled);
    EXPECT_EQ(e.endSignal(), SIGTERM) << logged.str();
    EXPECT_EQ(logged.str().find("SIGKILL"), std::string::npos) << logged.str();
}
