"""model.pt: the trained detector as TorchScript, with what it was trained on
(grid steps and geometry, class names, label file) stored beside it."""

import argparse
import json
import os

import torch

from .grid_geometry import GridGeometry

DESCRIPTION_NAME = "echo_dataset_model.json"
MODEL_KIND = "echo_dataset hand detector"


class ModelFileError(Exception):
    """A model file that is missing or not one that train saved."""


def save_model(path, model, steps, grid, class_names, checked):
    description = {"kind": MODEL_KIND, "steps": list(steps), "grid": grid.as_dict(),
                   "class_names": list(class_names), "checked": checked, "log": True}
    torch.jit.save(torch.jit.script(model), path,
                   _extra_files={DESCRIPTION_NAME: json.dumps(description, indent=1)})


def load_model(path):
    """(TorchScript module, description) of a model that train saved; the
    description's steps are (x_steps, y_steps, z_steps), its grid a GridGeometry."""
    if not os.path.isfile(path):
        raise ModelFileError(f"{path}: no such model file")
    extra_files = {DESCRIPTION_NAME: ""}
    try:
        model = torch.jit.load(path, map_location="cpu", _extra_files=extra_files)
        description = json.loads(extra_files[DESCRIPTION_NAME])
        if description.get("kind") != MODEL_KIND:
            raise ValueError
        description["steps"] = tuple(description["steps"])
        description["grid"] = GridGeometry(**description["grid"])
    except (RuntimeError, ValueError, KeyError, TypeError, AttributeError):
        raise ModelFileError(f"{path}: not a model saved by echo_dataset.train "
                             "(a TorchScript file with its grid and class names)") from None
    model.eval()
    return model, description


def model_command_parser(prog, description, inputs_metavar):
    """The options every command that applies a saved model shares: the model,
    the datasets, the batch size and the torch threads."""
    parser = argparse.ArgumentParser(prog=prog, description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", help="model.pt written by echo_dataset.train")
    parser.add_argument("inputs", nargs="+", metavar=inputs_metavar,
                        help="a dataset folder or the workflow's index.csv (or its folder)")
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--threads", type=int, default=4, help="torch threads (default 4)")
    return parser


def parse_model_command(parser, arguments):
    options = parser.parse_args(arguments)
    if options.batch_size < 1 or options.threads < 1:
        parser.error("--batch-size and --threads must be at least 1")
    return options
