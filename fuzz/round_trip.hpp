#pragma once
// The record fuzzers' one check: what a decoder accepts must survive its encoder and decode
// again to the same text; a refusal is std::invalid_argument and nothing else.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

template <typename Decode, typename Encode>
void roundTrip(std::string_view json, Decode decode, Encode encode) {
  std::string once;
  try {
    encode(once, decode(json));
  } catch (const std::invalid_argument&) {
    return;
  }
  std::string twice;
  encode(twice, decode(once));
  if (once != twice) std::abort();
}
