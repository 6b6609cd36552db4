#include "Rendering/Renderer/EncoderProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "Utils/Console/escape.h"
#include "Utils/Console/interrupt.h"
#include "Utils/Console/run_notices.h"
#include "Utils/Files/encoder_names.h"

extern char** environ;

namespace {

using Clock = EncoderProcess::Clock;
using std::chrono::milliseconds;

double secondsOf(Clock::duration t) { return std::chrono::duration<double>(t).count(); }

std::string seconds(milliseconds t) { return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0); }

// How long an encoder whose output is discarded may take to exit by itself.
constexpr milliseconds kDiscardGrace{1000};

// How often frame writes note the processes an encoder has started.
constexpr milliseconds kLookPeriod{1000};

// How often a wait samples the encoder's progress.
milliseconds sampleEvery(const EncoderProcess::Bounds& b) {
    return std::clamp(b.stall / 10, milliseconds(10), milliseconds(500));
}

// What else may have become of a temporary not found beside its output: the
// system cannot know where a command that changes folder put it.
constexpr const char* kWrittenElsewhere =
    ", or the encoder command wrote it elsewhere; a command that changes folder should name the folder in the "
    "output, or write its output in place with a name prefix that holds the folder (such as \"mkdir -p vids; cat > "
    "vids/\")";

// SIGPIPE is held back for the calling thread while a frame is written, and
// one raised by the write is consumed, so a reader that has gone away gives
// EPIPE and never ends the process.
class HoldSigpipe {
public:
    HoldSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~HoldSigpipe() {
        if (raised_ && !wasPending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t pipe_{}, previous_{};
    bool wasPending_ = false;
    bool raised_ = false;
};

bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace

EncoderProcess::Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      unreaped_(std::exchange(other.unreaped_, false)) {}

EncoderProcess::Child& EncoderProcess::Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        closeInput();
        collect();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::exchange(other.input_, -1);
        unreaped_ = std::exchange(other.unreaped_, false);
    }
    return *this;
}

EncoderProcess::Child::~Child() {
    closeInput();
    collect();
}

void EncoderProcess::Child::closeInput() noexcept {
    if (input_ < 0) return;
    ::close(input_);
    input_ = -1;
}

void EncoderProcess::Child::collect() noexcept {
    if (!unreaped_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    unreaped_ = false;
}

EncoderProcess::EncoderProcess(std::string output, std::shared_ptr<spdlog::logger> log)
    : EncoderProcess(std::move(output), std::move(log), Bounds{}) {}

EncoderProcess::EncoderProcess(std::string output, std::shared_ptr<spdlog::logger> log, Bounds bounds)
    : output_(std::move(output)), quoted_(text::quoted(output_)), log_(std::move(log)), bounds_(bounds) {}

EncoderProcess::~EncoderProcess() {
    if (!finished_.value) finish(Output::Discard);
}

bool EncoderProcess::start(const std::string& given) {
    if (child_.started() || finished_.value) return false;
    const std::string command = files::encoderCommand(given);
    // A temporary name only where the output is a file of that name: the
    // command ends in a blank (the name is an argument of its own) and the
    // output is a plain file name with a regular file or nothing there.
    struct stat target {};
    const files::EncoderTarget composed = files::encoderTarget(command, output_);
    const bool plain = files::plainFileName(output_);
    const bool irregular = plain && ::lstat(output_.c_str(), &target) == 0 && !S_ISREG(target.st_mode);
    inPlace_ = !composed.ownArgument || !plain || irregular;
    written_ = output_;
    if (!inPlace_) {
        removeAbandonedTemporaries();
        // Held from before the encoder starts until the output is settled. A
        // temporary nothing holds could be taken for a killed run's and
        // removed by another run while it is written: without the hold (or
        // without the folder) the encoder does not start.
        temporary_ = files::TemporaryFile(output_);
        if (!temporary_.ready()) {
            cause_ = temporary_.cause();
            log_->error("Encoder for {} could not be started: {}", quoted_, cause_);
            return false;
        }
        written_ = temporary_.path();
        watched_ = written_;
    } else if (!composed.ownArgument) {
        watched_ = files::watchedFile(composed);
        if (watched_.empty())
            log_->info("Video {} is written in place: the encoder command ends in a name prefix", quoted_);
        else
            log_->info("Video {} is written in place as {}: the encoder command ends in a name prefix", quoted_,
                       text::quoted(watched_));
    } else if (irregular) {
        watched_ = output_;
        log_->info("Video {} is written in place: it exists and is not a regular file", quoted_);
    } else {
        log_->info("Video {} is written in place: it is not a plain file name", quoted_);
    }
    const std::string script = command + "\"$1\"";
    // A plain file name given as an argument of its own goes to the shell as
    // an absolute path: a command that changes folder first still writes it
    // where the run holds it and publishes it (the output resolves against
    // the run's working directory, as every output does).
    std::string argument = written_;
    if (composed.ownArgument && plain && !argument.empty() && argument[0] != '/') {
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (!ec) argument = (cwd / argument).string();
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_->error("Encoder for {} could not be started: pipe: {}", quoted_, std::strerror(errno));
        temporary_.discard();
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group; SIGPIPE and SIGXFSZ back to their defaults (a
    // Python parent ignores both, and an encoder that ignores SIGXFSZ may
    // finish a file cut at the size limit with status 0), and SIGTERM too (a
    // run that ignores it would leave every encoder to SIGKILL); no signal
    // blocked.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    const_cast<char*>("sh"), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        log_->error("Encoder for {} could not be started: {}", quoted_, std::strerror(rc));
        temporary_.discard();
        return false;
    }
    // Only our end waits without blocking: the encoder reads as usual.
    const int flags = fcntl(fds[1], F_GETFL);
    if (flags >= 0) fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    child_ = Child(pid, fds[1]);
    tree_ = EncoderProcessTree(pid);
    ending_ = Ending::Running;
    return true;
}

void EncoderProcess::removeAbandonedTemporaries() {
    for (const files::LeftTemporary& t : files::removeAbandonedTemporaries(output_))
        log_->log(t.removed ? spdlog::level::info : spdlog::level::warn, "{}", files::leftTemporaryLine(t, quoted_));
}

bool EncoderProcess::interruptGraceOver(std::optional<Clock::time_point>& interrupted) {
    if (!interrupted) {
        if (!runtime::interruptRequested()) return false;
        interrupted = Clock::now();
    }
    return Clock::now() - *interrupted >= kInterruptGrace;
}

void EncoderProcess::restartProgress() {
    tree_.restartCount();
    outputBytes_ = -1;
    outputTime_ = {};
    progressed();
}

bool EncoderProcess::progressed() {
    bool changed = tree_.worked();
    struct stat st {};
    if (!watched_.empty() && ::stat(watched_.c_str(), &st) == 0) {
        if (st.st_size != outputBytes_ || st.st_mtim.tv_sec != outputTime_.tv_sec ||
            st.st_mtim.tv_nsec != outputTime_.tv_nsec)
            changed = true;
        outputBytes_ = st.st_size;
        outputTime_ = st.st_mtim;
    }
    return changed;
}

std::string EncoderProcess::outputSize() const {
    return outputBytes_ < 0 ? std::string("no file to measure") : fmt::format("{} bytes", outputBytes_);
}

bool EncoderProcess::write(const void* data, std::size_t bytes) {
    if (finished_.value) return false;
    ++offered_;
    if (child_.input() < 0) {
        // Dropped: its temporary goes once it is known to have failed.
        if (dropped_) removeFailedTemporary();
        return false;
    }
    reap(std::nullopt);
    if (ending_ != Ending::Running) {
        drop("the encoder process has ended");
        return false;
    }
    if (Clock::now() >= nextLook_) {
        tree_.note();
        nextLook_ = Clock::now() + kLookPeriod;
    }
    const int fd = child_.input();
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t frameBytes = bytes;
    const Clock::time_point begun = Clock::now();
    Clock::time_point lastProgress = begun;
    Clock::time_point nextSample = begun;
    Clock::time_point nextReport = begun + bounds_.report;
    bool sampling = false;  // a baseline sample was taken during this frame
    std::optional<Clock::time_point> interrupted;
    HoldSigpipe hold;
    while (bytes > 0) {
        const ssize_t w = ::write(fd, p, bytes);
        if (w > 0) {
            p += w;
            bytes -= static_cast<std::size_t>(w);
            partialBytes_ = static_cast<long long>(frameBytes - bytes);
            lastProgress = Clock::now();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Clock::time_point now = Clock::now();
            // CPU time and output are sampled only once the encoder has taken
            // nothing for a while: a frame that flows costs no sampling.
            if (now - lastProgress >= sampleEvery(bounds_) && now >= nextSample) {
                if (!sampling) {
                    restartProgress();
                    sampling = true;
                } else if (progressed()) {
                    lastProgress = now;
                }
                nextSample = now + sampleEvery(bounds_);
            }
            if (now - lastProgress >= bounds_.stall) {
                terminate(fmt::format("it took no input for {} and made no progress", seconds(bounds_.stall)));
                return false;
            }
            if (now - begun >= bounds_.limit) {
                terminate(fmt::format("it did not take a whole frame within {}", seconds(bounds_.limit)));
                return false;
            }
            if (interruptGraceOver(interrupted)) {
                interrupted_ = true;
                terminate(fmt::format("the run was interrupted while the encoder worked ({:.1f} s on one frame)",
                                      secondsOf(now - begun)));
                return false;
            }
            if (now >= nextReport) {
                log_->info("Encoder for {} still working: {:.0f} s on one frame; its output: {}", quoted_,
                           secondsOf(now - begun), outputSize());
                log_->flush();
                nextReport += bounds_.report;
            }
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, static_cast<int>(sampleEvery(bounds_).count()));
            continue;
        }
        const int error = w < 0 ? errno : EIO;
        if (error == EPIPE) hold.raised();
        drop(std::string("writing the frame failed: ") + std::strerror(error));
        return false;
    }
    ++frames_;
    frameBytes_ = static_cast<long long>(frameBytes);
    partialBytes_ = 0;
    return true;
}

void EncoderProcess::terminate(const std::string& reason) {
    drop(reason);
    terminated_ = true;
    log_->warn("Encoder for {}: sending SIGTERM to its process group", quoted_);
    signalGroup(SIGTERM);
    removeFailedTemporary();
}

void EncoderProcess::drop(const std::string& reason) {
    dropped_ = true;
    if (cause_.empty()) cause_ = "its encoder was dropped: " + reason;
    // An interruption by the caller ends the run as well: no error, and the
    // run does not go on.
    if (interrupted_)
        log_->warn("Encoder for {} dropped: {}; its video ends here", quoted_, reason);
    else
        log_->error("Encoder for {} dropped: {}; its video ends here, the run goes on", quoted_, reason);
    log_->flush();
    closeInput();
    removeFailedTemporary();
}

void EncoderProcess::removeFailedTemporary() {
    if (!temporary_.ready()) return;
    reap(std::nullopt);
    if (!terminated_ && (ending_ == Ending::Running || succeeded())) return;
    if (const int error = temporary_.remove())
        log_->warn("Encoder for {}: its incomplete output {} could not be removed: {}", quoted_,
                   text::quoted(temporary_.path()), std::strerror(error));
}

void EncoderProcess::closeInput() {
    const int fd = child_.input();
    if (fd < 0) return;
    // Its shell still runs while it reads (or waits for) its input: what it
    // started is seen before it may exit and leave it without a parent here.
    if (ending_ == Ending::Running) tree_.note();
    // An encoder that closed its input (or ended) with frames still in the
    // pipe stopped early, whatever its exit status will be: those frames
    // never reach it, and they do not count as written (a frame partly read
    // counts as unread; the bytes of a frame whose write failed are no
    // frame's).
    pollfd input{fd, 0, 0};
    int unread = 0;
    if (::poll(&input, 1, 0) == 1 && (input.revents & POLLERR) != 0) {
        const bool measured = ::ioctl(fd, FIONREAD, &unread) == 0;
        const long long whole = measured ? std::max(0LL, static_cast<long long>(unread) - partialBytes_) : 0;
        if (whole > 0 && frameBytes_ > 0)
            frames_ -= std::min(frames_, (whole + frameBytes_ - 1) / frameBytes_);
        if (!dropped_ && (!measured || unread > 0)) {
            dropped_ = true;
            cause_ = "its encoder closed its input before the run's last frame";
            log_->warn("Encoder for {} closed its input before the run's last frame; its video ends there", quoted_);
        }
    }
    child_.closeInput();
    inputClosed_ = Clock::now();
    // The baseline of the wait for its exit: what it does from here on counts.
    if (ending_ == Ending::Running) restartProgress();
}

void EncoderProcess::signalGroup(int signal) {
    // Only while the process is not reaped: its id cannot be reused until then.
    if (!child_.started() || (ending_ != Ending::Running && !child_.unreaped())) return;
    tree_.signalGroups(signal);
}

bool EncoderProcess::reap(std::optional<Clock::time_point> deadline) {
    if (ending_ != Ending::Running) return true;
    const pid_t pid = child_.pid();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // The shell stays a zombie (WNOWAIT): its id, which is also its
        // process group's, stays its own until what it left is ended.
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            child_.ended();
            ending_ = info.si_code == CLD_EXITED ? Ending::Exited : Ending::Signalled;
            status_ = info.si_status;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ending_ = Ending::Lost;
            log_->error("Encoder for {}: waiting for it failed: {}", quoted_, std::strerror(errno));
            return true;
        }
        if (!deadline || Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool EncoderProcess::awaitExit(Teardown& teardown) {
    const Clock::time_point begun = teardown.begun;
    const Clock::time_point entered = Clock::now();
    // Idle since its input closed (the baseline taken then), unless it
    // worked since then (its stall is counted from the close, also while
    // another encoder was waited for).
    Clock::time_point lastProgress = progressed() ? entered : inputClosed_;
    Clock::time_point nextReport = inputClosed_ + bounds_.report;
    for (;;) {
        if (reap(Clock::now() + sampleEvery(bounds_))) return true;
        const Clock::time_point now = Clock::now();
        if (progressed()) lastProgress = now;
        const double closed = secondsOf(now - inputClosed_);
        if (now - lastProgress >= bounds_.stall) {
            log_->warn("Encoder for {} made no progress for {} and has not exited {:.1f} s after its input was "
                       "closed; sending SIGTERM",
                       quoted_, seconds(bounds_.stall), closed);
            cause_ = fmt::format("the encoder made no progress for {} after its input was closed",
                                 seconds(bounds_.stall));
            return false;
        }
        if (now - begun >= bounds_.limit) {
            log_->warn("Encoder for {} is still working but has not exited {:.1f} s after its input was closed, "
                       "the limit is {}; sending SIGTERM",
                       quoted_, closed, seconds(bounds_.limit));
            cause_ = fmt::format("the encoder was still working when the teardown's limit of {} passed",
                                 seconds(bounds_.limit));
            return false;
        }
        if (interruptGraceOver(teardown.interrupted)) {
            interrupted_ = true;
            log_->warn("Encoder for {}: the run was interrupted while the encoder worked ({:.1f} s after its input "
                       "was closed); sending SIGTERM",
                       quoted_, closed);
            return false;
        }
        if (now >= nextReport) {
            log_->info("Encoder for {} still working: {:.0f} s since its input was closed; its output: {}", quoted_,
                       closed, outputSize());
            log_->flush();
            while (nextReport <= now) nextReport += bounds_.report;
        }
    }
}

void EncoderProcess::finishAll(std::vector<EncoderProcess>& encoders, Output output) {
    for (EncoderProcess& e : encoders) e.closeInput();
    Teardown teardown;
    for (EncoderProcess& e : encoders) e.finish(output, teardown);
}

void EncoderProcess::finish(Output output) {
    Teardown teardown;
    finish(output, teardown);
}

void EncoderProcess::finish(Output output, Teardown& teardown) {
    if (finished_.value) return;
    finished_.value = true;
    closeInput();
    if (!child_.started()) {
        settle(output);
        log_->flush();
        return;
    }
    if (!terminated_) {
        // An output that is discarded is not worth waiting for: the encoder
        // gets a moment to exit by itself, however busy it is.
        const bool ended = output == Output::Discard ? reap(Clock::now() + kDiscardGrace) : awaitExit(teardown);
        if (!ended) {
            if (output == Output::Discard)
                log_->info("Encoder for {} has not exited {} after its input was closed, and its output is "
                           "discarded; sending SIGTERM",
                           quoted_, seconds(kDiscardGrace));
            terminated_ = true;
            signalGroup(SIGTERM);
        }
    }
    if (!reap(Clock::now() + kSignalGrace)) {
        log_->warn("Encoder for {} did not end within {} after SIGTERM; sending SIGKILL", quoted_,
                   seconds(kSignalGrace));
        killed_ = true;
        signalGroup(SIGKILL);
        if (!reap(Clock::now() + kSignalGrace)) {
            ending_ = Ending::Lost;
            log_->error("Encoder for {} (process {}) did not end after SIGKILL; it is left behind", quoted_,
                        child_.pid());
        }
    }
    logEnding();
    // Nothing it started outlives it; then nothing writes the temporary any more.
    if (child_.unreaped()) tree_.endLeftovers(*log_, quoted_, kSignalGrace);
    child_.collect();
    settle(output);
    log_->flush();
}

void EncoderProcess::settleInPlace(bool complete, bool failedRun, bool asked) {
    published_ = complete;
    if (watched_.empty()) return;  // not a file the system can look at
    const std::string shown = text::quoted(watched_);
    if (!complete) {
        const std::string cause = failureCause();
        log_->warn("Video {} written in place is incomplete: {}", shown, cause);
        notify(asked, "written in place is incomplete: " + cause);
    } else if (!exists(watched_)) {
        published_ = false;
        log_->warn("Video {} not found after its encoder exited with status 0", shown);
        notify(asked, "not written: it was not found after its encoder exited with status 0");
    } else if (dropped_) {
        log_->warn("Video {} written in place: {} of {} frames (its encoder was dropped)", shown, frames_, offered_);
        notify(asked, fmt::format("holds only {} of {} frames: {}", frames_, offered_, failureCause()));
    } else {
        log_->info("Video {} written in place: {} frames{}", shown, frames_,
                   failedRun ? " (the run ended with an error; an earlier file there is not protected)" : "");
    }
}

std::string EncoderProcess::failureCause() const {
    if (interrupted_) return "the run was interrupted while the encoder worked";
    if (ending_ == Ending::Exited && status_ == 127)
        return "the encoder exited with status 127, its command was not found";
    if (ending_ == Ending::Exited && status_ == 126)
        return "the encoder exited with status 126, its command could not be run";
    if (ending_ == Ending::Exited && status_ != 0) return fmt::format("the encoder exited with status {}", status_);
    if (ending_ == Ending::Signalled && !terminated_) return fmt::format("the encoder was ended by signal {}", status_);
    if (!cause_.empty()) return cause_;
    if (ending_ == Ending::NotStarted) return "the encoder could not be started";
    if (ending_ == Ending::Lost) return "the encoder could not be waited for";
    if (frames_ == 0) return "the encoder took no frame";
    return "the encoder did not exit by itself with status 0";
}

void EncoderProcess::notify(bool asked, const std::string& what) {
    if (asked) run_notices::add(run_notices::Kind::OutputNotWritten, text::escaped(output_) + " " + what);
}

void EncoderProcess::settle(Output output) {
    if (written_.empty()) return;  // never started
    // An output that the run asked for and did not get is a notice for the
    // caller: at the end of a run that rendered, unless the caller itself
    // interrupted this encoder.
    const bool asked = output == Output::Keep && !interrupted_;
    // An encoder dropped before the run's end holds only part of the run's
    // frames: its video is settled as a failed run's.
    const bool cutShort = dropped_ && output == Output::Keep;
    if (cutShort) output = Output::KeepIfNew;
    const bool complete = output != Output::Discard && succeeded() && frames_ > 0;
    if (inPlace_) {
        settleInPlace(complete, output == Output::KeepIfNew, asked);
        return;
    }
    if (complete) {
        const bool failedRun = output == Output::KeepIfNew;
        const int error = temporary_.publish(failedRun ? files::Earlier::Keep : files::Earlier::Replace);
        if (error == 0) {
            published_ = true;
            if (cutShort) {
                log_->warn("Video {} written: {} of {} frames (its encoder was dropped; there was no earlier file)",
                           quoted_, frames_, offered_);
                notify(asked, fmt::format("holds only {} of {} frames: {}", frames_, offered_, failureCause()));
            } else if (failedRun) {
                log_->info("Video {} written: {} frames (the run ended with an error; there was no earlier file)",
                           quoted_, frames_);
            } else {
                log_->info("Video {} written: {} frames", quoted_, frames_);
            }
            return;
        }
        if (!failedRun || error != EEXIST) {
            // A complete video: it stays under its temporary name, for the
            // user to rename.
            const std::string vanished = temporary_.vanished(kWrittenElsewhere);
            log_->error("Encoder for {}: its video could not be renamed from {} to the output: {}; {}", quoted_,
                        text::quoted(written_), std::strerror(error), vanished.empty() ? "it stays there" : vanished);
            notify(asked,
                   fmt::format("not written: its video could not be renamed to the output: {}", std::strerror(error)));
            temporary_.leave();
            return;
        }
    }
    // Whatever it wrote is incomplete (or the run failed and an earlier file
    // is there); an earlier video at the output stays.
    if (const int error = temporary_.discard())
        log_->warn("Encoder for {}: its incomplete output {} could not be removed: {}", quoted_,
                   text::quoted(written_), std::strerror(error));
    const char* earlier = exists(output_) ? "an earlier file there is kept" : "no file there";
    if (output == Output::Discard) {
        log_->info("Video {} not written: the run stopped before rendering; {}", quoted_, earlier);
    } else if (complete && cutShort) {
        log_->warn("Video {} not written: its encoder was dropped after {} of {} frames; {}", quoted_, frames_,
                   offered_, earlier);
        notify(asked, fmt::format("not written: {}; it took {} of {} frames, and an earlier file there is kept",
                                  failureCause(), frames_, offered_));
    } else if (complete) {
        log_->warn("Video {} not written: the run ended with an error; {}", quoted_, earlier);
    } else {
        const std::string cause = failureCause();
        log_->warn("Video {} not written: {}; {}", quoted_, cause, earlier);
        notify(asked, "not written: " + cause);
    }
}

void EncoderProcess::logEnding() {
    const char* after = killed_ ? " after SIGKILL" : (terminated_ ? " after SIGTERM" : "");
    switch (ending_) {
        case Ending::Exited:
            log_->info("Encoder for {} exited with status {}{}; {} frames written", quoted_, status_, after,
                       frames_);
            break;
        case Ending::Signalled:
            log_->info("Encoder for {} was ended by signal {}{}; {} frames written", quoted_, status_, after,
                       frames_);
            break;
        default: break;
    }
}
