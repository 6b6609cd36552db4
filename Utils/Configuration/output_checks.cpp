#include "Utils/Configuration/output_checks.h"

#include <filesystem>
#include <optional>

#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Files/temporary_name.h"

namespace config_detail {

namespace {

namespace fs = std::filesystem;

// The log files that a run writes in its logging folder.
constexpr const char* kFolderLogs[] = {"PreprocessPipeline.log", "Events.log", "Runtime.log", "Simulation.log",
                                       "casefile.log",           "memory.log", "cuda.log"};

// Both name one file: the same absolute path once "." and ".." and links to
// existing folders and files are followed, or the same existing file.
bool sameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (!files::plainFileName(a) || !files::plainFileName(b)) return false;
    std::error_code ea, eb;
    const fs::path ra = fs::weakly_canonical(fs::absolute(a, ea), ea);
    const fs::path rb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    if (!ea && !eb && ra == rb) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

void checkVideoOutputs(const std::vector<FieldRasterConfig>& fields, const SettingsConfig& settings,
                       const ValueChecks& check) {
    auto key = [](const FieldRasterConfig& f) { return "fields_to_rasterize." + escaped(f.name) + ".output"; };
    auto value = [](const std::string& v) { return quotedText(v); };
    const std::string settingsFile = "settings file " + quotedText(settings.source_path);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldRasterConfig& f = fields[i];
        const std::string what = fmt::format("{}: {} = {}", check.file(), key(f), value(f.output));
        for (std::size_t j = 0; j < i; ++j) {
            if (sameFile(fields[j].output, f.output))
                check.fail(fmt::format("{} names the same file as {} = {}; each video needs a file of its own", what,
                                       key(fields[j]), value(fields[j].output)));
        }
        auto refuseOver = [&](const std::string& whose) {
            check.fail(fmt::format("{} names {}; the video would replace it", what, whose));
        };
        if (sameFile(f.output, settings.source_path)) refuseOver("the " + settingsFile);
        if (sameFile(f.output, check.path())) refuseOver("the case file " + quotedText(check.path()));
        if (sameFile(f.output, "Runtime.log")) refuseOver("the start-up log \"Runtime.log\"");
        if (sameFile(f.output, settings.solver_log))
            refuseOver(fmt::format("the solver log, {} runtime.logging.solver_log = {}", settingsFile,
                                   value(settings.solver_log)));
        if (sameFile(f.output, settings.memory_log))
            refuseOver(fmt::format("the memory log, {} runtime.logging.memory_log = {}", settingsFile,
                                   value(settings.memory_log)));
        for (const char* log : kFolderLogs) {
            if (sameFile(f.output, settings.log_path + log))
                refuseOver(fmt::format("the log file {} of {} runtime.logging.logging_folder = {}",
                                       value(settings.log_path + log), settingsFile, value(settings.log_path)));
        }
    }
}

}  // namespace config_detail
