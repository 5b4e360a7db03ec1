/*
 * Copies an XML tree into nested maps and answers lookups from that copy. parse lets pugixml read
 * the text, then goes through the elements with a work list and stores each as a text or as a
 * further level. The pugixml document is gone when parse returns; stringAt and description read
 * only the copied nodes.
 */
#include "backend/XmlDictionary.h"

#include <pugixml.hpp>

#include <cerrno>
#include <vector>

namespace korimo {

namespace {

bool hasElementChild(const pugi::xml_node& node) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// Character data may come in several pieces around a CDATA section, so they are joined in order.
// With the flags parse uses, pugixml drops plain character data that is white space alone, so an
// element holding only that gives an empty text.
std::string textOf(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

}  // namespace

Result<XmlDictionary> XmlDictionary::parse(std::string_view text) {
  pugi::xml_document doc;
  // parse_default keeps entity handling to the predefined entities and
  // character references; no DTD is ever loaded.
  auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_cdata,
                                pugi::encoding_utf8);
  if (!parsed) return posixError(EIO);
  pugi::xml_node rootElement = doc.document_element();
  if (!rootElement) return posixError(EIO);

  XmlDictionary result;
  // Iterative walk: deep documents cannot exhaust the stack.
  struct Pending {
    pugi::xml_node element;
    Node* node;
  };
  // The node pointers stay valid while siblings are added, because std::map does not move its
  // elements on insertion.
  std::vector<Pending> work{{rootElement, &result.root_}};
  while (!work.empty()) {
    Pending p = work.back();
    work.pop_back();
    for (auto child : p.element.children()) {
      if (child.type() != pugi::node_element) continue;
      auto [it, inserted] = p.node->children.try_emplace(child.name());
      if (!inserted) continue;  // the first element of a name counts
      if (hasElementChild(child)) {
        work.push_back({child, &it->second});
      } else {
        it->second.text = textOf(child);
      }
    }
  }
  return result;
}

std::optional<std::string> XmlDictionary::stringAt(std::string_view dottedPath) const {
  const Node* node = &root_;
  size_t start = 0;
  while (true) {
    size_t dot = dottedPath.find('.', start);
    // For "A.B" the first round takes "A" and sets start to 2; the second finds no dot and takes
    // the rest, "B".
    std::string name(dottedPath.substr(start, dot == std::string_view::npos ? dot : dot - start));
    auto it = node->children.find(name);
    if (it == node->children.end()) return std::nullopt;
    node = &it->second;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node->text;
}

// Writes one level and calls itself for each child dictionary. The closing brace has no line
// break, so that the caller can put the ";" right after it.
void XmlDictionary::describe(const Node& node, const std::set<std::string>& hidden, int depth,
                             std::string& out) {
  if (depth > 32) {  // traces stay short and the recursion bounded
    out += "{...}";
    return;
  }
  std::string indent(static_cast<size_t>(depth) * 4, ' ');
  out += "{\n";
  for (const auto& [name, child] : node.children) {
    out += indent + "    " + name + " = ";
    if (child.text) {
      out += hidden.count(name) ? std::string("<hidden>") : "\"" + *child.text + "\"";
      out += ";\n";
    } else {
      describe(child, hidden, depth + 1, out);
      out += ";\n";
    }
  }
  out += indent + "}";
}

std::string XmlDictionary::description(const std::set<std::string>& hiddenNames) const {
  std::string out;
  describe(root_, hiddenNames, 0, out);
  return out;
}

}  // namespace korimo
