// The relay of a run's console output: what C stdio's stdout and std::cout
// print while it is in force, from any thread, is collected in print order;
// afterwards both are the process's again and nothing printed is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "Utils/Console/output_relay.h"
#include "tests/scratch_dir.h"

namespace {

// File descriptor 1 on a scratch file for the scope: what reaches the
// process's standard output.
class ProcessStdoutInFile {
public:
    // Both C stdio and std::cout are flushed before fd 1 moves, so text buffered earlier still
    // reaches the real output and not the file. A duplicate of fd 1 is kept in saved_, and fd 1 is
    // then pointed at a truncated scratch file. The descriptor from open is closed after dup2
    // because fd 1 now holds its own reference to the file.
    explicit ProcessStdoutInFile(const char* name) {
        const std::filesystem::path dir = testscratch::root() / "solver_output_relay";
        std::filesystem::create_directories(dir);
        path_ = dir / name;
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~ProcessStdoutInFile() { restore(); }
    // Restores first, so buffered output is flushed into the file and fd 1 is back before the file
    // is read.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    // saved_ of -1 means already restored, so calling text() and then the destructor restores only
    // once.
    void restore() {
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST(OutputRelay, CollectsPrintfAndCoutFromBothThreadsInPrintOrder) {
    ProcessStdoutInFile process("collects.txt");
    std::string taken;
    {
        std::printf("before ");  // in stdout's buffer: flushed to the process's output first
        console::OutputRelay relay;
        ASSERT_TRUE(relay.collecting());
        EXPECT_FALSE(relay.pending());
        // This has no newline, yet the expected text puts it directly before "Done!": printf and
        // cout output are merged in the order printed.
        std::printf("Loading...");
        std::cout << "Done!" << std::endl;
        std::printf("%d cells\n", 512);
        EXPECT_TRUE(relay.pending());
        // take() returns what has been collected so far and clears pending(), so the later take()
        // gives only the thread's lines.
        taken = relay.take();
        EXPECT_FALSE(relay.pending());
        // Each frame writes a cout line and then a printf line, and the expected text keeps that
        // alternation for all 100 frames.
        std::thread other([] {
            for (int frame = 1; frame <= 100; ++frame) {
                std::cout << "time " << frame << '\n';
                std::printf("ETA %d\n", frame);
            }
        });
        other.join();
        taken += relay.take();
        // Nothing printed after the last take(), so finish() has nothing left to return.
        EXPECT_EQ(relay.finish(), "");
    }
    std::string expected = "Loading...Done!\n512 cells\n";
    for (int frame = 1; frame <= 100; ++frame)
        expected += "time " + std::to_string(frame) + "\nETA " + std::to_string(frame) + "\n";
    EXPECT_EQ(taken, expected);
    // Only the text printed before the relay reaches the process's output; nothing collected leaks
    // to it.
    EXPECT_EQ(process.text(), "before ");
}

TEST(OutputRelay, EndsWithStdoutAndCoutRestoredAndNothingLost) {
    // Taken before any redirection, so the checks below can compare against the process's own
    // stream and buffer.
    std::FILE* const processStdout = stdout;
    std::streambuf* const coutBuffer = std::cout.rdbuf();
    ProcessStdoutInFile process("ends.txt");
    std::FILE* kept = nullptr;
    std::string rest;
    {
        console::OutputRelay relay;
        kept = stdout;  // a library that keeps the stream it saw during the run
        // While a relay collects, stdout is a different FILE*.
        EXPECT_NE(kept, processStdout);
        std::cout << "not taken, ";
        std::printf("returned by finish\n");
        // finish() returns what was never taken and hands stdout and cout back, as the next two
        // checks show.
        rest = relay.finish();
        EXPECT_EQ(stdout, processStdout);
        EXPECT_EQ(std::cout.rdbuf(), coutBuffer);
        std::printf("after the relay, ");
        // Per the final check, text written through the stream kept from the run still reaches the
        // process's output after finish().
        std::fprintf(kept, "through the kept stream, ");
    }
    {
        // A relay that is never finished gives its text to the process's output in its destructor.
        console::OutputRelay relay;
        std::printf("left to the destructor\n");
    }
    EXPECT_EQ(stdout, processStdout);
    EXPECT_EQ(std::cout.rdbuf(), coutBuffer);
    EXPECT_EQ(rest, "not taken, returned by finish\n");
    EXPECT_EQ(process.text(), "after the relay, through the kept stream, left to the destructor\n");
}

TEST(OutputRelay, ARelayWithinAnotherLeavesTheOutputToTheOuterOne) {
    console::OutputRelay outer;
    ASSERT_TRUE(outer.collecting());
    std::string inner;
    {
        // Inside a collecting relay a second one does not collect: pending() stays false and
        // take() and finish() return nothing, while the outer relay receives the text.
        console::OutputRelay nested;
        EXPECT_FALSE(nested.collecting());
        std::printf("printed under both\n");
        EXPECT_FALSE(nested.pending());
        inner = nested.take() + nested.finish();
    }
    std::cout << "after the inner one" << std::endl;
    EXPECT_EQ(inner, "");
    EXPECT_EQ(outer.finish(), "printed under both\nafter the inner one\n");
}

}  // namespace
