"""Evaluates a hand detector that train saved against the labels of
recordings, next to the strongest-echo rule.

    python3 -m echo_dataset.evaluate runs/baseline/model.pt DATASET...

Prints the class accuracy, the confusion matrix and, per hand, the median and
90th percentile of the palm error in mm, of the network and of the rule (the
brightest voxel, of the hand's half of the volume when both hands are
labelled, refined by parabolas; it is given the labelled class). The network's
palm error counts every labelled hand, whatever class it predicted. For the
frames of a single hand, the share the network gives the labelled class is
put beside the share the strongest echo's side (left of the centre: the left
hand) names rightly. Frames whose weakest labelled hand's echo is no stronger
than the noise away from the hands are counted, and the accuracy is also
given without them: no detector can tell such a hand from the volume's
strength alone. --json writes the figures to a file as well."""

import json

import numpy as np
import torch
from torch.utils.data import DataLoader

from .command_errors import run_command
from .detector_metrics import class_figures, confusion_matrix, palm_errors_mm
from .model_file import load_model, model_command_parser, parse_model_command
from .strongest_echo import (AWAY_FROM_HANDS_MM, HAND_ECHO_RADIUS_MM, hand_echo_margins, strongest_echo_palms,
                             strongest_echo_sides)
from .torch_dataset import VolumeDataset
from .training_set import ShapeError, check_same_grid, format_steps

PALM_ROWS = [0, 2]  # left palm, right palm among a sample's four positions


def parse_arguments(arguments):
    parser = model_command_parser("python3 -m echo_dataset.evaluate", __doc__, "DATASET")
    parser.add_argument("--json", help="also write the figures to this JSON file")
    return parse_model_command(parser, arguments)


def evaluation(model, description, dataset, batch_size):
    """The figures of the network and of the rule on every frame of `dataset`."""
    grid, class_names = description["grid"], description["class_names"]
    true, predicted, true_palms, palms, rule_palms, rule_sides, margins = [], [], [], [], [], [], []
    with torch.no_grad():
        for volumes, classes, positions in DataLoader(dataset, batch_size=batch_size, num_workers=0):
            logits, batch_palms = model(volumes)
            true.append(classes.numpy())
            predicted.append(logits.argmax(1).numpy())
            true_palms.append(positions[:, PALM_ROWS].numpy())
            palms.append(batch_palms.numpy())
            rule_palms.append(strongest_echo_palms(volumes.numpy(), classes.numpy()))
            rule_sides.append(strongest_echo_sides(volumes.numpy()))
            margins.append(hand_echo_margins(volumes.numpy(), classes.numpy(), true_palms[-1], grid))
    true, predicted, rule_sides = np.concatenate(true), np.concatenate(predicted), np.concatenate(rule_sides)
    single = (true == 1) | (true == 2)
    true_palms = np.concatenate(true_palms)
    margins = np.concatenate(margins)
    hidden = margins <= 0
    matrix = confusion_matrix(true, predicted, len(class_names))
    return {
        "frames": int(len(true)),
        "recordings": sorted({sample.recording for sample in dataset.training_set.samples}),
        "accuracy": float(np.mean(true == predicted)),
        "classes": class_figures(matrix, class_names),
        "confusion_matrix": {"rows": "labelled class", "columns": "predicted class",
                             "class_names": list(class_names), "counts": matrix.tolist()},
        "palm_error": palm_errors_mm(grid, true, true_palms, np.concatenate(palms)),
        "strongest_echo_palm_error": palm_errors_mm(grid, true, true_palms, np.concatenate(rule_palms)),
        "single_hand_side": {"frames": int(single.sum()),
                             "network": float(np.mean(predicted[single] == true[single])) if single.any() else None,
                             "strongest_echo": float(np.mean(rule_sides[single] == true[single]))
                             if single.any() else None},
        "hidden_hands": {"frames": int(hidden.sum()), "hand_frames": int((true != 0).sum()),
                         "hand_echo_radius_mm": HAND_ECHO_RADIUS_MM, "away_from_hands_mm": AWAY_FROM_HANDS_MM,
                         "accuracy_without": float(np.mean(true[~hidden] == predicted[~hidden]))
                         if (~hidden).any() else None},
    }


def format_error(error):
    if error["median_mm"] is None:
        return "no hands"
    return f"{error['median_mm']:.1f} / {error['p90_mm']:.1f}"


def report(figures, class_names):
    """The figures as text lines."""
    lines = [f"{figures['frames']} frames from {len(figures['recordings'])} recordings",
             f"accuracy {100 * figures['accuracy']:.1f} %",
             "confusion matrix (rows labelled, columns predicted):",
             "       " + "".join(f"{name:>7}" for name in class_names)]
    for name, row in zip(class_names, figures["confusion_matrix"]["counts"]):
        lines.append(f"{name:>7}" + "".join(f"{count:>7}" for count in row))
    single = figures["single_hand_side"]
    if single["frames"]:
        lines.append(f"single hands of the labelled side: network {100 * single['network']:.1f} %, strongest "
                     f"echo's side {100 * single['strongest_echo']:.1f} % (of {single['frames']})")
    hidden = figures["hidden_hands"]
    if hidden["frames"]:
        without = hidden["accuracy_without"]
        lines.append(f"hands hidden in the noise (the weakest hand's echo no stronger than the strongest voxel "
                     f"{hidden['away_from_hands_mm']:.0f} mm or more from the hands): {hidden['frames']} of "
                     f"{hidden['hand_frames']} frames with hands; accuracy on the other frames "
                     + (f"{100 * without:.1f} %" if without is not None else "none left"))
    lines.append("palm error, median / 90th percentile (mm):")
    lines.append(f"{'':>7}{'hands':>7}  {'network':>14}  {'strongest echo':>14}")
    for side in ("left", "right"):
        network, rule = figures["palm_error"][side], figures["strongest_echo_palm_error"][side]
        lines.append(f"{side:>7}{network['hands']:>7}  {format_error(network):>14}  {format_error(rule):>14}")
    return lines


def main(arguments=None):
    options = parse_arguments(arguments)
    torch.set_num_threads(options.threads)
    model, description = load_model(options.model)
    dataset = VolumeDataset(options.inputs if len(options.inputs) > 1 else options.inputs[0],
                            checked=description["checked"], log=True, channel_axis=True)
    check_same_grid(description["grid"], options.model, dataset.training_set.grid, " ".join(options.inputs),
                    "; image the recording with the model's grid")
    steps = dataset.training_set.steps
    if steps != description["steps"]:
        raise ShapeError(f"{options.model}: trained on volumes of {format_steps(description['steps'])} "
                         f"steps, {' '.join(options.inputs)} has {format_steps(steps)} "
                         "(x_steps x y_steps x z_steps); image the recording with the model's grid")
    dataset.validate()
    figures = evaluation(model, description, dataset, options.batch_size)
    print("\n".join(report(figures, description["class_names"])))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as file:
            json.dump(figures, file, indent=1)


if __name__ == "__main__":
    run_command("echo_dataset.evaluate", main)
