// One external encoder process fed raw frames through a pipe.
//
// The encoder runs the configured shell command with its output name as the
// first positional parameter, in a process group of its own (a Ctrl-C typed in
// the terminal reaches the run, not the encoder). Every wait on it is bounded:
// a frame that the encoder does not take within kWriteTimeout drops it (logged
// with its output name) and terminates it; finishing closes its input, waits
// up to a deadline, then sends SIGTERM and, if that does not end it, SIGKILL to
// its process group, and logs which it took. The owner (the direct back end)
// composes one per raster field; destroying a started encoder finishes it and
// discards its output.
//
// An earlier video is never replaced by a broken one: the encoder writes to a
// temporary name beside the target that keeps its extension (the encoder picks
// its container from it), "dir/name.part.mp4" for "dir/name.mp4", and the file
// is renamed over the target only when the encoder took at least one frame
// and exited by itself with status 0. Otherwise the temporary is removed and
// the target stays as it was. A target that exists as anything but a regular
// file (a device such as /dev/null, a pipe, a symbolic link), and an output
// that is not a file name (a URL, "-"), is written in place, as before.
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

    // Longest a frame may wait for the encoder to take it.
    static constexpr std::chrono::milliseconds kWriteTimeout{10000};
    // Longest the teardown waits for an encoder to exit after its input closed.
    static constexpr std::chrono::milliseconds kFinishTimeout{10000};
    // Longest to wait after SIGTERM before SIGKILL, and after SIGKILL.
    static constexpr std::chrono::milliseconds kSignalGrace{2000};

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
        Keep,     // the run rendered: a complete video replaces the target
        Discard,  // the run did not get to render: nothing replaces the target
    };

    // The temporary name the encoder of `target` writes to: ".part" inserted
    // before the extension of the file name ("a/b.mp4" -> "a/b.part.mp4",
    // "a/b" -> "a/b.part").
    static std::string temporaryName(const std::string& target);

    // An encoder that writes `output`; nothing runs until start().
    EncoderProcess(std::string output, std::shared_ptr<spdlog::logger> log);
    ~EncoderProcess();
    EncoderProcess(EncoderProcess&& other) noexcept;
    EncoderProcess& operator=(EncoderProcess&&) = delete;
    EncoderProcess(const EncoderProcess&) = delete;
    EncoderProcess& operator=(const EncoderProcess&) = delete;

    // Starts `/bin/sh -c script sh name`, where name is the temporary name
    // (or the output itself when it is written in place): the script refers to
    // it as "$1", so the shell never parses the name. Returns false (and logs
    // why) when the process cannot be started.
    bool start(const std::string& script);

    // Writes one whole frame. Returns false when the encoder does not take it:
    // it has ended or closed its input (dropped), or it did not take the frame
    // within `timeout` (dropped and terminated). Once dropped, every write
    // returns false at once. Signals that interrupt the write resume it.
    bool write(const void* data, std::size_t bytes, std::chrono::milliseconds timeout = kWriteTimeout);

    // Closes the encoder's input, so that it can finish its output.
    void closeInput();

    // Closes the input and waits for the process to end until `deadline`; then
    // SIGTERM to its process group, up to kSignalGrace; then SIGKILL, up to
    // kSignalGrace. Logs the way it ended. Then settles the output: with Keep
    // a complete video (at least one frame, exit status 0) is renamed over the
    // target; otherwise the temporary is removed. Logs what became of the
    // video. Later calls do nothing.
    void finish(Clock::time_point deadline, Output output = Output::Keep);
    void finish() { finish(Clock::now() + kFinishTimeout); }

    // The name the encoder writes to: the temporary name, or the output when
    // it is written in place (known once started).
    const std::string& writtenName() const { return written_; }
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
    void drop(const std::string& reason);
    void signalGroup(int signal);
    // Collects the exit status if the process has ended (wait: until `deadline`).
    bool reap(std::optional<Clock::time_point> deadline);
    void logEnding();
    void settle(Output output);

    std::string output_;
    std::string quoted_;   // output_ as log lines show it
    std::string written_;  // what "$1" names
    std::shared_ptr<spdlog::logger> log_;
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
