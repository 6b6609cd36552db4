#include "Utils/Configuration/output_checks.h"

#include <fmt/format.h>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Files/same_file.h"
#include "Utils/Files/temporary_name.h"

namespace config_detail {

namespace {

// The log files that a run writes in its logging folder.
constexpr const char* kFolderLogs[] = {"PreprocessPipeline.log", "Events.log", "Runtime.log", "Simulation.log",
                                       "casefile.log",           "memory.log", "cuda.log"};

enum class Kind { Input, Log, Snapshot, Video, Other };

// One file of the run, with the words a refusal names it by.
struct RunFile {
    Kind kind;
    std::string path;     // as its reader or writer opens it
    std::string subject;  // leads a refusal about it: `Case file "c": fields_to_rasterize.d.output = "v"`
    std::string object;   // follows "names": `the settings file "s"`
    std::string key;      // its key and value alone, for two files of one kind
    std::string given;    // a video's output as the case file writes it
};

const char* noun(Kind kind) {
    switch (kind) {
        case Kind::Log: return "log";
        case Kind::Snapshot: return "snapshot";
        case Kind::Video: return "video";
        default: return "file";
    }
}

class RunFiles {
public:
    RunFiles(const Config& config, const SettingsConfig& settings, const ValueChecks& check)
        : check_(check),
          outputPath_(config.output_path),
          settingsFile_("settings file " + quotedText(settings.source_path)),
          caseFile_("case file " + quotedText(check.path())) {}

    const std::string& caseFile() const { return caseFile_; }

    void input(const std::string& path, std::string object) {
        if (!path.empty()) files_.push_back({Kind::Input, path, "", std::move(object), "", ""});
    }
    void settingsLog(const std::string& path, const std::string& key, const std::string& what) {
        const std::string keyed = fmt::format("runtime.logging.{} = {}", key, quotedText(path));
        files_.push_back({Kind::Log, path, upper(settingsFile_) + ": " + keyed,
                          fmt::format("the {}, {} {}", what, settingsFile_, keyed), keyed, ""});
    }
    void folderLog(const std::string& folder, const char* name) {
        const std::string path = folder + name;
        const std::string keyed = fmt::format("runtime.logging.logging_folder = {}", quotedText(folder));
        files_.push_back({Kind::Log, path,
                          fmt::format("{}: the log file {} ({})", upper(settingsFile_), quotedText(path), keyed),
                          fmt::format("the log file {} of {} {}", quotedText(path), settingsFile_, keyed), keyed,
                          ""});
    }
    void startUpLog(const std::string& path) {
        files_.push_back({Kind::Log, path, "The start-up log " + quotedText(path),
                          "the start-up log " + quotedText(path), "", ""});
    }
    void snapshot(const char* section, const EventParse& event) {
        const std::string path = snapshotName(outputPath_, event.time);
        const std::string keyed = fmt::format("{}.{}.time = {}", section, escaped(event.name), event.time);
        const std::string from = fmt::format("output.path = {} followed by {}", quotedText(outputPath_), keyed);
        files_.push_back({Kind::Snapshot, path,
                          fmt::format("{}: the snapshot {} ({})", check_.file(), quotedText(path), from),
                          fmt::format("the snapshot {} ({})", quotedText(path), from), keyed, ""});
    }
    void video(const FieldRasterConfig& field) {
        const std::string keyed =
            fmt::format("fields_to_rasterize.{}.output = {}", escaped(field.name), quotedText(field.output));
        files_.push_back({Kind::Video, files::outputFile(field.output), check_.file() + ": " + keyed,
                          "the video of " + keyed, keyed, field.output});
    }
    void other(const RunOutput& output) {
        const std::string named = output.what + " " + quotedText(output.path);
        files_.push_back({Kind::Other, output.path, upper(named), named, "", ""});
    }

    // Refuses the first file written under too long a name, over an input,
    // or over another written file.
    void check() const {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const RunFile& f = files_[i];
            if (f.kind == Kind::Input) continue;
            const bool file = !f.path.empty();
            const std::size_t longest = file ? files::longestName(f.path) : 0;
            if (longest > files::kNameMax)
                check_.fail(fmt::format("{} holds a name of {} bytes, more than the {} bytes a file name may hold",
                                        f.subject, longest, files::kNameMax));
            for (const RunFile& g : files_) {
                if (file && g.kind == Kind::Input && files::sameFile(f.path, g.path))
                    check_.fail(fmt::format("{} names {}; the {} would replace it", f.subject, g.object, noun(f.kind)));
            }
            for (std::size_t j = 0; j < i; ++j) {
                const RunFile& g = files_[j];
                if (g.kind == Kind::Input) continue;
                // Two videos whose outputs are written alike write one target, a file or not.
                const bool videos = f.kind == Kind::Video && g.kind == Kind::Video;
                const bool same = (videos && f.given == g.given) ||
                                  (file && !g.path.empty() && files::sameFile(f.path, g.path));
                if (!same) continue;
                if (f.kind == Kind::Log && g.kind == Kind::Log) continue;  // their loggers share the file
                if (videos)
                    check_.fail(fmt::format("{} names the same file as {}; each video needs a file of its own",
                                            f.subject, g.key));
                if (f.kind == Kind::Snapshot && g.kind == Kind::Snapshot)
                    check_.fail(fmt::format("{}: {} and {} both write the snapshot {} (output.path = {} followed by "
                                            "the time); each snapshot needs a file of its own",
                                            check_.file(), g.key, f.key, quotedText(f.path), quotedText(outputPath_)));
                check_.fail(fmt::format("{} names {}; the {} would replace it", f.subject, g.object, noun(f.kind)));
            }
        }
    }

private:
    static std::string upper(std::string text) {
        if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    }

    const ValueChecks& check_;
    std::string outputPath_;
    std::string settingsFile_;
    std::string caseFile_;
    std::vector<RunFile> files_;
};

}  // namespace

void checkRunFiles(const Config& config, const SettingsConfig& settings, const std::vector<RunOutput>& others,
                   const ValueChecks& check) {
    RunFiles files(config, settings, check);
    files.input(settings.source_path, "the settings file " + quotedText(settings.source_path));
    files.input(check.path(), "the case file " + quotedText(check.path()));
    files.input(config.boundary_path, fmt::format("the boundary mask, {} boundary_files.boundary = {}",
                                                  files.caseFile(), quotedText(config.boundary_path)));
    files.input(config.normal_path, fmt::format("the boundary normals, {} boundary_files.normals = {}",
                                                files.caseFile(), quotedText(config.normal_path)));

    files.startUpLog("Runtime.log");
    files.settingsLog(settings.solver_log, "solver_log", "solver log");
    files.settingsLog(settings.memory_log, "memory_log", "memory log");
    for (const char* log : kFolderLogs) files.folderLog(settings.log_path, log);
    for (const EventParse& e : config.events)
        if (e.name != "EXT") files.snapshot("events", e);
    for (const EventParse& e : config.capture_events)
        if (e.name != "EXT") files.snapshot("capture_events", e);
    for (const FieldRasterConfig& f : config.fields_to_raster) files.video(f);
    for (const RunOutput& o : others) files.other(o);
    files.check();
}

std::vector<std::string> inputFiles(const std::string& settingsPath, const std::string& casePath,
                                    const Config* config) {
    std::vector<std::string> list = {settingsPath, casePath};
    if (config) {
        if (!config->boundary_path.empty()) list.push_back(config->boundary_path);
        if (!config->normal_path.empty()) list.push_back(config->normal_path);
    }
    return list;
}

}  // namespace config_detail
