"""Checks the datasets that echo_imager wrote, one working folder per recording,
and indexes their samples as one training set. Standard library only: it runs
wherever snakemake runs."""

import csv
import os

LABEL_FILES = (("train_output.txt", 1), ("train_output_no_check.txt", 0))
POSITION_COLUMNS = [
    f"{point}_{index}"
    for point in ("left_palm", "left_wrist", "right_palm", "right_wrist")
    for index in ("ix", "iy", "iz")
]
INDEX_COLUMNS = ["recording", "sample", "class", *POSITION_COLUMNS, "checked"]
LOG_LINES_QUOTED = 5


class TrainingSetError(Exception):
    """A recording's dataset, or the set of them, cannot be indexed."""


def log_tail(log_path):
    """The imager's last lines, indented, for a failure message."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = [line.rstrip() for line in log if line.strip()]
    except OSError as error:
        return f"    (no log: {error.strerror})"
    if not lines:
        return "    (the log is empty)"
    return "\n".join("    " + line for line in lines[-LOG_LINES_QUOTED:])


def read_shape(info_path):
    """(x_steps, y_steps, z_steps) from a data_info.txt."""
    with open(info_path, encoding="utf-8") as info:
        fields = info.read().split()
    try:
        shape = tuple(int(field) for field in fields)
    except ValueError:
        shape = ()
    if len(shape) != 3 or min(shape) < 1:
        raise TrainingSetError(
            f"{info_path}: expected three positive step counts, found {' '.join(fields)!r}")
    return shape


def is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_label_rows(label_path):
    """Label lines as lists of 14 text fields: sample file, class, 12 grid indices."""
    rows = []
    with open(label_path, encoding="utf-8") as labels:
        for number, line in enumerate(labels, 1):
            fields = [field.strip() for field in line.split(",")]
            valid = (len(fields) == 14 and fields[1] in ("0", "1", "2", "3")
                     and all(is_number(value) for value in fields[2:]))
            if not valid:
                raise TrainingSetError(
                    f"{label_path}:{number}: expected a sample file, a class 0-3 and "
                    f"12 grid indices, found {line.rstrip()!r}")
            rows.append(fields)
    return rows


def read_dataset(folder):
    """Shape and label rows (checked, unchecked) of one imager working folder.
    Raises TrainingSetError naming what is missing or inconsistent."""
    dataset = os.path.join(folder, "dataset")
    info_path = os.path.join(dataset, "data_info.txt")
    try:
        shape = read_shape(info_path)
        labels = {checked: read_label_rows(os.path.join(dataset, name))
                  for name, checked in LABEL_FILES}
    except OSError as error:
        raise TrainingSetError(f"{error.filename}: {error.strerror}") from None
    samples = [row[0] for row in labels[1]]
    if not samples:
        raise TrainingSetError(f"{dataset}: the label files list no samples")
    if samples != [row[0] for row in labels[0]]:
        raise TrainingSetError(
            f"{dataset}: train_output.txt and train_output_no_check.txt list different samples")
    volume_bytes = 4 * shape[0] * shape[1] * shape[2]
    for sample in samples:
        for name in (sample, "logc_" + sample):
            path = os.path.join(dataset, name)
            try:
                size = os.path.getsize(path)
            except OSError as error:
                raise TrainingSetError(f"{path}: {error.strerror}") from None
            if size != volume_bytes:
                raise TrainingSetError(
                    f"{path}: {size} bytes, expected {volume_bytes} "
                    f"({shape[0]} x {shape[1]} x {shape[2]} float32 values, data_info.txt)")
    return shape, labels


def recording_problem(folder, name):
    """None when the imager ended normally and left a complete dataset in the
    recording's working folder; otherwise what went wrong, with the imager's
    last lines."""
    log_path = os.path.join(folder, "imager.log")
    try:
        with open(os.path.join(folder, "exit_status"), encoding="utf-8") as status_file:
            status = int(status_file.read())
    except (OSError, ValueError):
        return f"{name}: echo_imager left no exit status in {folder}"
    if status != 0:
        return (f"{name}: echo_imager failed with exit status {status}; its last lines "
                f"({log_path}):\n{log_tail(log_path)}")
    if not os.path.exists(os.path.join(folder, "dataset", "data_info.txt")):
        return (f"{name}: echo_imager ended normally but wrote no samples; its last lines "
                f"({log_path}):\n{log_tail(log_path)}")
    try:
        read_dataset(folder)
    except TrainingSetError as error:
        return f"{name}: incomplete dataset: {error}"
    return None


def write_index(out, names, index_path, info_path, report=print):
    """Writes the index of every recording in `names` (working folders
    out/<name>/) that has a complete dataset, and their common shape as a
    data_info.txt. Recordings with a problem are left out and reported; a set
    whose shapes differ, or with no usable recording, raises TrainingSetError."""
    shapes, rows, problems = {}, [], []
    for name in names:
        folder = os.path.join(out, name)
        problem = recording_problem(folder, name)
        if problem:
            problems.append(problem)
            continue
        shape, labels = read_dataset(folder)
        shapes[name] = shape
        for checked in (1, 0):
            rows.extend([name, *fields, checked] for fields in labels[checked])
    for problem in problems:
        report("left out of the index: " + problem)
    if not shapes:
        raise TrainingSetError("no recording gave samples:\n" + "\n".join(problems))
    if len(set(shapes.values())) > 1:
        listing = "\n".join(f"    {name}: {' x '.join(map(str, shape))}"
                            for name, shape in shapes.items())
        raise TrainingSetError(
            "the recordings' volumes differ in shape (x_steps x y_steps x z_steps, "
            "from each dataset/data_info.txt); image them all with the same grid:\n" + listing)
    with open(index_path, "w", newline="", encoding="utf-8") as index:
        writer = csv.writer(index)
        writer.writerow(INDEX_COLUMNS)
        writer.writerows(rows)
    with open(info_path, "w", encoding="utf-8") as info:
        info.write("".join(f"{steps}\n" for steps in next(iter(shapes.values()))))
