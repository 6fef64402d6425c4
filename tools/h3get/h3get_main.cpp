/*
 * Entry point: parses the arguments, prints usage on request (exit 0) or after a parse error (exit
 * 2), and otherwise returns run's exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/h3get/h3get.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto o = h3get::parseArgs(args);
  if (!o) {
    std::fprintf(stderr, "h3get: %s\n\n%s", o.error().message().c_str(), h3get::usage().c_str());
    return 2;
  }
  if (o->help) {
    std::fputs(h3get::usage().c_str(), stdout);
    return 0;
  }
  return h3get::run(*o);
}
