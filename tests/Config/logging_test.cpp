// Load wrappers, parameter tables and the shared-file loggers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "Utils/Configuration/Log.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/load_wrappers.h"
#include "Utils/Configuration/logging.h"
#include "config_test_support.h"

namespace {

using namespace config_test;

// A message-only logger on a string, for checking exact lines.
struct StringLogger {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    explicit StringLogger(const std::string& pattern = "%l|%v") {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        logger = std::make_shared<spdlog::logger>("string", sink);
        logger->set_pattern(pattern);
    }
};

TEST(LoadWrappers, EachWrapperReportsAFailureItsOwnWayAndKeepsEarlierAssignments) {
    struct Case {
        const char* wrapper;
        std::string expectedLog;
        bool throwsFixedError;
    } cases[] = {
        {"required", "error|Thread Configuration could not be loaded. Reason: bad key\n", true},
        {"optional", "info|Thread Configuration\n", false},
        {"warn", "warning|Thread Configuration Reason: bad key\n", false},
        {"fallback", "warning|Thread Configuration Reason: bad key\n", false},
    };
    for (const auto& c : cases) {
        StringLogger log;
        int assigned = 0;
        int fallbackRan = 0;
        std::string logBeforeFallback = "unset";
        auto step = [&] {
            assigned = 1;  // assigned before the failing key: kept
            throw std::runtime_error("bad key");
        };
        const std::string wrapper = c.wrapper;
        std::string thrown;
        try {
            if (wrapper == "required") loadRequired(log.logger, "Thread Configuration", step);
            if (wrapper == "optional") loadOptional(log.logger, "Thread Configuration", step);
            if (wrapper == "warn") loadOptionalWarn(log.logger, "Thread Configuration", step);
            if (wrapper == "fallback")
                loadOptionalWithFallback(log.logger, "Thread Configuration", step, [&] {
                    ++fallbackRan;
                    logBeforeFallback = log.out.str();
                });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(log.out.str(), c.expectedLog) << c.wrapper;
        // The fixed error, followed by the cause that the log holds.
        EXPECT_EQ(thrown, c.throwsFixedError ? "Error loading settings. Check Runtime.log: Thread Configuration could "
                                               "not be loaded. Reason: bad key"
                                             : "")
            << c.wrapper;
        EXPECT_EQ(assigned, 1) << c.wrapper;
        if (wrapper == "fallback") {
            EXPECT_EQ(fallbackRan, 1);
            EXPECT_EQ(logBeforeFallback, "");  // the fallback runs before the warning is written
        }
    }
}

// A reason from outside (the parser's message) can hold any bytes: the line
// logged and the error thrown keep no control character and stay valid UTF-8.
TEST(LoadWrappers, ReasonsAreEscaped) {
    const auto step = [] { throw std::runtime_error("bad\nline\r\x01 \xff\xc3 \xce\xbc"); };
    const std::string escaped = "bad\\nline\\r\\x01 \\xFF\\xC3 \xce\xbc";
    for (const char* wrapper : {"required", "warn", "fallback"}) {
        SCOPED_TRACE(wrapper);
        StringLogger log("%v");
        std::string thrown;
        try {
            if (std::string(wrapper) == "required") loadRequired(log.logger, "Step", step);
            if (std::string(wrapper) == "warn") loadOptionalWarn(log.logger, "Step", step);
            if (std::string(wrapper) == "fallback") loadOptionalWithFallback(log.logger, "Step", step, [] {});
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        if (std::string(wrapper) == "required") {
            EXPECT_EQ(log.out.str(), "Step could not be loaded. Reason: " + escaped + "\n");
            EXPECT_EQ(thrown, "Error loading settings. Check Runtime.log: Step could not be loaded. Reason: " + escaped);
        } else {
            EXPECT_EQ(log.out.str(), "Step Reason: " + escaped + "\n");
        }
    }
}

TEST(LoadWrappers, SuccessLogsNothingAndForeignExceptionsPassThrough) {
    StringLogger log;
    int runs = 0;
    loadRequired(log.logger, "a", [&] { ++runs; });
    loadOptional(log.logger, "b", [&] { ++runs; });
    loadOptionalWarn(log.logger, "c", [&] { ++runs; });
    loadOptionalWithFallback(log.logger, "d", [&] { ++runs; }, [&] { runs += 100; });
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(log.out.str(), "");

    EXPECT_THROW(loadRequired(log.logger, "x", [] { throw 42; }), int);
    EXPECT_THROW(loadOptional(log.logger, "x", [] { throw 42; }), int);
    EXPECT_THROW(loadOptionalWithFallback(log.logger, "x", [] { throw 42; }, [] {}), int);
    EXPECT_EQ(log.out.str(), "");
}

// Without the periodic flush, so that what stays buffered until an explicit
// flush can be seen.
class FileLoggers : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        logging::holdPeriodicFlush(true);
    }
    void TearDown() override {
        logging::holdPeriodicFlush(false);
        ScratchDir::TearDown();
    }
};

TEST_F(FileLoggers, RequiredFailureIsFlushedToTheFileAtOnce) {
    auto logger = logging::createFileLogger("rl", "Runtime.log");
    logger->info("before");  // buffered until the error's flush
    EXPECT_EQ(readFile("Runtime.log"), "");
    EXPECT_THROW(loadRequired(logger, "Debug mode flag", [] { throw std::out_of_range("no key"); }),
                 std::runtime_error);
    const auto lines = readLines("Runtime.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[rl] [info] before"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[rl] [error] Debug mode flag could not be loaded. Reason: no key"), std::string::npos)
        << lines[1];
}

TEST_F(FileLoggers, LoggersOnOneFileShareItWithoutTruncatingAndKeepTheirPatterns) {
    std::ofstream("Runtime.log") << "stale line of an earlier run\n";
    auto rl = logging::createFileLogger("rl", "Runtime.log");
    rl->info("start-up");
    rl->flush();
    // The same file spelled differently, opened after lines were written.
    auto rt = logging::createFileLogger("rtLog", (work() / "." / "Runtime.log").string());
    rt->set_pattern("%v");
    rt->info("raw");
    rl->info("after");
    rt->flush();
    rl->flush();
    const auto lines = readLines("Runtime.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[rl] [info] start-up"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "raw");
    EXPECT_NE(lines[2].find("[rl] [info] after"), std::string::npos) << lines[2];
    EXPECT_EQ(logging::openFileCount(), 1u);

    // A second logger under a taken name fails before it touches any file.
    std::ofstream("other.log") << "keep\n";
    EXPECT_THROW(logging::createFileLogger("rl", "other.log"), spdlog::spdlog_ex);
    EXPECT_EQ(readFile("other.log"), "keep\n");
    EXPECT_THROW(Log("other.log", "rtLog"), spdlog::spdlog_ex);
    EXPECT_EQ(logging::openFileCount(), 1u);
}

// A link whose target does not exist yet names that target: its logger and
// the target's share one file, as the load's check of a run's files assumes.
TEST_F(FileLoggers, ALoggerThroughALinkToAFileNotYetWrittenSharesIt) {
    fs::create_symlink("target.log", "link.log");
    auto viaLink = logging::createFileLogger("viaLink", "link.log");
    viaLink->set_pattern("%v");
    viaLink->info("first");
    viaLink->flush();
    auto direct = logging::createFileLogger("direct", "target.log");
    direct->set_pattern("%v");
    direct->info("second");
    direct->flush();
    EXPECT_EQ(readLines("target.log"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(logging::openFileCount(), 1u);
}

TEST_F(FileLoggers, ConcurrentLoggersOnOneFileWriteWholeLines) {
    auto a = logging::createFileLogger("gaussianLog", "logs/PreprocessPipeline.log");
    auto b = logging::createFileLogger("monitor", "logs/PreprocessPipeline.log");
    a->set_pattern("%v");
    b->set_pattern("%v");
    constexpr int kLines = 2000;
    std::thread ta([&] {
        for (int i = 0; i < kLines; ++i) a->info("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa {}", i);
    });
    std::thread tb([&] {
        for (int i = 0; i < kLines; ++i) b->info("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb {}", i);
    });
    ta.join();
    tb.join();
    a->flush();
    const auto lines = readLines("logs/PreprocessPipeline.log");
    ASSERT_EQ(lines.size(), 2u * kLines);
    int nextA = 0, nextB = 0;
    for (const auto& line : lines) {
        if (line.rfind("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ", 0) == 0) {
            EXPECT_EQ(line, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa " + std::to_string(nextA++));
        } else {
            EXPECT_EQ(line, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb " + std::to_string(nextB++));
        }
    }
    EXPECT_EQ(nextA, kLines);
    EXPECT_EQ(nextB, kLines);
}

// What a run leaves in its logs reaches every file when the run ends, without
// waiting for process exit.
TEST_F(FileLoggers, FlushAllWritesOutEveryFile) {
    auto a = logging::createFileLogger("solverLog11", "logs/solver.log");
    auto b = logging::createFileLogger("casefile_log", "logs/casefile.log");
    auto c = logging::createFileLogger("eventLog", "logs/Events.log");
    a->info("step");
    b->info("table");
    EXPECT_EQ(readFile("logs/solver.log"), "");
    logging::flushAll();
    EXPECT_NE(readFile("logs/solver.log").find("[solverLog11] [info] step"), std::string::npos);
    EXPECT_NE(readFile("logs/casefile.log").find("[casefile_log] [info] table"), std::string::npos);
    EXPECT_EQ(readFile("logs/Events.log"), "");
}

// A run that is killed leaves its logs up to about its last second: a warning
// or an error reaches the file at once, any other line within a second or so.
class LiveFileLoggers : public ScratchDir {};

TEST_F(LiveFileLoggers, WarningsReachTheFileAtOnceAndOtherLinesWithinASecond) {
    auto a = logging::createFileLogger("solverLog11", "logs/solver.log");
    auto b = logging::createFileLogger("simlog", "logs/Simulation.log");
    a->info("precision table");
    const auto written = std::chrono::steady_clock::now();
    b->warn("slow frame");
    EXPECT_NE(readFile("logs/Simulation.log").find("[simlog] [warning] slow frame"), std::string::npos);
    b->error("device error");
    EXPECT_NE(readFile("logs/Simulation.log").find("[simlog] [error] device error"), std::string::npos);
    // The periodic flush every second; the bound leaves room for a busy machine.
    while (readFile("logs/solver.log").empty() && std::chrono::steady_clock::now() - written < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(readFile("logs/solver.log").find("[solverLog11] [info] precision table"), std::string::npos);
}

// The end of a run: its loggers' names are free again and the next run's
// logger on the same file truncates it; the library's default logger stays.
TEST_F(FileLoggers, ResetFreesTheNamesAndFilesOfTheRunOnly) {
    const std::shared_ptr<spdlog::logger> fallback = spdlog::default_logger();
    ASSERT_NE(fallback, nullptr);
    logging::createFileLogger("rl", "Runtime.log")->info("first run");
    logging::flushAll();
    logging::resetFileLoggers();
    EXPECT_EQ(spdlog::get("rl"), nullptr);
    EXPECT_EQ(logging::openFileCount(), 0u);
    EXPECT_EQ(spdlog::default_logger(), fallback);

    auto rl = logging::createFileLogger("rl", "Runtime.log");
    rl->info("second run");
    rl->flush();
    const auto lines = readLines("Runtime.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[rl] [info] second run"), std::string::npos) << lines[0];
}

TEST_F(FileLoggers, UnopenableFileFailsWithTheLibraryErrorAndRegistersNothing) {
    std::ofstream("blocker") << "a file where a folder is expected\n";
    EXPECT_THROW(logging::createFileLogger("x", "blocker/x.log"), spdlog::spdlog_ex);
    EXPECT_EQ(logging::openFileCount(), 0u);
    EXPECT_EQ(spdlog::get("x"), nullptr);
}

// A log file that the settings place and that cannot be opened names the
// settings key its path comes from, with the value and the settings file.
TEST_F(FileLoggers, UnopenableSettingsLogFilesNameTheirKey) {
    auto rl = logging::createFileLogger("rl", "Runtime.log");
    testing::internal::CaptureStdout();
    SettingsConfig settings(fixture("settings.yaml"), rl);
    testing::internal::GetCapturedStdout();
    std::ofstream("blocker") << "a file where a folder is expected\n";
    settings.log_path = "blocker/";
    settings.solver_log = "blocker/solver.log";
    fs::create_directory("memory.log");
    settings.memory_log = "memory.log";
    const std::string file = "settings file \"" + fixture("settings.yaml") + "\"";
    struct Case {
        const char* what;
        std::function<void()> create;
        std::string expected;  // start of the message
    };
    const Case cases[] = {
        {"logging folder", [&] { createFolderLogger(settings, "eventLog", "Events.log"); },
         "Log file \"blocker/Events.log\" (runtime.logging.logging_folder = \"blocker/\" in " + file +
             ") could not be opened: "},
        {"solver log", [&] { createKeyedLogger(settings, "solverLog11", "solver_log"); },
         "Log file \"blocker/solver.log\" (runtime.logging.solver_log = \"blocker/solver.log\" in " + file +
             ") could not be opened: "},
        {"memory log", [&] { createKeyedLogger(settings, "MemoryLog", "memory_log"); },
         "Log file \"memory.log\" (runtime.logging.memory_log = \"memory.log\" in " + file + ") could not be opened: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.create();
            ADD_FAILURE() << "opened";
        } catch (const spdlog::spdlog_ex& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
        }
    }
    // A taken name is still refused with the library's own text.
    try {
        createFolderLogger(settings, "rl", "Other.log");
        ADD_FAILURE() << "registered twice";
    } catch (const spdlog::spdlog_ex& e) {
        EXPECT_EQ(std::string(e.what()), "logger with name 'rl' already exists");
    }
}

TEST_F(FileLoggers, LogsRegistersTheCudaLoggerOnItsFile) {
    Logs logs("logs/cuda.log");
    EXPECT_EQ(spdlog::get("cuda"), logs.cudaLog.logger);
    EXPECT_TRUE(fs::exists("logs/cuda.log"));
    EXPECT_EQ(logs.cudaLog.separator, std::string(60, '-'));
}

// Tables: character widths, not bytes.
TEST(ParameterTables, LayoutWidthsCountCharactersAndLongValuesWiden) {
    StringLogger log("%v");
    writeParameterTable(*log.logger, "Computed Parameters",
                        {{"β", "0.12345", ""}, {"Δx", "1.000000e-04", "m"}, {"Gas Constant", "287.00000", "J/(kg·K)"},
                         {"long", std::string(35, '9'), "-"}},
                        60, 20, 30, 5, std::string(60, '-'));
    std::vector<std::string> lines;
    std::stringstream ss(log.out.str());
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], std::string(20, ' ') + "Computed Parameters" + std::string(21, ' '));
    EXPECT_EQ(lines[2], std::string(60, '-'));
    EXPECT_EQ(lines[3], " β" + std::string(19, ' ') + "  " + std::string(23, ' ') + "0.12345" + "  " + std::string(5, ' ') + " ");
    EXPECT_EQ(lines[4], " Δx" + std::string(18, ' ') + "  " + std::string(18, ' ') + "1.000000e-04" + "  m     ");
    // A unit longer than its column widens the row.
    EXPECT_EQ(lines[5], " Gas Constant        " + std::string(2 + 21, ' ') + "287.00000  J/(kg·K) ");
    EXPECT_EQ(lines[6], " long" + std::string(16, ' ') + "  " + std::string(35, '9') + "  -     ");
    EXPECT_EQ(lines[7], std::string(60, '-'));
}

TEST(ParameterTables, EmptyTableStillWritesTitleAndBothSeparators) {
    StringLogger log("%v");
    writeParameterTable(*log.logger, "T", {}, 60, 20, 30, 5, std::string(60, '-'));
    EXPECT_EQ(log.out.str(), "\n" + std::string(29, ' ') + "T" + std::string(30, ' ') + "\n" + std::string(60, '-') +
                                 "\n" + std::string(60, '-') + "\n");
}

}  // namespace

namespace {

// While new files are held, nothing is opened or truncated; on release the
// held files open in the order they were named, with their lines, and a held
// file that is one of the run's inputs (however spelled) is never opened.
TEST_F(FileLoggers, HeldFilesOpenOnReleaseWithTheirLinesButNeverOverAnInput) {
    std::ofstream("input.yaml") << "keep: 1\n";
    std::ofstream("logs/solver.log") << "an earlier log\n";
    logging::holdNewFiles();
    auto a = logging::createFileLogger("a", "logs/solver.log");
    auto b = logging::createFileLogger("b", "./input.yaml");
    a->set_pattern("%v");
    a->info("first");
    a->warn("second");  // a warning flushes; a held file has nothing to flush to yet
    b->error("never written");
    EXPECT_EQ(readFile("logs/solver.log"), "an earlier log\n");
    EXPECT_EQ(logging::openFileCount(), 0u);

    logging::releaseHeldFiles({"input.yaml"});
    a->info("third");
    b->error("dropped too");
    a->flush();
    b->flush();
    EXPECT_EQ(readFile("logs/solver.log"), "first\nsecond\nthird\n");
    EXPECT_EQ(readFile("input.yaml"), "keep: 1\n");
    EXPECT_EQ(logging::openFileCount(), 1u);

    // Released, new files open at once again.
    auto c = logging::createFileLogger("c", "logs/other.log");
    EXPECT_TRUE(fs::exists("logs/other.log"));
}

// Released after a refusal whose input names are not all known, a held file
// that exists is replaced only when it is a log of this system: any other
// (it may be an input the run never named) is left as it is.
TEST_F(FileLoggers, HeldFilesReleasedKeepingFilesThatAreNoLogs) {
    struct Case {
        const char* what;
        std::function<void()> prepare;  // what lies at "Runtime.log" before the run
        bool replaced;
    };
    const std::string earlierRun = "[2024-05-01 12:00:00.000] [rl] [info] Loading Settings\n";
    const std::vector<Case> cases = {
        {"no file", [] {}, true},
        {"a log of an earlier run", [&] { std::ofstream("Runtime.log") << earlierRun; }, true},
        {"a mask", [] { std::ofstream("Runtime.log") << "16 16 1\n0 0 0\n"; }, false},
        {"an empty file", [] { std::ofstream("Runtime.log"); }, false},
        {"a line much like a log's", [] { std::ofstream("Runtime.log") << "[2024-05-01 12:00:00] [rl] x\n"; }, false},
        {"a link to a mask", [] {
             std::ofstream("mask.txt") << "16 16 1\n";
             fs::create_symlink("mask.txt", "Runtime.log");
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logging::resetFileLoggers();
        fs::remove("Runtime.log");
        fs::remove("mask.txt");
        c.prepare();
        const std::string before = fs::is_regular_file("Runtime.log") ? readFile("Runtime.log") : "";
        logging::holdNewFiles();
        auto rl = logging::createFileLogger("rl", "Runtime.log");
        rl->error("refused");
        logging::releaseHeldFiles({"settings.yaml"}, logging::ExistingFiles::KeepUnlessLog);
        rl->flush();
        if (c.replaced) {
            EXPECT_NE(readFile("Runtime.log").find("[rl] [error] refused\n"), std::string::npos);
            EXPECT_EQ(readFile("Runtime.log").find("Loading Settings"), std::string::npos);
        } else if (fs::is_regular_file("Runtime.log")) {
            EXPECT_EQ(readFile("Runtime.log"), before);
        }
        EXPECT_EQ(logging::openFileCount(), c.replaced ? 1u : 0u);
    }
}

// A held file that cannot be opened fails at its release, naming the file and
// where its name comes from; the other held files still open.
TEST_F(FileLoggers, AHeldFileThatCannotBeOpenedFailsAtItsRelease) {
    logging::holdNewFiles();
    auto a = logging::createFileLogger("a", "input.yaml/casefile.log", "runtime.logging.logging_folder = \"x\"");
    std::ofstream("input.yaml") << "keep: 1\n";
    auto b = logging::createFileLogger("b", "logs/solver.log");
    b->info("held");
    try {
        logging::releaseHeldFiles();
        ADD_FAILURE() << "released";
    } catch (const spdlog::spdlog_ex& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Log file \"input.yaml/casefile.log\" (runtime.logging.logging_folder = "
                                              "\"x\") could not be opened: ",
                                              0),
                  0u)
            << e.what();
    }
    b->flush();
    EXPECT_NE(readFile("logs/solver.log").find("held"), std::string::npos);
}

}  // namespace
