// Writes small MAT-files of every version and variable kind with matio, for the dataset tests.
#pragma once

#include <matio.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace orvane::testing {

// Opens one MAT-file per MatWriter and appends a variable with each call, so a test can chain
// calls on one object. The public methods build a matio variable from their arguments or from
// fixed values and pass it to put, which writes it, frees it and returns the writer. The chosen
// version acts twice: the constructor turns it into a file format, and put turns it into a
// compression setting. The file is closed by the destructor, so the writer must go out of scope
// before a test reads the file.
enum class MatVersion { v4, v5, v5z, v73 };

inline const char* version_name(MatVersion v) {
  switch (v) {
    case MatVersion::v4: return "v4";
    case MatVersion::v5: return "v5";
    case MatVersion::v5z: return "v5-compressed";
    case MatVersion::v73: return "v7.3";
  }
  // The switch covers all four enumerators, so only a value cast from outside them gets here.
  return "?";
}

class MatWriter {
 public:
  MatWriter(const std::string& path, MatVersion version = MatVersion::v5) : version_(version) {
    // v5 and v5z both create a version 5 file; they differ only in the compression put asks for.
    mat_ft ft = version == MatVersion::v4 ? MAT_FT_MAT4 : version == MatVersion::v73 ? MAT_FT_MAT73 : MAT_FT_MAT5;
    mat_ = Mat_CreateVer(path.c_str(), nullptr, ft);
    // A throw here leaves the object unconstructed, so the destructor does not run and Mat_Close
    // never sees the null handle.
    if (!mat_) throw std::runtime_error("cannot create " + path);
  }
  ~MatWriter() { Mat_Close(mat_); }
  // The writer owns the handle; a copy would close it a second time.
  MatWriter(const MatWriter&) = delete;
  MatWriter& operator=(const MatWriter&) = delete;

  // Values in column-major order.
  template <typename T>
  MatWriter& numeric(const std::string& name, std::vector<size_t> dims, std::vector<T> values) {
    auto [cls, type] = class_of<T>();
    // matio reads as many elements as the product of dims, so values must hold at least that many.
    // Option 0 makes it copy them, so the vectors may end with this call.
    return put(Mat_VarCreate(name.c_str(), cls, type, static_cast<int>(dims.size()), dims.data(), values.data(), 0));
  }
  MatWriter& logical(const std::string& name, std::vector<size_t> dims, std::vector<uint8_t> values) {
    // A logical is stored as uint8 plus a flag; without the flag it would read back as plain
    // numbers.
    return put(Mat_VarCreate(name.c_str(), MAT_C_UINT8, MAT_T_UINT8, static_cast<int>(dims.size()), dims.data(),
                             values.data(), MAT_F_LOGICAL));
  }
  MatWriter& complex_values(const std::string& name, std::vector<size_t> dims) {
    size_t n = 1;
    for (size_t d : dims) n *= d;
    std::vector<double> re(n, 1.0), im(n, 2.0);
    // For a complex variable matio expects a pointer to this pair of part pointers, not
    // interleaved values. Each element becomes 1 + 2i.
    mat_complex_split_t split{re.data(), im.data()};
    return put(Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, static_cast<int>(dims.size()), dims.data(),
                             &split, MAT_F_COMPLEX));
  }
  MatWriter& text(const std::string& name, std::string value, size_t rows = 1) {
    // Characters run down the columns: "abcdef" with rows = 2 is 2 x 3 and reads "ace" and "bdf".
    // rows must not be zero and should divide the length.
    size_t dims[2] = {rows, value.size() / rows};
    return put(Mat_VarCreate(name.c_str(), MAT_C_CHAR, MAT_T_UTF8, 2, dims, value.data(), 0));
  }
  MatWriter& cell(const std::string& name, std::vector<size_t> dims) {
    size_t n = 1;
    for (size_t d : dims) n *= d;
    // The extra null slot keeps data() pointing at real storage when a dimension is zero and n is
    // 0.
    std::vector<matvar_t*> cells(n + 1, nullptr);
    size_t one[2] = {1, 1};
    double v = 3.0;
    for (size_t i = 0; i < n; ++i) cells[i] = Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &v, 0);
    // The outer variable takes over the element pointers, so the Mat_VarFree in put releases them
    // too.
    return put(Mat_VarCreate(name.c_str(), MAT_C_CELL, MAT_T_CELL, static_cast<int>(dims.size()), dims.data(),
                             cells.data(), 0));
  }
  MatWriter& structure(const std::string& name, std::vector<size_t> dims) {
    const char* fields[1] = {"f"};
    matvar_t* s = Mat_VarCreateStruct(name.c_str(), static_cast<int>(dims.size()), dims.data(), fields, 1);
    size_t n = 1;
    for (size_t d : dims) n *= d;
    size_t one[2] = {1, 1};
    double v = 4.0;
    for (size_t i = 0; i < n; ++i) {
      // i is the linear, column-major index of the struct element, which takes ownership of its 1
      // x 1 value.
      Mat_VarSetStructFieldByName(s, "f", i, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &v, 0));
    }
    return put(s);
  }
  // A 4 x 3 sparse matrix with two non-zeros.
  MatWriter& sparse(const std::string& name) {
    // Compressed columns with zero-based rows: column c owns entries jc[c] up to jc[c + 1]. Column
    // 0 holds 5 at row 0, column 1 is empty (1 to 1), and column 2 holds 6 at row 2. Hence jc has
    // one entry more than there are columns.
    static mat_uint32_t ir[2] = {0, 2}, jc[4] = {0, 1, 1, 2};
    static double values[2] = {5, 6};
    mat_sparse_t sp{};
    sp.nzmax = 2;
    sp.ir = ir;
    sp.nir = 2;
    sp.jc = jc;
    sp.njc = 4;
    sp.ndata = 2;
    sp.data = values;
    size_t dims[2] = {4, 3};
    // With this flag the variable points at sp itself, a local. That holds because put writes and
    // frees the variable before sparse returns.
    return put(Mat_VarCreate(name.c_str(), MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sp, MAT_F_DONT_COPY_DATA));
  }

 private:
  template <typename T>
  static std::pair<matio_classes, matio_types> class_of() {
    if constexpr (std::is_same_v<T, double>) return {MAT_C_DOUBLE, MAT_T_DOUBLE};
    else if constexpr (std::is_same_v<T, float>) return {MAT_C_SINGLE, MAT_T_SINGLE};
    else if constexpr (std::is_same_v<T, int8_t>) return {MAT_C_INT8, MAT_T_INT8};
    else if constexpr (std::is_same_v<T, uint8_t>) return {MAT_C_UINT8, MAT_T_UINT8};
    else if constexpr (std::is_same_v<T, int16_t>) return {MAT_C_INT16, MAT_T_INT16};
    else if constexpr (std::is_same_v<T, uint16_t>) return {MAT_C_UINT16, MAT_T_UINT16};
    else if constexpr (std::is_same_v<T, int32_t>) return {MAT_C_INT32, MAT_T_INT32};
    else if constexpr (std::is_same_v<T, uint32_t>) return {MAT_C_UINT32, MAT_T_UINT32};
    else if constexpr (std::is_same_v<T, int64_t>) return {MAT_C_INT64, MAT_T_INT64};
    else return {MAT_C_UINT64, MAT_T_UINT64};
  }
  MatWriter& put(matvar_t* v) {
    // The null test comes first, so a failed creation in a caller ends in the same exception as a
    // failed write.
    bool ok = v && Mat_VarWrite(mat_, v, version_ == MatVersion::v5z ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE) == 0;
    // Freed before the throw, so the variable is released on both paths.
    Mat_VarFree(v);
    if (!ok) throw std::runtime_error("cannot write a variable");
    return *this;
  }

  MatVersion version_;
  mat_t* mat_;
};

}  // namespace orvane::testing
