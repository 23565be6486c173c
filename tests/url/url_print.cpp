// Parses each line of a file (or of standard input) as a URL and prints one line for it: the
// serialisation, or "failure". The side of this parser in compare.js.
#include <fstream>
#include <iostream>
#include <string>

#include "shell/url.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: " << argv[0] << " [FILE]\n";
    return 2;
  }
  std::ifstream file;
  if (argc == 2) {
    file.open(argv[1], std::ios::binary);
    if (!file) {
      std::cerr << argv[0] << ": cannot read " << argv[1] << "\n";
      return 1;
    }
  }
  std::istream& in = argc == 2 ? file : std::cin;
  std::string line;
  while (std::getline(in, line)) {
    const auto url = shell::url::Url::parse(line);
    std::cout << (url ? url->href() : std::string("failure")) << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}
