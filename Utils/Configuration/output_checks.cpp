#include "Utils/Configuration/output_checks.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/yaml_keys.h"
#include "Utils/Files/encoder_names.h"
#include "Utils/Files/same_file.h"
#include "Utils/Files/temporary_name.h"

namespace config_detail {

namespace {

// The log files that a run writes in its logging folder.
constexpr const char* kFolderLogs[] = {"PreprocessPipeline.log", "Events.log", "Runtime.log", "Simulation.log",
                                       "casefile.log",           "memory.log", "cuda.log"};

enum class Kind { Input, Log, Snapshot, Video, Other };

constexpr std::size_t kNoOwner = static_cast<std::size_t>(-1);

// One file of the run, with the words a refusal names it by.
struct RunFile {
    Kind kind;
    std::string path;     // as its reader or writer opens it
    std::string subject;  // leads a refusal about it: `Case file "c": fields_to_rasterize.d.output = "v"`
    std::string object;   // follows "names": `the settings file "s"`
    std::string key;      // its key and value alone, for two files of one kind
    std::string given;    // a video's output as the case file writes it
    std::string refusal;  // why it is refused whatever the other files (a protocol, a name not known at load)
    std::size_t owner = kNoOwner;  // a video's first entry: the names one output can stand for share it
};

// The encoder command, when the settings file gives one that the render
// configuration can format; nothing otherwise (the render configuration
// refuses such a file itself).
std::optional<EncoderCommand> encoderCommand(const SettingsConfig& settings) {
    if (!settings.source_keys) return std::nullopt;
    try {
        return readEncoderCommand(Keys(ValueChecks("Settings", settings.source_path), settings.source_keys->root));
    } catch (const std::exception&) {
    } catch (const Refused&) {
    }
    return std::nullopt;
}

// The shader files the settings name (the egl back end reads them), each
// with the word its key begins with.
std::array<std::pair<std::string, const char*>, 3> shaders(const SettingsConfig& settings) {
    return {{{settings.compute_shader_path, "compute"},
             {settings.vertex_shader_path, "vertex"},
             {settings.fragment_shader_path, "fragment"}}};
}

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
          caseFile_("case file " + quotedText(check.path())),
          command_(encoderCommand(settings)) {}

    const std::string& caseFile() const { return caseFile_; }
    const std::string& settingsFile() const { return settingsFile_; }

    void input(const std::string& path, std::string object) {
        if (!path.empty()) files_.push_back({Kind::Input, path, "", std::move(object), "", "", ""});
    }
    void settingsLog(const std::string& path, const std::string& key, const std::string& what) {
        const std::string keyed = fmt::format("runtime.logging.{} = {}", key, quotedText(path));
        files_.push_back({Kind::Log, path, upper(settingsFile_) + ": " + keyed,
                          fmt::format("the {}, {} {}", what, settingsFile_, keyed), keyed, "", ""});
    }
    void folderLog(const std::string& folder, const char* name) {
        const std::string path = folder + name;
        const std::string keyed = fmt::format("runtime.logging.logging_folder = {}", quotedText(folder));
        files_.push_back({Kind::Log, path,
                          fmt::format("{}: the log file {} ({})", upper(settingsFile_), quotedText(path), keyed),
                          fmt::format("the log file {} of {} {}", quotedText(path), settingsFile_, keyed), keyed,
                          "", ""});
    }
    void startUpLog(const std::string& path) {
        files_.push_back({Kind::Log, path, "The start-up log " + quotedText(path),
                          "the start-up log " + quotedText(path), "", "", ""});
    }
    void snapshot(const char* section, const EventParse& event) {
        const std::string path = snapshotName(outputPath_, event.time);
        const std::string keyed = fmt::format("{}.{}.time = {}", section, escaped(event.name), event.time);
        const std::string from = fmt::format("output.path = {} followed by {}", quotedText(outputPath_), keyed);
        files_.push_back({Kind::Snapshot, path,
                          fmt::format("{}: the snapshot {} ({})", check_.file(), quotedText(path), from),
                          fmt::format("the snapshot {} ({})", quotedText(path), from), keyed, "", ""});
    }
    // The files a video writes are those its encoder writes: the output, or
    // the word the command composes with it when the command ends in a name
    // prefix, and each name that word can stand for (one function composes
    // it for this check and for the encoder). Without a command the output
    // is read as an argument of its own.
    void video(const FieldRasterConfig& field) {
        const std::string keyed =
            fmt::format("fields_to_rasterize.{}.output = {}", escaped(field.name), quotedText(field.output));
        const std::string subject = check_.file() + ": " + keyed;
        const files::EncoderTarget target = files::encoderTarget(command_ ? command_->formatted : " ", field.output);
        // The command as written, and as formatted when that differs.
        const std::string command =
            !command_ ? std::string()
            : command_->formatted == command_->args
                ? fmt::format("the encoder command ({} runtime.encoding.args = {})", settingsFile_,
                              quotedText(command_->args))
                : fmt::format("the encoder command ({} runtime.encoding.args = {}, formatted as {})", settingsFile_,
                              quotedText(command_->args), quotedText(command_->formatted));
        const std::size_t owner = files_.size();
        if (!target.unknown.empty()) {
            files_.push_back({Kind::Video, "", subject, "the video of " + keyed, keyed, field.output,
                              fmt::format("{}, which {} completes into a word whose file the run cannot know at load "
                                          "({}); {}",
                                          subject, command, target.unknown,
                                          target.option
                                              ? "write the option and the name apart, ending the command with a "
                                                "blank (such as \"sort -o \"), so that the output is an argument of "
                                                "its own"
                                              : "end the command with a blank, so that the output is an argument of "
                                                "its own, or with a plain path prefix (such as \"cat > vids/\")"),
                              owner});
            return;
        }
        for (const files::EncoderTarget::Name& name : target.names) {
            const bool first = files_.size() == owner;
            if (!first && name.file.empty() && name.protocol.empty()) continue;
            // How the command composes the name, when it does.
            std::string composed;
            std::string key = keyed;
            if (!target.ownArgument && (!name.file.empty() || !name.protocol.empty())) {
                // The name as the program reads it, the part of the word
                // before it, and the folder the command changed to.
                const std::string opened = files::outputFile(name.text);
                const std::string& shown = opened.empty() ? name.text : opened;
                const std::string before = target.word.substr(0, target.word.size() - shown.size());
                const std::string as = "written as " + quotedText(shown) +
                                       (before.empty() ? std::string() : " after " + quotedText(before)) +
                                       (name.folder.empty() ? std::string() : " in the folder " + quotedText(name.folder));
                composed = fmt::format(", {} by {}", as, command);
                key += " (" + as + ")";
            }
            std::string refusal;
            if (!name.protocol.empty())
                refusal = fmt::format("{}{} starts with the encoder protocol {}, through which the encoder writes a "
                                      "file the run cannot check or protect; name a file (or \"file:\" and a file), "
                                      "\"-\", \"pipe:\" or the URL of a network stream",
                                      subject, composed, quotedText(name.protocol + ":"));
            files_.push_back({Kind::Video, name.file, subject + composed, "the video of " + keyed + composed, key,
                              field.output, refusal, owner});
        }
    }
    void other(const RunOutput& output) {
        const std::string named = output.what + " " + quotedText(output.path);
        files_.push_back({Kind::Other, output.path, upper(named), named, "", "", ""});
    }

    // Refuses the first file written through a protocol whose file cannot be
    // known, under too long a name, over an input, or over another written
    // file. Each name is resolved once to the identity of its file, and
    // clashes are found with maps: the check is near linear in the number of
    // names, however many events a case holds.
    void check() const {
        files::FileIdentities identities;
        std::vector<std::string> identity(files_.size());
        std::unordered_map<std::string, std::size_t> inputs;   // identity -> first input
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (files_[i].path.empty()) continue;
            identity[i] = identities.of(files_[i].path);
            if (files_[i].kind == Kind::Input) inputs.emplace(identity[i], i);
        }
        std::unordered_map<std::string, std::size_t> written;  // identity -> first written file
        std::unordered_map<std::string, std::size_t> notLogs;  // identity -> first written file but a log
        std::unordered_map<std::string, std::size_t> videos;   // output as written -> first video
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const RunFile& f = files_[i];
            if (f.kind == Kind::Input) continue;
            if (!f.refusal.empty()) check_.fail(f.refusal);
            const bool file = !f.path.empty();
            const std::size_t longest = file ? files::longestName(f.path) : 0;
            if (longest > files::kNameMax)
                check_.fail(fmt::format("{} holds a name of {} bytes, more than the {} bytes a file name may hold",
                                        f.subject, longest, files::kNameMax));
            if (const auto input = file ? inputs.find(identity[i]) : inputs.end(); input != inputs.end())
                check_.fail(fmt::format("{} names {}; the {} would replace it", f.subject,
                                        files_[input->second].object, noun(f.kind)));
            // The first earlier file that is this one. Logs may share a file
            // with each other (their loggers share it); two videos whose
            // outputs are written alike write one target, a file or not.
            std::size_t j = kNone;
            if (file) {
                const auto& earlier = f.kind == Kind::Log ? notLogs : written;
                if (const auto at = earlier.find(identity[i]); at != earlier.end()) j = at->second;
            }
            if (f.kind == Kind::Video && f.owner == i)
                if (const auto at = videos.find(f.given); at != videos.end()) j = std::min(j, at->second);
            // The names one output can stand for are not two files.
            if (j != kNone && f.owner != kNoOwner && files_[j].owner == f.owner) j = kNone;
            if (j != kNone) {
                const RunFile& g = files_[j];
                if (f.kind == Kind::Video && g.kind == Kind::Video)
                    check_.fail(fmt::format("{} names the same file as {}; each video needs a file of its own",
                                            f.subject, g.key));
                if (f.kind == Kind::Snapshot && g.kind == Kind::Snapshot)
                    check_.fail(fmt::format("{}: {} and {} both write the snapshot {} (output.path = {} followed by "
                                            "the time); each snapshot needs a file of its own",
                                            check_.file(), g.key, f.key, quotedText(f.path), quotedText(outputPath_)));
                check_.fail(fmt::format("{} names {}; the {} would replace it", f.subject, g.object, noun(f.kind)));
            }
            if (file) {
                written.emplace(identity[i], i);
                if (f.kind != Kind::Log) notLogs.emplace(identity[i], i);
            }
            if (f.kind == Kind::Video && f.owner == i) videos.emplace(f.given, i);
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
    std::optional<EncoderCommand> command_;
    std::vector<RunFile> files_;
};

}  // namespace

EncoderCommand readEncoderCommand(const Keys& keys) {
    const ValueChecks& check = keys.check();
    const char* windowKeys[2] = {"runtime.rendering.render_window.x", "runtime.rendering.render_window.y"};
    const std::uint64_t size[2] = {keys.required<std::uint64_t>(windowKeys[0]),
                                   keys.required<std::uint64_t>(windowKeys[1])};
    for (int a = 0; a < 2; ++a) {
        if (size[a] < 1 || size[a] > std::numeric_limits<std::uint32_t>::max())
            check.bad(windowKeys[a], size[a], "is out of range (the window is at least 1 by 1)");
    }
    EncoderCommand command;
    command.width = static_cast<unsigned>(size[0]);
    command.height = static_cast<unsigned>(size[1]);
    command.args = keys.required<std::string>("runtime.encoding.args");
    try {
        command.formatted = files::formatEncoderCommand(command.args, command.width, command.height);
    } catch (const std::invalid_argument& e) {
        check.fail(fmt::format("{}: runtime.encoding.args = {} is refused: {}", check.file(), quotedText(command.args),
                               e.what()));
    }
    return command;
}

void checkRunFiles(const Config& config, const SettingsConfig& settings, const std::vector<RunOutput>& others,
                   const ValueChecks& check) {
    RunFiles files(config, settings, check);
    files.input(settings.source_path, "the settings file " + quotedText(settings.source_path));
    files.input(check.path(), "the case file " + quotedText(check.path()));
    files.input(config.boundary_path, fmt::format("the boundary mask, {} boundary_files.boundary = {}",
                                                  files.caseFile(), quotedText(config.boundary_path)));
    files.input(config.normal_path, fmt::format("the boundary normals, {} boundary_files.normals = {}",
                                                files.caseFile(), quotedText(config.normal_path)));
    for (const auto& [path, key] : shaders(settings))
        files.input(path, fmt::format("the {} shader, {} runtime.rendering.{}_shader = {}", key, files.settingsFile(),
                                      key, quotedText(path)));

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
                                    const Config* config, const SettingsConfig* settings) {
    std::vector<std::string> list = {settingsPath, casePath};
    if (config) {
        if (!config->boundary_path.empty()) list.push_back(config->boundary_path);
        if (!config->normal_path.empty()) list.push_back(config->normal_path);
    }
    if (settings)
        for (const auto& shader : shaders(*settings))
            if (!shader.first.empty()) list.push_back(shader.first);
    return list;
}

}  // namespace config_detail
