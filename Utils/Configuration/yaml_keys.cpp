#include "Utils/Configuration/yaml_keys.h"

#include <cstdint>
#include <ios>
#include <iterator>
#include <sstream>

#include "Utils/Configuration/input_files.h"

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
    YAML::Node root;
    try {
        root = YAML::Load(textOfFile);
    } catch (const YAML::ParserException& e) {
        throw KeyError(quotedText(path) + " is not valid YAML: " + e.what());
    }
    std::istringstream again(textOfFile);
    const std::string duplicate = duplicateKeyIn(again);
    if (!duplicate.empty()) check.fail(check.file() + ": " + duplicate);
    return root;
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
    try {
        path(key, false);
    } catch (const MissingKey&) {
    }
}

std::string Keys::entryPath(const YAML::Node& parent, const std::string& child, const std::string& key) const {
    if (parent.IsMap()) refuseNullPath(parent[child], key);
    std::string value = entry<std::string>(parent, child, key);
    refuseNul(value, key);
    return value;
}

std::string Keys::name(const YAML::Node& key, const std::string& section) const {
    if (!key.IsScalar())
        throw KeyError(check_.file() + ": a key of " + section + " is not a name: " + shownNode(key));
    return key.Scalar();
}

}  // namespace config_detail
