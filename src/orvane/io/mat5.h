// The version 5 MAT-file format, walked by a reader of our own. A version 5 file is a 128-byte header
// and top-level elements, each a tag (data type, byte count) and its bytes, stored as they are or
// deflated (zlib). A variable's element holds sub-elements: array flags (class, complex, logical),
// dimensions, name, then its values. Every tag, type and byte count is checked against the
// dimensions it must hold and against the bytes left in the file, or in the inflated stream, before
// anything of it is used; a deflated element is inflated in bounded memory, straight into its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::mat5 {

// The listing keeps every variable's sizes. Scenes have two or three; a variable of at most kFewDims
// dimensions is always listed; those of more share kMaxListedDims dimensions in all, in stored order.
inline constexpr size_t kFewDims = 64;
inline constexpr size_t kMaxListedDims = size_t{1} << 24;

// The name a variable without a stored name is listed under, the one scipy's loadmat gives it: the
// subsystem data that MATLAB writes after the variables of a file holding objects (string arrays,
// tables, function handles) is such a variable, and names beginning with "__" take no part in key
// detection.
inline constexpr const char* kUnnamed = "__function_workspace__";

struct Variable {
  // As stored, up to a NUL byte; kUnnamed when that is empty or the element has none.
  std::string name;
  // The array class of the flags: 6 double, 7 single, 8 to 15 int8 to uint64, 1 cell, 2 struct, 3
  // object, 4 char, 5 sparse, 16 function, 17 opaque; 0 for an empty element or an unknown class.
  uint32_t class_code = 0;
  bool is_complex = false;
  bool is_logical = false;
  std::vector<size_t> dims;
  // False when the sizes are not listed (too many dimensions): only the name is known.
  bool dims_listed = true;
  // What in its header keeps the variable from being read, as a phrase after its name ("declares
  // 100,000,000 dimensions, ..."); empty when the listing saw nothing wrong.
  std::string problem;
  // What is wrong with the tag of its values, alike ("is damaged: its data element holds ..."): a
  // reading of them refuses it.
  std::string damage;
  uint64_t offset = 0;  // of the element's tag in the file
  bool compressed = false;
};

// A 32-bit word as a file stores it: `swap` when the file's byte order is not this machine's.
uint32_t load_u32(const unsigned char* p, bool swap);

// "holds more than N variables, ...": the refusal of a file of more variables than a scene's files hold.
std::string too_many_variables(size_t max_variables);

// Lists the top-level elements of the version 5 file `path` of `size` bytes, in stored order. A
// name is taken as int8 or as UTF-8 text of ASCII bytes, the sizes as int32 or as uint32 within the
// int32 range; an opaque value is listed by its name, without sizes. A FileError "<path>: ..." for
// a truncated file, more than `max_variables` elements, or an element whose variable cannot be
// named (not a variable, or its header damaged), naming its offset.
std::vector<Variable> list(const std::string& path, uint64_t size, size_t max_variables);

// Takes a chunk of a variable's values: `count` values of the type of class `class_code`.
using Take = std::function<void(uint32_t class_code, const void* values, size_t count)>;

// Hands over the values of the real numeric variable `name` of sizes `dims` listed at `offset`, in
// order, in chunks converted to the type of its class (double for class 6, float for 7, int8_t to
// uint64_t for 8 to 15): take(class_code, values, count). The element is checked again as it is
// read: values short of the sizes, a deflated stream that is cut short or corrupt, and a stored value
// that its class cannot hold give a FileError naming the file and the variable.
void read_values(const std::string& path, uint64_t offset, const std::string& name, const std::vector<size_t>& dims,
                 const Take& take);

}  // namespace orvane::mat5
