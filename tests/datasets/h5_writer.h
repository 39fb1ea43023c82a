// Adds variables to a version 7.3 MAT-file that matio wrote, through the HDF5 library, as other
// writers can make them: links to other files, values kept in other files, virtual datasets, class
// attributes as h5py writes them, and sizes no chunk of the file backs.
#pragma once

#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace orvane::testing {

enum class H5Variable {
  external_link,     // a link to the object "/data" of `other`
  external_storage,  // doubles kept in the file `other`
  virtual_dataset,   // doubles taken from the object "/data" of `other`
  no_class,          // singles without a MATLAB_class attribute
  padded_class,      // singles whose MATLAB_class attribute is NUL-padded
  variable_class,    // singles whose MATLAB_class attribute is a variable-length text
  unbacked,          // singles in deflated chunks none of which is written
  unknown_class,     // singles whose MATLAB_class attribute names no class ("singl")
  large_chunk,       // doubles (i % 7) in one deflated chunk of 1 GB, most of it past the values
};

// `dims` in MATLAB's order (the HDF5 sizes reversed).
inline void add_h5_variable(const std::string& path, const std::string& name, H5Variable kind, std::vector<hsize_t> dims,
                            const std::string& other = "") {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + path);
  if (kind == H5Variable::external_link) {
    H5Lcreate_external(other.c_str(), "/data", file, name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    H5Fclose(file);
    return;
  }
  std::vector<hsize_t> h5dims(dims.rbegin(), dims.rend());
  hsize_t count = 1;
  for (hsize_t d : dims) count *= d;
  const hid_t space = H5Screate_simple(static_cast<int>(h5dims.size()), h5dims.data(), nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  const bool doubles =
      kind == H5Variable::external_storage || kind == H5Variable::virtual_dataset || kind == H5Variable::large_chunk;
  if (kind == H5Variable::external_storage) H5Pset_external(dcpl, other.c_str(), 0, count * 8);
  if (kind == H5Variable::virtual_dataset) H5Pset_virtual(dcpl, space, other.c_str(), "/data", space);
  if (kind == H5Variable::unbacked) {
    std::vector<hsize_t> chunk(h5dims.size());
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::min<hsize_t>(h5dims[i], 64);
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    H5Pset_deflate(dcpl, 6);
  }
  // The one chunk reaches along the first HDF5 dimension (which may grow) far past the values.
  constexpr hsize_t kChunkValues = hsize_t{1} << 27;
  hid_t grown_space = -1;
  if (kind == H5Variable::large_chunk) {
    std::vector<hsize_t> chunk(h5dims), max(h5dims);
    chunk[0] = kChunkValues / (count / h5dims[0]);
    max[0] = H5S_UNLIMITED;
    grown_space = H5Screate_simple(static_cast<int>(h5dims.size()), h5dims.data(), max.data());
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    H5Pset_deflate(dcpl, 1);
  }
  const hid_t dataset = H5Dcreate2(file, name.c_str(), doubles ? H5T_IEEE_F64LE : H5T_IEEE_F32LE,
                                   grown_space >= 0 ? grown_space : space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  if (kind == H5Variable::large_chunk) {
    // The chunk's deflated bytes, made a megabyte at a time (the chunk is never held whole).
    std::vector<double> block(size_t{1} << 17, 0.0);
    z_stream z{};
    deflateInit(&z, 1);
    std::string deflated;
    std::vector<unsigned char> out(1 << 20);
    for (hsize_t done = 0, total = kChunkValues; done < total;) {
      const size_t n = std::min<hsize_t>(block.size(), total - done);
      for (size_t i = 0; i < n; ++i) block[i] = done + i < count ? static_cast<double>((done + i) % 7) : 0.0;
      done += n;
      z.next_in = reinterpret_cast<Bytef*>(block.data());
      z.avail_in = static_cast<uInt>(n * sizeof(double));
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, done == total ? Z_FINISH : Z_NO_FLUSH);
        deflated.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::vector<hsize_t> origin(h5dims.size(), 0);
    H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, origin.data(), deflated.size(), deflated.data());
  }
  if (kind == H5Variable::no_class || kind == H5Variable::padded_class || kind == H5Variable::variable_class ||
      kind == H5Variable::unknown_class) {
    std::vector<float> values(count);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7);
    H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  }
  if (kind != H5Variable::no_class) {
    const char* cls = doubles ? "double" : kind == H5Variable::unknown_class ? "singl" : "single";
    const hid_t type = H5Tcopy(H5T_C_S1);
    const hid_t scalar = H5Screate(H5S_SCALAR);
    if (kind == H5Variable::variable_class) {
      H5Tset_size(type, H5T_VARIABLE);
      const hid_t attr = H5Acreate2(dataset, "MATLAB_class", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(attr, type, &cls);
      H5Aclose(attr);
    } else {
      H5Tset_size(type, std::strlen(cls));
      H5Tset_strpad(type, kind == H5Variable::padded_class ? H5T_STR_NULLPAD : H5T_STR_NULLTERM);
      const hid_t attr = H5Acreate2(dataset, "MATLAB_class", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(attr, type, cls);
      H5Aclose(attr);
    }
    H5Sclose(scalar);
    H5Tclose(type);
  }
  H5Dclose(dataset);
  if (grown_space >= 0) H5Sclose(grown_space);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Fclose(file);
}

}  // namespace orvane::testing
