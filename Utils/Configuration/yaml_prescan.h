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

// A scan of the bytes of a YAML text, before the parser sees them, for the
// faults its flow collections ([...], {...}) can hold: more than
// kMaxYamlDepth of them one inside another (tooDeepAtLine: the line of the
// first past the limit), or more than kMaxYamlNodes nodes inside them
// (tooManyNodes). The parser's scanner reads a flow collection whole before
// the parser passes on its first event, at some hundred bytes per token, so
// these are refused here, in time linear in the text and memory bounded by
// the limits. The scan reads the text token by token as that scanner does
// (line breaks, tabs, block indentation and simple keys, scalars of every
// style, comments, properties, directives and document markers) and stops
// where it would stop at a fault of the text: it refuses exactly the flow
// nesting the scanner would read. Where the parser refuses the text for its
// grammar before it reaches that nesting, the refusal still names the depth.
YamlTextCheck scanFlowCollections(std::string_view text);

}  // namespace config_detail
