#include "Utils/Configuration/yaml_keys.h"

#include <yaml-cpp/depthguard.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ios>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "Utils/Configuration/input_files.h"
#include "Utils/Configuration/yaml_prescan.h"

namespace config_detail {

namespace {

constexpr std::size_t kShownLength = 60;

// A collection in flow style ("[1, 2]", "{a: 1}"), cut once it is longer than
// a message shows (and at a bounded depth).
void appendFlow(std::string& out, const YAML::Node& node, int depth) {
    if (out.size() > kShownLength) return;
    if (!node.IsDefined() || node.IsNull()) {
        out += "~";
    } else if (node.IsScalar()) {
        out += node.Scalar();
    } else if (depth > 8) {
        out += "...";
    } else if (node.IsSequence()) {
        out += "[";
        bool first = true;
        for (const YAML::Node& item : node) {
            if (!first) out += ", ";
            first = false;
            appendFlow(out, item, depth + 1);
            if (out.size() > kShownLength) return;
        }
        out += "]";
    } else if (node.IsMap()) {
        out += "{";
        bool first = true;
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            appendFlow(out, it->first, depth + 1);
            out += ": ";
            appendFlow(out, it->second, depth + 1);
            if (out.size() > kShownLength) return;
        }
        out += "}";
    }
}

// Bytes of the character starting at text[i]: a lead byte and the
// continuation bytes after it (at most four in all).
std::size_t characterLength(const std::string& text, std::size_t i) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(text[i]) < 0x80) return n;
    while (n < 4 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    return n;
}

// `text` escaped and, when that is longer than a message shows, cut between
// two characters (never inside a multi-byte character or an escape) and
// marked with "...".
std::string shownText(const std::string& text) {
    const std::string whole = escaped(text);
    if (whole.size() <= kShownLength) return whole;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = characterLength(text, i);
        const std::string piece = escaped(text.substr(i, n));
        if (out.size() + piece.size() > kShownLength) break;
        out += piece;
        i += n;
    }
    return out + "...";
}

// Reads and parses the opened file `file` (at most the input file limit).
YAML::Node parseFile(const ValueChecks& check, input_files::OpenedFile& file) {
    const std::string& path = check.path();
    constexpr std::uint64_t limit = input_files::kMaxConfigFileBytes;
    // Read straight from the file buffer: its read error is thrown from here,
    // where copying into a stream would only mark the copy as failed and
    // leave a cut text to parse.
    std::string textOfFile;
    try {
        std::streambuf* in = file.stream->rdbuf();
        char chunk[1 << 16];
        for (std::streamsize n; (n = in->sgetn(chunk, sizeof chunk)) > 0;) {
            textOfFile.append(chunk, static_cast<std::size_t>(n));
            if (textOfFile.size() > limit)
                throw std::runtime_error(fmt::format("{} grew while it was read to more than the {} MiB an input file "
                                                     "may hold",
                                                     quotedText(path), limit >> 20));
        }
    } catch (const std::ios_base::failure& e) {
        throw std::runtime_error(quotedText(path) + " could not be read: " + escaped(e.what()));
    }
    // The parser reads a lone CR as an ordinary character: a line that ends
    // so is joined to the next, whose keys would read as missing or be
    // swallowed by a comment.
    if (linesEndInCrAlone(textOfFile))
        throw KeyError(fmt::format("{} has lines that end in CR alone; the loaders read LF or CR LF line ends",
                                   quotedText(path)));
    // The text is checked before a tree is built: its node count and nesting
    // are bounded, and it holds one document. Its tokens first, by their
    // bytes (the parser's scanner may read a whole line or flow collection of
    // them before its first event), then the whole text event by event.
    YamlTextCheck shape = prescanYamlText(textOfFile);
    if (!shape.tooManyNodes && shape.tooDeepAtLine == 0) {
        std::istringstream text(textOfFile);
        try {
            shape = checkYamlText(text);
        } catch (const YAML::DeepRecursion& e) {
            shape.tooDeepAtLine = static_cast<std::size_t>(e.mark.line) + 1;
        } catch (const YAML::ParserException& e) {
            throw KeyError(quotedText(path) + " is not valid YAML: " + e.what());
        }
    }
    if (shape.tooManyNodes)
        throw std::runtime_error(fmt::format("{} ({} bytes) is too large to load: it holds more than {} YAML nodes",
                                             quotedText(path), textOfFile.size(), kMaxYamlNodes));
    if (shape.tooDeepAtLine != 0)
        throw KeyError(fmt::format("{} is nested too deeply at line {}: more than {} levels of mappings and sequences",
                                   quotedText(path), shape.tooDeepAtLine, kMaxYamlDepth));
    if (shape.secondDocumentLine != 0)
        throw KeyError(fmt::format("{} holds a second YAML document, starting at line {}; the file must hold one",
                                   quotedText(path), shape.secondDocumentLine));
    YAML::Node root;
    try {
        root = YAML::Load(textOfFile);
    } catch (const YAML::ParserException& e) {
        throw KeyError(quotedText(path) + " is not valid YAML: " + e.what());
    }
    if (!shape.duplicate.empty()) check.fail(check.file() + ": " + shape.duplicate);
    return root;
}

}  // namespace

YAML::Node loadYamlFile(const ValueChecks& check) {
    const std::string& path = check.path();
    input_files::OpenedFile file = input_files::openRegularFile(path);
    if (!file.stream) throw std::runtime_error(quotedText(path) + " " + file.problem);
    // The whole text is held in memory: a file beyond the limit is refused
    // before it is read, and one that grows past it while it is read, then.
    constexpr std::uint64_t limit = input_files::kMaxConfigFileBytes;
    if (file.size > limit)
        throw std::runtime_error(fmt::format("{} is {} bytes ({:.1f} MiB), more than the {} MiB an input file may hold",
                                             quotedText(path), file.size, static_cast<double>(file.size) / 1048576.0,
                                             limit >> 20));
    try {
        return parseFile(check, file);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(fmt::format("{} ({} bytes) is too large to load: its parse needs more memory than is "
                                             "available",
                                             quotedText(path), file.size));
    }
}

std::string shownNode(const YAML::Node& node) {
    if (!node.IsDefined()) return "(missing)";
    if (node.IsNull()) return "null";
    if (node.IsScalar()) {
        const std::string& s = node.Scalar();
        if (s.size() <= kShownLength) return quotedText(s);
        std::size_t cut = kShownLength;  // back to the start of the character there
        for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
        return quotedText(s.substr(0, cut)) + "...";
    }
    std::string flow;
    appendFlow(flow, node, 0);
    return shownText(flow);
}

YAML::Node Keys::find(const std::string& key, std::string& malformed) const {
    record(key);
    return lookup(key, malformed);
}

YAML::Node Keys::lookup(const std::string& key, std::string& malformed) const {
    YAML::Node node = root_;
    std::string walked;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node.IsMap()) {
            if (node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
            malformed = check_.file() + ": " + (walked.empty() ? std::string("the top level") : walked) + " = " +
                        shownNode(node) + " is not a mapping (it should hold " + key + ")";
            return YAML::Node(YAML::NodeType::Undefined);
        }
        const YAML::Node& parent = node;
        const YAML::Node child = parent[part];
        if (!child.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
        node.reset(child);
        if (dot == std::string::npos) return node;
        walked = key.substr(0, dot);
        start = dot + 1;
    }
}

void Keys::refuseNullPath(const YAML::Node& node, const std::string& key) const {
    if (node.IsDefined() && node.IsNull()) check_.fail(check_.file() + ": " + key + " = null is not a file name");
}

void Keys::refuseNul(const std::string& value, const std::string& key) const {
    if (value.find('\0') != std::string::npos)
        check_.fail(check_.file() + ": " + key + " = " + quotedText(value) + " holds a NUL character");
}

std::string Keys::path(const std::string& key, bool required) const {
    std::string malformed;
    const YAML::Node node = find(key, malformed);
    if (malformed.empty()) refuseNullPath(node, key);
    std::string value = required ? this->required<std::string>(key) : optional<std::string>(key);
    refuseNul(value, key);
    return value;
}

void Keys::pathIfPresent(const std::string& key) const {
    const UseHold checkOnly(*this);
    try {
        path(key, false);
    } catch (const MissingKey&) {
    }
}

std::string Keys::entryPath(const NamedEntry& e, const std::string& child) const {
    if (e.node.IsMap()) {
        recordEntryKey(e, child);
        refuseNullPath(e.node[child], e.key(child));
    }
    std::string value = entry<std::string>(e, child);
    refuseNul(value, e.key(child));
    return value;
}

void Keys::noteIncompleteBlock(const std::string& block, const std::vector<std::string>& blockKeys,
                               std::map<std::string, std::string>& unused) const {
    std::string malformed;
    std::string missing;
    for (const std::string& key : blockKeys) {
        if (!find(key, malformed).IsDefined()) {
            missing = key;
            break;
        }
    }
    if (missing.empty()) return;
    for (const std::string& key : blockKeys) {
        if (find(key, malformed).IsDefined() && !used(key))
            unused[key] = fmt::format("the {} is incomplete ({} is missing)", block, missing);
    }
}

std::vector<NamedEntry> Keys::namedEntries(const YAML::Node& section, const std::string& sectionKey) const {
    record(sectionKey);
    std::vector<NamedEntry> entries;
    for (auto it = section.begin(); it != section.end(); ++it)
        entries.push_back(NamedEntry{sectionKey, name(it->first, sectionKey), it->second});
    return entries;
}

std::string Keys::name(const YAML::Node& key, const std::string& section) const {
    if (!key.IsScalar())
        throw KeyError(check_.file() + ": a key of " + section + " is not a name: " + shownNode(key));
    return key.Scalar();
}


namespace {

struct KeyRegistry {
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> byKind;
};

KeyRegistry& keyRegistry() {
    static KeyRegistry instance;
    return instance;
}

std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Levenshtein distance (insertions, deletions and substitutions of bytes).
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Unknown keys longer than this (in bytes, dotted) get no suggestion.
constexpr std::size_t kMaxSuggestedLength = 200;

// Edits (ignoring case) by which a known key may differ from an unknown one
// and still be offered: about one per two bytes of the unknown key's last
// name, at least one and at most three. A key the same but for case is
// always offered.
std::size_t closeEdits(const std::string& lastName) { return std::clamp<std::size_t>(lastName.size() / 2, 1, 3); }

// A name as messages show it: escaped and cut when long, and in double
// quotes when it is empty or holds a dot (which a dotted key would hide).
std::string shownName(const std::string& name) {
    const std::string shown = shownText(name);
    return name.empty() || name.find('.') != std::string::npos ? "\"" + shown + "\"" : shown;
}

// "N_FRAMES inside encoding inside runtime", from names as messages show them.
std::string nestedForm(const std::vector<std::string>& shownParts) {
    std::string out;
    for (std::size_t i = shownParts.size(); i-- > 0;) {
        if (!out.empty()) out += " inside ";
        out += shownParts[i];
    }
    return out;
}

// The recorded keys of one kind with every section above them, and the walk
// of a file's tree that names the keys among neither and the keys the load
// did not use.
class UnknownKeyWalk {
public:
    UnknownKeyWalk(const ValueChecks& check, const std::vector<std::string>& keys, const FileKeys& file)
        : check_(check), unused_(file.unused), groups_(file.unusedGroups), groupNamed_(file.unusedGroups.size()) {
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            for (const std::string& name : groups_[g].names) groupOf_.emplace(splitKey(name), g);
        }
        for (const std::string& key : keys) {
            const std::vector<std::string> parts = splitKey(key);
            for (std::size_t n = 1; n <= parts.size(); ++n) {
                const bool section = n < parts.size();
                bool& holds = known_[std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(n))];
                holds = holds || section;
            }
        }
    }

    std::vector<std::string> run(const YAML::Node& root) {
        if (root.IsMap()) walk(root);
        return std::move(messages_);
    }

private:
    void walk(const YAML::Node& map) {
        for (auto it = map.begin(); it != map.end() && !full_; ++it) {
            const bool scalar = it->first.IsScalar();
            const std::string shown = scalar ? shownName(it->first.Scalar()) : shownNode(it->first);
            pattern_.push_back(scalar ? it->first.Scalar() : shown);
            shown_.push_back(shown);
            auto known = known_.find(pattern_);
            if (known == known_.end()) {
                pattern_.back() = kNamePlaceholder;
                known = known_.find(pattern_);
                if (known == known_.end()) {
                    pattern_.back() = scalar ? it->first.Scalar() : shown;
                    reportUnknown();
                }
            }
            const auto group = groupOf_.find(pattern_);
            const bool grouped = group != groupOf_.end();
            if (grouped) reportGroup(group->second);
            if (known != known_.end()) {
                if (known->second && it->second.IsMap()) {
                    // Below a group's section only the keys no loader reads are named.
                    grouped_ += grouped ? 1 : 0;
                    walk(it->second);
                    grouped_ -= grouped ? 1 : 0;
                } else if (!known->second && !grouped && grouped_ == 0) {
                    reportUnused();
                }
            }
            pattern_.pop_back();
            shown_.pop_back();
        }
    }

    // Adds a warning; past kMaxUnknownKeys, one line that says more follow, then nothing.
    void add(std::string message) {
        if (messages_.size() == kMaxUnknownKeys) {
            messages_.push_back(fmt::format("{}: more keys follow that this system does not read; only the first {} "
                                            "are named",
                                            check_.file(), kMaxUnknownKeys));
            full_ = true;
            return;
        }
        messages_.push_back(std::move(message));
    }

    void reportUnused() {
        const auto it = unused_.find(joined(pattern_));
        if (it != unused_.end()) add(check_.file() + ": " + joined(shown_) + " is not used: " + it->second);
    }

    void reportGroup(std::size_t g) {
        if (groupNamed_[g]) return;
        groupNamed_[g] = true;
        const UnusedGroup& group = groups_[g];
        std::string names;
        for (const std::string& name : group.names) names += (names.empty() ? "" : ", ") + name;
        add(fmt::format("{}: {} ({}) is not used: {}", check_.file(), group.subject, names, group.reason));
    }

    void reportUnknown() {
        std::string message = check_.file() + ": " + joined(shown_) + " is not a key this system reads";
        // A name holding dots is one name, not a path: say so when the path it spells is a known key.
        const std::string& last = pattern_.back();
        std::vector<std::string> spelled(pattern_.begin(), pattern_.end() - 1);
        if (last.find('.') != std::string::npos) {
            for (std::string& part : splitKey(last)) spelled.push_back(std::move(part));
        }
        if (spelled.size() > pattern_.size() && known_.count(spelled)) {
            std::vector<std::string> shown(shown_.begin(), shown_.end() - 1);
            for (std::size_t i = shown.size(); i < spelled.size(); ++i) shown.push_back(escaped(spelled[i]));
            message += "; write it nested, as " + nestedForm(shown);
        } else {
            const std::vector<std::string> closest = closestKey();
            if (!closest.empty())
                message += "; did you mean " +
                           (spelled.size() > pattern_.size() ? nestedForm(closest) : joined(closest)) + "?";
        }
        add(std::move(message));
    }

    // The known key nearest to the unknown one, ignoring case first, then
    // with case, as messages show it (a chosen name on the unknown key's path
    // stands in for the placeholder at the same place); empty when none is
    // close (see closeEdits).
    std::vector<std::string> closestKey() const {
        const std::string target = joined(pattern_);
        // A key that long is no misspelling of a key the loaders read (and
        // its distance would cost its length times every key's).
        if (target.size() > kMaxSuggestedLength) return {};
        const std::string targetLower = lowered(target);
        std::tuple<std::size_t, std::size_t, std::string> best{SIZE_MAX, SIZE_MAX, ""};
        const std::vector<std::string>* bestKey = nullptr;
        for (const auto& [parts, section] : known_) {
            const std::string candidate = joined(parts);
            std::tuple<std::size_t, std::size_t, std::string> score{editDistance(targetLower, lowered(candidate)),
                                                                    editDistance(target, candidate), candidate};
            if (score < best) {
                best = std::move(score);
                bestKey = &parts;
            }
        }
        if (!bestKey || std::get<0>(best) > closeEdits(pattern_.back())) return {};
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < bestKey->size(); ++i) {
            const std::string& part = (*bestKey)[i];
            const bool named = part == kNamePlaceholder && i < pattern_.size() && pattern_[i] == kNamePlaceholder;
            shown.push_back(named ? shown_[i] : escaped(part));
        }
        return shown;
    }

    const ValueChecks& check_;
    const std::map<std::string, std::string>& unused_;
    const std::vector<UnusedGroup>& groups_;
    std::map<std::vector<std::string>, std::size_t> groupOf_;  // a group's name as a key path -> the group
    std::vector<bool> groupNamed_;
    int grouped_ = 0;                                 // sections of groups the walk is inside
    std::map<std::vector<std::string>, bool> known_;  // key path -> it holds keys below it
    std::vector<std::string> pattern_;                // the path walked, a chosen name as the placeholder
    std::vector<std::string> shown_;                  // the same path as messages show it
    std::vector<std::string> messages_;
    bool full_ = false;
};

}  // namespace

void recordKey(const std::string& kind, const std::string& key) {
    KeyRegistry& registry = keyRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.byKind[kind].insert(key);
}

std::vector<std::string> keysRead(const std::string& kind) {
    KeyRegistry& registry = keyRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.byKind.find(kind);
    if (it == registry.byKind.end()) return {};
    return std::vector<std::string>(it->second.begin(), it->second.end());
}

std::vector<std::string> unknownKeys(const ValueChecks& check, const FileKeys& file) {
    return UnknownKeyWalk(check, keysRead(check.kind()), file).run(file.root);
}

namespace {

// A spelling of the key `parts` below `node` in which some of its names are
// joined with dots into one (the names as written, in `names`); false when
// the file holds none.
bool findFlatSpelling(const YAML::Node& node, const std::vector<std::string>& parts, std::size_t from,
                      std::vector<std::string>& names) {
    if (!node.IsMap()) return false;
    for (std::size_t to = from + 1; to <= parts.size(); ++to) {
        const std::string name = joined(std::vector<std::string>(parts.begin() + static_cast<long>(from),
                                                                 parts.begin() + static_cast<long>(to)));
        const YAML::Node child = node[name];
        if (!child.IsDefined()) continue;
        names.push_back(name);
        if (to == parts.size()) {
            for (const std::string& written : names)
                if (written.find('.') != std::string::npos) return true;
        } else if (findFlatSpelling(child, parts, to, names)) {
            return true;
        }
        names.pop_back();
    }
    return false;
}

}  // namespace

std::string Keys::missingRequired(const std::string& key) const {
    std::string message = check_.file() + ": " + key + " is missing";
    const std::vector<std::string> parts = splitKey(key);
    std::vector<std::string> names;
    if (parts.size() < 2 || !findFlatSpelling(root_, parts, 0, names)) return message;
    std::vector<std::string> shown;
    for (const std::string& name : names) shown.push_back(shownName(name));
    std::vector<std::string> nested;
    for (const std::string& part : parts) nested.push_back(escaped(part));
    return message + "; " + joined(shown) + " is written flat: write it nested, as " + nestedForm(nested);
}

}  // namespace config_detail
