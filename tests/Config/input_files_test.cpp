// Opening input files: only regular files, and never waiting on a FIFO.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "Utils/Configuration/input_files.h"
#include "config_test_support.h"

namespace {

using namespace config_test;

class InputFiles : public ScratchDir {};

TEST_F(InputFiles, OnlyRegularFilesOpenAndNothingWaits) {
    // The content "a: 1\n" is the text that each case that opens expects to read back.
    std::ofstream("settings.yaml") << "a: 1\n";
    fs::create_symlink("settings.yaml", "link.yaml");
    fs::create_directory("folder");
    // With no writer on the FIFO, a blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo("pipe.yaml", 0600), 0);
    // A case has three outcomes: opens means a stream is returned, missing marks a path that does
    // not resolve to an existing file, and problem is the exact text of the reason.
    struct Case {
        const char* path;
        bool opens;
        bool missing;
        std::string problem;
    };
    const Case cases[] = {
        {"settings.yaml", true, false, ""},
        {"link.yaml", true, false, ""},  // a link to a regular file
        {"absent.yaml", false, true, "could not be opened: No such file or directory"},
        {"settings.yaml/x", false, true, "could not be opened: Not a directory"},
        {"", false, true, "could not be opened: No such file or directory"},
        {"folder", false, false, "is a directory, not a regular file"},
        {"pipe.yaml", false, false, "is a FIFO, not a regular file"},  // no writer: open() would wait
        {"/dev/zero", false, false, "is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // On a detached thread with a deadline: an open that waits fails the test
        // instead of hanging it.
        auto result = std::make_shared<std::promise<input_files::OpenedFile>>();
        std::future<input_files::OpenedFile> opened = result->get_future();
        std::thread([result, path = std::string(c.path)] { result->set_value(input_files::openRegularFile(path)); })
            .detach();
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const input_files::OpenedFile f = opened.get();
        EXPECT_EQ(f.stream != nullptr, c.opens);
        EXPECT_EQ(f.missing, c.missing);
        EXPECT_EQ(f.problem, c.problem);
        // notARegularFile reports only paths that exist but are not regular files; it returns an
        // empty string both for files that open and for missing ones.
        EXPECT_EQ(input_files::notARegularFile(c.path), c.opens || c.missing ? "" : c.problem);
        if (f.stream) {
            std::ostringstream content;
            // The link case must read the target's content as well.
            content << f.stream->rdbuf();
            EXPECT_EQ(content.str(), "a: 1\n");
        }
    }
}

}  // namespace
