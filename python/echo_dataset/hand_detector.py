"""The baseline hand detector: a small 3D convolutional network over one log
volume [batch, 1, iz, ix, iy] with a class head (none, left, right, both) and
a palm position head (left and right palm, grid indices ix, iy, iz)."""

from typing import List, Tuple

import torch
from torch import nn

# Cells per axis after the first pooling; its factors follow the grid's steps.
POOLED_CELLS = 24


def first_pool(shape):
    """Pooling factors that bring a volume of `shape` (iz, ix, iy) to about
    POOLED_CELLS cells per axis."""
    return tuple(max(1, round(cells / POOLED_CELLS)) for cells in shape)


def conv_block(inputs, outputs):
    return nn.Sequential(nn.Conv3d(inputs, outputs, kernel_size=3, padding=1),
                         nn.BatchNorm3d(outputs), nn.ReLU())


class HandDetector(nn.Module):
    """shape: a volume's (z_steps, x_steps, y_steps). mean, std: the training
    volumes' values, to normalise the input. forward gives class logits
    [batch, 4] and palm positions [batch, 2, 3] (left, right; ix, iy, iz)."""

    def __init__(self, shape: Tuple[int, int, int], mean: float = 0.0, std: float = 1.0,
                 channels: Tuple[int, int, int] = (16, 32, 48)):
        super().__init__()
        z_steps, x_steps, y_steps = shape
        self.shape: List[int] = [z_steps, x_steps, y_steps]
        self.register_buffer("mean", torch.tensor(float(mean)))
        self.register_buffer("std", torch.tensor(float(std)))
        # Palm indices ix, iy, iz are learnt as fractions of the grid's steps.
        self.register_buffer("steps", torch.tensor([x_steps, y_steps, z_steps], dtype=torch.float32))
        first, second, third = channels
        self.features = nn.Sequential(
            nn.MaxPool3d(first_pool(shape), ceil_mode=True),
            conv_block(1, first), nn.MaxPool3d(2, ceil_mode=True),
            conv_block(first, second), nn.MaxPool3d(2, ceil_mode=True),
            conv_block(second, third), nn.AdaptiveMaxPool3d(3),
            nn.Flatten(), nn.Linear(third * 27, 128), nn.ReLU(), nn.Dropout(0.2))
        self.class_head = nn.Linear(128, 4)
        self.position_head = nn.Linear(128, 6)

    def forward(self, volumes: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        features = self.features((volumes - self.mean) / self.std)
        fractions = self.position_head(features).reshape(-1, 2, 3)
        return self.class_head(features), fractions * self.steps


def hand_presence(classes):
    """[batch, 2] booleans: left and right hand present, from classes 0-3."""
    return torch.stack([(classes & 1) != 0, (classes & 2) != 0], dim=1)


def detector_loss(logits, palms, classes, true_palms, steps, position_weight=5.0):
    """Cross-entropy of the classes plus the mean absolute palm error (as
    fractions of the grid's steps) over the hands that are present."""
    loss = nn.functional.cross_entropy(logits, classes)
    present = hand_presence(classes)
    if bool(present.any()):
        error = ((palms - true_palms) / steps)[present]
        loss = loss + position_weight * error.abs().mean()
    return loss
