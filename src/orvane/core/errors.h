// Exception kinds whose texts the system fixes; the command entry prints what() and exits 1.
#pragma once

#include <stdexcept>
#include <string>

namespace orvane {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Carries the bare key text; what() gives it as the message.
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file that cannot be read or written, or whose contents are not what the format allows.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace orvane
