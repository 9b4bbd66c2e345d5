"""The baseline hand detector: a small 3D convolutional network over one log
volume [batch, 1, iz, ix, iy] with a class head (none, left, right, both) and
a palm position head (left and right palm, grid indices ix, iy, iz).

The position head scores every cell of the pooled volume for each hand (the
sum of a 1 x 1 x 1 convolution of each of the three feature scales, the
coarser ones upsampled), takes the softmax over the cells and gives the
expected cell centre: a position finer than a cell, learnt end to end."""

from typing import List, Tuple

import torch
from torch import nn

# Cells per axis after the first pooling; its factors follow the grid's steps.
POOLED_CELLS = 24


def first_pool(shape):
    """Pooling factors that bring a volume of `shape` (iz, ix, iy) to about
    POOLED_CELLS cells per axis."""
    return tuple(max(1, round(cells / POOLED_CELLS)) for cells in shape)


def cell_centres(cells, factor):
    """Grid indices of the centres of the cells a pooling by `factor` (with
    ceil mode) makes of `cells` indices; the last cell may be shorter."""
    first = torch.arange(0, cells, factor, dtype=torch.float32)
    last = torch.clamp(first + factor - 1, max=cells - 1)
    return (first + last) / 2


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
        self.register_buffer("steps", torch.tensor([x_steps, y_steps, z_steps], dtype=torch.float32))
        pool = first_pool(shape)
        # Grid indices of the pooled cells' centres along z, x and y.
        self.register_buffer("z_centres", cell_centres(z_steps, pool[0]))
        self.register_buffer("x_centres", cell_centres(x_steps, pool[1]))
        self.register_buffer("y_centres", cell_centres(y_steps, pool[2]))
        first, second, third = channels
        self.pool = nn.MaxPool3d(pool, ceil_mode=True)
        self.fine = conv_block(1, first)
        self.middle = nn.Sequential(nn.MaxPool3d(2, ceil_mode=True), conv_block(first, second))
        self.coarse = nn.Sequential(nn.MaxPool3d(2, ceil_mode=True), conv_block(second, third))
        self.summary = nn.Sequential(nn.AdaptiveMaxPool3d(3), nn.Flatten(), nn.Linear(third * 27, 128),
                                     nn.ReLU(), nn.Dropout(0.2))
        self.class_head = nn.Linear(128, 4)
        self.fine_scores = nn.Conv3d(first, 2, kernel_size=1)
        self.middle_scores = nn.Conv3d(second, 2, kernel_size=1)
        self.coarse_scores = nn.Conv3d(third, 2, kernel_size=1)

    def forward(self, volumes: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        fine = self.fine(self.pool((volumes - self.mean) / self.std))
        middle = self.middle(fine)
        coarse = self.coarse(middle)
        logits = self.class_head(self.summary(coarse))
        size: List[int] = [fine.shape[2], fine.shape[3], fine.shape[4]]
        scores = (self.fine_scores(fine)
                  + nn.functional.interpolate(self.middle_scores(middle), size=size, mode="trilinear",
                                              align_corners=False)
                  + nn.functional.interpolate(self.coarse_scores(coarse), size=size, mode="trilinear",
                                              align_corners=False))
        # [batch, 2, iz, ix, iy] -> the expected cell centre of each hand.
        weights = torch.softmax(scores.flatten(2), dim=2).reshape(scores.shape)
        z = (weights.sum(dim=(3, 4)) * self.z_centres).sum(2)
        x = (weights.sum(dim=(2, 4)) * self.x_centres).sum(2)
        y = (weights.sum(dim=(2, 3)) * self.y_centres).sum(2)
        return logits, torch.stack([x, y, z], dim=2)


def hand_presence(classes):
    """[batch, 2] booleans: left and right hand present, from classes 0-3."""
    return torch.stack([(classes & 1) != 0, (classes & 2) != 0], dim=1)


def detector_loss(logits, palms, classes, true_palms, steps, position_weight=15.0):
    """Cross-entropy of the classes plus the mean absolute palm error (as
    fractions of the grid's steps) over the hands that are present."""
    loss = nn.functional.cross_entropy(logits, classes)
    present = hand_presence(classes)
    if bool(present.any()):
        error = ((palms - true_palms) / steps)[present]
        loss = loss + position_weight * error.abs().mean()
    return loss
