/*
 * Writes escaped JSON strings, parses JSON text into a document tree, and reads typed values out
 * of that tree. Parsing is event-driven: a builder receives the parser's callbacks and keeps
 * fractional numbers as their source text, and conversion waits until a caller asks for a float or
 * a double. The readers take a value plus a label for it, and report a wrong type or range as
 * std::invalid_argument headed by that label.
 */
#include "json.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace libdrom::localization::recording::json {
namespace {

// Builds a document in which every non-integer number is kept as its source text.
class RawNumberBuilder {
 public:
  using number_integer_t = Document::number_integer_t;
  using number_unsigned_t = Document::number_unsigned_t;
  using number_float_t = Document::number_float_t;
  using string_t = Document::string_t;
  using binary_t = Document::binary_t;

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(number_integer_t v) { return add(v); }
  bool number_unsigned(number_unsigned_t v) { return add(v); }
  // Stored as a JSON string, so 1.5 and "1.5" look alike to the readers from here on.
  bool number_float(number_float_t, const string_t& text) { return add(text); }
  bool string(string_t& v) { return add(v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    // The empty container goes into its parent first and is filled in place, so closing it only
    // has to drop the pointer.
    stack_.push_back(slot(Document::object()));
    return true;
  }
  bool key(string_t& k) {
    key_ = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(slot(Document::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Throwing here, rather than returning false, is what lets parse() ignore the result of
  // sax_parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    throw std::invalid_argument("bad JSON at character " + std::to_string(position) + ": " +
                                e.what());
  }

  Document root;

 private:
  template <typename T>
  bool add(T&& v) {
    slot(Document(std::forward<T>(v)));
    return true;
  }
  // Containers on the stack are only ever the last element added to their parent, so the
  // pointers stay valid while they are filled.
  Document* slot(Document v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Document& top = *stack_.back();
    if (top.is_object()) {
      // A repeated key overwrites the earlier value. Nested keys may reuse key_ because the
      // parent's slot was already taken when the nested object opened.
      Document& place = top[key_];
      place = std::move(v);
      return &place;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  std::vector<Document*> stack_;
  std::string key_;
};

[[noreturn]] void bad(std::string_view what, std::string_view why) {
  throw std::invalid_argument(std::string(what) + ": " + std::string(why));
}

// Converts straight to T, so a float is rounded once from the decimal text and not a second time
// by way of double.
template <typename T, typename Convert>
T readReal(const Document& value, std::string_view what, Convert convert) {
  if (value.is_number_integer()) {
    // Large integers round to the nearest T: 16777217 read as a float gives 16777216.
    return value.is_number_unsigned() ? static_cast<T>(value.get<std::uint64_t>())
                                      : static_cast<T>(value.get<std::int64_t>());
  }
  if (!value.is_string()) bad(what, "expected a number");
  const std::string& text = value.get_ref<const std::string&>();
  // Without this check an empty string would read as 0: the conversion consumes nothing, so end
  // equals both the start and the end of the text.
  if (text.empty()) bad(what, "expected a number, got an empty string");
  char* end = nullptr;
  const T result = convert(text.c_str(), &end);
  // Overflow can only come from a hand-edited file: ours writes infinities by name. Subnormals
  // are fine (strtod flags them as underflow, but they are exact).
  if (end != text.c_str() + text.size() ||
      (std::isinf(result) && text.find("inf") == std::string::npos)) {
    // Trailing characters land here, as "1.5x" stops after three of its four, and so does "1e999",
    // which overflows to infinity without being spelled "inf".
    bad(what, "'" + text + "' is not a number");
  }
  return result;
}

}  // namespace

void Writer::quoted(std::string_view s) {
  out_.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char digits[] = "0123456789abcdef";
          out_.append("\\u00");
          out_.push_back(digits[(c >> 4) & 0xF]);
          out_.push_back(digits[c & 0xF]);
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
}

Document parse(std::string_view text) {
  RawNumberBuilder builder;
  Document::sax_parse(text, &builder);
  return std::move(builder.root);
}

// The reference points into `object` and is valid only as long as that member is. A member that is
// present but null is returned, not reported as missing.
const Document& at(const Document& object, std::string_view name) {
  if (!object.is_object()) bad(name, "expected inside an object");
  const auto it = object.find(name);
  if (it == object.end()) bad(name, "missing");
  return *it;
}

float readFloat(const Document& value, std::string_view what) {
  return readReal<float>(value, what,
                         [](const char* s, char** end) { return std::strtof(s, end); });
}

double readDouble(const Document& value, std::string_view what) {
  return readReal<double>(value, what,
                          [](const char* s, char** end) { return std::strtod(s, end); });
}

std::int64_t readInt(const Document& value, std::string_view what) {
  // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
  // those above INT64_MAX would not fit the result.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) bad(what, "integer out of range");
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) bad(what, "expected an integer");
  return value.get<std::int64_t>();
}

std::uint64_t readUint(const Document& value, std::string_view what) {
  if (!value.is_number_unsigned()) bad(what, "expected a non-negative integer");
  return value.get<std::uint64_t>();
}

bool readBool(const Document& value, std::string_view what) {
  if (!value.is_boolean()) bad(what, "expected true or false");
  return value.get<bool>();
}

std::string readString(const Document& value, std::string_view what) {
  if (!value.is_string()) bad(what, "expected a string");
  return value.get<std::string>();
}

}  // namespace libdrom::localization::recording::json
