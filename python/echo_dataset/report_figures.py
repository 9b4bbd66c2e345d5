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


MAP_LIMIT_DB = 12   # the tiles' colour scale: levels beyond it are drawn at its end and marked
BAR_LIMIT_DB = 30   # the bars' range: longer bars are cut there and marked with their value
SIDE_COLOURS = {"left": "tab:blue", "right": "tab:red"}
NUMBERING = "channel c = bit c of the PDM word = MIC c+1 of config/array_geometry.csv"


def _plain(value):
    """A rounded value without a minus sign on zero."""
    return float(value) + 0.0


def channel_map(path, channels, flags, microphones_mm):
    figure, (tiles, bars) = plt.subplots(1, 2, figsize=(13, 5.4), gridspec_kw={"width_ratios": [1, 1.3]})
    mics = np.asarray(microphones_mm)
    raw = np.asarray(channels["level_db"], dtype=float)
    level = np.clip(np.where(np.isnan(raw), -np.inf, raw), -MAP_LIMIT_DB, MAP_LIMIT_DB)
    clipped = ~(np.abs(raw) <= MAP_LIMIT_DB)  # also -inf and nan
    for flag in flags:  # rings under the tiles, so that the numbers stay readable
        x, _, z = mics[flag["channel"]]
        tiles.scatter([x], [z], s=900, facecolors="none", edgecolors=FLAG_COLOURS[flag["kind"]], linewidths=3,
                      zorder=1, label=f"{flag['kind']}: channel {flag['channel']}")
    shown = tiles.scatter(mics[:, 0], mics[:, 2], c=level, cmap="coolwarm", vmin=-MAP_LIMIT_DB, vmax=MAP_LIMIT_DB,
                          marker="s", s=380, edgecolors="k", zorder=2)
    if np.any(clipped):
        tiles.scatter(mics[clipped, 0], mics[clipped, 2], marker="s", s=380, facecolors="none", edgecolors="k",
                      hatch="////", linewidths=0, zorder=3,
                      label=f"beyond +-{MAP_LIMIT_DB} dB (value below the number)")
    for c, (x, _, z) in enumerate(mics):
        tiles.annotate(str(c), (x, z), ha="center", va="center", fontsize=9, fontweight="bold", zorder=4,
                       bbox={"boxstyle": "round,pad=0.1", "fc": "white", "ec": "none", "alpha": 0.8})
        if clipped[c]:
            tiles.annotate("-inf" if not np.isfinite(raw[c]) else f"{raw[c]:+.0f}", (x, z), xytext=(0, -13),
                           textcoords="offset points", ha="center", va="top", fontsize=7, zorder=4)
    if flags or np.any(clipped):
        tiles.legend(loc="upper right", fontsize=8, title="flagged", framealpha=0.9)
    figure.colorbar(shown, ax=tiles, label="level in the imaged range, dB re array median", extend="both")
    tiles.set_xlabel("x (mm)")
    tiles.set_ylabel("z (mm)")
    tiles.set_title("Microphone tiles, seen from the front")
    tiles.set_aspect("equal")
    tiles.margins(0.15)
    index = np.arange(len(raw))
    for values, offset, label in ((raw, -0.2, "level in the imaged range"),
                                  (np.asarray(channels["sensitivity_db"], dtype=float), 0.2,
                                   "direct-path sensitivity")):
        finite = np.where(np.isnan(values), -np.inf, values)
        drawn = np.clip(finite, -BAR_LIMIT_DB, BAR_LIMIT_DB)
        bars.bar(index + offset, drawn, 0.4, label=label)
        for c in np.nonzero(np.abs(finite) > BAR_LIMIT_DB)[0]:
            text = "-inf" if not np.isfinite(finite[c]) else f"{finite[c]:+.0f}"
            # Inside the axes, over the cut end of the bar.
            bars.annotate(f"{text} dB", (c + offset, drawn[c]), xytext=(0, 3 if drawn[c] < 0 else -3),
                          textcoords="offset points", ha="center", va="bottom" if drawn[c] < 0 else "top",
                          rotation=90, fontsize=7, color="tab:red", annotation_clip=True,
                          bbox={"boxstyle": "square,pad=0.1", "fc": "white", "ec": "none", "alpha": 0.8})
    for y, style in ((GAIN_DB, ":"), (-GAIN_DB, ":"), (DEAD_LEVEL_DB, "--")):
        bars.axhline(y, color="gray", linestyle=style, linewidth=1)
    bars.set_ylim(-BAR_LIMIT_DB - 4, BAR_LIMIT_DB + 4)
    bars.set_xticks(index[::2])
    bars.set_xlabel("channel (" + NUMBERING + ")")
    bars.set_ylabel("dB re array median")
    bars.set_title(f"Channel levels (gain flag beyond +-{GAIN_DB:g} dB, dead below {DEAD_LEVEL_DB:g} dB; "
                   f"bars cut at +-{BAR_LIMIT_DB} dB)", fontsize=10)
    bars.legend(fontsize=8, loc="lower right")
    figure.suptitle("Tile numbers: " + NUMBERING, fontsize=9, y=0.99)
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
    figure, (histogram, over_time, by_class) = plt.subplots(1, 3, figsize=(14, 4.4))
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
    starts = result.get("recording_starts", [])
    for k, (frame, name) in enumerate(starts):
        if k:
            over_time.axvline(frame - 0.5, color="gray", linewidth=0.8, linestyle="--")
        if len(starts) > 1:
            over_time.annotate(name, (frame, 1.0), xycoords=("data", "axes fraction"), xytext=(2, -2),
                               textcoords="offset points", ha="left", va="top", fontsize=8, rotation=90,
                               color="dimgray")
    over_time.set_xlabel("frame index" + (" in the set (dashed: next recording)" if len(starts) > 1 else ""))
    over_time.set_ylabel("distance (mm)")
    offset = [_plain(round(v)) for v in result["mean_offset_mm"]]
    over_time.set_title(f"Frames with a hand; mean offset x {offset[0]:+.0f}, y {offset[1]:+.0f}, "
                        f"z {offset[2]:+.0f} mm", fontsize=10)
    over_time.legend(fontsize=8)
    present = [c for c in (1, 2, 3) if np.any(classes == c)]
    by_class.boxplot([distance[classes == c] for c in present], labels=[CLASS_NAMES[c] for c in present])
    by_class.set_ylabel("distance (mm)")
    by_class.set_title("By class")
    _save(figure, path)


def hands_figure(path, positions, outline_mm):
    figure, (top, side) = plt.subplots(1, 2, figsize=(12, 5.2))
    palms = np.asarray(positions["palms_mm"], dtype=float).reshape(-1, 3)
    sides = np.asarray(positions.get("sides", ["left"] * len(palms)), dtype=str)
    near, far = outline_mm
    for axes, axis, name in ((top, 0, "x (mm)"), (side, 2, "z (mm)")):
        low, high = near[:, axis].min(), near[:, axis].max()
        far_low, far_high = far[:, axis].min(), far[:, axis].max()
        depth_near, depth_far = -near[0, 1], -far[0, 1]
        axes.plot([low, far_low, far_high, high, low], [depth_near, depth_far, depth_far, depth_near, depth_near],
                  color="gray", label="field of view (grid)")
        for hand in ("left", "right"):
            chosen = sides == hand
            if np.any(chosen):
                axes.scatter(palms[chosen, axis], -palms[chosen, 1], s=14, color=SIDE_COLOURS[hand], alpha=0.7,
                             label=f"{hand} palm ({int(chosen.sum())})")
        # The field of view is much wider than deep at its far end: show the
        # part the palms use, with the near face, in true proportions.
        if len(palms):
            spread = palms[:, axis]
            x_low, x_high = min(spread.min(), low) - 100, max(spread.max(), high) + 100
            axes.set_xlim(max(x_low, far_low - 20), min(x_high, far_high + 20))
        else:
            axes.text(0.5, 0.5, "no labelled hand in these frames", ha="center", va="center",
                      transform=axes.transAxes, fontsize=11, color="gray")
        axes.set_ylim(depth_far + 20, depth_near - 40)
        axes.set_xlabel(name)
        axes.set_ylabel("distance in front of the array (mm)")
        axes.set_aspect("equal", adjustable="datalim")
        axes.legend(fontsize=8, loc="lower right")
    top.set_title(f"Palms from above; {positions['outside_grid']} of {positions['hands']} hands outside the grid",
                  fontsize=10)
    side.set_title("Palms from the side", fontsize=10)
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
