#include "orvane/predict.h"

#include <iostream>

namespace orvane::predict {

int main(const std::vector<std::string>& /*args*/) {
  std::cerr << "orvane predict: this command is not built yet\n";
  return 1;
}

}  // namespace orvane::predict
