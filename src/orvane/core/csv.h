// CSV rows as the Python csv module writes them: comma separated, minimal quoting, CR LF.
#pragma once

#include <string>
#include <vector>

namespace orvane {

// One row, line end included. A field is quoted only when it holds a comma, a quote, CR or LF;
// quotes inside are doubled.
std::string csv_row(const std::vector<std::string>& fields);

}  // namespace orvane
