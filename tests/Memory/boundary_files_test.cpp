// Boundary mask and normals readers: layout of the words, and the refusals
// that keep a file from driving a read or write out of bounds, producing
// not-a-number states, or reading without end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Utils/memory/boundary_files.h"
#include "memory_test_support.h"

namespace {

using memtest::freshDir;
using memtest::writeFile;

constexpr std::int32_t kind(std::uint32_t k, std::uint32_t normal) {
    return static_cast<std::int32_t>((k << 29) | normal);
}

// The text of the refusal of reading `path`, or "" when it was accepted.
std::string refusal(const std::string& path, const MaskCheck& check, std::size_t capacity = 64) {
    std::vector<std::int32_t> plane(capacity, 0);
    try {
        readBoundaryMask(path, check, plane.data(), plane.size());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(BoundaryFiles, MaskWordsAreColumnMajorInTheFileAndRowMajorInThePlane) {
    const std::string dir = freshDir();
    const std::string path = writeFile(dir + "mask.txt", "2 3 0\n0 1 +2\n3 4 5\n");
    std::vector<std::int32_t> plane(8, -7);
    ASSERT_TRUE(readBoundaryMask(path, MaskCheck{2, 3, nullptr}, plane.data(), plane.size()));
    // x = 0 column first: words 0 1 2 go to (0,0) (0,1) (0,2) = indices 0, 2, 4.
    EXPECT_EQ(plane, (std::vector<std::int32_t>{0, 3, 1, 4, 2, 5, -7, -7}));
}

TEST(BoundaryFiles, MaskWordsKeepTheirBitsAndOnlyNormalsThatAreUsedAreChecked) {
    const std::string dir = freshDir();
    // Normal 1 has zero length, but no band cell uses it.
    const BoundaryNormals normals = readBoundaryNormals(writeFile(dir + "normals.txt", "1 0\n0 0\n-0.5 0.5\n"));
    ASSERT_EQ(normals.list.size(), 3u);
    // Words with bit 31 set are written as negative values; bits 28-24 are not read.
    const std::vector<std::int32_t> words = {
        kind(1, 2),                     // band cell using normal 2 of 3
        kind(1, 0) | (0x1F << 24),      // band cell, ignored bits set
        kind(0, 0xFFFFFF),              // solid
        kind(7, 0xFFFFFF),              // kinds 3, 5, 7 without a normal
        kind(5, 0xFFFFFF),
        kind(2, 123456),                // nozzle chamber: index not dereferenced
        kind(0, 1),                     // fluid: index not dereferenced
        kind(6, 77),                    // even kinds with a normal are fluid
        0,
    };
    std::string text = "3 3 0\n";
    for (std::int32_t w : words) text += std::to_string(w) + " ";
    const std::string path = writeFile(dir + "mask.txt", text + "\n\n");
    std::vector<std::int32_t> plane(9, 0);
    ASSERT_TRUE(readBoundaryMask(path, MaskCheck{3, 3, &normals}, plane.data(), plane.size()));
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y) EXPECT_EQ(plane[y * 3 + x], words[x * 3 + y]) << x << "," << y;
    EXPECT_LT(words[3], 0);
    EXPECT_EQ(maskKind(words[3]), 7u);
    EXPECT_EQ(maskNormalIndex(words[1]), 0u);
}

TEST(BoundaryFiles, MalformedMasksAreRefusedNamingTheFileAndTheFirstBadEntry) {
    const std::string dir = freshDir();
    // Three normals, the third underflowing to zero length; reading stops at "x".
    const std::string normalsPath = writeFile(dir + "n.txt", "1 0\n0.5 0.5\n1e-46 1e-46\nx 1\n");
    const BoundaryNormals normals = readBoundaryNormals(normalsPath);
    ASSERT_EQ(normals.list.size(), 3u);
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;  // parts of the message
    };
    const std::string bandOk = std::to_string(kind(1, 1));
    const Case cases[] = {
        {"header does not match", "3 2 0\n0 0 0 0 0 0\n", {"size_x = 3, size_y = 2", "lattice 2 x 3"}},
        {"header too short", "2\n", {"header entry 2 (size_y) is missing"}},
        {"header not a number", "2 x 0\n", {"header entry 2 (size_y) on line 1", "\"x\""}},
        {"header sign written twice", "+-2 3 0\n", {"header entry 1 (size_x) on line 1", "\"+-2\""}},
        {"file ends early", "2 3 0\n0 0 0\n0 0\n", {"mask word 6 of 6 (cell x = 1, y = 2) is missing"}},
        {"fraction", "2 3 0\n0 0 0\n1.5 0 0\n", {"mask word 4 of 6 (cell x = 1, y = 0, line 3)", "\"1.5\""}},
        {"beyond 32 bits", "2 3 0\n0 2147483648 0 0 0 0\n", {"mask word 2 of 6", "\"2147483648\""}},
        {"text", "2 3 0\n0 0 abc 0 0 0\n", {"mask word 3 of 6", "\"abc\""}},
        {"sign written twice", "2 3 0\n0 0 0 +-1 0 0\n", {"mask word 4 of 6 (cell x = 1, y = 0, line 2)", "\"+-1\""}},
        {"two minus signs", "2 3 0\n0 0 0 0 --1 0\n", {"mask word 5 of 6", "\"--1\""}},
        {"control characters escaped", std::string("2 3 0\n0 0 0 0 0 a") + '\x1b' + std::string("b\0c\n", 4),
         {"mask word 6 of 6", "\"a\\x1Bb\\x00c\""}},
        {"endless token", "2 3 0\n0 " + std::string(5000, '7'), {"mask word 2 of 6", "more than 128 characters"}},
        {"word after the last cell", "2 3 0\n0 0 0\n0 0 0\n\n 7\n",
         {"\"7\" after the last of its 2 x 3 mask words (line 5)"}},
        {"normal index past the list", "2 3 0\n0 " + std::to_string(kind(1, 3)) + " 0 0 0 0\n",
         {"mask word 2 of 6 (cell x = 0, y = 1, line 2)", "normal index 3",
          "the normals file \"" + normalsPath + "\" holds 3 normals (reading stopped at line 4: \"x\" is not a number "
          "within single precision)"}},
        {"normal of zero length", "2 3 0\n" + bandOk + " " + std::to_string(kind(1, 2)) + " 0 0 0 0\n",
         {"mask word 2 of 6 (cell x = 0, y = 1, line 2) value 536870914 has mask kind 1 and normal index 2, but normal "
          "2 of the normals file \"" + normalsPath + "\" (line 3: x = 0, y = 0) has zero length"}},
        {"kind 3 with a normal", "2 3 0\n" + bandOk + " 0 0 0 " + std::to_string(kind(3, 0)) + " 0\n",
         {"mask word 5 of 6 (cell x = 1, y = 1", "mask kind 3 with normal index 0"}},
        {"kind 5 with a normal", "2 3 0\n" + std::to_string(kind(5, 1)) + " 0 0 0 0 0\n", {"mask kind 5"}},
        {"kind 7 with a normal", "2 3 0\n0 0 0 0 0 " + std::to_string(kind(7, 12)) + "\n", {"mask kind 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeFile(dir + "bad.txt", c.text);
        const std::string message = refusal(path, MaskCheck{2, 3, &normals}, 6);
        EXPECT_NE(message.find("Boundary mask file \"" + path + "\": "), std::string::npos) << message;
        for (const std::string& part : c.expected) EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

TEST(BoundaryFiles, MaskCannotWritePastItsPlaneAndAMissingFileIsNotAnError) {
    const std::string dir = freshDir();
    const std::string path = writeFile(dir + "mask.txt", "4 4 0\n" + std::string(32, ' ') + "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_NE(refusal(path, MaskCheck{4, 4, nullptr}, 8).find("do not fit the mask plane of 8 words"),
              std::string::npos);
    std::vector<std::int32_t> plane(8, 0);
    EXPECT_FALSE(readBoundaryMask(dir + "absent.txt", MaskCheck{4, 4, nullptr}, plane.data(), plane.size()));
    // A band cell names why it has no normal: no normals file, or one that did not open.
    const std::string band = writeFile(dir + "band.txt", "1 1 0 " + std::to_string(kind(1, 0)));
    EXPECT_NE(refusal(band, MaskCheck{1, 1, nullptr}).find("but no normals file was read"), std::string::npos);
    const BoundaryNormals gone = readBoundaryNormals(dir + "gone.txt");
    EXPECT_FALSE(gone.opened);
    EXPECT_NE(refusal(band, MaskCheck{1, 1, &gone}).find("\"" + dir + "gone.txt\" could not be opened"),
              std::string::npos);
}

TEST(BoundaryFiles, NormalsAreReadInPairsUntilAPairIsIncomplete) {
    const std::string dir = freshDir();
    struct Case {
        const char* text;
        std::vector<std::pair<float, float>> expected;
        std::vector<std::size_t> lines;
        std::string stop;
    };
    const std::string noNumber = " is not a number within single precision";
    const Case cases[] = {
        {"0.5 1 2", {{0.5f, 1.0f}}, {1}, "line 1: the last number has no y value"},
        {"1 2\n3 4\n", {{1, 2}, {3, 4}}, {1, 2}, ""},
        {"1\n2 3 4\n", {{1, 2}, {3, 4}}, {1, 2}, ""},
        {"1 2 x 3 4", {{1, 2}}, {1}, "line 1: \"x\"" + noNumber},
        {"1 2\n\n3 y", {{1, 2}}, {1}, "line 3: \"y\"" + noNumber},
        {"-1e-3 2.5e1 7", {{-1e-3f, 25.0f}}, {1}, "line 1: the last number has no y value"},
        {"+1.5 -2", {{1.5f, -2.0f}}, {1}, ""},
        {"1e-46 -1e-400", {{0.0f, -0.0f}}, {1}, ""},  // below float range: zero of that sign
        {"1e-40 3", {{1e-40f, 3.0f}}, {1}, ""},       // subnormal: kept
        {"1 2 +-1 3", {{1, 2}}, {1}, "line 1: \"+-1\"" + noNumber},
        {"1e39 1", {}, {}, "line 1: \"1e39\"" + noNumber},
        {"nan 1", {}, {}, "line 1: \"nan\"" + noNumber},
        {"1 inf", {}, {}, "line 1: \"inf\"" + noNumber},
        {"", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const BoundaryNormals normals = readBoundaryNormals(writeFile(dir + "n.txt", c.text));
        EXPECT_TRUE(normals.opened);
        ASSERT_EQ(normals.list.size(), c.expected.size());
        for (std::size_t i = 0; i < normals.list.size(); ++i) {
            EXPECT_EQ(normals.list[i].x, c.expected[i].first);
            EXPECT_EQ(normals.list[i].y, c.expected[i].second);
            EXPECT_EQ(std::signbit(normals.list[i].y), std::signbit(c.expected[i].second));
        }
        EXPECT_EQ(normals.lines, c.lines);
        EXPECT_EQ(normals.stop, c.stop);
    }
    const BoundaryNormals absent = readBoundaryNormals(dir + "absent.txt");
    EXPECT_FALSE(absent.opened);
    EXPECT_TRUE(absent.list.empty());
}

// Resident set of this process in KiB.
long residentKiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `body` in a child process that must exit with status 0 within 20 s;
// returns the child's resource usage. A reader that never returns is stopped.
rusage inChild(const std::function<bool()>& body) {
    rusage usage{};
    const pid_t child = fork();
    EXPECT_NE(child, -1);
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = wait4(child, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
        ADD_FAILURE() << "the read did not return within 20 s";
        return usage;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wrong or missing refusal";
    return usage;
}

// A FIFO (with no writer, so that opening it for reading would wait), a
// directory and devices are refused before any read, naming the file and the
// case key it comes from.
TEST(BoundaryFiles, OnlyRegularFilesAreRead) {
    const std::string dir = freshDir();
    ASSERT_EQ(mkfifo((dir + "mask.fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir + "folder");
    const std::pair<std::string, std::string> cases[] = {
        {dir + "mask.fifo", "is a FIFO, not a regular file"},
        {dir + "folder", "is a directory, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {"/dev/null", "is a character device, not a regular file"},
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        inChild([path = path, kind = kind] {
            const std::string mask = refusal(path, MaskCheck{16, 16, nullptr}, 256);
            std::string normals;
            try {
                readBoundaryNormals(path);
            } catch (const std::runtime_error& e) {
                normals = e.what();
            }
            return mask == "Boundary mask file \"" + path + "\" (case key boundary_files.boundary) " + kind &&
                   normals == "Boundary normals file \"" + path + "\" (case key boundary_files.normals) " + kind;
        });
    }
}

// A file without whitespace is refused at the first token, which is read up to
// a bounded length: a gigabyte of NUL bytes (a sparse file) costs no memory.
TEST(BoundaryFiles, ARunWithoutWhitespaceIsRefusedPromptlyWithBoundedMemory) {
    const std::string dir = freshDir();
    const std::string path = dir + "zeros";
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
        close(fd);
    }
    const long before = residentKiB();
    const rusage usage = inChild([&] {
        const bool mask = refusal(path, MaskCheck{16, 16, nullptr}, 256)
                              .find("header entry 1 (size_x) on line 1 is not a 64-bit integer: \"\\x00\\x00") !=
                          std::string::npos;
        const BoundaryNormals normals = readBoundaryNormals(path);
        return mask && normals.list.empty() && normals.stop.find("line 1: \"\\x00") == 0;
    });
    EXPECT_LT(usage.ru_maxrss - before, 64 * 1024) << "peak resident KiB " << usage.ru_maxrss << ", before " << before;
}

// Bytes this process has read through read() so far.
std::size_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::size_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Reads a mask whose `header` is followed by 16 MiB of valid words; returns
// the refusal and the bytes the reader took from the file.
std::pair<std::string, std::size_t> readLongFile(const std::string& dir, const std::string& header) {
    std::string filler;
    for (int i = 0; i < (8 << 20); ++i) filler += "0 ";
    const std::string path = writeFile(dir + "long.txt", header + filler);
    const std::size_t start = bytesRead();
    const std::string message = refusal(path, MaskCheck{16, 16, nullptr}, 256);
    return {message, bytesRead() - start};
}

TEST(BoundaryFiles, TheMaskIsStreamedHeaderFirstAndNoFurtherThanItsWords) {
    const std::string dir = freshDir();
    {
        const auto [message, read] = readLongFile(dir, "8 8 0\n");
        EXPECT_NE(message.find("header size_x = 8, size_y = 8 does not match the lattice 16 x 16"), std::string::npos)
            << message;
        EXPECT_LT(read, 1u << 20);
    }
    {
        const auto [message, read] = readLongFile(dir, "16 16 0\n");
        EXPECT_NE(message.find("\"0\" after the last of its 16 x 16 mask words (line 2)"), std::string::npos)
            << message;
        EXPECT_LT(read, 1u << 20);
    }
}

}  // namespace
