// A static probe: a fixed lattice cell whose samples a 1-D run writes, in
// physical units, as one text line each into "../Results/<name>".
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

class StaticProbe {
public:
    std::string path;
    std::ofstream output;
    std::int64_t address = 0;
    double density = 0.0;
    double vx = 0.0;
    double vy = 0.0;
    double temp = 0.0;
    double pressure = 0.0;
    double time = 0.0;  // microseconds

    // Creates (truncates) the signal file and writes its five header lines.
    // A file that cannot be opened or written in full is reported once per
    // path and run, as a run notice (OutputNotWritten) naming it and the
    // cause, and, when it cannot be opened, on standard error; samples to it
    // are then dropped.
    StaticProbe(std::int64_t address, std::string name);
    // Copies the probe and opens the same file for appending (no header).
    StaticProbe(const StaticProbe& other);
    StaticProbe& operator=(const StaticProbe&) = delete;
    ~StaticProbe() = default;

    // Converts the last sample to physical units and writes one line. A line
    // that does not reach the file in full (disk full, file size limit) is
    // taken out again, so the file holds whole lines only.
    void log_value();
    // Writes v in scientific notation with 17 digits, then two blanks.
    void write_value(double v);
    // Writes `density` with precision 12 in the current notation, then two blanks.
    void write_value();
    void newline();

    // The file of a probe named `name`: below "../Results/", relative to the
    // working directory.
    static std::string pathOf(const std::string& name);

    // Forgets which files were reported as not written in full, so that the
    // next run reports its own (called at the end of a run).
    static void forgetReportedFiles();

    // Why a write of this probe (or of the probe it was copied from) did not
    // reach the file in full; empty while every write has.
    const std::string& writeError() const { return writeError_; }

private:
    // Opens `path` unbuffered, so that a write either reaches the file at once
    // or fails at once, leaving nothing pending.
    void open(std::ios::openmode mode);
    // Writes `text` with one write; on a failure, cuts the file back to its
    // size before and records the cause.
    void append(const std::string& text);

    std::string writeError_;
};
