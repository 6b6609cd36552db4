// The checks of a settings or case file's YAML text before the parser builds
// its tree: a scan of its bytes, then a pass over the parser's events. They
// bound what the parse may cost (nodes, nesting, documents) and find keys
// written twice.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace config_detail {

// Bounds of a settings or case file's YAML, checked on the parser's events
// before any tree is built: a tree costs some hundred bytes per node, and the
// loaders' files hold a few hundred nodes and five levels at most.
inline constexpr std::size_t kMaxYamlNodes = 100000;
inline constexpr std::size_t kMaxYamlDepth = 64;  // mappings and sequences one inside another

// What one pass over the parser's events of a YAML text found; at most one of
// the faults that end the pass (too many nodes, too deep, a second document).
struct YamlTextCheck {
    // The first key that appears twice in one mapping of the first document,
    // as "key <dotted key> appears twice (lines A and B)"; empty when there is
    // none. YAML forbids duplicate keys, but the parser keeps both and lookups
    // see only the first.
    std::string duplicate;
    bool tooManyNodes = false;           // more than kMaxYamlNodes nodes
    std::size_t tooDeepAtLine = 0;       // line of the collection past kMaxYamlDepth levels; 0: none
    std::size_t secondDocumentLine = 0;  // line where a second document starts; 0: none
};

// Reads the YAML text from `in` event by event (no tree, aliases not
// expanded) and stops at the first fault that ends the pass. Throws the
// parser's exception when the text does not parse before that.
YamlTextCheck checkYamlText(std::istream& in);

// A scan of the bytes of a YAML text before the parser sees them. The
// parser's scanner holds the tokens it reads, at some hundred bytes each,
// until the parser takes them, and reads on while a token may still turn out
// to be a simple key: to the end of its line in block context, and to the end
// of a flow collection ([...], {...}) and of that line. A line of 16 MiB of
// commas or tags would hold gigabytes before the event pass sees a node. So
// the scan counts the tokens toward maxNodes: every node (a scalar, an alias,
// a collection), and every indicator (",", ":", "?", "-"), tag or anchor of a
// kind already read since the last count (",," holds the empty node between
// them, "!a !b" a node with two tags, which the parser refuses once it takes
// them); a text the parser reads counts no more than its nodes (and its
// empty verbatim tags "!<>", which tag nothing and so may repeat), and the
// tokens held stay within a few times maxNodes. It counts the nesting of flow
// collections and of the mappings their indicators open ("[a: b]" and "[? a]"
// in a sequence, "{a: : b}" where a value begins with ":") toward
// kMaxYamlDepth. It stops at the first fault: more than maxNodes tokens
// (tooManyNodes), or a level past kMaxYamlDepth (tooDeepAtLine: its line),
// in time linear in the text and memory bounded by the limits.
// The scan reads the text token by token as the scanner of yaml-cpp
// kYamlCppScannerVersion does (line breaks, tabs, block indentation and
// simple keys, scalars of every style, comments, properties, directives and
// document markers) and stops where that scanner would stop at a fault of
// the text: it refuses exactly the flow nesting the scanner would read.
// Where the parser refuses the text for its grammar before it reaches that
// nesting or count, the refusal still names the depth or the count.
YamlTextCheck prescanYamlText(std::string_view text, std::size_t maxNodes = kMaxYamlNodes);

// The yaml-cpp version whose scanner prescanYamlText follows (its tests
// check that the library built against is this one).
inline constexpr std::string_view kYamlCppScannerVersion = "0.7.0";

// True when the text (decoded as the parser decodes it) holds a CR that no LF
// follows: a line that ends in CR alone, which the parser reads as an
// ordinary character, joining that line to the next (a comment swallows it).
bool linesEndInCrAlone(std::string_view text);

}  // namespace config_detail
