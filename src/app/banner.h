#pragma once

#include <string>

namespace qv::app {

// The start-up banner: the product name in ASCII art (bright cyan, bold) and the tagline (white,
// faint), framed by empty lines. Colour sequences only when `color` is set.
std::string Banner(bool color);

}  // namespace qv::app
