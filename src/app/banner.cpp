/*
 * Builds the start-up banner as one string: an empty line, the art, the tagline and another empty
 * line, with terminal colour codes around the art and the tagline only when colour is asked for.
 */
#include "app/banner.h"

namespace qv::app {
namespace {

constexpr const char* kArt =
    "\n"
    "   ____                                        \n"
    "  / __ \\__  ______  ______   ______ _____  ___ \n"
    " / / / / / / / __ \\/ ___/ | / / __ \\/ __ \\/ _ \\\n"
    "/ /_/ / /_/ / /_/ / /   | |/ / /_/ / / / /  __/\n"
    "\\___\\_\\__,_/\\____/_/    |___/\\__,_/_/ /_/\\___/ \n"
    "                                               \n";

constexpr const char* kTagline = "    Finance data without the boilerplate\n";

}  // namespace

std::string Banner(bool color) {
  std::string out = "\n";
  if (color) out += "\x1b[96;1m";
  out += kArt;
  // Resets bold and colour before the tagline's own style, so the art's attributes do not carry
  // over into it.
  if (color) out += "\x1b[0;22m\x1b[37;2m";
  out += kTagline;
  if (color) out += "\x1b[0;22m";
  out += "\n";
  return out;
}

}  // namespace qv::app
