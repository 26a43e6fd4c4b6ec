// YAML text for Kubernetes objects: the object file writer and its reader.
//
// Marshal turns a JSON value into block-style YAML in the layout of the dump's object
// files; ToJson reads YAML (the first document) back into JSON. The two are made for each
// other: ToJson(Marshal(v)) == v for every JSON value v whose texts are valid UTF-8, whose
// floats are finite and whose nesting is within DecodeLimits; YAML 1.1 readers and
// kubectl's reader also read Marshal's output back to v.
//
// Both functions are pure: no shared state, safe to call from any number of threads.
#ifndef ARKVALE_PLATFORM_YAML_YAML_H_
#define ARKVALE_PLATFORM_YAML_YAML_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/status/status.h"

namespace arkvale::yaml {

// Returns `value` as YAML text:
//  - block style; the keys of every mapping in ascending byte order; two-space indentation;
//    the items of a list that is a mapping's value at the indentation of its key; no
//    document marker; a final line break. Empty mappings and lists are written {} and [].
//  - A text is written plain unless a reader could take it for something else (booleans
//    and null in any YAML 1.1 or 1.2 spelling, numbers in any notation, dates and times,
//    "<<", "="), or plain form cannot hold it (empty, leading or trailing blanks,
//    indicator characters at the start, ": " or " #" inside, a trailing ':', document
//    markers, control characters, tabs); those are double-quoted with escapes. A text of
//    several lines is a literal block scalar (|, |- or |+, with an indentation indicator
//    when its first line starts with a blank) unless it holds characters a block scalar
//    cannot carry exactly (carriage returns, other control characters), then it is
//    double-quoted.
//  - Bytes that are not valid UTF-8 are written as the escape \uFFFD (one per invalid
//    byte), the replacement character a JSON encoder puts in their place: the text reads
//    back as valid UTF-8.
//  - Integers (signed and unsigned 64-bit) are written in decimal. Floating-point numbers
//    are written in the shortest form that reads back to the same double, always with a
//    '.' and a signed exponent where there is one (1.0, 0.1, 1.0e+300), so that every
//    reader takes them for floats. NaN and infinities are written .nan, .inf, -.inf.
//  - A top-level scalar is written as a one-line document.
// Keys longer than 1000 bytes (beyond what YAML readers accept as an implicit key) are
// written in the explicit "? key" form.
std::string Marshal(const nlohmann::json& value);

// Bounds on what ToJson builds, so that a small input cannot make it use unbounded time,
// memory or stack.
struct DecodeLimits {
  // Nodes (mappings, lists, scalars; mapping keys included) in the result, aliases
  // counted once per use. The default is above any object the Kubernetes API server
  // stores (its objects are limited to about 1.5 MiB of JSON, fewer than 800,000 nodes).
  std::size_t maxNodes = 1'000'000;
  // Bytes of text (keys and string values) in the result, aliases counted once per use.
  std::size_t maxTextBytes = 64u << 20;
  // Nesting depth of mappings and lists. The parser (yaml-cpp, which recurses) refuses
  // nesting of about 500 levels by itself whatever this says; the default stays below
  // that and far above any Kubernetes object's nesting.
  std::size_t maxDepth = 400;
};

// Reads the first YAML document of `text` into JSON. Later documents are not read. Input
// without any document (empty, only comments) yields null.
//
// Scalar resolution, for plain (unquoted, untagged) scalars:
//  - null: "", ~, null, Null, NULL;
//  - booleans: true/True/TRUE, false/False/FALSE, and the YAML 1.1 forms kubectl's reader
//    also takes: yes, no, on, off, y, n (lower case, capitalised or upper case);
//  - integers: decimal, 0x hexadecimal, 0o and 0b, with an optional sign and '_'
//    separators, into int64 (uint64 above its range); a plain integer beyond uint64 is
//    read as a float;
//  - floats: decimal with '.' and/or exponent; .inf, -.inf and .nan are errors, because
//    JSON cannot hold them;
//  - everything else is a text.
// Quoted and block scalars are texts, and so are plain dates and times (kept as written).
// Explicit tags are honoured: !!str, !!int, !!float, !!bool, !!null (a value that does not
// fit its tag is an error); a scalar with any other tag is its text.
// Mapping keys become their text as written (a key 1 is "1", a null key "null"); a
// mapping or list used as a key is an error. With a repeated key the last value wins.
// Merge keys (<<) are applied: the mappings they name supply keys the mapping lacks.
//
// Errors, never exceptions: malformed YAML (with line and column), input over `limits`.
Result<nlohmann::json> ToJson(std::string_view text, const DecodeLimits& limits = {});

}  // namespace arkvale::yaml

#endif  // ARKVALE_PLATFORM_YAML_YAML_H_
