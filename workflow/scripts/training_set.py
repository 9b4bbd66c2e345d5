"""Checks the datasets that echo_imager wrote, one working folder per recording,
reports what each recording gave (frames announced, imaged and labelled,
classes, the imager's warnings) and indexes their samples as one training set.
Standard library only: it runs wherever snakemake runs (recordings imaged into
dataset files, dataset_format: h5, need h5py to be read). The dataset's layouts
are read by the loader's dataset_format module, which it loads from the package
beside the workflow.

    python3 training_set.py [--exclude-label-flags] <out>
        # index and summary of the recordings imaged so far (without those
        # whose report flags their labels)
"""

import csv
import io
import json
import os
import re
import struct
import sys
import types


def load_dataset_format():
    """echo_dataset's dataset_format, the one reader of both layouts, without
    the rest of the package (which needs NumPy)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "echo_dataset",
                        "dataset_format.py")
    module = types.ModuleType("echo_dataset_format")
    module.__file__ = path
    sys.modules[module.__name__] = module
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


fmt = load_dataset_format()

LABEL_FILES = ((fmt.LABEL_FILES[True], 1), (fmt.LABEL_FILES[False], 0))
POSITION_COLUMNS = [
    f"{point}_{index}"
    for point in ("left_palm", "left_wrist", "right_palm", "right_wrist")
    for index in ("ix", "iy", "iz")
]
# hand_file: 1 when the recording had its <name>_leap.txt (0: every class is
# 0); incomplete: what the recording lacked, "; "-separated, empty when whole.
INDEX_COLUMNS = ["recording", "sample", "class", *POSITION_COLUMNS, "checked", "hand_file", "incomplete"]
LOG_LINES_QUOTED = 5
HEADER_BYTES = 16
IMAGED_MARKER = "imaged"  # the imager gave a complete dataset
ACCEPTED_MARKER = "accepted"  # and the run's strictness let it into the index
SUMMARY_NAME = "summary.txt"
SLURM_OUTPUT = "slurm-attempt"  # <folder>/slurm-attempt<n>.out, the Slurm profile's job output
NOT_SUBMITTED = "sbatch could not submit this job"  # its first line when submit.py could not submit
# The data-quality report of a recording (in its working folder) or of the set
# (in the output folder): report/ as echo_dataset.report writes it, its output
# in report.log and the marker `reported` with the report's exit status.
REPORT_FOLDER = "report"
REPORT_LOG = "report.log"
REPORTED_MARKER = "reported"
NO_HAND_FILE = re.compile(r"WARNING: Can't find file .* \.\.\. skipping leap data processing")
FRAMES_ENDED = re.compile(r"WARNING: .* ends after (\d+) of (\d+) frames")
HANDS_ENDED = re.compile(r"WARNING: no hand-tracking record for frame (\d+)")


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


GRID_NAME = "grid_config.txt"  # the grid of a dataset's volumes, as echo_imager writes it
GRID_FIELDS = ("distance_type", "use_log", "x_min", "z_min", "y_start", "y_range", "xz_step", "y_step")


def read_grid(dataset):
    """The grid of a dataset folder (its grid file) or file (its grid_config
    attribute), {field: value} without use_log (the preview's choice), floats
    as the imager holds them (32 bits); None for a dataset without its grid."""
    if fmt.is_file_layout(dataset):
        path = dataset
        try:
            text = fmt.read_file_grid_text(dataset)
        except fmt.DatasetError as error:
            raise TrainingSetError(str(error)) from None
        if text is None:
            return None
        lines = text.splitlines()[:len(GRID_FIELDS)]
    else:
        path = os.path.join(dataset, GRID_NAME)
        try:
            with open(path, encoding="utf-8") as grid_file:
                lines = grid_file.read().splitlines()[:len(GRID_FIELDS)]
        except FileNotFoundError:
            return None
        except OSError as error:
            raise TrainingSetError(f"{path}: {error.strerror}") from None
    try:
        values = [float(line.split("#")[0]) for line in lines]
        if len(values) != len(GRID_FIELDS):
            raise ValueError
    except ValueError:
        raise TrainingSetError(f"{path}: expected the eight lines of a grid configuration file") from None
    return {name: struct.unpack("f", struct.pack("f", value))[0]
            for name, value in zip(GRID_FIELDS, values) if name != "use_log"}


def read_dataset(folder):
    """Shape and label rows (checked, unchecked; 14 text fields each) of one
    imager working folder's dataset, its folder or its file. Raises
    TrainingSetError naming what is missing or inconsistent."""
    dataset = fmt.find_dataset(folder) or os.path.join(folder, fmt.FOLDER_NAME)
    try:
        if fmt.is_file_layout(dataset):
            return read_dataset_file(dataset)
        shape = fmt.read_steps(os.path.join(dataset, fmt.INFO_NAME))
        labels = {checked: fmt.read_label_lines(os.path.join(dataset, name))
                  for name, checked in LABEL_FILES}
    except fmt.DatasetError as error:
        raise TrainingSetError(str(error)) from None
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


def read_dataset_file(path):
    """read_dataset of a dataset file: complete, and every frame labelled."""
    if not path.endswith(fmt.FILE_NAME):
        raise TrainingSetError(f"{path}: the run that wrote it did not end (its file keeps the .part name)")
    labels = {}
    for name, checked in LABEL_FILES:
        shape, labels[checked], problems = fmt.read_file_label_lines(path, bool(checked))
        if problems:
            raise TrainingSetError("; ".join(problems))
    if not labels[1]:
        raise TrainingSetError(f"{path}: the file holds no frames")
    return shape, labels


def submission_failure(folder):
    """sbatch's words, indented, when the recording's latest Slurm job could not
    be submitted (the profile's submit.py writes them into the job's output
    file, <folder>/slurm-attempt<n>.out); otherwise None."""
    attempts = []
    for entry in os.listdir(folder) if os.path.isdir(folder) else []:
        number = entry[len(SLURM_OUTPUT):-len(".out")]
        if entry.startswith(SLURM_OUTPUT) and entry.endswith(".out") and number.isdigit():
            attempts.append((int(number), entry))
    if not attempts:
        return None
    try:
        with open(os.path.join(folder, max(attempts)[1]), encoding="utf-8", errors="replace") as output:
            lines = [line.rstrip() for line in output if line.strip()]
    except OSError:
        return None
    if not lines or not lines[0].startswith(NOT_SUBMITTED):
        return None
    return "\n".join("    " + line for line in lines[1:]) or "    (no words)"


def recording_problem(folder, name):
    """None when the imager ended normally and left a complete dataset in the
    recording's working folder; otherwise what went wrong, with the imager's
    last lines."""
    log_path = os.path.join(folder, "imager.log")
    try:
        with open(os.path.join(folder, "exit_status"), encoding="utf-8") as status_file:
            status = int(status_file.read())
    except (OSError, ValueError):
        not_submitted = submission_failure(folder)
        if not_submitted:
            return f"{name}: its Slurm job was not submitted; sbatch said:\n{not_submitted}"
        return f"{name}: echo_imager left no exit status in {folder}"
    if status != 0:
        return (f"{name}: echo_imager failed with exit status {status}; its last lines "
                f"({log_path}):\n{log_tail(log_path)}")
    if fmt.find_dataset(folder) is None:
        return (f"{name}: echo_imager ended normally but wrote no samples; its last lines "
                f"({log_path}):\n{log_tail(log_path)}")
    try:
        read_dataset(folder)
    except TrainingSetError as error:
        return f"{name}: incomplete dataset: {error}"
    return None


def imager_warnings(folder):
    """The WARNING and ERROR lines of a working folder's imager.log, in order."""
    try:
        with open(os.path.join(folder, "imager.log"), encoding="utf-8", errors="replace") as log:
            lines = [line.strip() for line in log]
    except OSError:
        return []
    return [line for line in lines if line.startswith(("WARNING", "ERROR"))]


def announced_frames(raw_path):
    """The frame count of a recording's header; 0 for a file shorter than it."""
    try:
        with open(raw_path, "rb") as raw:
            header = raw.read(HEADER_BYTES)
    except OSError:
        return None
    return struct.unpack("<4I", header)[2] if len(header) == HEADER_BYTES else 0


def marker_fields(folder):
    """The "key: value" lines of a working folder's success marker."""
    try:
        with open(os.path.join(folder, IMAGED_MARKER), encoding="utf-8") as marker:
            return dict(line.rstrip("\n").split(": ", 1) for line in marker if ": " in line)
    except OSError:
        return {}


def write_marker(folder, raw_path, imager):
    with open(os.path.join(folder, IMAGED_MARKER), "w", encoding="utf-8") as marker:
        marker.write(f"recording: {os.path.abspath(raw_path)}\nimager: {imager}\n")


class RecordingReport:
    """What one recording gave: frames announced by its header, imaged
    (samples), labelled (with a hand record), samples per class as recorded,
    the imager's warnings and what was incomplete; `problem` when it gave no
    usable dataset."""

    def __init__(self, folder, name, raw_path):
        self.name = name
        marker = marker_fields(folder)
        raw_path = raw_path or marker.get("recording", "")
        self.imager = marker.get("imager", "")
        self.problem = recording_problem(folder, name)
        self.warnings = imager_warnings(folder)
        self.announced = announced_frames(raw_path)
        self.hand_file = not any(NO_HAND_FILE.search(line) for line in self.warnings)
        self.shape, self.labels = (None, {1: [], 0: []}) if self.problem else read_dataset(folder)
        self.imaged = len(self.labels[0])
        self.classes = [sum(1 for row in self.labels[0] if row[1] == str(c)) for c in range(4)]
        hands_ended = [int(m.group(1)) for m in map(HANDS_ENDED.search, self.warnings) if m]
        self.labelled = (0 if not self.hand_file
                         else min([self.imaged, *hands_ended]))
        self.incomplete = []
        if self.announced is not None and self.imaged < self.announced and not self.problem:
            self.incomplete.append(f"frames {self.imaged} of {self.announced}")
        if self.labelled < self.imaged and self.hand_file:
            self.incomplete.append(f"hand records {self.labelled} of {self.imaged}")
        # The other warnings in the imager's words.
        self.incomplete += [line for line in self.warnings
                            if not (NO_HAND_FILE.search(line) or FRAMES_ENDED.search(line)
                                    or HANDS_ENDED.search(line))]

    def strict_problem(self):
        """The failure of a strict run: any warning but a missing hand file,
        which the index marks instead."""
        kept = [line for line in self.warnings if not NO_HAND_FILE.search(line)]
        if not kept:
            return None
        return (f"{self.name}: warnings in a strict run (strict=true):\n"
                + "\n".join("    " + line for line in kept))


def recording_reports(out, names, raw_paths):
    return [RecordingReport(os.path.join(out, name), name, raw_paths.get(name, "")) for name in names]


def summary_text(reports, strict=False, indexed=None, excluded=None):
    """The run's summary: a line per recording, its warnings below it, and
    the recordings with warnings or failures at the end. `indexed`: names of
    the recordings in the index (default: all without a problem); `excluded`:
    those left out for their label flags, with the flags' text."""
    excluded = excluded or {}

    def result(report):
        if report.problem:
            return "failed"
        if report.name in excluded:
            return "excluded"
        if indexed is not None and report.name not in indexed:
            return "refused" if strict and report.strict_problem() else "pending"
        return "ok" if report.hand_file else "no-hands"

    lines = [f"Imaging summary of {len(reports)} recordings"
             f"{' (strict: warnings fail a recording)' if strict else ''}:",
             f"  {'recording':<24} {'result':<8} {'announced':>9} {'imaged':>7} {'labelled':>8}  "
             "classes none/left/right/both"]
    for report in reports:
        announced = "?" if report.announced is None else str(report.announced)
        lines.append(f"  {report.name:<24} {result(report):<8} {announced:>9} {report.imaged:>7} "
                     f"{report.labelled:>8}  {'/'.join(map(str, report.classes))}")
        lines += ["      " + warning for warning in report.warnings]
    warned = [r.name for r in reports if r.warnings and not r.problem]
    failed = [r for r in reports if result(r) in ("failed", "refused")]
    pending = [r.name for r in reports if result(r) == "pending"]
    if warned:
        lines.append("Recordings with warnings: " + ", ".join(warned))
    if failed:
        lines.append("Failed recordings (not in the index): " + ", ".join(r.name for r in failed))
        for r in failed:
            lines += (r.problem or r.strict_problem()).splitlines()
    if pending:
        lines.append("Not imaged in this run (not in the index): " + ", ".join(pending))
    if excluded:
        lines.append("Left out of the index for their label flags (exclude_label_flags=true): "
                     + "; ".join(f"{name} ({flags})" for name, flags in excluded.items()))
    return "\n".join(lines) + "\n"


def report_state(folder):
    """The data-quality report in `folder`: ("ok", report.json's content),
    ("failed", why) or (None, None) when none was made."""
    status = None
    try:
        with open(os.path.join(folder, REPORTED_MARKER), encoding="utf-8") as marker:
            fields = dict(line.rstrip("\n").split(": ", 1) for line in marker if ": " in line)
        status = int(fields.get("status", ""))
    except (OSError, ValueError):
        pass
    if status == 0:
        path = os.path.join(folder, REPORT_FOLDER, "report.json")
        try:
            with open(path, encoding="utf-8") as report:
                return "ok", json.load(report)
        except OSError as error:
            return "failed", f"{path}: {error.strerror}"
        except ValueError as error:
            return "failed", f"{path}: not JSON ({error})"
    try:
        with open(os.path.join(folder, REPORT_LOG), encoding="utf-8", errors="replace") as log:
            lines = [line.strip() for line in log if line.strip()]
    except OSError:
        lines = []
    if status is None and not lines:
        return None, None
    said = [line for line in lines if line.startswith("report: ")] or lines[-1:]
    why = said[-1] if said else "no output"
    return "failed", why + (f" (exit status {status})" if status else "")


def flag_text(flag):
    """A flag as the summary names it: a microphone's kind, channel and figure
    ("dead channel 5 (100 % at -full scale)"), any other flag's kind and figure
    ("offset 30 mm", "lag +10 frames (+50 ms)")."""
    if "channel" in flag:
        figure = f" ({flag['figure']})" if flag.get("figure") else ""
        return f"{flag.get('kind', '?')} channel {flag['channel']}{figure}"
    return f"{flag.get('kind', '?')} {flag.get('figure', '')}".strip()


def label_flags(folder):
    """The label flags (offset, lag, far) of the report in a recording's
    working folder; none when it has no report."""
    state, detail = report_state(folder)
    if state != "ok":
        return []
    return [flag for flag in detail.get("flags", []) if flag.get("group") == "label"]


def split_by_label_flags(out, names):
    """(names without label flags, {name: its label flags' text})."""
    kept, excluded = [], {}
    for name in names:
        flags = label_flags(os.path.join(out, name))
        if flags:
            excluded[name] = ", ".join(flag_text(flag) for flag in flags)
        else:
            kept.append(name)
    return kept, excluded


def quality_text(out, names, accepted, strict=False):
    """The summary's part on the data-quality reports: the set's page, every
    flagged recording with its flags, the reports that failed or are missing."""
    html_path = os.path.join(out, REPORT_FOLDER, "report.html")
    lines = []
    flagged, failed, pending = [], [], []
    for name in names:
        state, detail = report_state(os.path.join(out, name))
        if state == "ok" and detail.get("flags"):
            flagged.append(f"    {name}: " + ", ".join(flag_text(flag) for flag in detail["flags"]))
        elif state == "failed":
            failed.append(f"    {name}: {detail}")
        elif state is None and name in accepted:
            pending.append(name)
    state, detail = report_state(out)
    if state == "ok":
        lines.append(f"Data-quality report of the set: {html_path} "
                     f"(each recording's: {os.path.join(out, '<name>', REPORT_FOLDER, 'report.html')})")
    elif state == "failed":
        failed.append(f"    the set: {detail}")
    else:
        lines.append("Data-quality report of the set: not made in this run")
    if flagged:
        lines.append(f"Flagged recordings ({len(flagged)}):")
        lines += flagged
    elif not failed:
        lines.append("Flagged recordings: none" + (" so far" if pending else ""))
    if failed:
        lines.append("Failed reports" + (" (strict=true: the run fails)" if strict else "") + ":")
        lines += failed
    if pending:
        lines.append("Not reported in this run: " + ", ".join(pending))
    return "\n".join(lines) + "\n"


def write_index(out, names, index_path, info_path, report=print, raw_paths=None):
    """Writes the index of every recording in `names` (working folders
    out/<name>/) that has a complete dataset, and their common shape as a
    data_info.txt. Recordings with a problem are left out and reported; a set
    whose shapes differ, or with no usable recording, raises TrainingSetError.
    Returns the recordings' reports."""
    reports = recording_reports(out, names, raw_paths or {})
    shapes, rows, problems = {}, [], []
    for recording in reports:
        if recording.problem:
            problems.append(recording.problem)
            continue
        shapes[recording.name] = recording.shape
        notes = [1 if recording.hand_file else 0, "; ".join(recording.incomplete)]
        for checked in (1, 0):
            rows.extend([recording.name, *fields, checked, *notes] for fields in recording.labels[checked])
    for problem in problems:
        report("left out of the index: " + problem)
    if not shapes:
        raise TrainingSetError("no recording gave samples:\n" + "\n".join(problems))
    if len(set(shapes.values())) > 1:
        listing = "\n".join(f"    {name}: {' x '.join(map(str, shape))}"
                            for name, shape in shapes.items())
        raise TrainingSetError(
            "the recordings' volumes differ in shape (x_steps x y_steps x z_steps, "
            "from each dataset); image them all with the same grid:\n" + listing)
    grids = {name: grid for name in shapes
             if (grid := read_grid(fmt.find_dataset(os.path.join(out, name)) or os.path.join(out, name, "dataset")))
             is not None}
    if len({tuple(grid.items()) for grid in grids.values()}) > 1:
        listing = "\n".join(f"    {name}: " + ", ".join(f"{key} {value:g}" for key, value in grid.items())
                            for name, grid in grids.items())
        raise TrainingSetError(
            f"the recordings' volumes were imaged on different grids (each dataset's {GRID_NAME}); "
            "image them all with the same grid:\n" + listing)
    index = io.StringIO(newline="")
    writer = csv.writer(index)
    writer.writerow(INDEX_COLUMNS)
    writer.writerows(rows)
    write_if_changed(index_path, index.getvalue())
    write_if_changed(info_path, "".join(f"{steps}\n" for steps in next(iter(shapes.values()))))
    return reports


def write_if_changed(path, text):
    """Writes `text` unless the file holds it already (a rerun that changes
    nothing leaves the index as it was)."""
    try:
        with open(path, newline="", encoding="utf-8") as old:
            if old.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", newline="", encoding="utf-8") as new:
        new.write(text)


def index(out, names, raw_paths, exclude_label_flags=False):
    """Writes <out>/index.csv and <out>/data_info.txt of `names` (with
    `exclude_label_flags`, of those whose report gave no label flag); returns
    the error text when the index cannot be written, else None."""
    if exclude_label_flags:
        names = split_by_label_flags(out, names)[0]
    try:
        write_index(out, names, os.path.join(out, "index.csv"), os.path.join(out, "data_info.txt"),
                    report=lambda text: None, raw_paths=raw_paths)
    except TrainingSetError as failure:
        return str(failure)
    return None


def write_summary(out, names, raw_paths, strict=False, index_names=None, error=None, reports=False,
                  show=print, exclude_label_flags=False):
    """The summary of `names` in <out>/summary.txt and on `show`; `error`:
    why no index was written; `reports`: with the data-quality reports;
    `exclude_label_flags`: recordings with label flags were left out."""
    index_names = names if index_names is None else index_names
    excluded = split_by_label_flags(out, index_names)[1] if exclude_label_flags else {}
    indexed = set(index_names) - set(excluded)
    text = summary_text(recording_reports(out, names, raw_paths), strict, indexed, excluded)
    if error:
        text += f"No index written: {error}\n"
    if reports:
        text += quality_text(out, names, set(index_names), strict)
    with open(os.path.join(out, SUMMARY_NAME), "w", encoding="utf-8") as summary:
        summary.write(text)
    show(text)


def finish(out, names, raw_paths, strict=False, index_names=None, show=print, reports=False,
           exclude_label_flags=False):
    """The end of a run: the summary of `names` in <out>/summary.txt and on
    `show`, and the index of `index_names` (default `names`): those whose
    imaging succeeded. Returns the error text when the index cannot be
    written, else None."""
    index_names = names if index_names is None else index_names
    error = index(out, index_names, raw_paths, exclude_label_flags)
    write_summary(out, names, raw_paths, strict, index_names, error, reports, show, exclude_label_flags)
    return error


def accepted_recordings(out):
    """Working folders of <out> whose imaging succeeded and was accepted."""
    return sorted(entry for entry in os.listdir(out)
                  if os.path.exists(os.path.join(out, entry, ACCEPTED_MARKER)))


def main(argv):
    exclude = "--exclude-label-flags" in argv[1:]
    rest = [argument for argument in argv[1:] if argument != "--exclude-label-flags"]
    if len(rest) != 1 or not os.path.isdir(rest[0]):
        print(f"usage: {os.path.basename(argv[0])} [--exclude-label-flags] <out>   (the workflow's output "
              "folder)", file=sys.stderr)
        return 2
    out = rest[0]
    names = accepted_recordings(out)
    reports = any(report_state(folder)[0] for folder in [out, *(os.path.join(out, name) for name in names)])
    error = finish(out, names, {}, show=lambda text: print(text, end=""), reports=reports,
                   exclude_label_flags=exclude)
    return 1 if error else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
