#include "Rendering/Renderer/EncoderProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "Utils/Console/escape.h"

extern char** environ;

namespace {

using Clock = EncoderProcess::Clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

std::string seconds(std::chrono::milliseconds t) {
    return fmt::format("{:g} s", static_cast<double>(t.count()) / 1000.0);
}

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

}  // namespace

std::string EncoderProcess::temporaryName(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = target.rfind('.');
    // An extension needs a file name before it (".mp4" alone is a name).
    if (dot == std::string::npos || dot <= name) return target + ".part";
    return target.substr(0, dot) + ".part" + target.substr(dot);
}

EncoderProcess::EncoderProcess(std::string output, std::shared_ptr<spdlog::logger> log)
    : output_(std::move(output)), quoted_(text::quoted(output_)), log_(std::move(log)) {}

EncoderProcess::EncoderProcess(EncoderProcess&& other) noexcept
    : output_(std::move(other.output_)),
      quoted_(std::move(other.quoted_)),
      written_(std::move(other.written_)),
      log_(std::move(other.log_)),
      pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      dropped_(other.dropped_),
      finished_(std::exchange(other.finished_, true)),
      terminated_(other.terminated_),
      killed_(other.killed_),
      published_(other.published_),
      inPlace_(other.inPlace_),
      frames_(other.frames_),
      ending_(std::exchange(other.ending_, Ending::NotStarted)),
      status_(other.status_),
      inputClosed_(other.inputClosed_) {}

EncoderProcess::~EncoderProcess() {
    if (!finished_) finish(Clock::now() + kFinishTimeout, Output::Discard);
}

bool EncoderProcess::start(const std::string& script) {
    if (pid_ > 0 || finished_) return false;
    // A regular file or nothing at the target: write beside it and rename. An
    // output the encoder does not open as a file (a URL such as
    // "rtmp://host/app", or "-" for its standard output) is passed on as it is.
    struct stat target {};
    inPlace_ = output_.empty() || output_ == "-" || output_.find("://") != std::string::npos ||
               (::lstat(output_.c_str(), &target) == 0 && !S_ISREG(target.st_mode));
    written_ = inPlace_ ? output_ : temporaryName(output_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_->error("Encoder for {} could not be started: pipe: {}", quoted_, std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group; SIGPIPE back to its default (a Python parent
    // ignores it); no signal blocked.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    const_cast<char*>("sh"), const_cast<char*>(written_.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        log_->error("Encoder for {} could not be started: {}", quoted_, std::strerror(rc));
        return false;
    }
    // Only our end waits without blocking: the encoder reads as usual.
    const int flags = fcntl(fds[1], F_GETFL);
    if (flags >= 0) fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    pid_ = pid;
    fd_ = fds[1];
    ending_ = Ending::Running;
    return true;
}

bool EncoderProcess::write(const void* data, std::size_t bytes, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    reap(std::nullopt);
    if (ending_ != Ending::Running) {
        drop("the encoder process has ended");
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    const Clock::time_point deadline = Clock::now() + timeout;
    HoldSigpipe hold;
    while (bytes > 0) {
        const ssize_t w = ::write(fd_, p, bytes);
        if (w > 0) {
            p += w;
            bytes -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = remainingMs(deadline);
            if (wait == 0) {
                drop(fmt::format("it took no input for {}", seconds(timeout)));
                terminated_ = true;
                log_->warn("Encoder for {}: sending SIGTERM to its process group", quoted_);
                signalGroup(SIGTERM);
                return false;
            }
            pollfd out{fd_, POLLOUT, 0};
            ::poll(&out, 1, wait);
            continue;
        }
        const int error = w < 0 ? errno : EIO;
        if (error == EPIPE) hold.raised();
        drop(std::string("writing the frame failed: ") + std::strerror(error));
        return false;
    }
    ++frames_;
    return true;
}

void EncoderProcess::drop(const std::string& reason) {
    dropped_ = true;
    log_->error("Encoder for {} dropped: {}; its video ends here, the run goes on", quoted_, reason);
    log_->flush();
    closeInput();
}

void EncoderProcess::closeInput() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    inputClosed_ = Clock::now();
}

void EncoderProcess::signalGroup(int signal) {
    // Only while the process is not reaped: its id cannot be reused until then.
    if (pid_ > 0 && ending_ == Ending::Running) ::kill(-pid_, signal);
}

bool EncoderProcess::reap(std::optional<Clock::time_point> deadline) {
    if (ending_ != Ending::Running) return true;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            if (WIFSIGNALED(status)) {
                ending_ = Ending::Signalled;
                status_ = WTERMSIG(status);
            } else {
                ending_ = Ending::Exited;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : status;
            }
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

void EncoderProcess::finish(Clock::time_point deadline, Output output) {
    if (finished_) return;
    finished_ = true;
    closeInput();
    if (pid_ <= 0) {
        settle(output);
        log_->flush();
        return;
    }
    if (!terminated_ && !reap(deadline)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - inputClosed_);
        log_->warn("Encoder for {} did not exit within {:.1f} s after its input was closed; sending SIGTERM",
                   quoted_, static_cast<double>(waited.count()) / 1000.0);
        terminated_ = true;
        signalGroup(SIGTERM);
    }
    if (!reap(Clock::now() + kSignalGrace)) {
        log_->warn("Encoder for {} did not end within {} after SIGTERM; sending SIGKILL", quoted_,
                   seconds(kSignalGrace));
        killed_ = true;
        signalGroup(SIGKILL);
        if (!reap(Clock::now() + kSignalGrace)) {
            ending_ = Ending::Lost;
            log_->error("Encoder for {} (process {}) did not end after SIGKILL; it is left behind", quoted_,
                        pid_);
        }
    }
    logEnding();
    settle(output);
    log_->flush();
}

void EncoderProcess::settle(Output output) {
    if (written_.empty()) return;  // never started
    const bool complete = output == Output::Keep && succeeded() && frames_ > 0;
    if (inPlace_) {
        published_ = complete;
        return;
    }
    if (complete) {
        if (::rename(written_.c_str(), output_.c_str()) == 0) {
            published_ = true;
            log_->info("Video {} written: {} frames", quoted_, frames_);
        } else {
            log_->error("Encoder for {}: its video could not be renamed from {} to the output: {}; it stays there",
                        quoted_, text::quoted(written_), std::strerror(errno));
        }
        return;
    }
    // Whatever it wrote is incomplete; an earlier video at the output stays.
    if (::unlink(written_.c_str()) != 0 && errno != ENOENT) {
        log_->warn("Encoder for {}: its incomplete output {} could not be removed: {}", quoted_,
                   text::quoted(written_), std::strerror(errno));
    }
    struct stat target {};
    const char* earlier = ::stat(output_.c_str(), &target) == 0 ? "an earlier file there is kept" : "no file there";
    if (output == Output::Discard) {
        log_->info("Video {} not written: the run stopped before rendering; {}", quoted_, earlier);
    } else {
        const char* why = !succeeded() ? "the encoder did not exit by itself with status 0" : "it took no frame";
        log_->warn("Video {} not written: {}; {}", quoted_, why, earlier);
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
