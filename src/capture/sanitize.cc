#include "capture/sanitize.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "main/base/text.h"

namespace quorvel::capture {
namespace {

// The output is built only of tags written out here in one plain form, text without "<"
// and raw text without "<", so the browser reads it exactly as it was checked, in HTML
// and inside vector graphics alike. Whatever doesn't parse the way it is expected to is
// dropped rather than passed on.

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != ':' && c != '.') return false;
  }
  return true;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (name == n) return true;
  }
  return false;
}

// Read by the browser as raw text up to their end tag; dropped with all of it.
bool dropped_with_content(std::string_view tag) {
  return one_of(tag, {"script", "noscript", "iframe", "noembed", "noframes", "xmp"});
}
// Dropped as tags; what they hold is read as markup and checked like the rest.
bool dropped_tag(std::string_view tag) {
  return one_of(tag, {"frame", "frameset", "object", "embed", "applet", "base", "portal", "template", "plaintext"});
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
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

// An attribute's value as the browser would see it. Numeric references, the few named ones
// a serializer writes and those that can spell an address's scheme are decoded; any other
// "&" stays a literal "&", which is what it becomes once written out again as "&amp;".
std::string decode_value(std::string_view v) {
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"amp;", "&"},  {"lt;", "<"},   {"gt;", ">"},         {"quot;", "\""}, {"apos;", "'"},
      {"nbsp;", "\xC2\xA0"}, {"Tab;", "\t"}, {"NewLine;", "\n"}, {"colon;", ":"}};
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    std::string_view rest = v.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      for (; j < rest.size(); ++j, ++digits) {
        char c = rest[j];
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (digits > 0) {
        put_utf8(out, cp);
        if (j < rest.size() && rest[j] == ';') ++j;
        i += 1 + j;
        continue;
      }
    }
    bool done = false;
    for (const auto& [name, text] : named) {
      if (rest.substr(0, name.size()) == name) {
        out += text;
        i += 1 + name.size();
        done = true;
        break;
      }
    }
    if (!done) out += v[i++];
  }
  return out;
}

std::string encode_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '\xC2' && i + 1 < v.size() && v[i + 1] == '\xA0') out += "&nbsp;", ++i;
    else out += c;
  }
  return out;
}

// Blanks and control characters removed, letters folded: how an address's scheme reads.
std::string squeezed(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (static_cast<unsigned char>(c) > 0x20) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A link target of the copy: within the page, or an absolute http or https address.
bool web_or_fragment(std::string_view v) {
  std::string s = squeezed(v);
  if (!s.empty() && s[0] == '#') return true;
  return s.rfind("http:", 0) == 0 || s.rfind("https:", 0) == 0;
}

struct Attribute {
  std::string name;  // as written
  std::string value;  // decoded
};

struct Tag {
  std::string name;  // as written
  std::vector<Attribute> attributes;
  bool self_closing = false;
};

// A start tag from just after "<"; none when the input ends inside it.
std::optional<Tag> read_start_tag(std::string_view s, std::size_t& i) {
  Tag tag;
  std::size_t j = i;
  while (j < s.size() && !html_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
  tag.name = std::string(s.substr(i, j - i));
  for (;;) {
    bool slash = false;
    while (j < s.size() && (html_space(s[j]) || s[j] == '/')) slash = s[j++] == '/';
    if (j >= s.size()) return std::nullopt;
    if (s[j] == '>') {
      tag.self_closing = slash;
      i = j + 1;
      return tag;
    }
    std::size_t k = j + (s[j] == '=' ? 1 : 0);
    while (k < s.size() && !html_space(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=') ++k;
    Attribute a{std::string(s.substr(j, k - j)), {}};
    j = k;
    while (j < s.size() && html_space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && html_space(s[j])) ++j;
      if (j >= s.size()) return std::nullopt;
      if (s[j] == '"' || s[j] == '\'') {
        std::size_t end = s.find(s[j], j + 1);
        if (end == std::string_view::npos) return std::nullopt;
        a.value = decode_value(s.substr(j + 1, end - j - 1));
        j = end + 1;
      } else {
        std::size_t end = j;
        while (end < s.size() && !html_space(s[end]) && s[end] != '>') ++end;
        a.value = decode_value(s.substr(j, end - j));
        j = end;
      }
    }
    tag.attributes.push_back(std::move(a));
  }
}

// Where the end tag "</name" begins, matched without case; the input's end when none.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 1)) {
    if (ascii_lower(s.substr(at + 2, name.size())) == name) return at;
  }
  return s.size();
}

// Past the ">" that ends the markup beginning at `at`.
std::size_t past_close(std::string_view s, std::size_t at) {
  std::size_t gt = s.find('>', at);
  return gt == std::string_view::npos ? s.size() : gt + 1;
}

// The attributes whose value the browser follows or loads as an address.
bool address_attribute(std::string_view name) {
  return one_of(name, {"href", "src", "action", "formaction", "xlink:href"});
}

// An address the browser would run: its scheme reads "javascript:" once the blanks and
// controls it strips are gone (the value's references are decoded already). Anything that
// merely mentions it, a title or a picture's description, is only words.
bool script_address(std::string_view value) { return squeezed(value).rfind("javascript:", 0) == 0; }

bool keep_attribute(std::string_view tag, const Attribute& a) {
  std::string name = ascii_lower(a.name);
  if (!plain_name(name) || name.rfind("on", 0) == 0 || name == "srcdoc") return false;
  if (address_attribute(name) && script_address(a.value)) return false;
  if ((tag == "a" || tag == "area") && (name == "href" || name == "xlink:href")) return web_or_fragment(a.value);
  return true;
}

bool keep_element(std::string_view tag, const Tag& t) {
  for (const Attribute& a : t.attributes) {
    std::string name = ascii_lower(a.name);
    if (tag == "meta" && name == "http-equiv") return false;
    if ((tag == "animate" || tag == "set") && name == "attributename") {
      std::string target = ascii_lower(trim_blank(a.value));
      if (target == "href" || (target.size() > 5 && target.ends_with(":href"))) return false;
    }
  }
  return true;
}

// Raw text written back without a "<", in the escape its kind of element reads the same.
// Style sheets drop the "<!--" of old pages' comment wrapping, which they ignore anyway.
void put_raw(std::string& out, std::string_view text, std::string_view less_than, bool style) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (style && text.substr(i, 4) == "<!--") i += 3;
    else if (text[i] == '<') out += less_than;
    else out += text[i];
  }
}

}  // namespace

std::string sanitize_kept_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) lt = s.size();
    out.append(s.substr(i, lt - i));
    i = lt;
    if (i >= s.size()) break;
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (letter(next)) {
      std::size_t at = i + 1;
      auto tag = read_start_tag(s, at);
      if (!tag) break;  // the input ends inside a tag
      i = at;
      std::string name = ascii_lower(tag->name);
      if (dropped_with_content(name)) {
        i = past_close(s, find_end_tag(s, i, name));
        continue;
      }
      if (!plain_name(name) || dropped_tag(name) || !keep_element(name, *tag)) continue;
      out += '<';
      out += tag->name;
      for (const Attribute& a : tag->attributes) {
        if (!keep_attribute(name, a)) continue;
        out += ' ';
        out += a.name;
        out += "=\"";
        out += encode_value(a.value);
        out += '"';
      }
      out += tag->self_closing ? "/>" : ">";
      bool style = name == "style", rcdata = name == "title" || name == "textarea";
      if ((style || rcdata) && !tag->self_closing) {
        std::size_t end = find_end_tag(s, i, name);
        // Inside vector graphics these hold markup, not raw text: without a "<" they
        // read the same either way.
        put_raw(out, s.substr(i, end - i), style ? "\\3c " : "&lt;", style);
        out += "</" + tag->name + ">";
        i = past_close(s, end);
      }
      continue;
    }
    if (next == '/' && i + 2 < s.size() && letter(s[i + 2])) {
      std::size_t j = i + 2;
      while (j < s.size() && !html_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
      std::string name(s.substr(i + 2, j - i - 2));
      std::string lower = ascii_lower(name);
      if (plain_name(lower) && !dropped_with_content(lower) && !dropped_tag(lower)) out += "</" + name + ">";
      i = past_close(s, j);
      continue;
    }
    if (next == '!' && ascii_lower(s.substr(i, 9)) == "<!doctype") {
      out += "<!doctype html>";
      i = past_close(s, i);
      continue;
    }
    if (next == '!' && s.substr(i, 4) == "<!--") {
      std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (next == '!' || next == '?' || next == '/') {
      i = past_close(s, i);  // other declarations, processing instructions, stray end tags
      continue;
    }
    out += "&lt;";
    ++i;
  }
  return out;
}

}  // namespace quorvel::capture
