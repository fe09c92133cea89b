/*
 * Writes JSON text and reads it back by two routes, with care that numbers survive the trip. The
 * tree route starts at parse(), which keeps non-integer numbers as text; the read functions then
 * convert them straight to the type the caller wants and throw std::invalid_argument, naming the
 * field, when a value does not fit. The Scanner route walks the text in place without building a
 * tree. It handles only the plain forms: the first thing it cannot take clears ok_, later reads
 * then do nothing, and parse() remains for the full treatment.
 */
#include "json.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

namespace libdrom::recording::json {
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
  // The parser's double is dropped in favour of the text: going through double to float could
  // round twice. In the tree 1.5 and "1.5" therefore look the same.
  bool number_float(number_float_t, const string_t& text) { return add(text); }
  bool string(string_t& v) { return add(v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(slot(Document::object()));
    return true;
  }
  // One string serves all depths, since a key is used up when its value is placed: in
  // {"a":{"b":1}}, "a" is consumed as the inner object opens, before "b" overwrites it.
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
  // Throws instead of returning false, so parse() need not look at the result of sax_parse().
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
    // No open container means this is the outermost value, whether a container or a lone scalar.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Document& top = *stack_.back();
    if (top.is_object()) {
      // Creates the member or finds an existing one, so for a duplicate key the last value wins.
      Document& place = top[key_];
      place = std::move(v);
      return &place;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  // The open containers, innermost last.
  std::vector<Document*> stack_;
  std::string key_;
};

[[noreturn]] void bad(std::string_view what, std::string_view why) {
  throw std::invalid_argument(std::string(what) + ": " + std::string(why));
}

// Integers come from the tree as integers, all other numbers as text. For T = float, "1e39" is a
// fine double but overflows to infinity, and is rejected because its text does not say "inf".
template <typename T, typename Convert>
T readReal(const Document& value, std::string_view what, Convert convert) {
  // Also true for unsigned values; without the inner test, those above INT64_MAX would turn
  // negative.
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? static_cast<T>(value.get<std::uint64_t>())
                                      : static_cast<T>(value.get<std::int64_t>());
  }
  if (!value.is_string()) bad(what, "expected a number");
  const std::string& text = value.get_ref<const std::string&>();
  // Needs its own check: on empty text the conversion stops at once, which is also the end of the
  // text, so the test below would accept it as 0.
  if (text.empty()) bad(what, "expected a number, got an empty string");
  char* end = nullptr;
  const T result = convert(text.c_str(), &end);
  // Overflow can only come from a hand-edited file: ours writes infinities by name. Subnormals
  // are fine (strtod flags them as underflow, but they are exact).
  if (end != text.c_str() + text.size() ||
      (std::isinf(result) && text.find("inf") == std::string::npos)) {
    bad(what, "'" + text + "' is not a number");
  }
  return result;
}

}  // namespace

void Writer::quoted(std::string_view s) {
  out_.push_back('"');
  // Runs that need no escape (nearly everything) are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // taken for control characters.
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out_.append(s.data() + run, i - run);
    run = i + 1;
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
      default: {
        static constexpr char digits[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', digits[(c >> 4) & 0xF], digits[c & 0xF]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

// For 1.05 and 3 places, k is 1050: the whole part is 1 and the fraction 50, which is cut to 5
// with length 2 and written as "05", giving 1.05.
Writer& Writer::rounded(double v, int places) {
  static constexpr double kScales[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  static constexpr std::int64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (places < 0 || places > 6) throw std::logic_error("rounded(): 0 to 6 places");
  const double scale = kScales[places];
  const double k = std::round(v * scale);
  const double r = k / scale;
  // Between 0.001 and 1e5 the shortest form is fixed notation (or ties with it), and the
  // decimal k / 10^places is the shortest text that reads back as r (the doubles there are
  // far closer together than 10^-places). Elsewhere, and for NaN, the general conversion.
  const double magnitude = std::abs(r);
  // Written as a negation so that NaN, which fails both comparisons, takes this exit too, as zero
  // does.
  if (!(magnitude >= 0.001 && magnitude < 1e5)) return value(r);
  separate();
  comma_ = true;
  // Exact: |r| is below 1e5 and the scale at most 1e6, so |k| stays near 1e11 at most, far inside
  // both double and int64.
  const std::int64_t digits = static_cast<std::int64_t>(std::abs(k));
  const std::int64_t power = kPowers[places];
  // The sign is written apart because the whole part may be 0, as in -0.5.
  if (k < 0) out_.push_back('-');
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, digits / power).ptr;
  std::int64_t fraction = digits % power;
  if (fraction != 0) {
    int length = places;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --length;
    }
    *end++ = '.';
    // Filled from the right so that the fraction's leading zeros are kept.
    for (int i = length - 1; i >= 0; --i) {
      end[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    end += length;
  }
  out_.append(buffer, end);
  return *this;
}

namespace {

// The end of the JSON number token starting at `p`, or nullptr when there is none; `integral`
// tells whether it has neither fraction nor exponent.
const char* numberEnd(const char* p, const char* end, bool& integral) {
  auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
  if (p < end && *p == '-') ++p;
  if (!digit(p)) return nullptr;
  // JSON allows no leading zeros, so in "012" the token ends after the 0 and the rest is left for
  // the caller to trip over.
  if (*p == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  integral = true;
  if (p < end && *p == '.') {
    ++p;
    if (!digit(p)) return nullptr;
    while (digit(p)) ++p;
    integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit(p)) return nullptr;
    while (digit(p)) ++p;
    integral = false;
  }
  return p;
}

}  // namespace

Scanner& Scanner::number(std::uint64_t& v) {
  bool integral = false;
  const char* end = ok_ ? numberEnd(at_, end_, integral) : nullptr;
  // Reading *at_ is fine here because a token was found. "-7", "7.0" and values above 2^64 - 1 all
  // fail, and the position stays where it was.
  if (end == nullptr || !integral || *at_ == '-' ||
      std::from_chars(at_, end, v).ec != std::errc{}) {
    ok_ = false;
    return *this;
  }
  at_ = end;
  return *this;
}

template <typename T>
Scanner& Scanner::real(T& v) {
  if (!ok_) return *this;
  // Infinities are written by name; NaN is rare enough to leave to parse().
  if (skip("\"inf\"")) {
    v = std::numeric_limits<T>::infinity();
    return *this;
  }
  if (skip("\"-inf\"")) {
    v = -std::numeric_limits<T>::infinity();
    return *this;
  }
  bool integral = false;
  const char* end = numberEnd(at_, end_, integral);
  if (end == nullptr) {
    ok_ = false;
    return *this;
  }
  if (integral) {
    // As readFloat()/readDouble(): an integer token is converted from its integer value
    // (so "-0" is +0).
    std::int64_t i = 0;
    if (std::from_chars(at_, end, i).ec == std::errc{}) {
      v = static_cast<T>(i);
    } else {
      // Takes what lies above INT64_MAX, up to 18446744073709551615. A value below INT64_MIN fails
      // here, as an unsigned conversion accepts no minus sign.
      std::uint64_t u = 0;
      if (std::from_chars(at_, end, u).ec != std::errc{}) {
        ok_ = false;
        return *this;
      }
      v = static_cast<T>(u);
    }
  } else if (std::from_chars(at_, end, v).ec != std::errc{}) {
    ok_ = false;  // out of range: parse() says what is wrong
    return *this;
  }
  at_ = end;
  return *this;
}

// The template's body is in this source file, so other files can link only against these two
// instantiations.
template Scanner& Scanner::real(float&);
template Scanner& Scanner::real(double&);

// The result is a view into the scanned text, without a copy, and lives only as long as that text.
// A string with an escape cannot be shown that way, so it fails.
Scanner& Scanner::string(std::string_view& v) {
  if (!ok_ || at_ == end_ || *at_ != '"') {
    ok_ = false;
    return *this;
  }
  const char* p = at_ + 1;
  while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  if (p == end_ || *p != '"') {
    ok_ = false;
    return *this;
  }
  v = std::string_view(at_ + 1, static_cast<std::size_t>(p - at_ - 1));
  at_ = p + 1;
  return *this;
}

Document parse(std::string_view text) {
  RawNumberBuilder builder;
  Document::sax_parse(text, &builder);
  return std::move(builder.root);
}

// A member that is null counts as present and is returned. The reference points into the object
// and must not outlive it.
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
  // The parser stores non-negative integers as unsigned, so they come first and need the range
  // check: 9223372036854775808 is rejected.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) bad(what, "integer out of range");
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) bad(what, "expected an integer");
  return value.get<std::int64_t>();
}

std::uint64_t readUint(const Document& value, std::string_view what) {
  // Negative integers are stored as signed and fail here, as do numbers with a fraction or
  // exponent, which are text.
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

}  // namespace libdrom::recording::json
