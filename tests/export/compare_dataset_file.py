"""Compares echo_imager's HDF5 dataset file with the dataset/ folder of the
same recording, with h5py and NumPy alone (no echo_dataset): volumes within
the bound of the file's dtype, labels and classes as the two label files give
them, shape and grid as data_info.txt gives them.

    compare_dataset_file.py FILE FOLDER [--partial]

--partial: a file of a run that did not end (killed, disk full): it may hold
fewer frames than the folder, but at least one. Prints "frames N" and exits
0 when everything agrees, 1 with what differs."""

import sys

import h5py
import numpy as np

# Stated per dtype: float32 exact; float16 half an ulp (2^-11 relative, 2^-25
# absolute below the normal range); log8 half a step of 0.5.
BOUNDS = {"float32": (0.0, 0.0), "float16": (2.0 ** -11, 2.0 ** -25), "log8": (0.0, 0.25)}


def label_rows(path):
    rows = [line.split(",") for line in open(path, encoding="utf-8")]
    return ([row[0].strip() for row in rows], np.array([int(row[1]) for row in rows]),
            np.array([[float(v) for v in row[2:]] for row in rows], dtype=np.float64).reshape(-1, 4, 3))


def main(path, folder, partial):
    problems = []
    with h5py.File(path, "r") as f:
        dtype = f.attrs["dtype"]
        steps = [int(v) for v in open(f"{folder}/data_info.txt").read().split()]
        if list(f.attrs["steps"]) != steps:
            problems.append(f"steps {list(f.attrs['steps'])}, data_info.txt {steps}")
        x, y, z = steps
        volumes = f["volumes"]
        frames = volumes.shape[0]
        for name in ("classes", "labels", "classes_no_check", "labels_no_check"):
            if f[name].shape[0] != frames:
                problems.append(f"{name}: {f[name].shape[0]} rows, volumes {frames}")
        if volumes.shape[1:] != (z, x, y):
            problems.append(f"volumes of shape {volumes.shape[1:]}, expected {(z, x, y)}")
        for checked, label_file, classes, labels in ((True, "train_output.txt", "classes", "labels"),
                                                     (False, "train_output_no_check.txt", "classes_no_check",
                                                      "labels_no_check")):
            names, text_classes, text_positions = label_rows(f"{folder}/{label_file}")
            expected = len(names)
            if frames > expected or frames == 0 or (not partial and frames != expected):
                problems.append(f"{frames} frames in the file, {expected} labels in {label_file}")
                continue
            if not np.array_equal(f[classes][:], text_classes[:frames]):
                problems.append(f"{classes} differ from {label_file}")
            # "%f" keeps six decimals.
            error = np.abs(f[labels][:].astype(np.float64) - text_positions[:frames]).max()
            if error > 1e-6:
                problems.append(f"{labels} differ from {label_file} by up to {error}")
        relative, absolute = BOUNDS[dtype]
        log = f.attrs["volume"] == "log"
        for n in range(min(frames, len(names))):
            reference = np.fromfile(f"{folder}/{'logc_' if log else ''}data{n}.raw", "<f4").reshape(z, x, y)
            stored = volumes[n].astype(np.float64)
            if log:
                stored = stored * f.attrs["log8_step"]
            error = np.abs(stored - reference)
            allowed = relative * np.abs(reference) + absolute
            if (error > allowed).any():
                problems.append(f"frame {n}: volume off by up to {error.max()} ({dtype})")
        print(f"frames {frames}")
        print(f"complete {f.attrs['complete']}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], "--partial" in sys.argv[3:]))
