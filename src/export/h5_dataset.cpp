/*
 * Writes the frames of a run, their labels and the run's description into one HDF5 file, on a
 * thread of its own. The writer creates the file under its part name in begin; add copies each
 * volume into a bounded queue, and write_loop converts, compresses and appends it as one row of
 * every dataset. The queue, the spare buffers and the failure flags are shared between the two
 * threads under one lock, while between begin and the join in finish the HDF5 calls are left to
 * the writer thread. A successful finish renames the part file to its final name; after a failure
 * the part file stays with the rows of its last flush. The free conversion functions turn floats
 * into the stored float16 or 8-bit log values.
 */
#include "export/h5_dataset.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "grid/grid_config.h"
#include "grid/frame_volume.h"

namespace {

constexpr std::size_t frames_ahead = 4;       // queued frames before add waits
// One chunk holds 256 rows: 256 bytes for a class column, and 256 * 4 * 3 * 4 = 12,288 bytes for a
// labels dataset. Extending by a row therefore needs a new chunk only once in 256 frames.
constexpr hsize_t label_chunk_rows = 256;
constexpr long long reserve_slack = 1 << 20;  // bytes beyond two frames kept free for the last flush

// This text goes into the file as its "quantisation" attribute and is what a reader decodes by, so
// it has to change together with float_to_half, log8_of_volume and the step.
const char* quantisation_rule(h5_volume_type type)
{
    switch (type) {
    case h5_volume_type::float32: return "the linear volume env_lin as float32, unchanged";
    case h5_volume_type::float16:
        return "the linear volume env_lin rounded to the nearest float16; values above 65504 stored as 65504";
    case h5_volume_type::log8:
        return "the log volume env_logc as q = round(env_logc / 0.5) clamped to 0 ... 255; env_logc = 0.5 q";
    }
    return "";
}

// The Blosc filter's registered HDF5 identifier and the package of its plugin.
constexpr H5Z_filter_t blosc_filter_id = 32001;
constexpr const char* blosc_plugin =
    "Blosc filter plugin (HDF5 filter 32001; Debian: hdf5-filter-plugin-blosc-serial; pip: hdf5plugin)";

// The chunk filter of a volumes dataset.
enum class chunk_filter { none, deflate, blosc_lz4, blosc_zstd };

// The requested filter counts for log8 only; the float types are stored unfiltered whatever was
// asked for. begin depends on this: a compressor exists only where the rows are bytes.
chunk_filter chunk_filter_of(h5_volume_type type, h5_volume_filter filter)
{
    if (type != h5_volume_type::log8) return chunk_filter::none;
    switch (filter) {
    case h5_volume_filter::deflate: return chunk_filter::deflate;
    case h5_volume_filter::lz4: return chunk_filter::blosc_lz4;
    case h5_volume_filter::zstd: return chunk_filter::blosc_zstd;
    }
    return chunk_filter::deflate;
}

// The levels and shuffles named here repeat the numbers make_rows passes to HDF5, so the two must
// be changed together.
const char* filter_description(chunk_filter filter)
{
    switch (filter) {
    case chunk_filter::none: return "none";
    case chunk_filter::deflate: return "deflate level 1";
    case chunk_filter::blosc_lz4: return "Blosc: LZ4 level 5, bit shuffle";
    case chunk_filter::blosc_zstd: return "Blosc: Zstandard level 1, no shuffle";
    }
    return "";
}

// The bounds are half a step of each format. A float16 has 10 mantissa bits, so rounding moves a
// normal value by at most 2^-11 of itself, and below 2^-14 the step is 2^-24, half of it 2^-25.
// For log8 half of 0.5 is 0.25, and the top code 255 stands for 127.5, so the bound holds up to
// 127.75.
const char* error_bound(h5_volume_type type)
{
    switch (type) {
    case h5_volume_type::float32: return "exact";
    case h5_volume_type::float16:
        return "|stored - env_lin| <= 2^-11 |env_lin| + 2^-25 for env_lin up to 65504 (at most 4.9e-4 of the "
               "frame's peak)";
    case h5_volume_type::log8: return "|0.5 q - env_logc| <= 0.25 for env_logc from 0 to 127.75";
    }
    return "";
}

// Variable-length UTF-8 string attribute (h5py reads it as str).
bool put_text(hid_t object, const char* name, const std::string& value)
{
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    hid_t space = H5Screate(H5S_SCALAR);
    // Creation fails when the name is already taken, so put_text can write a name once per object;
    // put_numbers can overwrite.
    hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char* text = value.c_str();
    // For a variable-length string HDF5 expects the address of the pointer to the text, not the
    // text itself.
    const bool ok = attribute >= 0 && H5Awrite(attribute, type, &text) >= 0;
    if (attribute >= 0) H5Aclose(attribute);
    H5Sclose(space);
    H5Tclose(type);
    return ok;
}

// H5Aopen of an attribute that may not be there yet.
hid_t open_attribute(hid_t object, const char* name)
{
    // A negative answer from H5Aexists (an error) is treated like a missing attribute, and -1
    // tells the caller to create it.
    return H5Aexists(object, name) > 0 ? H5Aopen(object, name, H5P_DEFAULT) : -1;
}

// Numeric attribute: a scalar (no dims) or an array of the given dims.
template <class T>
bool put_numbers(hid_t object, const char* name, hid_t file_type, hid_t memory_type, const T* values,
                 std::initializer_list<hsize_t> dims = {})
{
    std::vector<hsize_t> d(dims);
    hid_t space = d.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(int(d.size()), d.data(), nullptr);
    // An existing attribute is reused with the type and shape it was created with. This is how
    // "complete", written as 0 by begin, becomes 1 at the close.
    hid_t attribute = open_attribute(object, name);
    if (attribute < 0) attribute = H5Acreate2(object, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT);
    const bool ok = attribute >= 0 && H5Awrite(attribute, memory_type, values) >= 0;
    if (attribute >= 0) H5Aclose(attribute);
    H5Sclose(space);
    return ok;
}

}  // namespace

// The match is exact, including case, and type keeps its old value when the word is unknown.
bool parse_h5_volume_type(const std::string& word, h5_volume_type& type)
{
    for (h5_volume_type t : {h5_volume_type::float32, h5_volume_type::float16, h5_volume_type::log8})
        if (word == h5_volume_type_name(t)) {
            type = t;
            return true;
        }
    return false;
}

const char* h5_volume_type_name(h5_volume_type type)
{
    switch (type) {
    case h5_volume_type::float32: return "float32";
    case h5_volume_type::float16: return "float16";
    case h5_volume_type::log8: return "log8";
    }
    return "";
}

// As with the volume type, an unknown word returns false and leaves filter as it was.
bool parse_h5_volume_filter(const std::string& word, h5_volume_filter& filter)
{
    for (h5_volume_filter f : {h5_volume_filter::deflate, h5_volume_filter::lz4, h5_volume_filter::zstd})
        if (word == h5_volume_filter_name(f)) {
            filter = f;
            return true;
        }
    return false;
}

const char* h5_volume_filter_name(h5_volume_filter filter)
{
    switch (filter) {
    case h5_volume_filter::deflate: return "deflate";
    case h5_volume_filter::lz4: return "lz4";
    case h5_volume_filter::zstd: return "zstd";
    }
    return "";
}

// An empty string means the filter can be used. Deflate is accepted without asking; the two Blosc
// choices need a plugin that can also encode, since one that only decodes could not write the
// file.
std::string h5_volume_filter_problem(h5_volume_filter filter)
{
    if (filter == h5_volume_filter::deflate) return "";
    unsigned int config = 0;
    // H5Zfilter_avail loads the plugin from HDF5's plugin folders (HDF5_PLUGIN_PATH) if it is there.
    if (H5Zfilter_avail(blosc_filter_id) > 0 && H5Zget_filter_info(blosc_filter_id, &config) >= 0 &&
        (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0)
        return "";
    return std::string("the HDF5 library finds no ") + blosc_plugin;
}

// Rounds to the nearest float16, ties to even, but saturates at 65504 where IEEE conversion would
// give infinity. Example: 1.0f has the bits 0x3f800000; taking away 0x38000000 leaves 0x07800000,
// and shifted right by 13 that is 0x3c00, the float16 for 1.
uint16_t float_to_half(float value)
{
    uint32_t f;
    std::memcpy(&f, &value, 4);
    const uint32_t sign = (f >> 16) & 0x8000u;
    const uint32_t magnitude = f & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return uint16_t(sign | 0x7e00u);  // NaN stays NaN
    // 0x477ff000 is 65520, the midpoint between 65504 and the next step 65536. Infinity also ends
    // here, so infinities become plus or minus 65504.
    if (magnitude >= 0x477ff000u) return uint16_t(sign | 0x7bffu);  // rounds beyond 65504: the largest
    if (magnitude < 0x38800000u) {
        // Below 2^-14: a subnormal float16, steps of 2^-24, rounded to nearest even.
        float a;
        const uint32_t m = magnitude;
        std::memcpy(&a, &m, 4);
        // Multiplying by 2^24 turns the value into a count of subnormal steps, and the
        // multiplication is exact. A value just under 2^-14 can round up to 1024 = 0x0400, which
        // is already the pattern of the smallest normal float16, so the carry needs no special
        // case. The tie rule here is the current rounding mode's.
        return uint16_t(sign | uint32_t(std::nearbyint(a * 16777216.0f)));
    }
    // Normal: rebias the exponent, round the 23-bit mantissa to 10 bits (nearest even).
    const uint32_t rebiased = magnitude - 0x38000000u;
    // Adding 0x0fff carries into the kept bits when the 13 dropped bits exceed 0x1000. At exactly
    // 0x1000 the extra bit, the lowest kept one, decides: an even value stays (0x1fff, no carry),
    // an odd one goes up (0x2000). A carry out of the mantissa correctly raises the exponent.
    const uint32_t rounded = rebiased + 0x0fffu + ((rebiased >> 13) & 1u);
    return uint16_t(sign | (rounded >> 13));
}

// Exact in this direction, since every float16 value is also a float.
float half_to_float(uint16_t bits)
{
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1fu;
    const uint32_t mantissa = bits & 0x3ffu;
    float value;
    // Zero and the subnormals count steps of 2^-24 and have no implied leading 1. The sign is
    // applied by negation, so 0x8000 gives -0.
    if (exponent == 0) {
        value = float(mantissa) / 16777216.0f;
        if (sign) value = -value;
        return value;
    }
    // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which
    // becomes 127, giving 1.0. Exponent 31 maps to 255, keeping infinity and NaN.
    const uint32_t f = exponent == 31 ? sign | 0x7f800000u | (mantissa << 13)
                                      : sign | ((exponent + 112u) << 23) | (mantissa << 13);
    std::memcpy(&value, &f, 4);
    return value;
}

// With a step of 0.5, 3.2 gives 6.4 and is stored as 6. Ties go to the even code in the default
// rounding mode: 0.25 gives 0.5 and so 0, while 0.75 gives 1.5 and so 2.
uint8_t log8_of(float logc)
{
    if (!(logc > 0.0f)) return 0;  // NaN too
    const float q = std::nearbyint(logc / log8_step);
    return q >= 255.0f ? uint8_t(255) : uint8_t(q);
}

// Returns how many inputs lie above 127.75, the values whose stored code is off by more than half
// a step.
long long log8_of_volume(const float* logc, std::size_t count, uint8_t* out)
{
    // log8_of, in a form the compiler vectorises: clamped to 0 ... 255 first
    // (NaN to 0), then rounded to the nearest integer, ties to even as
    // nearbyint does, by adding and taking away 1.5 * 2^23.
    long long beyond = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float q = logc[i] / log8_step;
        // The order of the comparison matters: it is false for NaN, which therefore becomes 0 and
        // cannot reach the integer conversion below.
        q = q > 0.0f ? q : 0.0f;
        q = q < 255.0f ? q : 255.0f;
        // Floats between 2^23 and 2^24 are exactly 1 apart, so the addition itself rounds: 6.4 +
        // 12582912 becomes 12582918, and the subtraction leaves 6. A compiler allowed to reorder
        // float arithmetic (-ffast-math) would cancel the two constants and lose the rounding.
        q = (q + 12582912.0f) - 12582912.0f;
        out[i] = uint8_t(int(q));
        // At exactly 127.75 the quotient is 255.5 and the code 255, an error of 0.25, still within
        // the bound; so only larger values are counted.
        beyond += logc[i] > 127.75f ? 1 : 0;
    }
    return beyond;
}

// Nothing is created or checked yet; begin does that, and the description has to be filled in
// before begin reads it.
h5_dataset_writer::h5_dataset_writer(std::string name, h5_volume_type type, h5_volume_filter filter)
    : final_name(std::move(name)), volume_type(type), volume_filter(filter)
{
}

// A writer thread still running has to be joined before the object goes, since destroying a
// joinable std::thread ends the program. An export left unfinished is closed as incomplete and is
// not renamed.
h5_dataset_writer::~h5_dataset_writer()
{
    if (started && !finished) finish(false);
}

namespace {

hid_t float16_type()
{
    hid_t type = H5Tcopy(H5T_IEEE_F32LE);
    // The fields (sign at bit 15, 5 exponent bits from bit 10, 10 mantissa bits from bit 0) are
    // moved into the low 16 bits first, because the float32 layout would not fit the 2-byte size
    // set next. The caller closes the returned type.
    H5Tset_fields(type, 15, 10, 5, 0, 10);
    H5Tset_size(type, 2);
    H5Tset_ebias(type, 15);
    return type;
}

// An extensible dataset of rows of `row` shape, chunked `chunk_rows` rows at a time.
hid_t make_rows(hid_t file, const char* name, hid_t type, std::vector<hsize_t> row, hsize_t chunk_rows,
                chunk_filter filter, bool shuffle, bool uncached)
{
    // The row count starts at 0 and is unlimited, the other dimensions are fixed. For volumes of
    // shape z, x, y with chunk_rows 1 the chunk is {1, z, x, y}, exactly one frame; for classes,
    // whose row shape is empty, the dataset has one dimension.
    std::vector<hsize_t> dims{0}, max_dims{H5S_UNLIMITED}, chunk{chunk_rows};
    for (hsize_t n : row) {
        dims.push_back(n);
        max_dims.push_back(n);
        chunk.push_back(n);
    }
    hid_t space = H5Screate_simple(int(dims.size()), dims.data(), max_dims.data());
    hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, int(chunk.size()), chunk.data());
    if (shuffle) H5Pset_shuffle(create);
    if (filter == chunk_filter::deflate) H5Pset_deflate(create, 1);
    if (filter == chunk_filter::blosc_lz4 || filter == chunk_filter::blosc_zstd) {
        // Blosc's own parameters (version, type size, chunk size) are filled in
        // by the plugin; then level, shuffle (2: bits) and compressor (1: LZ4, 5: Zstandard).
        const unsigned lz4[7] = {0, 0, 0, 0, 5, 2, 1}, zstd[7] = {0, 0, 0, 0, 1, 0, 5};
        // The optional flag lets HDF5 store a chunk unfiltered when the filter fails on it,
        // instead of failing the write.
        H5Pset_filter(create, blosc_filter_id, H5Z_FLAG_OPTIONAL, 7, filter == chunk_filter::blosc_lz4 ? lz4 : zstd);
    }
    // Each row is written right after the dataset is extended by it, so filling new chunks first
    // would write everything twice.
    H5Pset_fill_time(create, H5D_FILL_TIME_NEVER);
    hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
    if (uncached) H5Pset_chunk_cache(access, 0, 0, 1.0);  // each frame's chunk straight to the file
    hid_t set = H5Dcreate2(file, name, type, space, H5P_DEFAULT, create, access);
    H5Pclose(access);
    H5Pclose(create);
    H5Sclose(space);
    return set;
}

// Appends one row (of `row_values` values of memory_type) at row `n`.
bool append_row(hid_t set, hid_t memory_type, const void* values, long long n)
{
    // Works for any row shape by reading the dataset's own dimensions. Row 5 of labels, for
    // example, sets the extent to {6, 4, 3} and writes the block that starts at {5, 0, 0} with
    // size {1, 4, 3}. Rows must come in order, since the extent is set to n + 1 and a smaller n
    // would cut off later rows.
    hid_t space = H5Dget_space(set);
    if (space < 0) return false;
    const int dimensions = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> dims(std::size_t(std::max(dimensions, 1)));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    H5Sclose(space);
    dims[0] = hsize_t(n) + 1;
    if (H5Dset_extent(set, dims.data()) < 0) return false;
    // A dataspace is a snapshot of the extent, so it has to be fetched again after the dataset
    // grew; the old one does not contain the new row.
    space = H5Dget_space(set);
    std::vector<hsize_t> start(dims.size(), 0), count(dims);
    start[0] = hsize_t(n);
    count[0] = 1;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
    hid_t memory = H5Screate_simple(int(count.size()), count.data(), nullptr);
    const bool ok = H5Dwrite(set, memory_type, memory, space, H5P_DEFAULT, values) >= 0;
    H5Sclose(memory);
    H5Sclose(space);
    return ok;
}

// The frame's volume in the file's shape (z x x x y) from a grid's table.
void copy_volume(const frame_volume& volume, const float* table, int x, int y, int z, float* out)
{
    // The file's shape was fixed by begin, while this volume may have other step counts. Only the
    // part both have is copied; missing rays and the depths past the end of a ray are filled with
    // zeros, which also clears what a reused buffer held.
    const int depth = std::clamp(std::min(volume.y_steps, volume.ray_depth), 0, y);
    for (int iz = 0; iz < z; ++iz)
        for (int ix = 0; ix < x; ++ix) {
            float* to = out + (std::size_t(iz) * std::size_t(x) + std::size_t(ix)) * std::size_t(y);
            const bool have_ray = ix < volume.x_steps && iz < volume.z_steps;
            const int n = have_ray ? depth : 0;
            if (n > 0) {
                const float* from =
                    table + std::size_t(ray_index(ix, iz, volume.x_steps)) * std::size_t(volume.ray_depth);
                std::copy(from, from + n, to);
            }
            std::fill(to + n, to + y, 0.0f);
        }
}

}  // namespace

// On failure error holds the message, no thread is running and the caller may not count on any
// file being left. On success an empty, flushed file exists and started is set, without which add
// and finish do nothing.
bool h5_dataset_writer::begin(const frame_volume& volume, std::string& error)
{
    const point_grid& grid = volume.grid();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported here, not as HDF5's stack
    const std::string part = part_name();
    // This check comes before any file is removed, so an unusable filter leaves an earlier export
    // in place.
    if (volume_type == h5_volume_type::log8) {
        const std::string missing = h5_volume_filter_problem(volume_filter);
        if (!missing.empty()) {
            error = part + ": --dataset-filter " + h5_volume_filter_name(volume_filter) + ": " + missing;
            return false;
        }
    }
    // Every run starts a fresh file: an earlier run's must not pass for this one's.
    std::remove(final_name.c_str());
    std::remove(part.c_str());
    shape[0] = std::max(volume.z_steps, 0);
    shape[1] = std::max(volume.x_steps, 0);
    shape[2] = std::max(volume.y_steps, 0);

    // Nothing of the file's structure is written between flushes, so that
    // the file on disk stays as the last flush left it.
    hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5AC_cache_config_t cache{};
    // H5Pget_mdc_config checks the version field on entry, so it has to be set before the call.
    cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    H5Pget_mdc_config(access, &cache);
    // HDF5 accepts disabled evictions only together with all automatic resizing of the metadata
    // cache switched off, hence the three modes below.
    cache.evictions_enabled = false;
    cache.incr_mode = H5C_incr__off;
    cache.flash_incr_mode = H5C_flash_incr__off;
    cache.decr_mode = H5C_decr__off;
    H5Pset_mdc_config(access, &cache);
    // Cleared so that the message below does not report a stale error; HDF5 can fail without
    // setting errno, which is why there is a fallback text.
    errno = 0;
    file = H5Fcreate(part.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
    H5Pclose(access);
    if (file < 0) {
        error = part + ": " + (errno ? std::strerror(errno) : "cannot be created");
        return false;
    }

    const hsize_t z = hsize_t(shape[0]), x = hsize_t(shape[1]), y = hsize_t(shape[2]);
    hid_t half = float16_type();
    const hid_t volume_file_type = volume_type == h5_volume_type::float32   ? H5T_IEEE_F32LE
                                   : volume_type == h5_volume_type::float16 ? half
                                                                            : H5T_STD_U8LE;
    // compression where it pays for its time: 6 x smaller log8 volumes; the
    // float volumes shrink by under a fifth at a frame's worth of compute.
    const chunk_filter filter = chunk_filter_of(volume_type, volume_filter);
    volumes = make_rows(file, "volumes", volume_file_type, {z, x, y}, 1, filter, false, true);
    // A compressor that exists sends write_frame to append_deflated_row. If it cannot be
    // allocated, rows go through append_row and HDF5's own deflate filter, with the same file
    // format.
    if (filter == chunk_filter::deflate && compressor == nullptr) compressor = libdeflate_alloc_compressor(1);
    H5Tclose(half);
    const chunk_filter none = chunk_filter::none;
    classes = make_rows(file, "classes", H5T_STD_U8LE, {}, label_chunk_rows, none, false, false);
    labels = make_rows(file, "labels", H5T_IEEE_F32LE, {4, 3}, label_chunk_rows, none, false, false);
    classes_no_check = make_rows(file, "classes_no_check", H5T_STD_U8LE, {}, label_chunk_rows, none, false, false);
    labels_no_check = make_rows(file, "labels_no_check", H5T_IEEE_F32LE, {4, 3}, label_chunk_rows, none, false, false);
    if (description.with_gids)
        gids = make_rows(file, "gids", H5T_STD_U32LE, {}, label_chunk_rows, none, false, false);

    const h5_run_description& d = description;
    const int steps[3] = {volume.x_steps, volume.y_steps, volume.z_steps};
    const float extent[6] = {grid.x_min, grid.z_min, grid.xz_step, grid.y_start, grid.y_range, grid.y_step};
    const int complete = 0, version = 1, bp1 = d.use_bp1 ? 1 : 0;
    const float step = log8_step;
    // The chain stops at the first failure. "complete" is stored as 0 and flushed with the empty
    // datasets, so a run that dies later leaves a file that says it is incomplete.
    bool ok = volumes >= 0 && classes >= 0 && labels >= 0 && classes_no_check >= 0 && labels_no_check >= 0 &&
              (!d.with_gids || gids >= 0) && put_text(file, "format", "echo_imager dataset") &&
              put_numbers(file, "format_version", H5T_STD_I32LE, H5T_NATIVE_INT, &version) &&
              put_text(file, "program", d.program) && put_text(file, "source", d.source) &&
              put_text(file, "dtype", h5_volume_type_name(volume_type)) &&
              put_text(file, "volume", volume_type == h5_volume_type::log8 ? "log" : "linear") &&
              put_text(file, "quantisation", quantisation_rule(volume_type)) &&
              put_text(file, "error_bound", error_bound(volume_type)) &&
              put_text(file, "volume_order", "frame, iz, ix, iy") &&
              put_text(file, "filter", filter_description(filter)) &&
              ((filter != chunk_filter::blosc_lz4 && filter != chunk_filter::blosc_zstd) ||
               put_text(file, "filter_plugin", blosc_plugin)) &&
              put_text(file, "label_rows", "left_palm, left_wrist, right_palm, right_wrist; columns ix, iy, iz") &&
              put_numbers(file, "steps", H5T_STD_I32LE, H5T_NATIVE_INT, steps, {3}) &&
              put_text(file, "steps_order", "x_steps, y_steps, z_steps") &&
              put_numbers(file, "grid_mm", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, extent, {6}) &&
              put_text(file, "grid_mm_order", "x_min, z_min, xz_step, y_start, y_range, y_step") &&
              put_numbers(file, "delay_model", H5T_STD_I32LE, H5T_NATIVE_INT, &grid.distance_type) &&
              put_text(file, "grid_config", grid_file_text(grid_config_of(volume.grid()))) &&
              put_numbers(file, "recording_header", H5T_STD_U32LE, H5T_NATIVE_UINT32, d.header, {4}) &&
              put_text(file, "recording_header_order", "word_bytes, frame_words, frame_count, start_offset") &&
              put_numbers(file, "microphones_mm", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &d.microphones_mm[0][0],
                          {32, 3}) &&
              put_numbers(file, "speaker_mm", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, d.speaker_mm, {3}) &&
              put_numbers(file, "leap_origin_mm", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, d.leap_origin_mm, {3}) &&
              put_numbers(file, "bp1_filter", H5T_STD_I32LE, H5T_NATIVE_INT, &bp1) &&
              (volume_type != h5_volume_type::log8 ||
               put_numbers(file, "log8_step", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &step)) &&
              put_numbers(file, "complete", H5T_STD_I32LE, H5T_NATIVE_INT, &complete) && flush();
    if (!ok) {
        error = part + ": " + (errno ? std::strerror(errno) : "its datasets cannot be created");
        // The handles are closed before the removal, and started is still false, so neither finish
        // nor the destructor will touch them again.
        close_handles(false);
        std::remove(part.c_str());
        return false;
    }
    started = true;
    // Started last: from here the thread uses the HDF5 handles without a lock, and the calling
    // thread must leave them alone until finish has joined it.
    writer = std::thread([this] { write_loop(); });
    return true;
}

// Takes copies, so the volume and labels may be reused as soon as it returns. It blocks while four
// frames are queued, which bounds the memory when the disk is slower than the run.
void h5_dataset_writer::add(const frame_volume& volume, const h5_frame_labels& frame_labels, uint32_t gid)
{
    if (!started || finished) return;
    ++added_frames;
    frame f;
    {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return queue.size() < frames_ahead || failed; });
        // The frame was already counted in added_frames but will not be written, so the two counts
        // differ at the end and finish reports a failure.
        if (failed) return;  // lost; counted by finish
        if (!spare.empty()) {
            // Buffers the writer has emptied come back through spare, so once the queue has filled
            // its frames no new memory is allocated per volume.
            f = std::move(spare.back());
            spare.pop_back();
        }
    }
    // The resize and the copy run outside the lock, so the writer can take and return frames
    // meanwhile.
    f.volume.resize(std::size_t(shape[0]) * std::size_t(shape[1]) * std::size_t(shape[2]));
    const float* table = volume_type == h5_volume_type::log8 ? volume.env_logc(0) : volume.env_lin(0);
    copy_volume(volume, table, shape[1], shape[2], shape[0], f.volume.data());
    f.labels = frame_labels;
    f.gid = gid;
    {
        std::lock_guard hold(lock);
        queue.push_back(std::move(f));
    }
    changed.notify_all();
}

// Only kept in memory here; finish stores both in a complete file, so this has to be called before
// finish. per_frame holds 32 channels x 5 numbers for each frame.
void h5_dataset_writer::set_statistics(std::vector<float> per_frame, std::string json)
{
    statistics = std::move(per_frame);
    statistics_json = std::move(json);
}

bool h5_dataset_writer::room_for_next_frame(std::string& why)
{
    // Counted at 4 bytes per value whatever the stored type, an upper figure for log8 and float16.
    // A grid of 64 x 64 x 256 gives 4,194,304 bytes, so 2 * 4,194,304 + 1,048,576 = 9,437,184
    // bytes must be free.
    const long long frame_bytes = (long long)(shape[0]) * shape[1] * shape[2] * 4;
    const long long needed = 2 * frame_bytes + reserve_slack;
    hsize_t size = 0;
    H5Fget_filesize(hid_t(file), &size);
    struct statvfs disk {};
    if (statvfs(part_name().c_str(), &disk) == 0) {
        // f_bavail counts the blocks open to ordinary users, without those reserved for root. When
        // statvfs itself fails the check is skipped and the write decides.
        const long long free_bytes = (long long)(disk.f_bavail) * (long long)(disk.f_frsize);
        if (free_bytes < needed) {
            why = "the disk is full (" + std::to_string(free_bytes / 1024) + " KiB free)";
            return false;
        }
    }
    rlimit limit{};
    // A write past this limit raises SIGXFSZ, which by default kills the process, so the limit has
    // to be noticed beforehand. The current file size is taken off because the limit is on the
    // whole file.
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (long long)(limit.rlim_cur) - (long long)(size) < needed) {
        why = "the file size limit (" + std::to_string((long long)(limit.rlim_cur) / 1024) + " KiB) is reached";
        return false;
    }
    return true;
}

bool h5_dataset_writer::write_frame(const frame& f, long long row)
{
    const std::size_t count = f.volume.size();
    const void* data = f.volume.data();
    hid_t memory_type = H5T_NATIVE_FLOAT;
    long long beyond = 0;
    if (volume_type == h5_volume_type::float16) {
        converted.resize(count * 2);
        uint16_t* to = reinterpret_cast<uint16_t*>(converted.data());
        for (std::size_t i = 0; i < count; ++i) {
            to[i] = float_to_half(f.volume[i]);
            // Counts values above the largest float16, including those up to 65520 that merely
            // round down to it.
            beyond += std::fabs(f.volume[i]) > 65504.0f;
        }
        data = converted.data();
        memory_type = -1;  // the file's own type
    } else if (volume_type == h5_volume_type::log8) {
        converted.resize(count);
        beyond = log8_of_volume(f.volume.data(), count, converted.data());
        data = converted.data();
        memory_type = H5T_NATIVE_UINT8;
    }
    saturated += beyond;
    hid_t own_type = -1;
    // The converted values already have the file's float16 layout, so naming the dataset's own
    // type as the memory type makes HDF5 copy them without conversion.
    if (memory_type < 0) memory_type = own_type = H5Dget_type(hid_t(volumes));
    const uint8_t checked_class = uint8_t(f.labels.checked_class), unchecked_class = uint8_t(f.labels.unchecked_class);
    // A compressor exists only for log8 with deflate, so converted holds this frame's bytes
    // whenever the first branch is taken.
    const bool volume_ok = compressor != nullptr ? append_deflated_row(converted.data(), count, row)
                                                 : append_row(hid_t(volumes), memory_type, data, row);
    // The first failed append skips the rest, which can leave the datasets with different row
    // counts; the caller then treats the file's state in memory as unusable.
    const bool ok = volume_ok &&
                    append_row(hid_t(classes), H5T_NATIVE_UINT8, &checked_class, row) &&
                    append_row(hid_t(labels), H5T_NATIVE_FLOAT, f.labels.checked, row) &&
                    append_row(hid_t(classes_no_check), H5T_NATIVE_UINT8, &unchecked_class, row) &&
                    append_row(hid_t(labels_no_check), H5T_NATIVE_FLOAT, f.labels.unchecked, row) &&
                    (gids < 0 || append_row(hid_t(gids), H5T_NATIVE_UINT32, &f.gid, row));
    if (own_type >= 0) H5Tclose(own_type);
    return ok;
}

bool h5_dataset_writer::append_deflated_row(const unsigned char* bytes, std::size_t count, long long row)
{
    // The chunk as HDF5's deflate filter would store it (a zlib stream),
    // compressed by libdeflate at level 1 at several times zlib's speed. A
    // chunk that would not shrink is stored as it is, with the filter marked
    // as skipped in its filter mask, as HDF5 does itself.
    compressed.resize(libdeflate_zlib_compress_bound(compressor, count));
    // Returns 0 when the result does not fit the buffer; that case and a result no smaller than
    // the input both store the raw bytes.
    std::size_t size = libdeflate_zlib_compress(compressor, bytes, count, compressed.data(), compressed.size());
    uint32_t filter_mask = 0;
    const void* chunk = compressed.data();
    if (size == 0 || size >= count) {
        size = count;
        chunk = bytes;
        filter_mask = 1;  // the pipeline's first (only) filter, deflate, not applied
    }
    const hsize_t dims[4] = {hsize_t(row) + 1, hsize_t(shape[0]), hsize_t(shape[1]), hsize_t(shape[2])};
    const hsize_t offset[4] = {hsize_t(row), 0, 0, 0};
    // The extent has to grow first, because a chunk can only be written at an offset inside it.
    // The direct write bypasses the filter pipeline, so the bytes must already be what deflate
    // would have produced.
    return H5Dset_extent(hid_t(volumes), dims) >= 0 &&
           H5Dwrite_chunk(hid_t(volumes), H5P_DEFAULT, filter_mask, offset, size, chunk) >= 0;
}

bool h5_dataset_writer::flush()
{
    return H5Fflush(hid_t(file), H5F_SCOPE_LOCAL) >= 0;
}

void h5_dataset_writer::write_loop()
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // this thread's error stack too, where HDF5 keeps one per thread
    // The lowest priority: the writer runs on a core the workers leave idle
    // (between batches, while one worker waits for the other) instead of
    // taking one worker's core in the middle of a batch, which keeps the
    // other waiting at the batch's end. Its queue stays short: when it is
    // full the run waits for the writer, which then has the cores.
    setpriority(PRIO_PROCESS, id_t(gettid()), 19);
    auto last_flush = std::chrono::steady_clock::now();
    long long row = 0;
    for (;;) {
        frame f;
        {
            std::unique_lock hold(lock);
            // The time limit wakes the thread without new frames too, so rows already written
            // still get flushed while the run is slow.
            changed.wait_for(hold, flush_interval, [&] { return closing || !queue.empty(); });
            if (queue.empty()) {
                // Reached only with an empty queue, so frames queued before closing was set are
                // still handled.
                if (closing) return;  // finish writes the rest
            } else {
                f = std::move(queue.front());
                queue.pop_front();
            }
        }
        // Wakes an add waiting for a free place in the queue.
        changed.notify_all();
        std::string why;
        // An empty volume here means the wait ran out without a frame. After a failure, frames are
        // still taken off the queue but dropped.
        if (!f.volume.empty() && !failed) {
            errno = 0;
            if (!room_for_next_frame(why)) {
                // Stopped before the disk is full: what is written is kept whole.
                const bool kept = flush();
                std::lock_guard hold(lock);
                failed = true;
                failure = why;
                if (kept) flushed_frames = written_frames;
            } else if (!write_frame(f, row)) {
                std::lock_guard hold(lock);
                failed = true;
                failure = std::string("a write failed (") + (errno ? std::strerror(errno) : "HDF5 error") + ")";
                // Marks HDF5's structures as possibly half updated, so that nothing more is
                // flushed from them. Running out of room does not set it, because that is found
                // before the write begins.
                hard_failure = true;
            } else {
                ++row;
                std::lock_guard hold(lock);
                written_frames = row;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Reading these members without the lock is possible because, while this thread runs, only
        // this thread changes them; its changes are made under the lock for the sake of add.
        if (!failed && written_frames > flushed_frames && now - last_flush >= flush_interval) {
            // The flush runs outside the lock, so a slow disk does not hold up add while the queue
            // has room.
            const bool ok = flush();
            last_flush = now;
            std::lock_guard hold(lock);
            if (ok) {
                flushed_frames = written_frames;
            } else {
                failed = true;
                hard_failure = true;
                failure = std::string("a flush failed (") + (errno ? std::strerror(errno) : "HDF5 error") + ")";
            }
        }
        if (!f.volume.empty()) {
            std::lock_guard hold(lock);
            spare.push_back(std::move(f));
        }
    }
}

void h5_dataset_writer::store_closing_attributes(bool complete)
{
    if (complete && !statistics.empty()) {
        // 160 numbers make one frame: 800 values give a dataset of 5 x 32 x 5.
        const hsize_t frames = hsize_t(statistics.size() / (32 * 5));
        const hsize_t dims[3] = {frames, 32, 5};
        hid_t space = H5Screate_simple(3, dims, nullptr);
        hid_t set = H5Dcreate2(hid_t(file), "channel_statistics", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT,
                               H5P_DEFAULT);
        if (set >= 0) {
            H5Dwrite(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, statistics.data());
            put_text(set, "columns", "zeros_share, ones_share, rms, peak, echo_rms");
            H5Dclose(set);
        }
        H5Sclose(space);
    }
    if (complete && !statistics_json.empty()) put_text(hid_t(file), "recording_stats", statistics_json);
    // Copied into a long long to match the memory type given to HDF5.
    const long long values = saturated;
    put_numbers(hid_t(file), "saturated_values", H5T_STD_I64LE, H5T_NATIVE_LLONG, &values);
    const int done = complete ? 1 : 0;
    put_numbers(hid_t(file), "complete", H5T_STD_I32LE, H5T_NATIVE_INT, &done);
}

void h5_dataset_writer::close_handles(bool keep_disk_state)
{
    if (keep_disk_state && file >= 0) {
        // After a failed write, HDF5 would write its half-updated structures
        // at the close: they go nowhere, the file keeps its last flush.
        void* handle = nullptr;
        if (H5Fget_vfd_handle(hid_t(file), H5P_DEFAULT, &handle) >= 0 && handle != nullptr) {
            const int nowhere = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (nowhere >= 0) {
                // The default file driver's handle points to its file descriptor. dup2 keeps the
                // descriptor's number but makes it refer to /dev/null, so HDF5's final writes and
                // its close work as usual without reaching the part file.
                dup2(nowhere, *static_cast<int*>(handle));
                close(nowhere);
            }
        }
    }
    // Datasets are closed before the file, since HDF5 keeps a file open underneath while objects
    // in it are. Each handle goes back to -1, so a second call finds nothing to close.
    for (int64_t* set : {&volumes, &classes, &labels, &classes_no_check, &labels_no_check, &gids})
        if (*set >= 0) {
            H5Dclose(hid_t(*set));
            *set = -1;
        }
    if (file >= 0) H5Fclose(hid_t(file));
    file = -1;
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
    compressor = nullptr;
}

// Ends the export and reports frames offered, frames kept and any problem. A second call returns
// the first result again.
h5_dataset_writer::outcome h5_dataset_writer::finish(bool rename)
{
    if (!started || finished) return result;
    finished = true;
    {
        // Set under the lock so that the writer cannot check its condition, miss the change and
        // then sleep through the notification.
        std::lock_guard hold(lock);
        closing = true;
    }
    changed.notify_all();
    // The writer empties the queue before it returns. After the join its counters and the HDF5
    // handles belong to this thread and need no lock.
    writer.join();

    result.frames = added_frames;
    const std::string part = part_name();
    if (!rename) {
        failure = "the run ended before its frames were all exported";
        failed = true;
    }
    // Every frame offered must also have been written; a frame that add gave up on makes the
    // counts differ.
    if (!failed && written_frames == added_frames) {
        errno = 0;
        store_closing_attributes(true);
        const bool flushed = flush();
        if (flushed) flushed_frames = written_frames;
        // When the last flush failed, the close must not write either, so the file keeps its
        // previous flush.
        close_handles(!flushed);
        // The rename comes after the close, so the final name appears only once the file is whole,
        // with complete set to 1.
        if (flushed && std::rename(part.c_str(), final_name.c_str()) == 0) {
            result.written = true;
            result.kept = written_frames;
            return result;
        }
        result.problem = std::string("it could not be closed (") + (errno ? std::strerror(errno) : "HDF5 error") + ")";
    } else {
        if (!hard_failure) {
            // Stopped for want of room: the frames written are whole and flushed.
            store_closing_attributes(false);
            flush();
        }
        close_handles(hard_failure);
        result.problem = failure;
    }
    result.kept = flushed_frames;
    return result;
}
