"""The baseline hand detector: a small 3D convolutional network over one log
volume [batch, 1, iz, ix, iy] with a class head (none, left, right, both) and
a palm position head (left and right palm, grid indices ix, iy, iz).

Each volume is standardised by its own mean and spread, so that the echoes'
contrast to the floor counts, not the recording's level.

The position head works in two steps. The coarse step scores every cell of
the pooled volume for each hand (the sum of a 1 x 1 x 1 convolution of each
of the three feature scales, the coarser ones upsampled, plus a learnt
multiple of the pooled volume itself), takes the softmax over the cells and
gives the expected cell centre: with the volume's multiple large it is the
strongest echo. A single hand may be anywhere, so only as far as the class
head believes both hands are up does each hand's score add its own side's
term (a score of its own and a learnt slope across x): then it is the
strongest echo of the hand's side. The fine step reads the
input volume itself in a window of voxels around that position and moves the
palm to the window's softmax-weighted centre, with a learnt sharpness: a
sharp one puts the palm on the strongest echo near the coarse position, as
the strongest-echo rule would, a blunt one keeps it where the network put it.
A small learnt shift per hand and axis, from the class features, follows.

The class head reads, beside the convolutions' summary, the lateral profile:
the pooled volume's strongest and mean echo per x column (each over depth
and height). A summary pooled to 3 x 3 x 3 cells tells little of where
across the array the echoes are; the profile keeps every column, so "which
side" and "one hand or two" can be read from where the echo is."""

from typing import List, Tuple

import torch
from torch import nn

# Cells per axis after the first pooling; its factors follow the grid's steps.
POOLED_CELLS = 24
# Half the fine step's window in voxels: iz, ix, iy.
WINDOW_HALF = (3, 3, 6)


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


def window_offsets(half):
    """[count, 3] offsets (ix, iy, iz) of a window of 2 half + 1 voxels per axis (half in iz, ix, iy order)."""
    z, x, y = (torch.arange(-h, h + 1, dtype=torch.float32) for h in half)
    grid_z, grid_x, grid_y = torch.meshgrid(z, x, y, indexing="ij")
    return torch.stack([grid_x.flatten(), grid_y.flatten(), grid_z.flatten()], dim=1)


class HandDetector(nn.Module):
    """shape: a volume's (z_steps, x_steps, y_steps). mean, std: the training
    volumes' values (kept for reference; each volume is standardised on its
    own). forward gives class logits [batch, 4] and palm positions
    [batch, 2, 3] (left, right; ix, iy, iz); detect also the coarse palms."""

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
        self.register_buffer("offsets", window_offsets(WINDOW_HALF))
        # -1 ... 1 across the pooled cells' columns, for the slope across x.
        self.register_buffer("x_ramp", torch.linspace(-1.0, 1.0, len(self.x_centres)).reshape(1, 1, 1, -1, 1))
        first, second, third = channels
        self.pool = nn.MaxPool3d(pool, ceil_mode=True)
        self.fine = conv_block(1, first)
        self.middle = nn.Sequential(nn.MaxPool3d(2, ceil_mode=True), conv_block(first, second))
        self.coarse = nn.Sequential(nn.MaxPool3d(2, ceil_mode=True), conv_block(second, third))
        self.summary = nn.Sequential(nn.AdaptiveMaxPool3d(3), nn.Flatten(), nn.Linear(third * 27, 128),
                                     nn.ReLU(), nn.Dropout(0.2))
        columns = len(self.x_centres)
        self.profile = nn.Sequential(nn.Linear(2 * columns, 48), nn.ReLU())
        self.class_head = nn.Linear(128 + 48, 4)
        # Channel 0 scores any hand, 1 and 2 the left and right hand of two.
        self.fine_scores = nn.Conv3d(first, 3, kernel_size=1)
        self.middle_scores = nn.Conv3d(second, 3, kernel_size=1)
        self.coarse_scores = nn.Conv3d(third, 3, kernel_size=1)
        # Sharpness of the fine step per hand (on the standardised volume), and the shift.
        self.sharpness = nn.Parameter(torch.full((2,), 2.0))
        # The coarse scores' multiple of the pooled volume and slope across x, per hand
        # (the left hand at -x to begin with).
        self.echo_weight = nn.Parameter(torch.full((2,), 0.3))
        self.side_slope = nn.Parameter(torch.tensor([-2.0, 2.0]))
        self.shift_head = nn.Linear(128, 6)
        nn.init.zeros_(self.shift_head.weight)
        nn.init.zeros_(self.shift_head.bias)

    def standardised(self, volumes: torch.Tensor) -> torch.Tensor:
        flat = volumes.flatten(1)
        mean = flat.mean(1).reshape(-1, 1, 1, 1, 1)
        std = flat.std(1).reshape(-1, 1, 1, 1, 1)
        return (volumes - mean) / (std + 1e-6)

    def refine(self, volumes: torch.Tensor, coarse: torch.Tensor) -> torch.Tensor:
        """Palms [batch, 2, 3] at the softmax-weighted centre of the window of
        `volumes` [batch, 1, iz, ix, iy] around each coarse palm [batch, 2, 3]."""
        batch = volumes.shape[0]
        points = coarse.unsqueeze(2) + self.offsets  # [batch, 2, count, 3] as ix, iy, iz
        # grid_sample's coordinates: (W, H, D) = (iy, ix, iz), -1 ... 1 from first to last voxel.
        sizes = torch.stack([self.steps[1], self.steps[0], self.steps[2]])
        where = torch.stack([points[..., 1], points[..., 0], points[..., 2]], dim=-1)
        where = 2.0 * where / (sizes - 1.0) - 1.0
        samples = nn.functional.grid_sample(volumes, where.reshape(batch, 1, -1, 1, 3), mode="bilinear",
                                            padding_mode="border", align_corners=True)
        samples = samples.reshape(batch, 2, -1)
        weights = torch.softmax(samples * self.sharpness.reshape(1, 2, 1), dim=2)
        return coarse + (weights.unsqueeze(3) * self.offsets).sum(2)

    def detect(self, volumes: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """Class logits, coarse palms and palms."""
        volumes = self.standardised(volumes)
        pooled = self.pool(volumes)
        fine = self.fine(pooled)
        middle = self.middle(fine)
        coarse = self.coarse(middle)
        summary = self.summary(coarse)
        profile = torch.cat([pooled.amax(dim=(2, 4)), pooled.mean(dim=(2, 4))], dim=2).flatten(1)
        logits = self.class_head(torch.cat([summary, self.profile(profile)], dim=1))
        size: List[int] = [fine.shape[2], fine.shape[3], fine.shape[4]]
        learnt = (self.fine_scores(fine)
                  + nn.functional.interpolate(self.middle_scores(middle), size=size, mode="trilinear",
                                              align_corners=False)
                  + nn.functional.interpolate(self.coarse_scores(coarse), size=size, mode="trilinear",
                                              align_corners=False))
        # A single hand is where the strongest echo is, whichever hand it is; the
        # sides count as far as the class head believes both hands are up.
        both = torch.softmax(logits, 1)[:, 3].detach().reshape(-1, 1, 1, 1, 1)
        sides = learnt[:, 1:] + self.side_slope.reshape(1, 2, 1, 1, 1) * self.x_ramp
        scores = learnt[:, :1] + self.echo_weight.reshape(1, 2, 1, 1, 1) * pooled + both * sides
        # [batch, 2, iz, ix, iy] -> the expected cell centre of each hand.
        weights = torch.softmax(scores.flatten(2), dim=2).reshape(scores.shape)
        z = (weights.sum(dim=(3, 4)) * self.z_centres).sum(2)
        x = (weights.sum(dim=(2, 4)) * self.x_centres).sum(2)
        y = (weights.sum(dim=(2, 3)) * self.y_centres).sum(2)
        coarse_palms = torch.stack([x, y, z], dim=2)
        palms = self.refine(volumes, coarse_palms) + self.shift_head(summary).reshape(-1, 2, 3)
        return logits, coarse_palms, palms

    def forward(self, volumes: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        logits, _, palms = self.detect(volumes)
        return logits, palms


class GridMillimetres(nn.Module):
    """Array-frame positions in mm of grid indices (..., 3) ordered ix, iy, iz,
    as GridGeometry.positions_mm, in torch (for a loss in mm)."""

    def __init__(self, grid):
        super().__init__()
        self.register_buffer("origin", torch.tensor([grid.x_min, grid.y_start, grid.z_min]))
        self.register_buffer("step", torch.tensor([grid.xz_step, 0.0, grid.xz_step]))
        self.depth_scale = abs(grid.y_step / grid.y_start)

    def forward(self, indices):
        near = self.origin + indices * self.step
        return near * (1.0 + indices[..., 1:2] * self.depth_scale)


def hand_presence(classes):
    """[batch, 2] booleans: left and right hand present, from classes 0-3."""
    return torch.stack([(classes & 1) != 0, (classes & 2) != 0], dim=1)


def detector_loss(logits, palms, classes, true_palms, to_mm, coarse_palms=None, position_weight=0.01,
                  class_weights=None):
    """Cross-entropy of the classes (weighted per class by `class_weights`)
    plus position_weight times the mean palm distance in mm (to_mm maps grid
    indices to mm) over the hands that are present; the coarse palms, when
    given, add half their own such term."""
    loss = nn.functional.cross_entropy(logits, classes, weight=class_weights)
    present = hand_presence(classes)
    if bool(present.any()):
        target = to_mm(true_palms[present])
        distance = (to_mm(palms[present]) - target).norm(dim=-1)
        loss = loss + position_weight * distance.mean()
        if coarse_palms is not None:
            loss = loss + 0.5 * position_weight * (to_mm(coarse_palms[present]) - target).norm(dim=-1).mean()
    return loss
