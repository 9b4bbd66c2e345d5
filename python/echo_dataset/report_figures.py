"""The figures of the data-quality report, drawn with matplotlib (Agg)."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from .report_measures import CLASS_NAMES, DEAD_LEVEL_DB, GAIN_DB  # noqa: E402

CLASS_COLOURS = ("tab:gray", "tab:blue", "tab:orange", "tab:green")
FLAG_COLOURS = {"dead": "black", "stuck": "purple", "noisy": "red", "gain": "darkorange"}


def _save(figure, path):
    figure.tight_layout()
    figure.savefig(path, dpi=80)
    plt.close(figure)


def channel_map(path, channels, flags, microphones_mm):
    figure, (tiles, bars) = plt.subplots(1, 2, figsize=(12, 4.6), gridspec_kw={"width_ratios": [1, 1.3]})
    mics = np.asarray(microphones_mm)
    level = np.clip(channels["level_db"], -30, 30)
    shown = tiles.scatter(mics[:, 0], mics[:, 2], c=level, cmap="coolwarm", vmin=-12, vmax=12, marker="s",
                          s=180, edgecolors="k")
    for c, (x, _, z) in enumerate(mics):
        tiles.annotate(str(c), (x, z), ha="center", va="center", fontsize=7)
    for flag in flags:
        x, _, z = mics[flag["channel"]]
        tiles.scatter([x], [z], s=500, facecolors="none", edgecolors=FLAG_COLOURS[flag["kind"]], linewidths=2.5,
                      label=f"{flag['kind']}: channel {flag['channel']}")
    if flags:
        tiles.legend(loc="upper right", fontsize=8, title="flagged")
    figure.colorbar(shown, ax=tiles, label="level in the imaged range, dB re array median")
    tiles.set_xlabel("x (mm)")
    tiles.set_ylabel("z (mm)")
    tiles.set_title("Microphone tiles, seen from the front")
    tiles.set_aspect("equal")
    tiles.margins(0.15)
    index = np.arange(len(level))
    bars.bar(index - 0.2, level, 0.4, label="level in the imaged range")
    bars.bar(index + 0.2, np.clip(channels["sensitivity_db"], -30, 30), 0.4, label="direct-path sensitivity")
    for y, style in ((GAIN_DB, ":"), (-GAIN_DB, ":"), (DEAD_LEVEL_DB, "--")):
        bars.axhline(y, color="gray", linestyle=style, linewidth=1)
    bars.set_xlabel("channel")
    bars.set_ylabel("dB re array median")
    bars.set_title(f"Channel levels (gain flag beyond +-{GAIN_DB:g} dB, dead below {DEAD_LEVEL_DB:g} dB)")
    bars.legend(fontsize=8)
    _save(figure, path)


def spectrum_figure(path, frequency_hz, psd, band_hz, flags):
    figure, axes = plt.subplots(figsize=(8, 4.2))
    with np.errstate(divide="ignore"):
        db = 10 * np.log10(np.maximum(psd, 1e-30))
    flagged = {flag["channel"] for flag in flags}
    khz = frequency_hz / 1000
    for c in range(len(db)):
        if c not in flagged:
            axes.plot(khz, db[c], color="tab:blue", alpha=0.25, linewidth=0.7)
    for c in sorted(flagged):
        axes.plot(khz, db[c], linewidth=1.2, label=f"channel {c} (flagged)")
    axes.plot(khz, np.median(db, axis=0), color="k", linewidth=1.5, label="median channel")
    axes.axvspan(band_hz[0] / 1000, band_hz[1] / 1000, color="tab:green", alpha=0.15, label="band-pass band")
    finite = db[np.isfinite(db)]
    if finite.size:
        axes.set_ylim(max(finite.min(), np.median(finite) - 60), finite.max() + 5)
    axes.set_xlabel("frequency (kHz)")
    axes.set_ylabel("power spectral density (dB re full scale² / Hz)")
    axes.set_title("Mean spectrum of every channel after decimation (192 kHz)")
    axes.legend(fontsize=8)
    _save(figure, path)


def echo_profile_figure(path, range_mm, envelope, direct_mm, depth_range_mm):
    figure, axes = plt.subplots(figsize=(8, 4.2))
    with np.errstate(divide="ignore"):
        axes.plot(range_mm, 20 * np.log10(np.maximum(envelope, 1e-12)), color="k", linewidth=1)
    axes.axvline(direct_mm, color="tab:red", linestyle="--", label=f"direct path ({direct_mm:.0f} mm)")
    axes.axvspan(*depth_range_mm, color="tab:green", alpha=0.15, label="grid depth range (round trip)")
    axes.set_xlabel("round-trip range (mm)")
    axes.set_ylabel("mean envelope (dB re full scale)")
    axes.set_title("Echo profile: band-passed envelope, mean of all channels and frames")
    axes.legend(fontsize=8)
    _save(figure, path)


def agreement_figure(path, result):
    figure, (histogram, over_time, by_class) = plt.subplots(1, 3, figsize=(14, 4.2))
    distance = np.array(result["distance_mm"])
    histogram.hist(distance, bins=min(30, max(5, len(distance) // 3)), color="tab:blue")
    for value, name in ((result["median_mm"], "median"), (result["p90_mm"], "90th percentile")):
        histogram.axvline(value, linestyle="--", color="k" if name == "median" else "gray",
                          label=f"{name} {value:.0f} mm")
    histogram.set_xlabel("strongest echo to nearest labelled palm (mm)")
    histogram.set_ylabel("frames")
    histogram.set_title("Label-echo distance")
    histogram.legend(fontsize=8)
    classes = np.array(result["classes"])
    for label_class in (1, 2, 3):
        chosen = classes == label_class
        over_time.scatter(np.array(result["frames"])[chosen], distance[chosen], s=10,
                          color=CLASS_COLOURS[label_class], label=CLASS_NAMES[label_class])
    over_time.set_xlabel("sample (frame with a hand)")
    over_time.set_ylabel("distance (mm)")
    offset = result["mean_offset_mm"]
    over_time.set_title(f"Over time; mean offset x {offset[0]:+.0f}, y {offset[1]:+.0f}, z {offset[2]:+.0f} mm")
    over_time.legend(fontsize=8)
    present = [c for c in (1, 2, 3) if np.any(classes == c)]
    by_class.boxplot([distance[classes == c] for c in present], labels=[CLASS_NAMES[c] for c in present])
    by_class.set_ylabel("distance (mm)")
    by_class.set_title("By class")
    _save(figure, path)


def hands_figure(path, positions, outline_mm):
    figure, (top, side) = plt.subplots(1, 2, figsize=(12, 4.6))
    palms = np.asarray(positions["palms_mm"]).reshape(-1, 3)
    classes = np.asarray(positions["classes"])
    near, far = outline_mm
    for axes, axis, name in ((top, 0, "x (mm)"), (side, 2, "z (mm)")):
        low, high = near[:, axis].min(), near[:, axis].max()
        far_low, far_high = far[:, axis].min(), far[:, axis].max()
        depth_near, depth_far = -near[0, 1], -far[0, 1]
        axes.plot([low, far_low, far_high, high, low], [depth_near, depth_far, depth_far, depth_near, depth_near],
                  color="gray", label="field of view (grid)")
        for label_class in (1, 2, 3):
            chosen = classes == label_class
            if np.any(chosen):
                axes.scatter(palms[chosen, axis], -palms[chosen, 1], s=12, color=CLASS_COLOURS[label_class],
                             label=f"{CLASS_NAMES[label_class]} hand(s)")
        axes.set_xlabel(name)
        axes.set_ylabel("distance in front of the array (mm)")
        axes.set_aspect("equal")
        axes.legend(fontsize=8)
    top.set_title(f"Palms from above; {positions['outside_grid']} of {positions['hands']} hands outside the grid")
    side.set_title("Palms from the side")
    _save(figure, path)


def balance_figure(path, result):
    figure, (totals, detail) = plt.subplots(1, 2, figsize=(12, 4))
    counts = [result["per_class"][name] for name in CLASS_NAMES]
    totals.bar(CLASS_NAMES, counts, color=CLASS_COLOURS)
    totals.set_ylabel("frames")
    totals.set_title("Frames per class")
    recordings = result["per_recording"]
    if len(recordings) > 1:
        names = sorted(recordings)
        bottom = np.zeros(len(names))
        for c, name in enumerate(CLASS_NAMES):
            values = np.array([recordings[r][name] for r in names])
            detail.bar(names, values, bottom=bottom, color=CLASS_COLOURS[c], label=name)
            bottom += values
        detail.set_ylabel("frames")
        detail.set_title("Per recording")
        detail.tick_params(axis="x", rotation=45)
        detail.legend(fontsize=8)
    else:
        over_time = np.array(result["classes_over_time"])
        detail.scatter(np.arange(len(over_time)), over_time, c=[CLASS_COLOURS[c] for c in over_time], s=10)
        detail.set_yticks(range(4), CLASS_NAMES)
        detail.set_xlabel("frame")
        detail.set_title("Class over time")
    _save(figure, path)


def distance_speed_figure(path, result):
    """Label-echo distance against the palm's speed: a lag makes the distance
    grow with the speed, an offset lifts it at every speed."""
    figure, axes = plt.subplots(figsize=(7, 4.2))
    pairs = [(v, d) for v, d in zip(result["speed"], result["distance_mm"]) if v is not None]
    if pairs:
        speed, distance = np.array(pairs).T
        axes.scatter(speed, distance, s=12, alpha=0.6)
        if len(pairs) >= 2 and np.ptp(speed) > 0:
            slope, intercept = np.polyfit(speed, distance, 1)
            line = np.linspace(speed.min(), speed.max(), 2)
            axes.plot(line, intercept + slope * line, color="k", linewidth=1,
                      label=f"fit: {intercept:.0f} mm + {slope:.3g} x speed")
            axes.legend(fontsize=8)
    else:
        axes.text(0.5, 0.5, "no hand labelled in neighbouring frames", ha="center", transform=axes.transAxes)
    axes.set_xlabel(f"palm speed ({result['speed_unit']})")
    axes.set_ylabel("label to strongest echo (mm)")
    axes.set_title("Distance against hand speed")
    _save(figure, path)
