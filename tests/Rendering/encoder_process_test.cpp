// The encoder process unit on its own: frames reach the encoder whole, and
// every wait on an encoder that misbehaves is bounded (stuck input, input
// closed while the process lingers, SIGTERM ignored), with the process group
// of its own that lets it outlive a Ctrl-C and lets it be ended as a whole.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "Rendering/Renderer/EncoderProcess.h"
#include "Utils/Console/escape.h"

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

// This process's scratch folder, removed once its tests have run.
fs::path scratchDir() { return fs::temp_directory_path() / ("encoder_process_" + std::to_string(::getpid())); }

fs::path scratch(const char* name) {
    const fs::path dir = scratchDir();
    fs::create_directories(dir);
    return dir / name;
}

struct RemoveScratch : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratchDir(), ec);
    }
};
[[maybe_unused]] ::testing::Environment* const removeScratch = ::testing::AddGlobalTestEnvironment(new RemoveScratch);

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

// True while a process of the group `pgid` runs (zombies waiting for their
// reaper do not count).
bool groupRunning(pid_t pgid) {
    for (const fs::directory_entry& d : fs::directory_iterator("/proc")) {
        std::ifstream stat(d.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

// The group's processes other than the reaped leader take a moment to act on
// the signal sent to the group: true if any still runs after a second.
bool groupAlive(pid_t pgid) {
    for (int i = 0; i < 100 && groupRunning(pgid); ++i) ::usleep(10000);
    return groupRunning(pgid);
}

}  // namespace

TEST(EncoderProcess, FramesArriveWholeAndTheEncoderExitsByItself) {
    Logged logged;
    const fs::path out = scratch("frames.raw");
    std::string expected;
    {
        EncoderProcess e(out.string(), logged.log);
        ASSERT_TRUE(e.start("cat > "
                            "\"$1\""));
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
        EXPECT_FALSE(e.write(frame.data(), 1)) << "no write after finish";
    }
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == expected);
    EXPECT_NE(logged.str().find("Encoder for \"" + out.string() + "\" exited with status 0; 3 frames written"),
              std::string::npos)
        << logged.str();
}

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
        {"reads nothing", "sleep 30; true ", true, SIGTERM, "took no input for 0.3 s", 2.0},
        {"closes its input and lingers", "exec 0<&-; sleep 30; true ", false, SIGTERM,
         "after its input was closed; sending SIGTERM", 2.0},
        {"ignores SIGTERM", "trap '' TERM; exec 0<&-; sleep 30; true ", false, SIGKILL,
         "did not end within 2 s after SIGTERM; sending SIGKILL", 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logged logged;
        EncoderProcess e("video.mp4", logged.log);
        ASSERT_TRUE(e.start(c.script));
        if (c.writeTimesOut)
            ::usleep(100000);  // the shell has run its first commands
        else
            ASSERT_TRUE(inputClosedBy(e.pid()));  // else a loaded machine could time the write out first
        std::vector<unsigned char> frame(100000);
        const auto t0 = EncoderProcess::Clock::now();
        bool written = true;
        for (int f = 0; f < 20 && written; ++f) written = e.write(frame.data(), frame.size(), 300ms);
        EXPECT_FALSE(written);
        EXPECT_TRUE(e.dropped());
        EXPECT_EQ(e.terminated(), c.writeTimesOut) << "only a stuck write terminates at once";
        // Short deadline for the process to exit by itself after its input closed.
        e.finish(EncoderProcess::Clock::now() + 300ms);
        EXPECT_LT(secondsSince(t0), c.atMostSeconds);
        EXPECT_EQ(e.ending(), EncoderProcess::Ending::Signalled);
        EXPECT_EQ(e.endSignal(), c.signal);
        EXPECT_FALSE(e.succeeded());
        EXPECT_FALSE(groupAlive(e.pid())) << "the shell's children end with it";
        const std::string log = logged.str();
        EXPECT_NE(log.find("Encoder for \"video.mp4\" dropped: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_NE(log.find("was ended by signal " + std::to_string(c.signal)), std::string::npos) << log;
    }
}

TEST(EncoderProcess, DestroyingAStartedEncoderFinishesIt) {
    Logged logged;
    pid_t pid = -1;
    const auto t0 = EncoderProcess::Clock::now();
    {
        EncoderProcess e("x.raw", logged.log);
        ASSERT_TRUE(e.start("cat > /dev/null; true "));
        pid = e.pid();
        EncoderProcess moved(std::move(e));  // the moved-from object owns nothing
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_FALSE(groupAlive(pid));
    EXPECT_NE(logged.str().find("exited with status 0; 0 frames written"), std::string::npos) << logged.str();
}

TEST(EncoderProcess, TemporaryNameKeepsTheExtension) {
    const std::pair<const char*, const char*> names[] = {
        {"video.mp4", "video.part.mp4"},   {"out/v.mkv", "out/v.part.mkv"}, {"x.tar.gz", "x.tar.part.gz"},
        {"a.b/noext", "a.b/noext.part"},   {"noext", "noext.part"},         {".mp4", ".mp4.part"},
        {"dir/.hidden", "dir/.hidden.part"}, {"dir/.h.mp4", "dir/.h.part.mp4"},
    };
    for (const auto& [target, temporary] : names) EXPECT_EQ(EncoderProcess::temporaryName(target), temporary) << target;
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
    enum Ending { Finish, FinishDiscarding, Destroy };
    struct Case {
        const char* what;
        const char* script;  // "$1" is the name the encoder writes to
        int frames;
        Ending ending;
        bool earlier;   // a file at the target before the run
        bool replaced;  // the target holds the frames afterwards
        const char* logLine;  // what the log says, after the output's name
    } cases[] = {
        {"complete, earlier file", "cat > \"$1\"", 2, Finish, true, true, "clip.raw\" written: 2 frames"},
        {"complete, no earlier file", "cat > \"$1\"", 1, Finish, false, true, "clip.raw\" written: 1 frames"},
        {"exit status 3", "cat > \"$1\"; exit 3", 2, Finish, true, false,
         "clip.raw\" not written: the encoder did not exit by itself with status 0; an earlier file there "
         "is kept"},
        {"exit status 3, no earlier file", "cat > \"$1\"; exit 3", 2, Finish, false, false,
         "clip.raw\" not written: the encoder did not exit by itself with status 0; no file there"},
        {"killed", "cat > \"$1\"; kill -KILL $$", 2, Finish, true, false, "was ended by signal 9"},
        {"no frame", "cat > \"$1\"", 0, Finish, true, false, "clip.raw\" not written: it took no frame"},
        {"run stopped before rendering", "cat > \"$1\"", 2, FinishDiscarding, true, false,
         "clip.raw\" not written: the run stopped before rendering; an earlier file there is kept"},
        {"destroyed unfinished", "cat > \"$1\"", 2, Destroy, true, false,
         "not written: the run stopped before rendering"},
    };
    const fs::path dir = scratch("settle");
    fs::create_directories(dir);
    const fs::path target = dir / "clip.raw";
    const fs::path temporary = dir / "clip.part.raw";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        if (c.earlier) std::ofstream(target, std::ios::binary) << "earlier video";
        Logged logged;
        std::string sent;
        bool published = false;
        {
            auto e = std::make_unique<EncoderProcess>(target.string(), logged.log);
            ASSERT_TRUE(e->start(c.script));
            EXPECT_EQ(e->writtenName(), temporary.string());
            for (int f = 0; f < c.frames; ++f) {
                const std::string frame(1000, static_cast<char>('a' + f));
                ASSERT_TRUE(e->write(frame.data(), frame.size()));
                sent += frame;
            }
            if (c.ending == Finish) e->finish();
            if (c.ending == FinishDiscarding) e->finish(EncoderProcess::Clock::now() + 10s, EncoderProcess::Output::Discard);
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

// A target that is not a regular file is written in place: a symbolic link
// keeps pointing at its file, a device stays the device.
TEST(EncoderProcess, TargetThatIsNotARegularFileIsWrittenInPlace) {
    const fs::path dir = scratch("in_place");
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "real.raw") << "earlier";
    fs::create_symlink("real.raw", dir / "link.raw");
    for (const fs::path& target : {dir / "link.raw", fs::path("/dev/null")}) {
        SCOPED_TRACE(target.string());
        Logged logged;
        EncoderProcess e(target.string(), logged.log);
        ASSERT_TRUE(e.start("cat > \"$1\""));
        EXPECT_EQ(e.writtenName(), target.string());
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
        EXPECT_TRUE(e.published());
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.raw"));
    EXPECT_EQ(fileText(dir / "real.raw"), "frame");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2) << "no temporary";
}

// An output that the encoder does not open as a file reaches it unchanged: a
// temporary name would turn a stream URL into another URL.
TEST(EncoderProcess, OutputsThatAreNotFileNamesReachTheEncoderUnchanged) {
    for (const std::string output : {"rtmp://localhost/live/stream.flv", "-"}) {
        SCOPED_TRACE(output);
        Logged logged;
        EncoderProcess e(output, logged.log);
        ASSERT_TRUE(e.start("cat > /dev/null; true "));
        EXPECT_EQ(e.writtenName(), output);
        ASSERT_TRUE(e.write("frame", 5));
        e.finish();
    }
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
        ASSERT_TRUE(e.start("exec 0<&-; exit 5"));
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
