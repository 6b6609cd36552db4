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
// encoder works (a process descended from it uses CPU time, whatever its
// process group, its output grows, or, for a frame write, it takes bytes),
// with a "still working" line on the log every kReportPeriod. An encoder that
// makes no progress for kStallTimeout, or that is still not done after
// kWaitLimit (one frame write; all encoders of a teardown together), is
// ended: SIGTERM to its process group and to the groups of its descendants,
// SIGKILL after kSignalGrace. A stuck frame write also drops it (the run goes
// on without it). The caller's interruption (Utils/Console/interrupt.h) ends
// a frame write or the final wait that lasts kInterruptGrace past it, and the
// video is not published. The owner (the direct back end) composes one per
// raster field; destroying a started encoder finishes it and discards its
// output.
//
// What the encoder started does not outlive it, however it ended: once its
// shell has ended (and before it is reaped, so that its process group's id
// cannot be taken by another process), what remains of its process group, of
// its descendants and of the descendants seen while it ran gets SIGTERM, then
// SIGKILL after kSignalGrace (EncoderProcessTree). A process that left the
// group and lost its parent between two looks is not found.
//
// An earlier video is never replaced by a broken one: when the system knows
// the file (the command ends in a blank and the output is a plain file name,
// not a URL or a protocol, not "-", not an existing target that is not a
// regular file), the encoder writes to a temporary name beside the target
// that keeps its extension (the encoder picks its container from it) and
// holds the process id and a counter ("dir/name.part-<pid>-<n>.mp4" for
// "dir/name.mp4"); the file is renamed over the target only when the encoder
// took at least one frame and exited by itself with status 0. Otherwise the
// temporary is removed and the target stays as it was. An encoder dropped
// before the run's end holds part of the run's frames: its output is settled
// as a failed run's (kept only where no file is). The run holds the
// temporary (files::TemporaryFile) from before the encoder starts until it is
// settled, and removes it as soon as the encoder has failed (ended by the
// run, or exited otherwise than with status 0), however long the run goes on;
// temporaries of the target that no writer holds (a killed run's, wherever
// it ran) are removed at the start. A target whose folder does not exist is
// not written, and the encoder not started. Any other output is written in
// place, as the command and the output compose it (files::encoderTarget); the
// log says so once. An output not written at the end of a run that rendered
// is also a run notice (Utils/Console/run_notices.h) naming it and the cause.
#pragma once

#include <spdlog/spdlog.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Rendering/Renderer/EncoderProcessTree.h"
#include "Utils/Files/temporary_file.h"

class EncoderProcess {
public:
    using Clock = std::chrono::steady_clock;

    // An encoder that makes no progress this long is ended.
    static constexpr std::chrono::milliseconds kStallTimeout{10000};
    // Longest wait, however busy the encoder is: one frame write, or the
    // teardown's waits for every encoder to exit after its input closed.
    static constexpr std::chrono::milliseconds kWaitLimit{600000};
    // Period of the "still working" log line during a long wait.
    static constexpr std::chrono::milliseconds kReportPeriod{10000};
    // Longest to wait after SIGTERM before SIGKILL, and after SIGKILL.
    static constexpr std::chrono::milliseconds kSignalGrace{2000};
    // How long a frame write or the final wait goes on once the caller has
    // interrupted the run: an encoder that finishes within it still
    // publishes; one still working is ended and its video not published.
    static constexpr std::chrono::milliseconds kInterruptGrace{1000};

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
    // Hands the encoder over: the source then stands for none.
    EncoderProcess(EncoderProcess&& other) noexcept = default;
    EncoderProcess& operator=(EncoderProcess&&) = delete;
    EncoderProcess(const EncoderProcess&) = delete;
    EncoderProcess& operator=(const EncoderProcess&) = delete;

    // Starts `/bin/sh -c '<command>"$1"' sh name`, where name is the
    // temporary name, or the output itself when it is written in place (a
    // plain file name given as an argument of its own as an absolute path). A
    // command that ends in line breaks is taken as ending in one blank.
    // Returns false (and logs why) when the process cannot be started.
    bool start(const std::string& command);

    // Writes one whole frame. Returns false when the encoder does not take it:
    // it has ended or closed its input (dropped), or it made no progress for
    // the stall bound or did not take the frame within the wait limit (dropped
    // and terminated). Once dropped, every write returns false at once. A
    // temporary is removed at the write that finds its encoder failed (see
    // removeFailedTemporary). Signals that interrupt the write resume it.
    bool write(const void* data, std::size_t bytes);

    // Closes the encoder's input, so that it can finish its output.
    void closeInput();

    // Closes the input and waits for the process to end while it makes
    // progress (see above); then SIGTERM to its process group, up to
    // kSignalGrace; then SIGKILL, up to kSignalGrace. Logs the way it ended.
    // Ends what remains of what it started (logged). Then settles the
    // output: a complete video (at least one frame, exit status 0) is renamed
    // over the target (with KeepIfNew, or once dropped, only where no file
    // is); otherwise the temporary is removed. Logs what became of the video.
    // Later calls do nothing.
    void finish(Output output = Output::Keep);

    // The teardown of a run's encoders: closes every input (so that they
    // finish side by side), then finishes each: every encoder's wait limit
    // counts from here, not from the start of its own wait.
    static void finishAll(std::vector<EncoderProcess>& encoders, Output output);

    // The name the encoder writes to: the temporary name, or the output when
    // it is written in place (known once started).
    const std::string& writtenName() const { return written_; }
    // The output is written in place (no temporary name).
    bool inPlace() const { return inPlace_; }
    // The output is in place: the encoder's video is complete and named as
    // the output (written in place, or renamed over it).
    bool published() const { return published_; }
    pid_t pid() const { return child_.pid(); }
    // True while frames can be written (started, not dropped, input open).
    bool accepting() const { return child_.input() >= 0; }
    bool dropped() const { return dropped_; }
    // Frames written whole so far, less those the encoder left unread in the
    // pipe when it closed its input or ended.
    long long frames() const { return frames_; }
    // It was ended because the caller interrupted the run while it worked.
    bool interrupted() const { return interrupted_; }
    Ending ending() const { return ending_; }
    // The signal that ended it (Signalled); -1 otherwise.
    int endSignal() const { return ending_ == Ending::Signalled ? status_ : -1; }
    // The encoder ended by itself with status 0: its output is complete.
    bool succeeded() const { return ending_ == Ending::Exited && status_ == 0 && !terminated_; }
    // Whether this unit had to send SIGTERM or SIGKILL.
    bool terminated() const { return terminated_; }

private:
    // The encoder's shell process and the write end of its input pipe, owned
    // by one EncoderProcess at a time: a move leaves the source with neither,
    // so nothing is written to, signalled or waited for twice. Destroying it
    // closes the input and reaps a shell that has ended.
    class Child {
    public:
        Child() = default;
        Child(pid_t pid, int input) : pid_(pid), input_(input) {}
        Child(Child&& other) noexcept;
        Child& operator=(Child&& other) noexcept;
        ~Child();
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;

        pid_t pid() const { return pid_; }
        int input() const { return input_; }
        bool started() const { return pid_ > 0; }
        void closeInput() noexcept;
        // The shell has ended and is left unreaped (a zombie keeps its id,
        // which is its process group's, from being taken) until collect().
        void ended() { unreaped_ = true; }
        bool unreaped() const { return unreaped_; }
        // Reaps the ended shell.
        void collect() noexcept;

    private:
        pid_t pid_ = -1;
        int input_ = -1;
        bool unreaped_ = false;
    };

    // Set once finish() has run; a move leaves the source finished, so that
    // its destructor does nothing.
    struct Finished {
        bool value = false;
        Finished() = default;
        Finished(Finished&& other) noexcept : value(std::exchange(other.value, true)) {}
        Finished& operator=(Finished&&) = delete;
    };

    // What the waits of one teardown share: its start (the wait limit counts
    // from it) and when it first saw the caller's interruption.
    struct Teardown {
        Clock::time_point begun = Clock::now();
        std::optional<Clock::time_point> interrupted;
    };

    void finish(Output output, Teardown& teardown);
    void drop(const std::string& reason);
    void terminate(const std::string& reason);
    // SIGTERM or SIGKILL to its process group and its descendants' groups,
    // while its shell is not reaped.
    void signalGroup(int signal);
    // Notes the exit status if the process has ended (wait: until
    // `deadline`), leaving it unreaped (see Child).
    bool reap(std::optional<Clock::time_point> deadline);
    // Waits for the process to end while it makes progress; false when it
    // stalled, passed the teardown's limit or outlasted an interruption's
    // grace (logged).
    bool awaitExit(Teardown& teardown);
    // True once `interrupted` (set at the first interruption seen) lies
    // kInterruptGrace in the past.
    static bool interruptGraceOver(std::optional<Clock::time_point>& interrupted);
    // Takes a sample of its progress (CPU time of its processes, size and
    // modification time of the watched file) from which the next counts.
    void restartProgress();
    // Takes a sample; true when it worked or its output changed since the last.
    bool progressed();
    // Removes the temporary as soon as the encoder has failed: it was ended,
    // or its shell exited otherwise than with status 0. The hold stays until
    // the output is settled.
    void removeFailedTemporary();
    void logEnding();
    void settle(Output output);
    // `asked`: the output is one the caller asked for (its failure is a notice).
    void settleInPlace(bool complete, bool failedRun, bool asked);
    // Why the video was not written, for the log and the run's notice.
    std::string failureCause() const;
    // Adds the run notice "<output> <what>" when the caller asked for the output.
    void notify(bool asked, const std::string& what);
    void removeAbandonedTemporaries();
    // The output's size at the last sample, for the log ("123 bytes").
    std::string outputSize() const;

    std::string output_;
    std::string quoted_;   // output_ as log lines show it
    std::string written_;  // what "$1" names
    std::string watched_;  // the file whose growth counts as progress (empty: none known)
    std::shared_ptr<spdlog::logger> log_;
    Bounds bounds_;
    files::TemporaryFile temporary_;  // the temporary and the run's hold on it, until it is settled
    Child child_;
    EncoderProcessTree tree_;  // its processes, once started
    Finished finished_;
    long long outputBytes_ = -1;  // the watched file's size at the last sample; -1: none to measure
    timespec outputTime_{};       // and its modification time
    bool dropped_ = false;
    bool terminated_ = false;
    bool killed_ = false;
    bool published_ = false;
    bool inPlace_ = false;
    bool interrupted_ = false;
    long long frames_ = 0;
    long long frameBytes_ = 0;    // bytes of the last frame written whole
    long long partialBytes_ = 0;  // bytes of the frame being written that are in the pipe
    long long offered_ = 0;  // frames the run offered it, taken or not (write calls)
    std::string cause_;  // why this unit dropped or ended it
    Ending ending_ = Ending::NotStarted;
    int status_ = -1;
    Clock::time_point inputClosed_{};
    Clock::time_point nextLook_{};  // when a frame write next notes its processes
};
