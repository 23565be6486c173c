// Prints the build time compiled into the program (what `build_epoch` answers).
#include <cstdint>
#include <iostream>

namespace app {
extern const std::int64_t kBuildEpoch;  // src/commands.hpp
}

int main() { std::cout << app::kBuildEpoch << '\n'; }
