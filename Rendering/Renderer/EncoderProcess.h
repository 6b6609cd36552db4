// One external encoder process fed raw frames through a pipe.
//
// The encoder runs the configured shell command followed by its output name,
// in a process group of its own (a Ctrl-C typed in the terminal reaches the
// run, not the encoder). The name follows the command as "$1", the first
// positional parameter, so the shell never parses it: a command that ends in
// a blank receives it as an argument of its own, a command that ends in a
// name prefix ("cat > frames_") completes the name with it.
//
// Every wait on it is bounded by progress, not by the clock: a frame write or
// the wait for the encoder to exit after its input closed goes on while the
// encoder works (its process group uses CPU time, its output grows, or, for a
// frame write, it takes bytes), with a "still working" line on the log every
// kReportPeriod. An encoder that makes no progress for kStallTimeout, or that
// is still not done after kWaitLimit, is ended: SIGTERM to its process group,
// SIGKILL after kSignalGrace. A stuck frame write also drops it (the run goes
// on without it). The owner (the direct back end) composes one per raster
// field; destroying a started encoder finishes it and discards its output.
//
// An earlier video is never replaced by a broken one: when the system knows
// the file (the command ends in a blank and the output is a plain file name,
// not a URL, not "-", not an existing target that is not a regular file), the
// encoder writes to a temporary name beside the target that keeps its
// extension (the encoder picks its container from it) and holds the process
// id and a counter ("dir/name.part-<pid>-<n>.mp4" for "dir/name.mp4"); the
// file is renamed over the target only when the encoder took at least one
// frame and exited by itself with status 0. Otherwise the temporary is removed
// and the target stays as it was. Any other output is written in place, as
// the command and the output compose it; the log says so once.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class EncoderProcess {
public:
    using Clock = std::chrono::steady_clock;

    // An encoder that makes no progress this long is ended.
    static constexpr std::chrono::milliseconds kStallTimeout{10000};
    // Longest single wait (a frame write, or the exit after the input
    // closed), however busy the encoder is.
    static constexpr std::chrono::milliseconds kWaitLimit{600000};
    // Period of the "still working" log line during a long wait.
    static constexpr std::chrono::milliseconds kReportPeriod{10000};
    // Longest to wait after SIGTERM before SIGKILL, and after SIGKILL.
    static constexpr std::chrono::milliseconds kSignalGrace{2000};

    // The bounds of the waits (the constants above; tests lower them).
    struct Bounds {
        std::chrono::milliseconds stall = kStallTimeout;
        std::chrono::milliseconds limit = kWaitLimit;
        std::chrono::milliseconds report = kReportPeriod;
    };

    // How the encoder process ended, once it has been reaped.
    enum class Ending {
        NotStarted,  // no process: the start failed
        Running,     // not reaped yet
        Exited,      // exited by itself (its status is logged)
        Signalled,   // ended by a signal; endSignal() holds it
        Lost,        // could not be reaped (still alive after SIGKILL, or waitpid failed)
    };

    // What finish() does with the encoder's output.
    enum class Output {
        Keep,       // the run rendered: a complete video replaces the target
        KeepIfNew,  // the run ended with an error: a complete video is kept only where no file is
        Discard,    // the run did not get to render: nothing replaces the target
    };

    // An encoder that writes `output`; nothing runs until start().
    EncoderProcess(std::string output, std::shared_ptr<spdlog::logger> log);
    EncoderProcess(std::string output, std::shared_ptr<spdlog::logger> log, Bounds bounds);
    ~EncoderProcess();
    EncoderProcess(EncoderProcess&& other) noexcept;
    EncoderProcess& operator=(EncoderProcess&&) = delete;
    EncoderProcess(const EncoderProcess&) = delete;
    EncoderProcess& operator=(const EncoderProcess&) = delete;

    // Starts `/bin/sh -c '<command>"$1"' sh name`, where name is the
    // temporary name, or the output itself when it is written in place. A
    // command that ends in line breaks is taken as ending in one blank.
    // Returns false (and logs why) when the process cannot be started.
    bool start(const std::string& command);

    // Writes one whole frame. Returns false when the encoder does not take it:
    // it has ended or closed its input (dropped), or it made no progress for
    // the stall bound or did not take the frame within the wait limit (dropped
    // and terminated). Once dropped, every write returns false at once.
    // Signals that interrupt the write resume it.
    bool write(const void* data, std::size_t bytes);

    // Closes the encoder's input, so that it can finish its output.
    void closeInput();

    // Closes the input and waits for the process to end while it makes
    // progress (see above); then SIGTERM to its process group, up to
    // kSignalGrace; then SIGKILL, up to kSignalGrace. Logs the way it ended.
    // Then settles the output: a complete video (at least one frame, exit
    // status 0) is renamed over the target (with KeepIfNew only where no file
    // is); otherwise the temporary is removed. Logs what became of the video.
    // Later calls do nothing.
    void finish(Output output = Output::Keep);

    // The name the encoder writes to: the temporary name, or the output when
    // it is written in place (known once started).
    const std::string& writtenName() const { return written_; }
    // The output is written in place (no temporary name).
    bool inPlace() const { return inPlace_; }
    // The output is in place: the encoder's video is complete and named as
    // the output (written in place, or renamed over it).
    bool published() const { return published_; }
    pid_t pid() const { return pid_; }
    // True while frames can be written (started, not dropped, input open).
    bool accepting() const { return fd_ >= 0; }
    bool dropped() const { return dropped_; }
    // Frames written whole so far.
    long long frames() const { return frames_; }
    Ending ending() const { return ending_; }
    // The signal that ended it (Signalled); -1 otherwise.
    int endSignal() const { return ending_ == Ending::Signalled ? status_ : -1; }
    // The encoder ended by itself with status 0: its output is complete.
    bool succeeded() const { return ending_ == Ending::Exited && status_ == 0 && !terminated_; }
    // Whether this unit had to send SIGTERM or SIGKILL.
    bool terminated() const { return terminated_; }

private:
    class Progress;

    void drop(const std::string& reason);
    void terminate(const std::string& reason);
    void signalGroup(int signal);
    // Collects the exit status if the process has ended (wait: until `deadline`).
    bool reap(std::optional<Clock::time_point> deadline);
    // Waits for the process to end while it makes progress; false when it
    // stalled or passed the wait limit (logged).
    bool awaitExit();
    void logEnding();
    void settle(Output output);
    void settleInPlace(bool complete, const char* why, bool failedRun);
    // The output's size at the last sample, for the log ("123 bytes").
    std::string outputSize() const;

    std::string output_;
    std::string quoted_;   // output_ as log lines show it
    std::string written_;  // what "$1" names
    std::string watched_;  // the file whose growth counts as progress (empty: none known)
    std::shared_ptr<spdlog::logger> log_;
    Bounds bounds_;
    std::shared_ptr<Progress> progress_;  // the last sample, taken when the input closed
    pid_t pid_ = -1;
    int fd_ = -1;
    bool dropped_ = false;
    bool finished_ = false;
    bool terminated_ = false;
    bool killed_ = false;
    bool published_ = false;
    bool inPlace_ = false;
    long long frames_ = 0;
    Ending ending_ = Ending::NotStarted;
    int status_ = -1;
    Clock::time_point inputClosed_{};
};
