"""The dataset that echo_imager writes, in its two layouts; the one reader of
both for the package and the imaging workflow. Standard library only at
import: NumPy and h5py are imported when volumes or a file are read.

* The folder dataset/ (the default): data_info.txt (x_steps, y_steps,
  z_steps), the label files train_output.txt (hands outside the grid dropped)
  and train_output_no_check.txt (as recorded), one line per sample, and per
  sample data<N>.raw (linear) and logc_data<N>.raw (log), float32 [iz, ix, iy].
* The file dataset.h5 (echo_imager --dataset-format h5): the datasets
  volumes [frame, iz, ix, iy] of the file's dtype (float32 or float16: the
  linear volume; log8: the log volume as uint8 steps of log8_step), classes
  and labels [frame, 4, 3] (checked), classes_no_check and labels_no_check,
  gids (live view), channel_statistics, and the attributes steps, grid_mm,
  dtype, quantisation, error_bound, complete and more. Frame n is the sample
  the folder would call data<n>.raw. A run that did not end leaves
  dataset.h5.part: the frames of its last flush, complete 0.
"""

import ctypes
import ctypes.util
import os
import threading
import zlib

INFO_NAME = "data_info.txt"
LABEL_FILES = {True: "train_output.txt", False: "train_output_no_check.txt"}
FOLDER_NAME = "dataset"
FILE_NAME = "dataset.h5"
PART_SUFFIX = ".part"
FILE_SUFFIXES = (".h5", ".h5" + PART_SUFFIX)
HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# Rows of a sample's positions; columns are the fractional grid indices ix, iy, iz.
POSITION_ROWS = ("left_palm", "left_wrist", "right_palm", "right_wrist")
CLASS_NAMES = ("none", "left", "right", "both")
FILE_DATASETS = ("volumes", "classes", "labels", "classes_no_check", "labels_no_check")
FILE_LABELS = {True: ("classes", "labels"), False: ("classes_no_check", "labels_no_check")}
DTYPES = ("float32", "float16", "log8")


class DatasetError(Exception):
    """A dataset or an index that cannot be read as it should be."""


class ShapeError(DatasetError, ValueError):
    """Volumes whose shape or size differs from what the dataset gives."""


class MissingFileError(DatasetError, FileNotFoundError):
    """A file that a dataset or an index names is not there."""


def format_steps(steps):
    return " x ".join(map(str, steps))


def sample_name(number):
    """The name of sample `number` of a dataset, as its folder names the linear volume."""
    return f"data{number}.raw"


def sample_number(name):
    """N of data<N>.raw."""
    return int(name[4:-4])


def is_file_layout(path):
    """Whether path names a dataset file (dataset.h5, or a .part left by a run that did not end)."""
    if os.fspath(path).endswith(FILE_SUFFIXES):
        return True
    try:
        with open(path, "rb") as f:
            return f.read(len(HDF5_SIGNATURE)) == HDF5_SIGNATURE
    except OSError:
        return False


def find_dataset(folder):
    """The dataset in an imager's working folder: its dataset/ folder, else
    dataset.h5, else the dataset.h5.part of a run that did not end; None."""
    for name in (FOLDER_NAME, FILE_NAME, FILE_NAME + PART_SUFFIX):
        path = os.path.join(folder, name)
        if os.path.exists(path if name != FOLDER_NAME else os.path.join(path, INFO_NAME)):
            return path
    return None


# The folder layout.

def read_steps(info_path):
    """(x_steps, y_steps, z_steps) from a data_info.txt."""
    try:
        with open(info_path, encoding="utf-8") as info:
            fields = info.read().split()
    except FileNotFoundError:
        raise MissingFileError(f"{info_path}: no such file (it gives the volumes' shape)") from None
    try:
        steps = tuple(int(field) for field in fields)
    except ValueError:
        steps = ()
    if len(steps) != 3 or min(steps) < 1:
        raise DatasetError(f"{info_path}: expected three positive step counts "
                           f"(x_steps, y_steps, z_steps), found {' '.join(fields)!r}")
    return steps


def parse_label(fields, where):
    """Class and the twelve positions (floats, POSITION_ROWS by ix, iy, iz)
    from a label's class field and twelve indices."""
    try:
        if len(fields) != 13 or fields[0] not in ("0", "1", "2", "3"):
            raise ValueError
        positions = [float(value) for value in fields[1:]]
    except ValueError:
        raise DatasetError(f"{where}: expected a class 0-3 and 12 grid indices, "
                           f"found {', '.join(fields)!r}") from None
    return int(fields[0]), positions


def is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_label_lines(path):
    """Every line of a label file as its 14 text fields (sample file, class,
    twelve grid indices), checked; DatasetError names the first bad line."""
    rows = []
    try:
        with open(path, encoding="utf-8") as labels:
            for number, line in enumerate(labels, 1):
                fields = [field.strip() for field in line.split(",")]
                if not (len(fields) == 14 and fields[1] in ("0", "1", "2", "3")
                        and all(is_number(value) for value in fields[2:])):
                    raise DatasetError(f"{path}:{number}: expected a sample file, a class 0-3 and "
                                       f"12 grid indices, found {line.rstrip()!r}")
                rows.append(fields)
    except FileNotFoundError:
        raise MissingFileError(f"{path}: no such file") from None
    return rows


def read_label_file(path):
    """(sample name, class, twelve positions) of every line of a label file."""
    return [(fields[0], int(fields[1]), [float(value) for value in fields[2:]])
            for fields in read_label_lines(path)]


def folder_volume_path(dataset, name, log):
    return os.path.join(dataset, ("logc_" if log else "") + name)


# The file layout.

def open_file(path):
    """The dataset file opened read-only with h5py."""
    try:
        import h5py
    except ModuleNotFoundError:
        raise DatasetError(f"{path}: reading a dataset file needs h5py (Debian: python3-h5py; "
                           "pip: pip install h5py)") from None
    if not os.path.exists(path):
        raise MissingFileError(f"{path}: no such file")
    try:
        handle = h5py.File(path, "r")
    except OSError as error:
        raise DatasetError(f"{path}: not a readable HDF5 file ({error})") from None
    missing = [name for name in FILE_DATASETS if name not in handle]
    if missing or "steps" not in handle.attrs or handle.attrs.get("dtype") not in DTYPES:
        handle.close()
        raise DatasetError(f"{path}: not an echo_imager dataset file (no "
                           f"{', '.join(missing) or 'steps or dtype attribute'})")
    missing_filters = missing_volume_filters(handle)
    if missing_filters:
        plugin = str(handle.attrs.get("filter_plugin", "a filter plugin"))
        handle.close()
        raise DatasetError(f"{path}: its volumes need HDF5 filter {', '.join(missing_filters)}, the {plugin}, "
                           "which this HDF5 library does not find: install it, or set HDF5_PLUGIN_PATH "
                           "to the folder that holds it")
    return handle


def missing_volume_filters(handle):
    """The filters of the volumes that this HDF5 library lacks (numbers)."""
    import h5py
    create = handle["volumes"].id.get_create_plist()
    codes = [create.get_filter(i)[0] for i in range(create.get_nfilters())]
    return [str(code) for code in codes if not h5py.h5z.filter_avail(code)]


def file_frames(handle):
    """Frames whose volume and both labels are in the file."""
    return min(handle[name].shape[0] for name in FILE_DATASETS)


def file_steps(handle):
    return tuple(int(value) for value in handle.attrs["steps"])


def read_file_grid_text(path):
    """The grid configuration file's text of a dataset file (attribute
    grid_config); None for a file without it."""
    with open_file(path) as handle:
        text = handle.attrs.get("grid_config")
    return None if text is None else str(text)


def read_file_labels(path, checked):
    """(steps, rows, problems) of a dataset file: rows as read_label_file
    gives them, problems what a run that did not end left out."""
    with open_file(path) as handle:
        steps = file_steps(handle)
        frames = file_frames(handle)
        classes, labels = (handle[name][:frames] for name in FILE_LABELS[checked])
        rows = [(sample_name(n), int(classes[n]), [float(v) for v in labels[n].reshape(-1)])
                for n in range(frames)]
        problems = file_problems(path, handle)
    return steps, rows, problems


def read_file_label_lines(path, checked):
    """The labels of a dataset file as read_label_lines gives a folder's,
    the sample field "<file name>:<frame>" (as the workflow's index names it)
    and the numbers as the label files write them."""
    steps, rows, problems = read_file_labels(path, checked)
    name = os.path.basename(path)
    lines = []
    for sample, label_class, positions in rows:
        counted = [label_class & 1] * 6 + [label_class & 2] * 6
        lines.append([f"{name}:{sample_number(sample)}", str(label_class),
                      *(f"{value:f}" if keep else "0.0" for value, keep in zip(positions, counted))])
    return steps, lines, problems


def file_problems(path, handle):
    """What a dataset file lacks: a run that did not end (killed, disk full)
    leaves its frames up to the last flush, without the closing parts."""
    problems = []
    if int(handle.attrs.get("complete", 0)) != 1:
        problems.append(f"{path}: the run that wrote it did not end (complete 0): "
                        f"{file_frames(handle)} frames as of its last flush, "
                        "no channel statistics")
    lengths = {name: handle[name].shape[0] for name in FILE_DATASETS}
    if len(set(lengths.values())) > 1:
        problems.append(f"{path}: datasets of different lengths "
                        + ", ".join(f"{name} {length}" for name, length in lengths.items()))
    return problems


def decode_volume(stored, step, log):
    """A dataset file's stored volume as float32, the log or the linear one."""
    import numpy as np
    if step is not None:
        stored = stored.astype(np.float32) * np.float32(step)
    elif stored.dtype != np.float32:
        stored = stored.astype(np.float32)
    if log == (step is not None):
        return stored
    if log:
        return (np.float32(20.0) * np.log1p(stored)).astype(np.float32)
    return np.expm1(stored / np.float32(20.0)).astype(np.float32)


# HDF5's deflate filter: each chunk a zlib stream.
DEFLATE_FILTER = 1


class Inflater:
    """Inflates a deflate chunk (a zlib stream) into an array: with
    libdeflate (Debian: libdeflate0), about three times as fast as zlib,
    through ctypes, which releases the GIL while it runs; with zlib where
    libdeflate is not installed (or when `use_libdeflate` is False). One
    decompressor per thread."""

    _library = None

    def __init__(self, use_libdeflate=True):
        self._local = threading.local()
        self.library = self._load() if use_libdeflate else None

    @classmethod
    def _load(cls):
        if cls._library is None:
            library = False
            for name in (ctypes.util.find_library("deflate"), "libdeflate.so.0"):
                if not name:
                    continue
                try:
                    library = ctypes.CDLL(name)
                    library.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
                    library.libdeflate_alloc_decompressor.argtypes = []
                    library.libdeflate_zlib_decompress.restype = ctypes.c_int
                    library.libdeflate_zlib_decompress.argtypes = [
                        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                        ctypes.POINTER(ctypes.c_size_t)]
                    break
                except (OSError, AttributeError):
                    library = False
            cls._library = library
        return cls._library or None

    def inflate(self, data, out):
        """The zlib stream `data` (bytes) into the contiguous array `out`,
        which it must fill exactly; DatasetError otherwise."""
        if self.library is None:
            try:
                raw = zlib.decompress(data)
            except zlib.error as error:
                raise DatasetError(f"a deflate chunk that does not inflate ({error})") from None
            if len(raw) != out.nbytes:
                raise DatasetError(f"a deflate chunk of {len(raw)} bytes, expected {out.nbytes}")
            out.reshape(-1).view("u1")[:] = memoryview(raw)
            return out
        decompressor = getattr(self._local, "decompressor", None)
        if decompressor is None:
            decompressor = self._local.decompressor = self.library.libdeflate_alloc_decompressor()
            if not decompressor:
                raise MemoryError("libdeflate: no decompressor")
        size = ctypes.c_size_t(0)
        result = self.library.libdeflate_zlib_decompress(decompressor, data, len(data), out.ctypes.data,
                                                         out.nbytes, ctypes.byref(size))
        if result != 0 or size.value != out.nbytes:
            raise DatasetError(f"a deflate chunk that does not inflate to {out.nbytes} bytes "
                               f"(libdeflate result {result}, {size.value} bytes)")
        return out


def chunk_reader(volumes, inflater, path, files, lock=None):
    """A function read(row, into=None) giving the stored frame, where the
    volumes are one frame per chunk, unfiltered or deflated: h5py says where
    the chunk lies in the file, and its bytes are read straight from there
    into the frame, or inflated into it. into(dtype): the array (the frame's
    shape, contiguous) to read into instead of a new one, e.g. a buffer reused
    from frame to frame. None where h5py must read the volumes (other
    filters, chunks or byte orders, a user block). `files`: the list that
    keeps the file descriptor opened for it, to be closed with the handle.
    Every h5py call holds `lock` (default: one of its own), which every other
    h5py call of the reader's threads must hold too: h5py 3.7 gives up the GIL
    inside its own lock in some calls, and a thread then waiting for that
    lock with the GIL deadlocks both. Reading and inflating run outside it."""
    import numpy as np
    create = volumes.id.get_create_plist()
    filters = [create.get_filter(i)[0] for i in range(create.get_nfilters())]
    shape = volumes.shape[1:]
    if filters not in ([], [DEFLATE_FILTER]) or volumes.chunks != (1, *shape) or not volumes.dtype.isnative \
            or volumes.file.userblock_size != 0:
        return None
    deflated = bool(filters)
    dtype = volumes.dtype
    origin = (0,) * len(shape)
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    files.append(descriptor)
    lock = lock if lock is not None else threading.Lock()

    def read(row, into=None):
        with lock:
            try:
                info = volumes.id.get_chunk_info_by_coord((row, *origin))
            except (KeyError, ValueError, OSError, RuntimeError):
                info = None
            if info is None or info.byte_offset is None:
                return volumes[row]  # a chunk never written: h5py gives the fill value
        out = np.empty(shape, dtype) if into is None else into(dtype)
        if not deflated or info.filter_mask & 1:  # stored as it is (deflate skipped for this chunk)
            if info.size != out.nbytes or os.preadv(descriptor, [out], info.byte_offset) != out.nbytes:
                raise DatasetError(f"{path}: frame {row}'s chunk of {info.size} bytes cannot be read "
                                   f"as {out.nbytes} bytes")
            return out
        data = os.pread(descriptor, info.size, info.byte_offset)
        if len(data) != info.size:
            raise DatasetError(f"{path}: frame {row}'s chunk ends the file early")
        return inflater.inflate(data, out)

    return read


class FileVolumes:
    """Volumes of dataset files, read through one h5py handle per file and
    process: a DataLoader worker opens its own."""

    def __init__(self):
        self._handles = {}
        self._sets = {}
        self._shapes = {}
        self._pid = os.getpid()
        self._lock = threading.Lock()
        self._inflater = Inflater()
        self._descriptors = []  # of the chunk readers

    def __getstate__(self):
        return {}  # handles stay with their process

    def __setstate__(self, state):
        self.__init__()

    def handle(self, path):
        with self._lock:
            if self._pid != os.getpid():
                # Inherited through fork: not ours to use (the descriptors' offsets are never used).
                self._handles, self._sets, self._shapes, self._descriptors = {}, {}, {}, []
                self._pid = os.getpid()
            handle = self._handles.get(path)
            if handle is None:
                handle = self._handles[path] = open_file(path)
            return handle

    def volume(self, path, row, log, decode=None):
        """Frame `row`'s volume as float32 [iz, ix, iy]: the stored one
        decoded, or the other derived (log = 20 ln(1 + linear)); by
        decode(stored, step, log) when given (step: log8's, None for a linear
        volume)."""
        return (decode or decode_volume)(self.stored(path, row), self._volumes(path)[1], log)

    def stored(self, path, row, into=None):
        """Frame `row`'s volume as the file stores it (uint8 steps for log8);
        read into into(dtype) where the chunk is read straight (see chunk_reader)."""
        volumes, _, read = self._volumes(path)
        if read is not None:
            return read(row, into)
        with self._lock:
            return volumes[row]

    def step(self, path):
        """The file's log8 step, None for a linear volume."""
        return self._volumes(path)[1]

    def shape_of(self, path):
        """(steps, frames) of a file, read once per handle."""
        handle = self.handle(path)
        with self._lock:
            entry = self._shapes.get(id(handle))
            if entry is None:
                entry = self._shapes[id(handle)] = (file_steps(handle), file_frames(handle))
        return entry

    def _volumes(self, path):
        """The file's volumes dataset, the log8 step (None for a linear
        volume) and its chunk reader (None: h5py reads)."""
        handle = self.handle(path)
        with self._lock:
            entry = self._sets.get(id(handle))
            if entry is None:
                step = float(handle.attrs["log8_step"]) if handle.attrs.get("volume") == "log" else None
                volumes = handle["volumes"]
                read = chunk_reader(volumes, self._inflater, path, self._descriptors, self._lock)
                entry = self._sets[id(handle)] = (volumes, step, read)
        return entry

    def close(self):
        with self._lock:
            for handle in self._handles.values():
                handle.close()
            for descriptor in self._descriptors:
                os.close(descriptor)
            self._handles, self._sets, self._shapes, self._descriptors = {}, {}, {}, []
