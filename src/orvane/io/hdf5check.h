// What the MAT-file reader asks the HDF5 library itself about a version 7.3 file before matio reads
// it: whether every object takes its data from the file's own bytes, how many objects it holds,
// which variables carry a MATLAB_class attribute that is not as MATLAB writes it, and how large the
// chunks of each variable are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// A dataset at the top of the file whose MATLAB_class attribute is missing, of variable length or
// padded (as h5py writes it): matio takes such a variable for an empty value or leaves it out.
struct Hdf5Oddity {
  std::string name;
  std::string class_name;   // from the stored element type: "single", "double", "int16", ... or "unknown"
  std::vector<size_t> dims;  // as MATLAB would list them (the HDF5 sizes reversed)
  std::string problem;       // "has no MATLAB_class attribute", "has the MATLAB_class 'singl', ...", ...
};

// A dataset at the top of the file stored in chunks: to read any value the HDF5 library holds the
// value's chunk whole, inflated.
struct Hdf5Chunked {
  std::string name;
  uint64_t chunk_bytes = 0;  // of one chunk, inflated
};

struct Hdf5Check {
  std::vector<Hdf5Oddity> oddities;
  std::vector<Hdf5Chunked> chunked;
};

// Walks every link of the file. A FileError "<path>: ..." for a link to another file, a link of a
// user-defined kind, a dataset whose data lies outside the file (external storage, a virtual
// dataset), more than `max_variables` variables at the top or more than kMaxHdf5Objects objects in
// all, or a file the library cannot open. A soft link that leads nowhere at the top is returned as
// an oddity whose problem says so.
Hdf5Check check_hdf5_file(const std::string& path, size_t max_variables);

inline constexpr size_t kMaxHdf5Objects = 65536;

}  // namespace orvane
