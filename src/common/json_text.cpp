/*
 * Turns a JSON value into text in the layout that JsonTextOptions selects. The json_dumps
 * functions fill in options and call json_text, which runs a Writer over the value. The Writer
 * keeps open containers on its own stack instead of recursing, and sends keys and strings through
 * json_quote and floats through json_float.
 */
#include "common/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/display.h"

namespace vq9 {

namespace {

using ojson = nlohmann::ordered_json;

// Seven bytes are needed: the backslash, the u, four digits and the terminator. The mask keeps the
// number to four digits.
void append_u_escape(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFFu);
  out += buf;
}

// Orders texts by code point, with invalid bytes standing for U+DC00 + byte
// (the order of Python's sorted() on the decoded keys).
bool code_point_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = next_code_point(a, i);
    const char32_t y = next_code_point(b, j);
    if (x != y) return x < y;
  }
  // Reached when one text is a prefix of the other: "a" sorts before "ab". Equal texts give false,
  // as a sort comparison must.
  return i == a.size() && j < b.size();
}

struct Member {
  const std::string* key;  // null for array items
  const ojson* value;
};

// One open container and the position of its next member. It points into the value being written,
// which must stay alive and unchanged until write returns.
struct Frame {
  const ojson* node;
  std::vector<Member> members;
  size_t next = 0;
};

class Writer {
 public:
  explicit Writer(const JsonTextOptions& options)
      : options_(options),
        item_separator_(options.item_separator ? *options.item_separator : options.indent ? "," : ", "),
        key_separator_(options.key_separator ? *options.key_separator : ": "),
        indent_(options.indent ? std::max(*options.indent, 0) : 0) {}

  std::string write(const ojson& value) {
    open(value);
    // Each pass either writes one member of the innermost container or closes it. A nested
    // container goes on top of the stack, so its parent resumes only when it is finished.
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.members.size()) {
        const bool object = f.node->is_object();
        stack_.pop_back();
        // The frame is popped first so that the closing bracket lines up with the parent's
        // members. With an indent of 2, {"a": [1]} puts 1 at four spaces, ] at two and } at none.
        new_line(stack_.size());
        out_ += object ? '}' : ']';
        continue;
      }
      if (f.next != 0) out_ += item_separator_;
      // `next` moves on before the member is opened, so the parent continues with the following
      // member once a nested container closes.
      const Member m = f.members[f.next++];
      new_line(stack_.size());
      if (m.key != nullptr) {
        out_ += json_quote(*m.key, options_.ensure_ascii);
        out_ += key_separator_;
      }
      open(*m.value);  // may grow the stack: `f` is not used after this
    }
    // The text is moved out, so a Writer serves for one value.
    return std::move(out_);
  }

 private:
  void new_line(size_t depth) {
    // This tests whether an indent was given, not its size: an indent of 0 still breaks lines but
    // adds no spaces.
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(depth * static_cast<size_t>(indent_), ' ');
  }

  // Appends a scalar, or opens a non-empty container and pushes it.
  void open(const ojson& v) {
    switch (v.type()) {
      case ojson::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        Frame f{&v, {}, 0};
        f.members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) f.members.push_back({&it.key(), &it.value()});
        // Only the pointer list is sorted, at every nesting level; the value itself keeps its
        // order.
        if (options_.sort_keys)
          std::stable_sort(f.members.begin(), f.members.end(),
                           [](const Member& a, const Member& b) { return code_point_less(*a.key, *b.key); });
        out_ += '{';
        stack_.push_back(std::move(f));
        return;
      }
      case ojson::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        Frame f{&v, {}, 0};
        f.members.reserve(v.size());
        for (const auto& item : v) f.members.push_back({nullptr, &item});
        out_ += '[';
        stack_.push_back(std::move(f));
        return;
      }
      case ojson::value_t::string:
        out_ += json_quote(v.get_ref<const std::string&>(), options_.ensure_ascii);
        return;
      case ojson::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case ojson::value_t::null:
        out_ += "null";
        return;
      case ojson::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return;
      // Unsigned numbers have their own case so that values above the int64_t maximum keep their
      // magnitude.
      case ojson::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return;
      case ojson::value_t::number_float:
        out_ += json_float(v.get<double>());
        return;
      case ojson::value_t::binary:
        throw std::invalid_argument("Object of type bytes is not JSON serializable");
      case ojson::value_t::discarded:
        throw std::invalid_argument("Object of type discarded is not JSON serializable");
    }
  }

  // Held by reference, so the options must outlive the Writer.
  const JsonTextOptions& options_;
  std::string item_separator_;
  std::string key_separator_;
  int indent_;
  std::vector<Frame> stack_;
  std::string out_;
};

}  // namespace

std::string json_quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (c == 0x7F && ensure_ascii))
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    // Bytes from 0x80 up are copied one at a time without decoding, which leaves multi-byte
    // characters and invalid bytes as they were.
    if (!ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Moves `i` past the whole character, so the loop must not advance it again.
    const char32_t cp = next_code_point(text, i);
    if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string json_float(double x) {
  // The special values are handled here, so shortest_float receives finite numbers only. The sign
  // of a NaN is not written.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  return shortest_float(x);
}

std::string json_text(const nlohmann::ordered_json& value, const JsonTextOptions& options) {
  return Writer(options).write(value);
}

std::string json_dumps(const nlohmann::ordered_json& value, bool sort_keys, std::optional<int> indent) {
  JsonTextOptions options;
  options.sort_keys = sort_keys;
  options.indent = indent;
  return json_text(value, options);
}

std::string json_dumps_compact(const nlohmann::ordered_json& value, bool sort_keys) {
  JsonTextOptions options;
  options.sort_keys = sort_keys;
  options.item_separator = ",";
  options.key_separator = ":";
  return json_text(value, options);
}

}  // namespace vq9
