"""Applies a hand detector that train saved to the frames of a recording.

    python3 -m echo_dataset.predict runs/baseline/model.pt RECORDING_DATASET

Writes one CSV line per frame: recording, sample, class, the four class
probabilities, and the left and right palm in mm in the array frame (nan for
a hand the class says is absent)."""

import csv
import sys

import torch
from torch.utils.data import DataLoader

from .command_errors import run_command
from .hand_detector import hand_presence
from .model_file import load_model, model_command_parser, parse_model_command
from .torch_dataset import VolumeDataset
from .training_set import ShapeError, check_same_grid, format_steps

PALM_COLUMNS = [f"{side}_palm_{axis}_mm" for side in ("left", "right") for axis in "xyz"]


def parse_arguments(arguments):
    parser = model_command_parser("python3 -m echo_dataset.predict", __doc__, "RECORDING_DATASET")
    parser.add_argument("--out", help="CSV file to write (default: standard output)")
    return parse_model_command(parser, arguments)


def predictions(model, description, dataset, batch_size):
    """Per frame: (sample, class name, probabilities, palms in mm [2, 3])."""
    grid, class_names = description["grid"], description["class_names"]
    samples = iter(dataset.training_set.samples)
    with torch.no_grad():
        for volumes, _, _ in DataLoader(dataset, batch_size=batch_size, num_workers=0):
            logits, palms = model(volumes)
            classes = logits.argmax(1)
            palms_mm = torch.from_numpy(grid.positions_mm(palms.numpy()))
            palms_mm[~hand_presence(classes)] = float("nan")
            for k in range(len(classes)):
                yield (next(samples), class_names[int(classes[k])], torch.softmax(logits[k], 0).tolist(),
                       palms_mm[k].tolist())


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
    out = open(options.out, "w", newline="", encoding="utf-8") if options.out else sys.stdout
    try:
        writer = csv.writer(out)
        writer.writerow(["recording", "sample", "class"]
                        + [f"p_{name}" for name in description["class_names"]] + PALM_COLUMNS)
        for sample, class_name, probabilities, palms in predictions(model, description, dataset,
                                                                   options.batch_size):
            writer.writerow([sample.recording, sample.name, class_name]
                            + [f"{p:.4f}" for p in probabilities]
                            + [f"{value:.1f}" for palm in palms for value in palm])
    finally:
        if out is not sys.stdout:
            out.close()


if __name__ == "__main__":
    run_command("echo_dataset.predict", main)
