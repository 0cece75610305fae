// Small text helpers shared by the program and libCCKit.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace cc {

// The text without ASCII white space (blanks, tabs, line breaks) at either end.
inline std::string trim_space(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t a = 0, b = text.size();
  while (a < b && is_space(text[a])) ++a;
  while (b > a && is_space(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

}  // namespace cc
