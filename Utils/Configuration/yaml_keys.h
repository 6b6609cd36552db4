// Reading the keys of one YAML input file by their dotted names, so that every
// failure names the file, the key and the value as written.
//
// Every key looked up is recorded (by its dotted name; below a mapping whose
// keys are names the file chooses, with the placeholder <name>), under the
// kind of file it was read from. The recorded keys are the keys this system
// reads: any other key of a loaded file is reported as unknown. A key whose
// value a loader took is also marked as used by that load (Keys::used); a
// present key of an incomplete optional block that was not used is reported
// with the reason.
//
// Required keys: a missing key or a value that does not convert throws
// std::runtime_error (a failure of the load step that reads it).
// Optional keys: a missing key throws MissingKey, a standard exception, which
// the optional load wrappers take as the absent key they exist for; a key that
// is present must convert, or the file is refused (config_detail::Refused,
// which passes the wrappers). A null section counts as an empty mapping.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Utils/Configuration/config_checks.h"

namespace config_detail {

// A key that is missing or does not convert: the parser's exception type,
// with a message that names the file, the key and the value.
struct KeyError : YAML::Exception {
    explicit KeyError(const std::string& message) : YAML::Exception(YAML::Mark::null_mark(), message) {}
};

// An optional key that is absent.
struct MissingKey : KeyError {
    using KeyError::KeyError;
};

// Parses the YAML file at `check`'s path, opened only when it is a regular
// file (a FIFO, a directory or a device is reported, never waited on), and
// refuses a key written twice in one mapping. A file larger than
// input_files::kMaxConfigFileBytes is refused before it is read, with its
// path and size. A file that cannot be opened or parsed throws
// std::runtime_error or the parser's exception.
YAML::Node loadYamlFile(const ValueChecks& check);

// A node as it is shown in a message: a scalar quoted and escaped, null as
// null, a collection in flow style (shortened when long).
std::string shownNode(const YAML::Node& node);

// What a value of type T must be, for messages ("a number", "a 32-bit integer").
template <class T>
constexpr const char* expectedType() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean (true or false)";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "a 32-bit integer";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "a 64-bit integer";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
    else if constexpr (std::is_same_v<T, float>) return "a single-precision number";
    else if constexpr (std::is_same_v<T, double>) return "a number";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else static_assert(sizeof(T) == 0, "no message for this type");
}

// The placeholder for a name the file chooses (an event's, a raster field's)
// in recorded keys: "events.<name>.time".
inline constexpr const char* kNamePlaceholder = "<name>";

// Records `key` (a dotted key, <name> for a chosen name) as read from files of
// `kind` ("Settings" or "Case"). Thread-safe.
void recordKey(const std::string& kind, const std::string& key);

// Every key recorded for files of `kind` in this process, sorted.
std::vector<std::string> keysRead(const std::string& kind);

// Keys and sections of a file that the run does not use, named together:
// "<subject> (<names>) is not used: <reason>" (names as dotted keys, in this
// order; the group is named where the first of them appears in the file).
struct UnusedGroup {
    std::string subject;             // "the shock/wedge block"
    std::vector<std::string> names;  // "shock", "wedge", "domain"
    std::string reason;
};

// A loaded file as the check of its keys reads it: its tree, and the keys it
// holds that a loader read but did not use, each with the reason.
struct FileKeys {
    YAML::Node root;
    std::map<std::string, std::string> unused;  // dotted key -> why its value was not used
    std::vector<UnusedGroup> unusedGroups;      // keys and sections the run does not use, by group
};

// One warning per key of `file`, loaded by `check`, that no loader uses, in
// document order:
// - a key not recorded for its kind: "<file>: <dotted key> is not a key this
//   system reads", followed by "; did you mean <closest recorded key>?" when
//   a recorded key is close (the same ignoring case, or a few edits away for
//   the key's length). A key written flat with dots ("physics.gamma" at the
//   top level) that names a recorded key is told to be written nested.
// - a key of `file.unused`: "<file>: <dotted key> is not used: <reason>".
// - a group of `file.unusedGroups`, once, where the first of its names
//   appears: "<file>: <subject> (<names>) is not used: <reason>"; the keys
//   below its names are not named again as unused (unknown ones are).
// Below a mapping of chosen names every name is accepted and its children are
// checked. A name that is empty or holds a dot is shown in double quotes. At
// most kMaxUnknownKeys are named; one more line says when there are more.
inline constexpr std::size_t kMaxUnknownKeys = 20;
std::vector<std::string> unknownKeys(const ValueChecks& check, const FileKeys& file);

// An entry of a mapping whose keys are names the file chooses.
struct NamedEntry {
    std::string section;  // the mapping's dotted key ("events")
    std::string name;     // the entry's key as written
    YAML::Node node;      // the entry's value

    // The dotted key of the entry's `child`, as messages show it.
    std::string key(const std::string& child) const { return section + "." + escaped(name) + "." + child; }
};

class Keys {
public:
    Keys(const ValueChecks& check, YAML::Node root) : check_(check), root_(std::move(root)) {}

    const ValueChecks& check() const { return check_; }

    // The node at `key`, or an undefined node when it is absent. A key below a
    // value that is not a mapping is a fault of the file: `malformed` is set
    // to the message that says so.
    YAML::Node find(const std::string& key, std::string& malformed) const;

    // Whether the file holds `key` (a key or a section), without recording it
    // as a key the loaders read.
    bool holds(const std::string& key) const {
        std::string malformed;
        return lookup(key, malformed).IsDefined();
    }

    // Whether a value read from `key` was taken by the loader: every read of
    // a value at a fixed key marks it, except while a UseHold is open (the
    // entries of events and raster fields are not marked: no block holds them).
    bool used(const std::string& key) const { return used_.count(key) != 0; }

    // Values read into locals first: the keys read while a hold collects
    // count as used only once it commits (the locals were applied), and not
    // at all when it is dropped uncommitted.
    class UseHold {
    public:
        explicit UseHold(const Keys& keys) : keys_(keys), outer_(keys.held_) { keys_.held_ = &pending_; }
        ~UseHold() { stop(); }
        UseHold(const UseHold&) = delete;
        UseHold& operator=(const UseHold&) = delete;
        // Reads from now on count at once; those collected wait for commit().
        void stop() {
            if (keys_.held_ == &pending_) keys_.held_ = outer_;
        }
        // The keys collected count as used, or, inside another hold, wait
        // for that one.
        void commit() {
            stop();
            for (std::string& key : pending_) {
                if (outer_) outer_->push_back(std::move(key));
                else keys_.used_.insert(std::move(key));
            }
            pending_.clear();
        }

    private:
        const Keys& keys_;
        std::vector<std::string>* outer_;  // a hold open when this one opened
        std::vector<std::string> pending_;
    };

    // For an optional block (its keys in reading order) that is incomplete:
    // adds each of its present keys whose value was not used to `unused`,
    // with the reason "the <block> is incomplete (<first absent key> is
    // missing)". A complete block adds nothing.
    void noteIncompleteBlock(const std::string& block, const std::vector<std::string>& blockKeys,
                             std::map<std::string, std::string>& unused) const;

    template <class T>
    T required(const std::string& key) const {
        std::string malformed;
        const YAML::Node node = find(key, malformed);
        if (!malformed.empty()) throw KeyError(malformed);
        if (!node.IsDefined()) throw KeyError(missingRequired(key));
        T value{};
        if (!convert(node, value)) throw KeyError(badConversion<T>(key, node));
        markUsed(key);
        return value;
    }

    // The value of `child` in the entry `e` (an event, a raster field), required.
    template <class T>
    T entry(const NamedEntry& e, const std::string& child) const {
        recordEntryKey(e, child);
        const std::string key = e.key(child);
        if (!e.node.IsMap()) throw KeyError(check_.file() + ": " + parentOf(key) + " = " + shownNode(e.node) +
                                            " is not a mapping (it should hold " + key + ")");
        const YAML::Node node = e.node[child];
        if (!node.IsDefined()) throw KeyError(check_.file() + ": " + key + " is missing");
        T value{};
        if (!convert(node, value)) throw KeyError(badConversion<T>(key, node));
        return value;
    }

    // The entries of `section`, the mapping at the top-level key `sectionKey`
    // whose keys are names the file chooses; a key that is not a name is refused.
    std::vector<NamedEntry> namedEntries(const YAML::Node& section, const std::string& sectionKey) const;

    // A key of a mapping as a string (an event or field name), escaped for messages.
    std::string name(const YAML::Node& key, const std::string& section) const;

    // `entry<std::string>` for a value that names a file or a prefix (see `path`).
    std::string entryPath(const NamedEntry& e, const std::string& child) const;

    // Records `key` as read without looking it up (a section read directly).
    void record(const std::string& key) const { recordKey(check_.kind(), key); }

    template <class T>
    T optional(const std::string& key) const {
        std::string malformed;
        const YAML::Node node = find(key, malformed);
        if (!malformed.empty()) check_.fail(malformed);
        if (!node.IsDefined()) throw MissingKey(check_.file() + ": " + key + " is missing");
        T value{};
        if (!convert(node, value)) check_.fail(badConversion<T>(key, node));
        markUsed(key);
        return value;
    }

    // Refuses `key` when it is present and does not convert to T: run on
    // every key of an optional step before the step, so that a present value
    // is never taken for an absent one, whichever key ends the step.
    template <class T>
    void convertsIfPresent(const std::string& key) const {
        std::string malformed;
        const YAML::Node node = find(key, malformed);
        if (!malformed.empty()) check_.fail(malformed);
        T value{};
        if (node.IsDefined() && !convert(node, value)) check_.fail(badConversion<T>(key, node));
    }

    // A value that names a file or a file-name prefix: a string that is not
    // null and holds no NUL character. A null or a NUL is refused whether the
    // key is required or optional; absence follows `required`.
    std::string path(const std::string& key, bool required) const;

    // `path(key, false)` when the key is present; nothing when it is absent.
    // A check only: the key does not count as used.
    void pathIfPresent(const std::string& key) const;

private:
    // `find` without recording the key.
    YAML::Node lookup(const std::string& key, std::string& malformed) const;

    template <class T>
    static bool convert(const YAML::Node& node, T& value) {
        // A null would read as the text "null": a string must be a scalar.
        if constexpr (std::is_same_v<T, std::string>) {
            if (!node.IsScalar()) return false;
        }
        try {
            value = node.as<T>();
            return true;
        } catch (const YAML::Exception&) {
            return false;
        }
    }

    void recordEntryKey(const NamedEntry& e, const std::string& child) const {
        record(e.section + "." + kNamePlaceholder + "." + child);
    }

    static std::string parentOf(const std::string& key) {
        const std::size_t dot = key.rfind('.');
        return dot == std::string::npos ? key : key.substr(0, dot);
    }

    // "<file>: <key> is missing", and, when the file holds the key written
    // flat (a name with dots in it, such as "physics.gamma" at the top level),
    // how to write it nested.
    std::string missingRequired(const std::string& key) const;

    // Refuses a null path-like value (before it is converted, which would
    // refuse it only as "not a string").
    void refuseNullPath(const YAML::Node& node, const std::string& key) const;

    // Refuses a NUL character in a path-like value.
    void refuseNul(const std::string& value, const std::string& key) const;

    template <class T>
    std::string badConversion(const std::string& key, const YAML::Node& node) const {
        return check_.file() + ": " + key + " = " + shownNode(node) + " is not " + expectedType<T>();
    }

    void markUsed(const std::string& key) const {
        if (held_) held_->push_back(key);
        else used_.insert(key);
    }

    const ValueChecks& check_;
    YAML::Node root_;
    mutable std::set<std::string> used_;              // keys whose values the loader took
    mutable std::vector<std::string>* held_ = nullptr;  // an open UseHold's keys
};

}  // namespace config_detail
