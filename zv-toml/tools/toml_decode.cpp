// toml-decode: reads a TOML document on standard input and writes its tagged JSON on
// standard output (exit 0), or the error on standard error (exit 1).

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "zv/toml/toml.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto doc = zv::toml::parse(text);
  if (!doc) {
    std::cerr << zv::toml::render_error(text, doc.error().span, doc.error().message);
    return 1;
  }
  std::cout << zv::toml::to_tagged_json(doc->root) << '\n';
  return 0;
}
