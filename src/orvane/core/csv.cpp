#include "orvane/core/csv.h"

namespace orvane {

std::string csv_row(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    const std::string& f = fields[i];
    // A lone empty field is quoted so the row is not read back as no field at all.
    bool lone_empty = f.empty() && fields.size() == 1;
    if (!lone_empty && f.find_first_of(",\"\r\n") == std::string::npos) {
      line += f;
      continue;
    }
    line += '"';
    for (char c : f) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line + "\r\n";
}

}  // namespace orvane
