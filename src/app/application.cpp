#include "app/application.h"

#include <cstdio>
#include <string_view>

namespace qv::app {

int Main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-v" || arg == "--version" || arg == "version") {
      std::printf("%s\n", QV_VERSION);
      return 0;
    }
  }
  return 0;
}

}  // namespace qv::app
