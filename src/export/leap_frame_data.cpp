#include "export/leap_frame_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "base/fatal_exit.h"
#include "base/vec3.h"
#include "export/h5_dataset.h"
#include "grid/geometry.h"
#include "grid/frame_volume.h"

namespace {

constexpr const char* dataset_folder = "dataset";

// Inside the grid: 0 < index < steps on every axis, compared in float, so an
// index of exactly 0 or a NaN lies outside.
bool inside_grid(vec3f idx, const frame_volume& volume)
{
    return 0.0f < idx.x && idx.x < float(volume.x_steps) &&
           0.0f < idx.y && idx.y < float(volume.y_steps) &&
           0.0f < idx.z && idx.z < float(volume.z_steps);
}

// Grid indices (ix, iy, iz) of one hand's palm and wrist.
struct hand_indices {
    vec3f palm;
    vec3f wrist;
};

// One label line: the sample name, the class digit and the palm and wrist
// indices of the left and then the right hand; a hand not counted is "0.0".
void write_label(std::FILE* file, const char* sample_name, int frame_class_digit,
                 const hand_indices& left, const hand_indices& right)
{
    if (file == nullptr) return;  // closed already: the run is ending
    const vec3f& lp = left.palm;
    const vec3f& lw = left.wrist;
    const vec3f& rp = right.palm;
    const vec3f& rw = right.wrist;
    switch (frame_class_digit) {
    case 0:
        std::fprintf(file, "%s, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0\n",
                     sample_name);
        break;
    case 1:
        std::fprintf(file, "%s, 1, %f, %f, %f, %f, %f, %f, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0\n",
                     sample_name, double(lp.x), double(lp.y), double(lp.z), double(lw.x),
                     double(lw.y), double(lw.z));
        break;
    case 2:
        std::fprintf(file, "%s, 2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, %f, %f, %f, %f, %f, %f\n",
                     sample_name, double(rp.x), double(rp.y), double(rp.z), double(rw.x),
                     double(rw.y), double(rw.z));
        break;
    default:
        std::fprintf(file, "%s, 3, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f\n", sample_name,
                     double(lp.x), double(lp.y), double(lp.z), double(lw.x), double(lw.y),
                     double(lw.z), double(rp.x), double(rp.y), double(rp.z), double(rw.x),
                     double(rw.y), double(rw.z));
        break;
    }
}

void print_totals(const char* title, const int counts[4])
{
    std::printf("%s%d, %d, %d, %d\n", title, counts[0], counts[1], counts[2], counts[3]);
}

}  // namespace

leap_frame_data::leap_frame_data() : leap_frame_data_t{} {}

leap_frame_data::~leap_frame_data() { close_label_files(); }

bool leap_frame_data::close_label_files()
{
    bool ok = true;
    for (std::FILE** file : {&f_labels, &f_labels_no_check}) {
        if (*file == nullptr) continue;
        // An earlier write that failed leaves the error flag; the last
        // buffer is written out by fclose.
        const bool had_error = std::ferror(*file) != 0;
        ok = std::fclose(*file) == 0 && !had_error && ok;
        *file = nullptr;
    }
    return ok;
}

void leap_frame_data::read_record(std::FILE* hand_file, int frame_number)
{
    if (hand_file == nullptr) return;
    if (!read_next_record(hand_file)) report_missing_record(frame_number);
}

bool leap_frame_data::read_next_record(std::FILE* hand_file) { return read_leap_record(hand_file, *this); }

void leap_frame_data::report_missing_record(int frame_number)
{
    if (hand_file_ended) return;
    hand_file_ended = true;
    std::printf("WARNING: no hand-tracking record for frame %d, "
                "later frames keep the last record\n",
                frame_number);
}

void leap_frame_data::clear_hands_outside(const frame_volume& volume)
{
    vec3f left_wrist, left_palm, right_wrist, right_palm;
    volume.grid().get_array_index(tracker_to_array(left.wrist), left_wrist);
    volume.grid().get_array_index(tracker_to_array(left.palm), left_palm);
    volume.grid().get_array_index(tracker_to_array(right.wrist), right_wrist);
    volume.grid().get_array_index(tracker_to_array(right.palm), right_palm);
    if (!(inside_grid(left_wrist, volume) && inside_grid(left_palm, volume))) left.id = 0;
    if (!(inside_grid(right_wrist, volume) && inside_grid(right_palm, volume))) right.id = 0;
}

void leap_frame_data::set_up_dataset_folder(const frame_volume& volume)
{
    // Every run starts a fresh dataset. Like rm -rf, a missing folder counts
    // as removed.
    dataset_set_up = true;
    std::error_code error;
    std::filesystem::remove_all(dataset_folder, error);
    if (!error)
        std::printf("Folder removed successfully.\n");
    else
        std::fprintf(stderr, "Error removing folder.\n");

    if (mkdir(dataset_folder, 0777) != 0)
        std::printf("Chyba při vytváření adresáře 'dataset'.\n");  // the opens below decide

    shape_x = std::max(volume.x_steps, 0);
    shape_y = std::max(volume.y_steps, 0);
    shape_z = std::max(volume.z_steps, 0);

    std::FILE* info = std::fopen("dataset/data_info.txt", "w");
    if (info != nullptr) {
        std::fprintf(info, "%d\n%d\n%d\n", shape_x, shape_y, shape_z);
        std::fclose(info);
    }
    // The grid the volumes are imaged on, as a grid file: a reader of the
    // dataset (or a later run, with -g) has the extent, not only the steps.
    std::FILE* grid_file = std::fopen(dataset_grid_file, "w");
    if (grid_file != nullptr) {
        std::fputs(grid_file_text(grid_config_of(volume.grid())).c_str(), grid_file);
        std::fclose(grid_file);
    }
    // Fully buffered, not flushed per line; close_label_files (or the
    // destructor) writes out what is left.
    f_labels = std::fopen("dataset/train_output.txt", "w");
    f_labels_no_check = std::fopen("dataset/train_output_no_check.txt", "w");

    if (info == nullptr || grid_file == nullptr || f_labels == nullptr || f_labels_no_check == nullptr) {
        std::printf("Cannot open file, exiting...\n");
        std::fflush(stdout);
        throw fatal_exit(10, "Cannot open file, exiting...");
    }
}

namespace {

// Writes all of bytes to fd (a write may take fewer, or be interrupted).
bool write_all(int fd, const void* data, std::size_t bytes)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, std::min(bytes, std::size_t(1) << 30));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= std::size_t(n);
    }
    return true;
}

// Writes one volume of grid (its rays from `table`, ray_depth floats apart)
// in the shape x, y, z; false on any error of the file, which then is
// removed. A table that has the file's shape goes out in one system call
// straight from the grid (no buffer, no allocation: the writer threads then
// use no memory of their own); otherwise ray by ray through `ray`.
bool write_volume(const char* name, const frame_volume& volume, const float* table, int x, int y, int z,
                  std::vector<float>& ray)
{
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The frame loop may have lowered the grid's depth since the first
    // export; the points beyond it were not computed and are written as 0 so
    // that every volume keeps the shape of dataset/data_info.txt.
    const int depth = std::clamp(std::min(volume.y_steps, volume.ray_depth), 0, y);
    bool ok = true;
    if (depth == y && volume.ray_depth == y && volume.x_steps == x && volume.z_steps == z) {
        // The table is the file: iz outermost, then ix, then the depths.
        const std::size_t count = std::size_t(x) * std::size_t(y) * std::size_t(z);
        ok = write_all(fd, table, count * sizeof(float));
    } else if (y > 0) {
        try {
            ray.resize(std::size_t(y));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        for (int iz = 0; iz < z && ok; ++iz)
            for (int ix = 0; ix < x && ok; ++ix) {
                const bool have_ray = ix < volume.x_steps && iz < volume.z_steps && depth > 0;
                const float* from =
                    table + std::size_t(ray_index(ix, iz, volume.x_steps)) * std::size_t(volume.ray_depth);
                std::fill(ray.begin(), ray.end(), 0.0f);
                if (have_ray) std::copy(from, from + depth, ray.begin());
                ok = write_all(fd, ray.data(), ray.size() * sizeof(float));
            }
    }
    // (a file system may report a full disk only at the close)
    ok = ::close(fd) == 0 && ok;
    if (!ok) std::remove(name);
    return ok;
}

}  // namespace

bool leap_frame_data::write_volume_files(const frame_volume& volume, int n) const
{
    char lin_name[48];
    char logc_name[48];
    std::snprintf(lin_name, sizeof lin_name, "dataset/data%d.raw", n);
    std::snprintf(logc_name, sizeof logc_name, "dataset/logc_data%d.raw", n);
    std::vector<float> ray;  // sized where a volume is written ray by ray
    if (!write_volume(lin_name, volume, volume.env_lin(0), shape_x, shape_y, shape_z, ray)) return false;
    if (write_volume(logc_name, volume, volume.env_logc(0), shape_x, shape_y, shape_z, ray)) return true;
    std::remove(lin_name);  // no half sample
    return false;
}

void leap_frame_data::set_up_export(const frame_volume& volume)
{
    if (dataset_file == nullptr) {
        if (!dataset_set_up) set_up_dataset_folder(volume);
        return;
    }
    if (dataset_file->begun()) return;
    std::string error;
    if (!dataset_file->begin(volume, error)) {
        std::printf("ERROR: %s\nCannot open file, exiting...\n", error.c_str());
        std::fflush(stdout);
        throw fatal_exit(10, "Cannot open file, exiting...");
    }
    std::printf("Dataset: %s volumes into %s, flushed every second, renamed %s at the end of the run\n",
                h5_volume_type_name(dataset_file->type()), dataset_file->part_name().c_str(),
                dataset_file->name().c_str());
}

bool leap_frame_data::finish_dataset_file()
{
    if (dataset_file == nullptr || !dataset_file->begun()) return true;
    const h5_dataset_writer::outcome done = dataset_file->finish();
    if (done.written) {
        std::printf("Dataset: %lld frames in %s\n", done.frames, dataset_file->name().c_str());
        return true;
    }
    std::printf("ERROR: %s not written: %s; %s keeps the first %lld of the %lld frames with their labels\n",
                dataset_file->name().c_str(), done.problem.c_str(), dataset_file->part_name().c_str(), done.kept,
                done.frames);
    return false;
}

namespace {

// A label's twelve numbers as the label line gives them: a hand not counted is 0.
void label_positions(int frame_class_digit, const hand_indices& left, const hand_indices& right, float out[4][3])
{
    const vec3f rows[4] = {left.palm, left.wrist, right.palm, right.wrist};
    for (int r = 0; r < 4; ++r) {
        const bool counted = (frame_class_digit & (r < 2 ? 1 : 2)) != 0;
        out[r][0] = counted ? rows[r].x : 0.0f;
        out[r][1] = counted ? rows[r].y : 0.0f;
        out[r][2] = counted ? rows[r].z : 0.0f;
    }
}

}  // namespace

void leap_frame_data::export_data_to_classes(const frame_volume& volume)
{
    export_data_to_classes(volume, [&] { return write_volume_files(volume, export_count); });
}

void leap_frame_data::export_data_to_classes(const frame_volume& volume, const std::function<bool()>& written)
{
    set_up_export(volume);

    // Both slots every time, whether or not they hold a hand.
    hand_indices left_idx;
    hand_indices right_idx;
    volume.grid().get_array_index(tracker_to_array(left.wrist), left_idx.wrist);
    volume.grid().get_array_index(tracker_to_array(left.palm), left_idx.palm);
    volume.grid().get_array_index(tracker_to_array(right.wrist), right_idx.wrist);
    volume.grid().get_array_index(tracker_to_array(right.palm), right_idx.palm);

    char sample_name[32];
    std::snprintf(sample_name, sizeof sample_name, "data%d.raw", export_count);

    // Label as recorded.
    const int unchecked = frame_class(*this);
    ++n_unchecked[unchecked];
    write_label(f_labels_no_check, sample_name, unchecked, left_idx, right_idx);

    // Only hands whose palm and wrist both lie inside the grid; the cleared
    // ids stay cleared until the next record is read.
    if (!(inside_grid(left_idx.wrist, volume) && inside_grid(left_idx.palm, volume))) left.id = 0;
    if (!(inside_grid(right_idx.wrist, volume) && inside_grid(right_idx.palm, volume))) right.id = 0;
    const int checked = frame_class(*this);
    ++n_checked[checked];
    write_label(f_labels, sample_name, checked, left_idx, right_idx);

    if (dataset_file != nullptr) {
        h5_frame_labels numbers;
        numbers.checked_class = checked;
        numbers.unchecked_class = unchecked;
        label_positions(checked, left_idx, right_idx, numbers.checked);
        label_positions(unchecked, left_idx, right_idx, numbers.unchecked);
        dataset_file->add(volume, numbers, gid);
    } else if (!written()) {
        std::printf("ERROR writing output data\n");
        ++failed_volumes;
    }

    ++export_count;
    print_totals("none, left, right, both           : ", n_checked);
    print_totals("none, left, right, both (no check): ", n_unchecked);
}
