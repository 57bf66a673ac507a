#include "xml.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace satsim::xml {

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

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool document(Node& root, std::string& error) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // UTF-8 byte order mark
    if (!misc()) return fail(error);
    if (!element(root, 0)) return fail(error);
    if (!misc()) return fail(error);
    if (pos_ != s_.size()) {
      why_ = "conteúdo após o elemento raiz";
      return fail(error);
    }
    return true;
  }

 private:
  bool fail(std::string& error) {
    if (why_.empty()) why_ = "XML mal formado";
    error = why_ + " (posição " + std::to_string(pos_) + ")";
    return false;
  }

  bool eof() const { return pos_ >= s_.size(); }
  bool starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  void spaces() {
    while (!eof() && std::strchr(" \t\r\n", s_[pos_]) != nullptr) ++pos_;
  }

  bool skip_past(std::string_view end, const char* what) {
    auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) {
      why_ = std::string(what) + " sem fim";
      return false;
    }
    pos_ = at + end.size();
    return true;
  }

  // White space, comments and processing instructions around the root.
  bool misc() {
    for (;;) {
      spaces();
      if (starts("<?")) {
        if (!skip_past("?>", "instrução de processamento")) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->", "comentário")) return false;
      } else if (starts("<!")) {
        why_ = "declarações de documento não são aceitas";
        return false;
      } else {
        return true;
      }
    }
  }

  static bool name_char(char c, bool first) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) || c == '_' || c == ':' || u >= 0x80) return true;
    return !first && (std::isdigit(u) || c == '-' || c == '.');
  }

  bool name(std::string& out) {
    std::size_t start = pos_;
    while (!eof() && name_char(s_[pos_], pos_ == start)) ++pos_;
    if (pos_ == start) {
      why_ = "nome de elemento ou atributo esperado";
      return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  static void utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At "&": appends the character the reference stands for.
  bool reference(std::string& out) {
    auto end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) {
      why_ = "referência de entidade inválida";
      return false;
    }
    std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) {
        why_ = "referência de caractere inválida";
        return false;
      }
      uint32_t cp = 0;
      for (char c : digits) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                                      : -1;
        if (d < 0) {
          why_ = "referência de caractere inválida";
          return false;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) {
          why_ = "referência de caractere inválida";
          return false;
        }
      }
      if (cp == 0) {
        why_ = "referência de caractere inválida";
        return false;
      }
      utf8(cp, out);
    } else {
      why_ = "entidade desconhecida &" + std::string(ref) + ";";
      return false;
    }
    return true;
  }

  bool attribute_value(std::string& out) {
    if (eof() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
      why_ = "valor de atributo sem aspas";
      return false;
    }
    char quote = s_[pos_++];
    while (!eof() && s_[pos_] != quote) {
      if (s_[pos_] == '<') {
        why_ = "'<' em valor de atributo";
        return false;
      }
      if (s_[pos_] == '&') {
        if (!reference(out)) return false;
      } else {
        out += s_[pos_++];
      }
    }
    if (eof()) {
      why_ = "valor de atributo sem fim";
      return false;
    }
    ++pos_;
    return true;
  }

  bool element(Node& node, int depth) {
    if (depth > kMaxDepth) {
      why_ = "elementos aninhados demais";
      return false;
    }
    if (eof() || s_[pos_] != '<') {
      why_ = "elemento esperado";
      return false;
    }
    ++pos_;
    if (!name(node.name)) return false;
    for (;;) {
      bool had_space = !eof() && std::strchr(" \t\r\n", s_[pos_]) != nullptr;
      spaces();
      if (starts("/>")) {
        pos_ += 2;
        return true;
      }
      if (starts(">")) {
        ++pos_;
        break;
      }
      if (!had_space) {
        why_ = "atributo mal formado";
        return false;
      }
      std::string key, value;
      if (!name(key)) return false;
      spaces();
      if (!starts("=")) {
        why_ = "'=' esperado após o atributo " + key;
        return false;
      }
      ++pos_;
      spaces();
      if (!attribute_value(value)) return false;
      if (node.attr(key)) {
        why_ = "atributo repetido " + key;
        return false;
      }
      node.attrs.emplace_back(std::move(key), std::move(value));
    }
    std::string text;
    for (;;) {
      if (eof()) {
        why_ = "elemento <" + node.name + "> sem fechamento";
        return false;
      }
      if (starts("</")) {
        pos_ += 2;
        std::string closing;
        if (!name(closing)) return false;
        spaces();
        if (closing != node.name || !starts(">")) {
          why_ = "fechamento </" + closing + "> não corresponde a <" + node.name + ">";
          return false;
        }
        ++pos_;
        if (node.children.empty()) node.text = std::move(text);
        return true;
      }
      if (starts("<!--")) {
        if (!skip_past("-->", "comentário")) return false;
      } else if (starts("<![CDATA[")) {
        std::size_t from = pos_ + 9;
        if (!skip_past("]]>", "seção CDATA")) return false;
        text.append(s_.substr(from, pos_ - 3 - from));
      } else if (starts("<?")) {
        if (!skip_past("?>", "instrução de processamento")) return false;
      } else if (starts("<")) {
        node.children.emplace_back();
        if (!element(node.children.back(), depth + 1)) return false;
      } else if (s_[pos_] == '&') {
        if (!reference(text)) return false;
      } else {
        text += s_[pos_++];
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string why_;
};

void escape(std::string_view in, bool attribute, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      default: out += c;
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
  if (n.children.empty() && n.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  if (n.children.empty()) escape(n.text, false, out);
  for (const auto& c : n.children) write(c, out);
  out += "</";
  out += n.name;
  out += '>';
}

}  // namespace

bool parse(std::string_view text, Node& root, std::string& error) {
  root = Node();
  return Parser(text).document(root, error);
}

std::string serialize(const Node& node) {
  std::string out;
  write(node, out);
  return out;
}

}  // namespace satsim::xml
