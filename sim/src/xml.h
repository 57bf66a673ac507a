// SPDX-License-Identifier: LGPL-2.1-or-later
// A small XML tree: enough to read a sale's fields and write the authorised
// document back. The application's text is parsed by pugixml; no DTDs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace satsim::xml {

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Node> children;
  std::string text;  // character data of an element without children

  Node() = default;
  explicit Node(std::string n, std::string t = {}) : name(std::move(n)), text(std::move(t)) {}

  Node* child(std::string_view n);
  const Node* child(std::string_view n) const;
  std::vector<const Node*> all(std::string_view n) const;
  // Text of the child element `n` ("" when there is none).
  std::string child_text(std::string_view n) const;
  bool has(std::string_view n) const { return child(n) != nullptr; }
  const std::string* attr(std::string_view n) const;
  void set_attr(const std::string& n, std::string value);
  Node& add(std::string n, std::string t = {});
  // Inserts after the last child named in `after` that exists (at the front
  // when none does); replaces the text of an existing child `n` instead.
  Node& put(std::string n, std::string t, std::initializer_list<std::string_view> after);
};

// Parses a document with exactly one root element. On failure returns false
// and says why in `error`.
bool parse(std::string_view text, Node& root, std::string& error);

// Writes the element compactly, without an XML declaration.
std::string serialize(const Node& node);

}  // namespace satsim::xml
