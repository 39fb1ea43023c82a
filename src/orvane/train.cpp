#include "orvane/train.h"

#include <iostream>

namespace orvane::train {

int main(const std::vector<std::string>& /*args*/) {
  std::cerr << "orvane train: this command is not built yet\n";
  return 1;
}

}  // namespace orvane::train
