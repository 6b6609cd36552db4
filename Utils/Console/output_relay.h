// What a run prints on standard output, held for its caller instead of going
// to the process's standard output (the Python module hands it to a
// sys.stdout that is not the process's, as in a notebook).
//
// The run prints through C stdio's stdout (printf) and std::cout, from the
// caller's thread and from the simulation thread. While a relay is in force,
// stdout is a stream of the relay's own and std::cout writes to it, so the
// text of both keeps the order in which it was printed; the caller takes it
// when it can, on its own thread. File descriptor 1 is left alone: child
// processes (the encoders, whose output "-" is the process's standard output)
// and direct writes to it still reach the process's standard output.
//
// Install and end a relay while no other thread prints (before a run starts
// its threads and after it has joined them): the stdout pointer and
// std::cout's buffer are swapped unlocked.
#pragma once

#include <cstdio>
#include <streambuf>
#include <string>
#include <string_view>

namespace console {

class OutputRelay {
public:
    // Flushes stdout and std::cout (what they hold goes out first, to the
    // process's standard output), then collects everything printed through
    // them. A relay made while another is in force collects nothing: the one
    // in force keeps collecting.
    OutputRelay();
    // Ends the relay (see finish()); text not taken goes to the process's
    // standard output.
    ~OutputRelay();
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    // True when this relay collects (it is not nested in another).
    bool collecting() const { return owner_; }
    // True when text has been printed since the last take().
    bool pending() const;
    // The bytes printed since the last take(), in the order printed.
    std::string take();
    // Puts stdout and std::cout back as they were and returns the text not
    // taken. A stream that something kept from the relay stays usable: what
    // is printed on it afterwards goes to the process's standard output.
    std::string finish();
    // Writes `text` to the process's standard output (past the relay).
    static void writeThrough(std::string_view text);

private:
    bool owner_ = false;
    bool finished_ = false;
    std::FILE* previousStdout_ = nullptr;
    std::streambuf* previousCout_ = nullptr;
};

}  // namespace console
