#pragma once
// The JSON the recorder writes and reads. Numbers are written in their shortest round-trip form
// (std::to_chars), floats as floats, so that strtof/strtod read back the very same value.
// Non-finite values are written as the strings "inf", "-inf", "nan" and "-nan" (a NaN keeps
// its sign, not its payload), and -0 as "-0.0" so that it stays a float token.
//
// parseJson() keeps every non-integer number as its original text (a JSON string in the
// returned document), so that floats are parsed once, with strtof, instead of through a
// double; readFloat()/readDouble() accept that text, integers and the non-finite strings.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace libdrom::recording::json {

using Document = nlohmann::json;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { return close('}'); }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { return close(']'); }

  Writer& key(std::string_view name) {
    separate();
    quoted(name);
    out_.push_back(':');
    comma_ = false;
    return *this;
  }

  Writer& value(double v) { return number(v); }
  Writer& value(float v) { return number(v); }
  Writer& value(std::int64_t v) { return integer(v); }
  Writer& value(std::uint64_t v) { return integer(v); }
  Writer& value(std::int32_t v) { return integer(v); }
  Writer& value(std::uint32_t v) { return integer(v); }
  // std::round(v * 10^places) / 10^places, written exactly as value() writes it. Most of the
  // particle cloud's values are formatted from the integer instead, which is much cheaper.
  Writer& rounded(double v, int places);
  Writer& value(bool v) {
    separate();
    out_.append(v ? "true" : "false");
    comma_ = true;
    return *this;
  }
  Writer& value(std::string_view s) {
    separate();
    quoted(s);
    comma_ = true;
    return *this;
  }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& null() {
    separate();
    out_.append("null");
    comma_ = true;
    return *this;
  }

  template <typename T>
  Writer& field(std::string_view name, T v) {
    key(name);
    return value(v);
  }

 private:
  Writer& open(char c) {
    separate();
    out_.push_back(c);
    comma_ = false;
    return *this;
  }
  Writer& close(char c) {
    out_.push_back(c);
    comma_ = true;
    return *this;
  }
  void separate() {
    if (comma_) out_.push_back(',');
  }

  template <typename T>
  Writer& number(T v) {
    separate();
    comma_ = true;
    if (std::isnan(v)) {
      out_.append(std::signbit(v) ? "\"-nan\"" : "\"nan\"");
    } else if (std::isinf(v)) {
      out_.append(v < 0 ? "\"-inf\"" : "\"inf\"");
    } else if (v == 0 && std::signbit(v)) {
      out_.append("-0.0");
    } else {
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
      out_.append(buffer, result.ptr);
    }
    return *this;
  }

  template <typename T>
  Writer& integer(T v) {
    separate();
    comma_ = true;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out_.append(buffer, result.ptr);
    return *this;
  }

  void quoted(std::string_view s);

  std::string& out_;
  bool comma_ = false;
};

// Reads text laid out exactly as Writer writes it, for the messages read by the thousand. It
// never throws: on the first difference ok() turns false and the caller reads the text with
// parse() instead, which gives the same values for anything the scanner accepts.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool ok() const { return ok_; }
  // Everything matched and nothing is left over.
  bool finished() const { return ok_ && at_ == end_; }

  Scanner& expect(std::string_view literal) {
    if (ok_ && static_cast<std::size_t>(end_ - at_) >= literal.size() &&
        std::string_view(at_, literal.size()) == literal) {
      at_ += literal.size();
    } else {
      ok_ = false;
    }
    return *this;
  }
  // Consumes `literal` if it comes next.
  bool skip(std::string_view literal) {
    if (!ok_ || static_cast<std::size_t>(end_ - at_) < literal.size() ||
        std::string_view(at_, literal.size()) != literal) {
      return false;
    }
    at_ += literal.size();
    return true;
  }
  Scanner& number(float& v) { return real(v); }
  Scanner& number(double& v) { return real(v); }
  Scanner& number(std::uint64_t& v);
  // A string without escapes.
  Scanner& string(std::string_view& v);

 private:
  template <typename T>
  Scanner& real(T& v);

  const char* at_;
  const char* end_;
  bool ok_ = true;
};

// Throws std::invalid_argument naming the position for text that is not JSON.
Document parse(std::string_view text);

// Field access that names the field in its error (std::invalid_argument).
const Document& at(const Document& object, std::string_view name);
float readFloat(const Document& value, std::string_view what);
double readDouble(const Document& value, std::string_view what);
std::int64_t readInt(const Document& value, std::string_view what);
std::uint64_t readUint(const Document& value, std::string_view what);
bool readBool(const Document& value, std::string_view what);
std::string readString(const Document& value, std::string_view what);

}  // namespace libdrom::recording::json
