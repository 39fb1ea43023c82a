#include "orvane/grovecmd.h"

#include <iostream>

namespace orvane::grovecmd {

int main(const std::vector<std::string>& /*args*/) {
  std::cerr << "orvane grovecmd: this command is not built yet\n";
  return 1;
}

}  // namespace orvane::grovecmd
