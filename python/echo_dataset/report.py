"""Data-quality report of a recording, or of a workflow's training set.

    python3 -m echo_dataset.report PREFIX [DATASET] [-o FOLDER]
    python3 -m echo_dataset.report --index INDEX [-o FOLDER]

PREFIX names the recording pair PREFIX_data.raw / PREFIX_leap.txt, DATASET
the folder or file echo_imager wrote for it (default: dataset, or dataset.h5). FOLDER receives the
PNG figures, report.json and report.html (default: PREFIX_report, or
report beside the index). Exit status 0, also with flags; 2 for bad input."""

import argparse
import base64
import html
import json
import os
import shutil
import struct
import sys
import tempfile

import numpy as np

from . import report_figures as figures
from . import report_measures as measures
from .dataset_format import find_dataset
from .training_set import DatasetError, TrainingSet

HEADER_BYTES = 16


class ReportError(Exception):
    pass


def check_recording(prefix):
    """Frames of PREFIX_data.raw; refuses a file that is not whole frames."""
    path = prefix + "_data.raw"
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            header = f.read(HEADER_BYTES)
    except OSError as error:
        raise ReportError(f"{path}: cannot be read ({error.strerror})") from None
    if len(header) < HEADER_BYTES:
        raise ReportError(f"{path}: truncated, {size} bytes, shorter than the {HEADER_BYTES}-byte header")
    word_bytes, frame_words, frame_count, _ = struct.unpack("<4I", header)
    frame_bytes = word_bytes * frame_words
    if word_bytes != 4 or frame_words == 0:
        raise ReportError(f"{path}: not a recording (word size {word_bytes}, {frame_words} words per frame)")
    frames, rest = divmod(size - HEADER_BYTES, frame_bytes)
    if rest:
        raise ReportError(f"{path}: truncated, it ends {rest} bytes into frame {frames} "
                          f"({frame_bytes} bytes per frame)")
    return {"file": path, "frames": frames, "frames_announced": frame_count, "frame_words": frame_words}


def recording_part(dataset, figure_dir, figure_names, volumes_of):
    """Channel health, spectrum and echo profile of one dataset's statistics."""
    table, info = measures.read_channel_statistics(dataset)
    channels, flags = measures.channel_health(table, info)
    figures.channel_map(os.path.join(figure_dir, "channels.png"), channels, flags, info["microphones_mm"])
    frequency, psd = measures.spectrum(info)
    figures.spectrum_figure(os.path.join(figure_dir, "spectrum.png"), frequency, psd, info["band_hz"], flags)
    range_mm, envelope = measures.echo_profile(info)
    grid = info["grid"]
    depth = (2 * abs(grid["y_start"]), 2 * abs(grid["y_start"] + np.sign(grid["y_start"]) * grid["y_range"]))
    direct = float(np.median(info["direct_path_mm"]))
    figures.echo_profile_figure(os.path.join(figure_dir, "echo_profile.png"), range_mm, envelope, direct,
                                sorted(depth))
    figure_names += ["channels.png", "spectrum.png", "echo_profile.png"]
    return {"channels": channels, "flags": flags,
            "spectrum": {"frequency_hz": frequency.tolist(), "psd_per_hz": psd.tolist(),
                         "band_hz": info["band_hz"]},
            "echo_profile": {"range_mm": range_mm.tolist(), "mean_envelope": envelope.tolist(),
                             "direct_path_mm": direct, "grid_round_trip_mm": sorted(depth)}}, info


def label_part(training_set, geometry, figure_dir, figure_names, have_labels):
    samples = training_set.samples
    volumes = [lambda index=index: training_set.volume(index) for index in range(len(samples))]
    result = {"agreement": None, "hands": measures.hand_positions(samples, geometry),
              "balance": measures.balance(samples)}
    if have_labels:
        result["agreement"] = measures.agreement(samples, volumes, geometry)
    if result["agreement"] is None:
        result["agreement_note"] = ("agreement needs labels: no hand file" if not have_labels
                                    else "agreement needs labels: no frame holds a hand")
    else:
        figures.agreement_figure(os.path.join(figure_dir, "agreement.png"), result["agreement"])
        figure_names.append("agreement.png")
    figures.hands_figure(os.path.join(figure_dir, "hands.png"), result["hands"], geometry.outline())
    figures.balance_figure(os.path.join(figure_dir, "balance.png"), result["balance"])
    figure_names += ["hands.png", "balance.png"]
    return result


def report_recording(prefix, dataset, out_dir):
    recording = check_recording(prefix)
    have_labels = os.path.isfile(prefix + "_leap.txt")
    training_set = TrainingSet(dataset, checked=False)
    for index in range(len(training_set)):
        training_set.volume(index)  # every volume there, of the right size
    names = []
    report, info = recording_part(dataset, out_dir, names, None)
    if len(training_set) != recording["frames"]:
        raise ReportError(f"{dataset}: {len(training_set)} samples for the {recording['frames']} frames of "
                          f"{recording['file']} (image the recording again)")
    geometry = measures.grid_geometry(info["grid"])
    report.update(label_part(training_set, geometry, out_dir, names, have_labels))
    report["recording"] = recording
    report["hand_file"] = prefix + "_leap.txt" if have_labels else None
    return report, names


def report_index(index, out_dir):
    training_set = TrainingSet(index, checked=False)
    for i in range(len(training_set)):
        training_set.volume(i)
    datasets = sorted({(s.recording, s.dataset) for s in training_set.samples})
    flagged, flags, info = [], [], None
    for name, dataset in datasets:
        table, info = measures.read_channel_statistics(dataset)
        _, recording_flags = measures.channel_health(table, info)
        flags += [dict(flag, recording=name) for flag in recording_flags]
        if recording_flags:
            flagged.append(name)
    names = []
    if info is None:
        raise ReportError(f"{index}: no samples")
    geometry = measures.grid_geometry(info["grid"])
    report = {"index": index, "recordings": [name for name, _ in datasets], "flags": flags,
              "flagged_recordings": flagged}
    report.update(label_part(training_set, geometry, out_dir, names, True))
    if report["agreement"] is not None:
        per = {}
        for frame, distance in zip(report["agreement"]["frames"], report["agreement"]["distance_mm"]):
            per.setdefault(training_set.samples[frame].recording, []).append(distance)
        report["agreement"]["median_mm_per_recording"] = {k: float(np.median(v)) for k, v in per.items()}
    return report, names


def write_html(out_dir, title, report, names):
    parts = [f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{html.escape(title)}</title></head>",
             f"<body style='font-family: sans-serif'><h1>{html.escape(title)}</h1><h2>Flags</h2><ul>"]
    for flag in report["flags"]:
        where = f"{flag['recording']}: " if "recording" in flag else ""
        parts.append(f"<li>{html.escape(where)}channel {flag['channel']}: <b>{flag['kind']}</b> "
                     f"({html.escape(flag.get('why', ''))})</li>")
    if not report["flags"]:
        parts.append("<li>none: every channel within the thresholds</li>")
    parts.append("</ul><h2>Label-echo agreement</h2>")
    a = report["agreement"]
    if a is None:
        parts.append(f"<p>{html.escape(report.get('agreement_note', 'none'))}</p>")
    else:
        o = a["mean_offset_mm"]
        parts.append(f"<p>median {a['median_mm']:.1f} mm, 90th percentile {a['p90_mm']:.1f} mm, "
                     f"{100 * a['within_2_cells']:.0f} % within 2 grid cells, mean offset (label minus echo) "
                     f"x {o[0]:+.1f}, y {o[1]:+.1f}, z {o[2]:+.1f} mm</p>")
    for name in names:
        with open(os.path.join(out_dir, name), "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        parts.append(f"<h3>{html.escape(name)}</h3><img alt='{html.escape(name)}' "
                     f"src='data:image/png;base64,{data}'>")
    parts.append("</body></html>\n")
    with open(os.path.join(out_dir, "report.html"), "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


def publish(work_dir, out_dir):
    """Moves the finished report into place, replacing an earlier one."""
    old = None
    if os.path.exists(out_dir):
        old = out_dir + ".old"
        shutil.rmtree(old, ignore_errors=True)
        os.rename(out_dir, old)
    os.rename(work_dir, out_dir)
    if old:
        shutil.rmtree(old, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m echo_dataset.report", description=__doc__.split("\n\n")[0])
    parser.add_argument("prefix", nargs="?", help="recording pair PREFIX_data.raw, PREFIX_leap.txt")
    parser.add_argument("dataset", nargs="?", default=None,
                        help="echo_imager's dataset folder or file for it (default: dataset, or dataset.h5)")
    parser.add_argument("--index", help="a workflow's index.csv: report on the whole training set")
    parser.add_argument("-o", "--output", help="report folder (default PREFIX_report, or report beside the index)")
    args = parser.parse_args(argv)
    if (args.prefix is None) == (args.index is None):
        parser.error("give a recording PREFIX or --index INDEX")
    if args.index:
        out_dir = args.output or os.path.join(os.path.dirname(os.path.abspath(args.index)), "report")
    else:
        out_dir = args.output or args.prefix + "_report"
    out_dir = os.path.abspath(out_dir)
    parent = os.path.dirname(out_dir)
    try:
        os.makedirs(parent, exist_ok=True)
        work_dir = tempfile.mkdtemp(prefix=".report-", dir=parent)
    except OSError as error:
        print(f"report: cannot create {out_dir}: {error.strerror}", file=sys.stderr)
        return 2
    try:
        if args.index:
            report, names = report_index(args.index, work_dir)
            title = f"Training set {args.index}"
        else:
            dataset = args.dataset or find_dataset(".") or "dataset"
            report, names = report_recording(args.prefix, dataset, work_dir)
            title = f"Recording {args.prefix}"
        report["figures"] = names
        with open(os.path.join(work_dir, "report.json"), "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1, default=lambda value: value.item())
        write_html(work_dir, title, report, names)
        publish(work_dir, out_dir)
    except (ReportError, DatasetError) as error:
        shutil.rmtree(work_dir, ignore_errors=True)
        print(f"report: {error}", file=sys.stderr)
        return 2
    except BaseException:
        shutil.rmtree(work_dir, ignore_errors=True)
        raise
    kinds = ", ".join(f"{f['kind']} {f['channel']}" for f in report["flags"]) or "no flags"
    print(f"report: {out_dir} ({kinds})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
