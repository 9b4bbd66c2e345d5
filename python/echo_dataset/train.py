"""Trains, evaluates and saves the baseline hand detector.

    python3 -m echo_dataset.train INDEX_OR_DATASET... --out runs/baseline

Input: the imaging workflow's index(es) or dataset folders; log volumes in,
classes and palm positions as targets. Whole recordings are held out for
validation. Training frames are augmented: mirrored left to right with the
hands swapped (--flip), and their echoes made stronger or weaker against the
floor (--level). Beside the network's figures, the strongest-echo rule's palm
errors on the same validation frames are reported. Outputs in --out: model.pt
(TorchScript), metrics.json, validation_predictions.csv, learning_curves.png,
confusion_matrix.png."""

import argparse
import csv
import json
import os
import time

import numpy as np
import torch
from torch.utils.data import DataLoader

from .command_errors import run_command
from .detector_metrics import class_figures, confusion_matrix, palm_errors_mm
from .grid_geometry import GridFileError, GridGeometry
from .hand_detector import GridMillimetres, HandDetector, chosen_palms, detector_loss
from .model_file import save_model
from .strongest_echo import strongest_echo_palms
from .torch_dataset import VolumeDataset, split_by_recording
from .training_set import CLASS_NAMES, check_same_grid, format_steps

PALM_ROWS = [0, 2]  # left palm, right palm among a sample's four positions


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(prog="python3 -m echo_dataset.train", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="+", metavar="INDEX_OR_DATASET",
                        help="the workflow's index.csv (or its folder) or a dataset folder")
    parser.add_argument("--out", required=True, help="output folder")
    parser.add_argument("--grid", help="grid configuration the volumes were imaged with, for "
                        "positions in mm (default: the grid_config.txt of the datasets, or for "
                        "datasets without one the default grid, 53 x 150 x 53)")
    parser.add_argument("--unchecked", action="store_true",
                        help="labels as recorded (train_output_no_check.txt) instead of the "
                        "grid-checked ones")
    parser.add_argument("--epochs", type=int, default=20)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--learning-rate", type=float, default=1e-3)
    parser.add_argument("--val-fraction", type=float, default=0.25,
                        help="share of the samples, in whole recordings, held out (default 0.25)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=4, help="torch threads (default 4)")
    parser.add_argument("--position-weight", type=float, default=0.02,
                        help="weight of the mean palm error in mm beside the cross-entropies of the "
                        "classes and the candidates (default 0.02: 10 mm weigh as much as a "
                        "cross-entropy of 0.2)")
    parser.add_argument("--flip", type=float, default=0.5,
                        help="share of training frames mirrored left to right, hands swapped (default 0.5)")
    parser.add_argument("--level", type=float, default=2.0,
                        help="echo level augmentation: the linear volume times a factor drawn from "
                        "1/LEVEL to LEVEL on a log scale (default 2; 1: none)")
    options = parser.parse_args(arguments)
    if options.epochs < 1 or options.batch_size < 1 or options.threads < 1:
        parser.error("--epochs, --batch-size and --threads must be at least 1")
    if not 0 < options.val_fraction < 1:
        parser.error("--val-fraction must lie between 0 and 1")
    if not 0 <= options.flip <= 1 or not options.level >= 1 or not options.position_weight >= 0:
        parser.error("--flip must lie between 0 and 1, --level be at least 1 and --position-weight "
                     "at least 0")
    return options


def recording_names(dataset):
    return sorted({sample.recording for sample in dataset.training_set.samples})


def volume_statistics(dataset, count=64):
    """Mean and standard deviation of up to `count` evenly spread volumes."""
    picks = np.linspace(0, len(dataset) - 1, min(count, len(dataset))).astype(int)
    values = torch.stack([dataset[int(i)][0] for i in picks])
    return float(values.mean()), float(values.std()) or 1.0


def evaluate(model, loader, to_mm, position_weight=0.02):
    """Mean loss, classes, probabilities and palms predicted, classes and palms
    labelled, and the strongest-echo rule's palms."""
    model.eval()
    total = 0.0
    outputs = {"classes": [], "probabilities": [], "palms": [], "true": [], "true_palms": [], "rule_palms": []}
    with torch.no_grad():
        for volumes, classes, positions in loader:
            logits, candidates, scores, shifts = model.detect(volumes)
            palms = chosen_palms(candidates, scores, shifts)
            true_palms = positions[:, PALM_ROWS]
            total += float(detector_loss(logits, candidates, scores, shifts, classes, true_palms, to_mm,
                                         position_weight)) * len(classes)
            outputs["classes"].append(logits.argmax(1))
            outputs["probabilities"].append(torch.softmax(logits, 1))
            outputs["palms"].append(palms)
            outputs["true"].append(classes)
            outputs["true_palms"].append(true_palms)
            outputs["rule_palms"].append(torch.from_numpy(strongest_echo_palms(volumes.numpy(), classes.numpy())))
    results = {key: torch.cat(values).numpy() for key, values in outputs.items()}
    return total / len(loader.dataset), results


def augmented(volumes, classes, positions, x_steps, flip, level, generator):
    """A training batch mirrored left to right (ix -> x_steps - 1 - ix, the
    left and right hands swapped, classes 1 and 2 exchanged) for a share
    `flip` of its frames, and with every frame's linear echo level times a
    factor from 1/level to level on a log scale (the log volumes are 20 ln(1 + v))."""
    count = len(classes)
    if flip > 0:
        mirror = torch.rand(count, generator=generator) < flip
        if bool(mirror.any()):
            volumes, classes, positions = volumes.clone(), classes.clone(), positions.clone()
            volumes[mirror] = volumes[mirror].flip(3)
            swapped = classes[mirror]
            classes[mirror] = ((swapped & 1) << 1) | ((swapped & 2) >> 1)
            moved = positions[mirror][:, [2, 3, 0, 1]]
            moved[..., 0] = (x_steps - 1) - moved[..., 0]
            positions[mirror] = moved
    if level > 1:
        factors = torch.exp((2 * torch.rand(count, generator=generator) - 1) * float(np.log(level)))
        linear = torch.expm1(volumes / 20.0) * factors.reshape(-1, 1, 1, 1, 1)
        volumes = 20.0 * torch.log1p(linear)
    return volumes, classes, positions


def train_epoch(model, loader, optimiser, to_mm, augment, position_weight=0.02):
    model.train()
    total = 0.0
    for volumes, classes, positions in loader:
        volumes, classes, positions = augment(volumes, classes, positions)
        # Each hand's candidates in the region of the labelled class.
        logits, candidates, scores, shifts = model.detect(volumes, classes == 3)
        loss = detector_loss(logits, candidates, scores, shifts, classes, positions[:, PALM_ROWS], to_mm,
                             position_weight)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        total += float(loss) * len(classes)
    return total / len(loader.dataset)


def write_predictions(path, dataset, results, class_names):
    with open(path, "w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(["recording", "sample", "class", "predicted"])
        for sample, true_class, predicted in zip(dataset.training_set.samples, results["true"],
                                                 results["classes"]):
            writer.writerow([sample.recording, sample.name, class_names[true_class],
                             class_names[predicted]])


def training_grid(grid_path, volumes_grid, inputs):
    """The grid of the model: --grid's, which must be the one the volumes were
    imaged on when their datasets name it; else the datasets' grid; else the
    default grid."""
    if grid_path:
        grid = GridGeometry.from_file(grid_path)
        check_same_grid(grid, grid_path, volumes_grid, " ".join(inputs),
                        "; give the grid the recordings were imaged with, or leave --grid out")
        return grid
    return volumes_grid or GridGeometry()


def main(arguments=None):
    options = parse_arguments(arguments)
    torch.manual_seed(options.seed)
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(options.threads)

    dataset = VolumeDataset(options.inputs if len(options.inputs) > 1 else options.inputs[0],
                            checked=not options.unchecked, log=True, channel_axis=True)
    grid = training_grid(options.grid, dataset.training_set.grid, options.inputs)
    steps = dataset.training_set.steps
    if grid.steps != steps:
        raise GridFileError(f"{options.grid or 'the default grid'}: {format_steps(grid.steps)} steps, the "
                            f"volumes have {format_steps(steps)} (x_steps x y_steps x z_steps); give the "
                            "grid the recordings were imaged with (--grid)")
    dataset.validate()
    training, validation = split_by_recording(dataset, options.val_fraction, options.seed)
    training_recordings, validation_recordings = recording_names(training), recording_names(validation)
    print(f"{len(training)} training frames from {len(training_recordings)} recordings, "
          f"{len(validation)} validation frames from {len(validation_recordings)} held-out "
          f"recordings ({', '.join(validation_recordings)}); grid {format_steps(steps)}", flush=True)

    mean, std = volume_statistics(training)
    model = HandDetector(dataset.training_set.shape, mean, std)
    to_mm = GridMillimetres(grid)
    augmenting = torch.Generator().manual_seed(options.seed + 1)

    def augment(volumes, classes, positions):
        return augmented(volumes, classes, positions, steps[0], options.flip, options.level, augmenting)

    optimiser = torch.optim.Adam(model.parameters(), lr=options.learning_rate)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, options.epochs)
    shuffle = torch.Generator().manual_seed(options.seed)
    training_loader = DataLoader(training, batch_size=options.batch_size, shuffle=True,
                                 generator=shuffle, num_workers=0)
    validation_loader = DataLoader(validation, batch_size=options.batch_size, num_workers=0)

    history = []
    for epoch in range(1, options.epochs + 1):
        start = time.perf_counter()
        loss = train_epoch(model, training_loader, optimiser, to_mm, augment, options.position_weight)
        schedule.step()
        train_seconds = time.perf_counter() - start
        val_loss, results = evaluate(model, validation_loader, to_mm, options.position_weight)
        accuracy = float(np.mean(results["classes"] == results["true"]))
        seconds = time.perf_counter() - start
        history.append({"epoch": epoch, "loss": loss, "val_loss": val_loss, "val_accuracy": accuracy,
                        "seconds": seconds, "training_ms_per_frame": 1000 * train_seconds / len(training)})
        print(f"epoch {epoch}/{options.epochs}: loss {loss:.4f}, validation loss {val_loss:.4f}, "
              f"validation accuracy {100 * accuracy:.1f} %, {seconds:.1f} s "
              f"({1000 * train_seconds / len(training):.1f} ms per training frame)", flush=True)

    os.makedirs(options.out, exist_ok=True)
    matrix = confusion_matrix(results["true"], results["classes"], len(CLASS_NAMES))
    metrics = {
        "validation_accuracy": history[-1]["val_accuracy"],
        "classes": class_figures(matrix, CLASS_NAMES),
        "confusion_matrix": {"rows": "labelled class", "columns": "predicted class",
                             "class_names": list(CLASS_NAMES), "counts": matrix.tolist()},
        "palm_error": palm_errors_mm(grid, results["true"], results["true_palms"], results["palms"]),
        "strongest_echo_palm_error": palm_errors_mm(grid, results["true"], results["true_palms"],
                                                    results["rule_palms"]),
        "labels": "train_output_no_check.txt" if options.unchecked else "train_output.txt",
        "training_frames": len(training), "validation_frames": len(validation),
        "training_recordings": training_recordings, "validation_recordings": validation_recordings,
        "history": history,
    }
    with open(os.path.join(options.out, "metrics.json"), "w", encoding="utf-8") as file:
        json.dump(metrics, file, indent=1)
    write_predictions(os.path.join(options.out, "validation_predictions.csv"), validation, results,
                      CLASS_NAMES)
    model.eval()
    save_model(os.path.join(options.out, "model.pt"), model, steps, grid, CLASS_NAMES,
               not options.unchecked)
    from .training_plots import plot_confusion_matrix, plot_learning_curves
    plot_learning_curves(history, os.path.join(options.out, "learning_curves.png"))
    plot_confusion_matrix(matrix, CLASS_NAMES, os.path.join(options.out, "confusion_matrix.png"))
    errors, rule = metrics["palm_error"], metrics["strongest_echo_palm_error"]
    print(f"validation accuracy {100 * metrics['validation_accuracy']:.1f} %; palm error median / 90th "
          f"percentile: left {format_mm(errors['left'])}, right {format_mm(errors['right'])} "
          f"(strongest echo: left {format_mm(rule['left'])}, right {format_mm(rule['right'])}); "
          f"results in {options.out}")


def format_mm(error):
    if error["median_mm"] is None:
        return "no hands"
    return f"{error['median_mm']:.1f} / {error['p90_mm']:.1f} mm"


if __name__ == "__main__":
    run_command("echo_dataset.train", main)
