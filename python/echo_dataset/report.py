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
from . import label_checks
from . import report_measures as measures
from .dataset_format import find_dataset
from .training_set import DatasetError, TrainingSet

HEADER_BYTES = 16
PDM_WORDS_PER_MS = 4800  # the array's PDM clock, 4.8 MHz: one word per period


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
    channel_flags = [flag for flag in flags if "channel" in flag]
    figures.channel_map(os.path.join(figure_dir, "channels.png"), channels, channel_flags,
                        info["microphones_mm"])
    frequency, psd = measures.spectrum(info)
    figures.spectrum_figure(os.path.join(figure_dir, "spectrum.png"), frequency, psd, info["band_hz"],
                            channel_flags)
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


def recording_label_flags(samples, points, geometry, frame_ms=None):
    """Label flags per recording: {recording: (figures, flags)}, each judged
    on its own frames in their order."""
    by_recording = {}
    for sample, point in zip(samples, points):
        by_recording.setdefault(sample.recording, ([], []))
        by_recording[sample.recording][0].append(sample)
        by_recording[sample.recording][1].append(point)
    return {name: label_checks.label_flags(group, group_points, geometry, frame_ms)
            for name, (group, group_points) in by_recording.items()}


def hand_speeds(samples, result, geometry, frame_ms):
    """Each agreement frame's palm speed (mm/s, or mm per frame without the
    frame period), None where its neighbours lack the hand."""
    speeds = label_checks.hand_speeds(samples, geometry)
    per = [speeds[frame].get(row) for frame, row in zip(result["frames"], result["palm_rows"])]
    scale = 1000.0 / frame_ms if frame_ms else 1.0
    return [None if v is None else v * scale for v in per], "mm/s" if frame_ms else "mm per frame"


def label_part(training_set, geometry, figure_dir, figure_names, have_labels, frame_ms=None):
    samples = training_set.samples
    volumes = [lambda index=index: training_set.volume(index) for index in range(len(samples))]
    points = measures.strongest_points(samples, volumes)
    result = {"agreement": None, "hands": measures.hand_positions(samples, geometry),
              "balance": measures.balance(samples), "labels": {}}
    if have_labels:
        result["agreement"] = measures.agreement(samples, points, geometry)
    if result["agreement"] is None:
        result["agreement_note"] = ("agreement needs labels: no hand file" if not have_labels
                                    else "agreement needs labels: no frame holds a hand")
    else:
        agreement = result["agreement"]
        agreement["speed"], agreement["speed_unit"] = hand_speeds(samples, agreement, geometry, frame_ms)
        agreement["recording_starts"] = [(index, sample.recording) for index, sample in enumerate(samples)
                                         if index == 0 or samples[index - 1].recording != sample.recording]
        result["labels"] = recording_label_flags(samples, points, geometry, frame_ms)
        figures.agreement_figure(os.path.join(figure_dir, "agreement.png"), agreement)
        figures.distance_speed_figure(os.path.join(figure_dir, "distance_speed.png"), agreement)
        figure_names += ["agreement.png", "distance_speed.png"]
    figures.hands_figure(os.path.join(figure_dir, "hands.png"), result["hands"], geometry.outline())
    figures.balance_figure(os.path.join(figure_dir, "balance.png"), result["balance"])
    figure_names += ["hands.png", "balance.png"]
    return result


def merge_label_flags(flags, label_figures, recording=None):
    """A recording's label flags after its other flags. A speaker fault takes
    the blame for labels far from echoes that a weak burst cannot show."""
    figures_of, label_flags = label_figures
    if any(flag["kind"] == "speaker" for flag in flags) and any(f["kind"] == "far" for f in label_flags):
        figures_of["far_note"] = "labels far from the echoes, not flagged: the speaker is flagged"
        label_flags = [f for f in label_flags if f["kind"] != "far"]
    where = {} if recording is None else {"recording": recording}
    return flags + [dict(flag, group="label", **where) for flag in label_flags]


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
    frame_ms = recording["frame_words"] / PDM_WORDS_PER_MS
    report.update(label_part(training_set, geometry, out_dir, names, have_labels, frame_ms))
    labels = report.pop("labels")
    label_figures = labels.get(training_set.samples[0].recording, ({}, [])) if labels else ({}, [])
    report["flags"] = merge_label_flags(report["flags"], label_figures)
    report["labels"] = label_figures[0]
    report["recording"] = recording
    report["recording"]["frame_ms"] = frame_ms
    report["grid"] = info["grid"]
    report["hand_file"] = prefix + "_leap.txt" if have_labels else None
    return report, names


def recording_page(dataset, out_dir):
    """The link from the set's report to a recording's own page, beside its
    dataset as the workflow places it; None when there is none."""
    page = os.path.join(os.path.dirname(os.path.abspath(dataset)), "report", "report.html")
    return os.path.relpath(page, out_dir) if os.path.isfile(page) else None


def report_index(index, out_dir, final_dir):
    training_set = TrainingSet(index, checked=False)
    for i in range(len(training_set)):
        training_set.volume(i)
    datasets = sorted({(s.recording, s.dataset) for s in training_set.samples})
    per_recording, info = {}, None
    for name, dataset in datasets:
        table, info = measures.read_channel_statistics(dataset)
        _, recording_flags = measures.channel_health(table, info)
        per_recording[name] = {"recording": name, "dataset": dataset, "flags": recording_flags,
                               "page": recording_page(dataset, final_dir)}
    names = []
    if info is None:
        raise ReportError(f"{index}: no samples")
    geometry = measures.grid_geometry(info["grid"])
    report = {"index": index, "recordings": [name for name, _ in datasets], "grid": info["grid"]}
    report.update(label_part(training_set, geometry, out_dir, names, True))
    labels = report.pop("labels")
    for name, row in per_recording.items():
        label_figures = labels.get(name, ({}, []))
        row["flags"] = merge_label_flags(row["flags"], label_figures)
        row["labels"] = label_figures[0]
    report["flags"] = [dict(flag, recording=name) for name, row in per_recording.items() for flag in row["flags"]]
    report["flagged_recordings"] = [name for name, row in per_recording.items() if row["flags"]]
    report["per_recording"] = list(per_recording.values())
    if report["agreement"] is not None:
        per = {}
        for frame, distance in zip(report["agreement"]["frames"], report["agreement"]["distance_mm"]):
            per.setdefault(training_set.samples[frame].recording, []).append(distance)
        report["agreement"]["median_mm_per_recording"] = {k: float(np.median(v)) for k, v in per.items()}
    return report, names


def flag_words(flag):
    """A flag in a few words: its kind, and its channel or its figure."""
    if "channel" in flag:
        return f"{flag['kind']} {flag['channel']}"
    return f"{flag['kind']} {flag.get('figure', '')}".strip()


# Each figure's heading and caption on the page.
CAPTIONS = {
    "channels.png": ("Microphone channels",
                     "Left: each microphone's tile where it sits on the head, seen from the front, coloured by its "
                     "level in the imaged range re the array's median; hatched tiles lie beyond the colour scale, "
                     "their value below the number; rings mark flagged channels. Right: level and direct-path "
                     "sensitivity per channel; bars beyond the range are cut and carry their value. Channel c is "
                     "bit c of the PDM word and row MIC c+1 of config/array_geometry.csv."),
    "spectrum.png": ("Spectrum",
                     "Mean power spectrum of every channel after decimation to 192 kHz; flagged channels are drawn "
                     "in colour, the median channel in black, the band-pass band shaded. The chirp's 40 kHz should "
                     "stand out of the noise in every channel."),
    "echo_profile.png": ("Echo profile",
                         "Band-passed envelope over round-trip range, mean of all channels and frames: the direct "
                         "path (dashed) and the echoes inside the grid's depth range (shaded)."),
    "agreement.png": ("Label-echo distance",
                      "Distance from each frame's strongest echo to the nearest labelled palm: histogram, over the "
                      "frames with a hand (dashed lines: where the next recording of a set begins), and per class. "
                      "A steady offset points at the tracker's calibration, a spread at lag or noise."),
    "distance_speed.png": ("Distance against hand speed",
                           "The label-echo distance against the palm's speed: a lag between records and frames "
                           "makes the distance grow with speed."),
    "hands.png": ("Hand positions",
                  "Labelled palms from above and from the side inside the field of view, left palms blue, right "
                  "palms red, in true proportions; the array is at the top."),
    "balance.png": ("Class balance",
                    "Frames per class (none, left, right, both), and per recording or over time."),
}

STYLE = """body { font-family: sans-serif; max-width: 1200px; margin: 1em auto; padding: 0 1em; color: #222 }
h1 { font-size: 1.6em } h2 { border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em }
table { border-collapse: collapse; margin: 0.5em 0 }
th, td { border: 1px solid #bbb; padding: 0.25em 0.7em; text-align: left; vertical-align: top }
th { background: #eee } tr.flagged td { background: #fff1e6 } tr.clean td.flags { color: #2a7a2a }
td.number { text-align: right } figure { margin: 0.5em 0 1.5em 0 } figure img { max-width: 100% }
figcaption { color: #444; max-width: 60em; margin-top: 0.3em } nav ul { columns: 2; list-style: none; padding: 0 }
"""


def summary_rows(report):
    """(what, value) lines of the summary at the top of the page."""
    rows = []
    recording = report.get("recording")
    if recording:
        frames, frame_ms = recording["frames"], recording["frame_ms"]
        rows.append(("frames", f"{frames} (header announces {recording['frames_announced']})"))
        rows.append(("frame length", f"{recording['frame_words']} PDM words, {frame_ms:.2f} ms at 4.8 MHz "
                                     f"({1000 / frame_ms:.1f} frames/s)"))
        rows.append(("duration", f"{frames * frame_ms / 1000:.1f} s of frames"))
        rows.append(("hand file", report.get("hand_file") or "none"))
    if "recordings" in report:
        rows.append(("recordings", str(len(report["recordings"]))))
    balance = report.get("balance")
    if balance:
        per = balance["per_class"]
        rows.append(("samples", f"{sum(per.values())}: " + ", ".join(f"{n} {name}" for name, n in per.items())))
    grid = report.get("grid")
    if grid:
        try:
            near = abs(float(grid["y_start"]))
            far = near + abs(float(grid["y_range"]))
            rows.append(("grid", f"{int(grid['x_steps'])} x {int(grid['z_steps'])} rays (x by z), "
                                 f"{int(grid['y_steps'])} depths, {near:.0f} to {far:.0f} mm"))
        except (KeyError, TypeError, ValueError):
            pass
    a = report.get("agreement")
    if a:
        rows.append(("label-echo distance", f"median {a['median_mm']:.1f} mm, 90th percentile {a['p90_mm']:.1f} mm"))
    rows.append(("flags", ", ".join(flag_words(f) for f in report["flags"]) or "none"))
    return rows


def write_html(out_dir, title, report, names):
    e = html.escape
    sections = [("summary", "Summary"), ("flags", "Flags")]
    if "per_recording" in report:
        sections.append(("recordings", "Recordings"))
    sections.append(("agreement", "Label-echo agreement"))
    sections += [(name.rsplit(".", 1)[0], CAPTIONS.get(name, (name, ""))[0]) for name in names]
    parts = [f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{e(title)}</title>"
             f"<style>{STYLE}</style></head>", f"<body><h1>{e(title)}</h1>",
             "<nav><b>Contents</b><ul>" + "".join(f"<li><a href='#{anchor}'>{e(text)}</a></li>"
                                                   for anchor, text in sections) + "</ul></nav>",
             "<h2 id='summary'>Summary</h2><table class='summary'>"]
    parts += [f"<tr><th>{e(what)}</th><td>{e(value)}</td></tr>" for what, value in summary_rows(report)]
    parts.append("</table><h2 id='flags'>Flags</h2><ul>")
    for flag in report["flags"]:
        where = f"{flag['recording']}: " if "recording" in flag else ""
        what = f"channel {flag['channel']}: " if "channel" in flag else ""
        figure = f" {flag['figure']}" if "figure" in flag and "channel" not in flag else ""
        parts.append(f"<li>{e(where + what)}<b>{flag['kind']}</b>{e(figure)} "
                     f"({e(flag.get('why', ''))})</li>")
    if not report["flags"]:
        parts.append("<li>none: every channel and the labels within the thresholds</li>")
    parts.append("</ul>")
    if "per_recording" in report:
        medians = (report["agreement"] or {}).get("median_mm_per_recording", {})
        counts = report["balance"]["per_recording"] if report.get("balance") else {}
        parts.append("<h2 id='recordings'>Recordings</h2><table id='recordings-table'><tr><th>recording</th>"
                     "<th>samples</th><th>label-echo median</th><th>flags</th><th>page</th></tr>")
        for row in report["per_recording"]:
            words = ", ".join(flag_words(flag) for flag in row["flags"]) or "none"
            link = (f"<a href='{e(row['page'])}'>report of {e(row['recording'])}</a>" if row["page"]
                    else "(no page)")
            samples = sum(counts.get(row["recording"], {}).values()) if counts else ""
            median = medians.get(row["recording"])
            median_text = "" if median is None else f"{median:.1f} mm"
            parts.append(f"<tr class='{'flagged' if row['flags'] else 'clean'}'><td>{e(row['recording'])}</td>"
                         f"<td class='number'>{samples}</td><td class='number'>{median_text}</td>"
                         f"<td class='flags'>{e(words)}</td><td>{link}</td></tr>")
        parts.append("</table>")
    parts.append("<h2 id='agreement'>Label-echo agreement</h2>")
    a = report["agreement"]
    if a is None:
        parts.append(f"<p>{e(report.get('agreement_note', 'none'))}</p>")
    else:
        o = [float(round(v, 1)) + 0.0 for v in a["mean_offset_mm"]]
        parts.append(f"<p>median {a['median_mm']:.1f} mm, 90th percentile {a['p90_mm']:.1f} mm, "
                     f"{100 * a['within_2_cells']:.0f} % within 2 grid cells, mean offset (label minus echo) "
                     f"x {o[0]:+.1f}, y {o[1]:+.1f}, z {o[2]:+.1f} mm</p>")
    labels = report.get("labels") or {}
    if "residual_cells" in labels:
        x, y, z = labels["median_offset_cells"]
        parts.append(f"<p>labels judged on {labels['frames_with_hands']} frames with a hand: best label "
                     f"shift {labels['lag_frames']:+d} frames, median offset there ({x:+.1f}, {y:+.1f}, "
                     f"{z:+.1f}) cells, {labels['residual_cells']:.1f} cells left after it</p>")
    elif "note" in labels:
        parts.append(f"<p>labels not judged: {html.escape(labels['note'])}</p>")
    for name in names:
        heading, caption = CAPTIONS.get(name, (name, ""))
        with open(os.path.join(out_dir, name), "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        parts.append(f"<h2 id='{e(name.rsplit('.', 1)[0])}'>{e(heading)}</h2><figure>"
                     f"<img alt='{e(heading)}' src='data:image/png;base64,{data}'>"
                     f"<figcaption>{e(caption)} ({e(name)})</figcaption></figure>")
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
            report, names = report_index(args.index, work_dir, out_dir)
            title = f"Training set {args.index}"
        else:
            dataset = args.dataset or find_dataset(".") or "dataset"
            report, names = report_recording(args.prefix, dataset, work_dir)
            title = f"Recording {args.prefix}"
        report["figures"] = names
        report["thresholds"] = {"microphone": measures.THRESHOLDS, "label": label_checks.THRESHOLDS}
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
    kinds = ", ".join(flag_words(f) for f in report["flags"]) or "no flags"
    print(f"report: {out_dir} ({kinds})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
