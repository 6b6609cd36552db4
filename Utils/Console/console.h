// One lock for the lines a run prints on standard output from its two threads.
//
// Standard output's number format (notation, precision, field width) is
// process-wide stream state: a line that switches it on one thread while the
// other thread formats a number would race on that state. Every line printed
// while both threads run, and every format change, is written under this lock
// as a whole.
#pragma once

#include <mutex>

namespace console {

inline std::mutex& outputMutex() {
    static std::mutex m;
    return m;
}

// Holds standard output for one whole line.
[[nodiscard]] inline std::unique_lock<std::mutex> lockLine() { return std::unique_lock<std::mutex>(outputMutex()); }

}  // namespace console
