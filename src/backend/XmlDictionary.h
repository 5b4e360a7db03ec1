// An XML reply read as nested dictionaries: one level per element below the
// document's root element (whatever the root is named), keyed by element
// name, so that a dotted path of element names reaches an element. An element
// with child elements is a dictionary (text beside them is ignored); one
// without is a text value (its character data, empty for an empty element).
// When names repeat at one level the first element counts.
//
// Immutable once parsed; no lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace korimo {

class XmlDictionary {
 public:
  // The dictionaries of `text`; EIO when it is not well-formed XML with a
  // root element. DOCTYPE declarations and entities other than the five
  // predefined ones and character references are not expanded.
  static Result<XmlDictionary> parse(std::string_view text);

  // The text at `dottedPath` ("A.B.C"); none when the path leads nowhere or
  // to a dictionary.
  std::optional<std::string> stringAt(std::string_view dottedPath) const;

  // A readable rendering for traces; the values of elements named in
  // `hiddenNames` are replaced by "<hidden>".
  std::string description(const std::set<std::string>& hiddenNames = {}) const;

 private:
  struct Node {
    std::optional<std::string> text;  // set for text values
    std::map<std::string, Node> children;
  };
  static void describe(const Node& node, const std::set<std::string>& hidden, int depth,
                       std::string& out);
  Node root_;
};

}  // namespace korimo
