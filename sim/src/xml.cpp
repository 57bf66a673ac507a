// SPDX-License-Identifier: LGPL-2.1-or-later
#include "xml.h"

#include <pugixml.hpp>

#include <cstring>

namespace satsim::xml {

// Keeps XML as a small tree of nodes, read from text through pugixml and written back by hand.
// parse() lets pugixml build its document, refuses anything but a single root element, and has
// convert() copy that element into nodes; serialize() walks the nodes through write() and
// escape(). Nodes hold their children by value, so a pointer or reference from child(), all(),
// add() or put() is good only until the list it points into changes.
Node* Node::child(std::string_view n) {
  for (auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

const Node* Node::child(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

std::vector<const Node*> Node::all(std::string_view n) const {
  std::vector<const Node*> out;
  for (const auto& c : children)
    if (c.name == n) out.push_back(&c);
  return out;
}

std::string Node::child_text(std::string_view n) const {
  const Node* c = child(n);
  return c ? c->text : std::string();
}

const std::string* Node::attr(std::string_view n) const {
  for (const auto& [k, v] : attrs)
    if (k == n) return &v;
  return nullptr;
}

// An existing attribute changes in place and keeps its position; a new one goes last.
void Node::set_attr(const std::string& n, std::string value) {
  for (auto& [k, v] : attrs)
    if (k == n) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(n, std::move(value));
}

Node& Node::add(std::string n, std::string t) {
  children.emplace_back(std::move(n), std::move(t));
  return children.back();
}

// An existing child gets the new text and stays where it is. A new one goes right behind the last
// child named in `after`: with children a, b, c and after {a, b}, `at` ends as 2 and it lands
// between b and c. If none of the names is present it becomes the first child.
Node& Node::put(std::string n, std::string t, std::initializer_list<std::string_view> after) {
  if (Node* existing = child(n)) {
    existing->text = std::move(t);
    return *existing;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < children.size(); ++i)
    for (auto a : after)
      if (children[i].name == a) at = i + 1;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), Node(std::move(n), std::move(t)));
  return children[at];
}

namespace {

// Deep enough for any CF-e; bounds the recursion on hostile input.
constexpr int kMaxDepth = 64;

// Element names are read without their namespace prefix, as a unit reads a
// document whose root declares a namespace; the declarations themselves stay
// among the attributes and are written back as they came.
std::string local_name(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string(colon + 1) : std::string(name);
}

bool convert(const pugi::xml_node& in, Node& out, int depth, std::string& why) {
  // The root has depth 0, so 65 levels pass and the next is refused.
  if (depth > kMaxDepth) {
    why = "elementos aninhados demais";
    return false;
  }
  out.name = local_name(in.name());
  for (const pugi::xml_attribute& a : in.attributes()) {
    // pugixml lets a repeated attribute through, so it is caught here.
    if (out.attr(a.name())) {
      why = std::string("atributo repetido ") + a.name();
      return false;
    }
    out.attrs.emplace_back(a.name(), a.value());
  }
  std::string text;
  for (const pugi::xml_node& c : in.children()) {
    switch (c.type()) {
      case pugi::node_element:
        // The child is added first and filled in place; the recursion adds only to that child's
        // own list, so the reference to it holds.
        out.children.emplace_back();
        if (!convert(c, out.children.back(), depth + 1, why)) return false;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        // Comments and CDATA sections split the text into pieces, which are joined: "a<!--x-->b"
        // gives "ab".
        text += c.value();
        break;
      default:  // comments and processing instructions say nothing here
        break;
    }
  }
  // Text beside child elements is dropped, including the whitespace of indentation, so a node has
  // either text or children after parsing.
  if (out.children.empty()) out.text = std::move(text);
  return true;
}

void escape(std::string_view in, bool attribute, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Attribute values are written between double quotes, so a quote needs escaping only
        // there.
        if (attribute) out += "&quot;";
        else out += c;
        break;
      default:
        out += c;
    }
  }
}

void write(const Node& n, std::string& out) {
  out += '<';
  out += n.name;
  for (const auto& [k, v] : n.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    escape(v, true, out);
    out += '"';
  }
  // An element read as <a></a> is therefore written as <a/>.
  if (n.children.empty() && n.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // Text is written only for a node without children; in a node that has both, the children win.
  if (n.children.empty()) escape(n.text, false, out);
  for (const auto& c : n.children) write(c, out);
  out += "</";
  out += n.name;
  out += '>';
}

}  // namespace

bool parse(std::string_view text, Node& root, std::string& error) {
  root = Node();
  pugi::xml_document doc;
  // As a fragment, so that text outside the root shows up and is refused;
  // DOCTYPE is parsed only to be refused.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_fragment |
                           pugi::parse_doctype;
  pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!r) {
    error = std::string(r.description()) + " (posição " + std::to_string(r.offset) + ")";
    return false;
  }
  pugi::xml_node element;
  std::string why;
  for (const pugi::xml_node& c : doc.children()) {
    if (c.type() == pugi::node_doctype) {
      why = "declarações de documento não são aceitas";
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      // Whitespace around the root is allowed: the text passes if the run of blanks covers its
      // whole length.
      if (std::strspn(c.value(), " \t\r\n") != std::strlen(c.value())) why = "texto fora do elemento raiz";
    } else if (c.type() == pugi::node_element) {
      if (element) why = "conteúdo após o elemento raiz";
      element = c;
    }
    if (!why.empty()) break;
  }
  if (why.empty() && !element) why = "nenhum elemento raiz";
  // convert() fills `root` as it goes, so after a failure the tree may be partial and only a true
  // result makes it usable.
  if (why.empty() && convert(element, root, 0, why)) return true;
  error = why;
  return false;
}

std::string serialize(const Node& node) {
  std::string out;
  write(node, out);
  return out;
}

}  // namespace satsim::xml
