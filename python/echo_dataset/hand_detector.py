"""The baseline hand detector: a small 3D convolutional network over one log
volume [batch, 1, iz, ix, iy] with a class head (none, left, right, both) and
a palm position head (left and right palm, grid indices ix, iy, iz).

Each volume is standardised by its own mean and spread, so that the echoes'
contrast to the floor counts, not the recording's level.

The position head starts where the strongest-echo rule does. For each hand it
takes candidates in the hand's region (the whole volume for a single hand,
the hand's half by x when both are up, as the class head or, in training, the
label says): the region's brightest voxel and the next strongest local maxima,
each refined by the parabola through it and its two neighbours on every axis.
A small network reads a crop of the volume around each candidate and gives a
score (added to the candidate's echo, so that untrained it picks the brightest
voxel) and a bounded shift. The palm is the best-scored candidate moved by its
shift: untrained, exactly the rule's palm.

The class head reads, beside the convolutions' summary, the lateral profile
(the pooled volume's strongest and mean echo per x column, each over depth and
height), and the volume's brightest voxel: its place, its echo and the crop
around it. Where across the array the echoes are says mostly which hand is up,
the strongest echo's shape the rest (a hand's thumb is on its inner side).
Applied (detect without the labels' regions, and forward), the class head
reads the volume and its mirror image left to right, and their classes, the
mirror's with the hands swapped, are averaged as log-probabilities: the
classes of a mirrored volume are then exactly the volume's with the hands
swapped. In training it reads the volume alone (the flip augmentation gives it
both sides)."""

from typing import List, Optional, Tuple

import torch
from torch import nn

# Cells per axis after the first pooling; its factors follow the grid's steps.
POOLED_CELLS = 24
# Half a candidate's crop in voxels: iz, ix, iy.
CROP_HALF = (3, 4, 6)
# Candidates per hand: the region's brightest voxel and the strongest other local maxima.
CANDIDATES = 4
# A local maximum is the largest voxel of its neighbourhood of this size (iz, ix, iy).
PEAK_SPAN = (3, 3, 5)
# Largest shift of a palm from its candidate, in voxels: ix, iy, iz; the heat
# map's pull adds at most half the crop and half a voxel.
SHIFT_BOUND = (2.0, 4.0, 2.0)
# The score of a candidate that is none (fewer local maxima than CANDIDATES).
NO_CANDIDATE = -1.0e4


def first_pool(shape):
    """Pooling factors that bring a volume of `shape` (iz, ix, iy) to about
    POOLED_CELLS cells per axis."""
    return tuple(max(1, round(cells / POOLED_CELLS)) for cells in shape)


def conv_block(inputs, outputs):
    return nn.Sequential(nn.Conv3d(inputs, outputs, kernel_size=3, padding=1),
                         nn.BatchNorm3d(outputs), nn.ReLU())


def crop_offsets(half):
    """[count, 3] integer offsets (iz, ix, iy) of a crop of 2 half + 1 voxels per axis."""
    z, x, y = (torch.arange(-h, h + 1) for h in half)
    grid_z, grid_x, grid_y = torch.meshgrid(z, x, y, indexing="ij")
    return torch.stack([grid_z.flatten(), grid_x.flatten(), grid_y.flatten()], dim=1)


def parabola_offsets(before, peak, after, inside):
    """Offsets (-0.5 ... 0.5) of the vertices of the parabolas through samples
    at -1, 0, 1 whose middle one is the largest; 0 where not `inside` (a
    sample at the volume's edge) or where the parabola opens upwards."""
    curvature = before - 2.0 * peak + after
    bent = inside & (curvature < 0.0)
    safe = torch.where(bent, curvature, torch.full_like(curvature, -1.0))
    return torch.where(bent, torch.clamp(0.5 * (before - after) / safe, -0.5, 0.5), torch.zeros_like(curvature))


def neighbourhood_max(volumes: torch.Tensor, span: List[int]) -> torch.Tensor:
    """The largest value of each voxel's neighbourhood of span[0] x span[1] x
    span[2] voxels (odd sizes) in volumes [batch, channels, iz, ix, iy], an
    axis at a time (far faster than a 3D pooling with stride 1); the
    neighbourhood ends at the volume's edges."""
    for axis in range(3):
        half = span[axis] // 2
        if half > 0:
            dim = axis + 2
            cells = volumes.shape[dim]
            largest = volumes.clone()
            for shift in range(1, min(half, cells - 1) + 1):
                # Each voxel against the one `shift` after it, and the one before.
                ahead = largest.narrow(dim, 0, cells - shift)
                torch.maximum(ahead, volumes.narrow(dim, shift, cells - shift), out=ahead)
                behind = largest.narrow(dim, shift, cells - shift)
                torch.maximum(behind, volumes.narrow(dim, 0, cells - shift), out=behind)
            volumes = largest
    return volumes


class HandDetector(nn.Module):
    """shape: a volume's (z_steps, x_steps, y_steps). mean, std: the training
    volumes' values (kept for reference; each volume is standardised on its
    own). forward gives class logits [batch, 4] and palm positions
    [batch, 2, 3] (left, right; ix, iy, iz); detect also the candidates,
    their scores and shifts."""

    def __init__(self, shape: Tuple[int, int, int], mean: float = 0.0, std: float = 1.0,
                 channels: Tuple[int, int, int] = (16, 32, 48)):
        super().__init__()
        z_steps, x_steps, y_steps = shape
        self.shape: List[int] = [z_steps, x_steps, y_steps]
        self.crop_sizes: List[int] = [2 * h + 1 for h in CROP_HALF]
        self.peak_span: List[int] = list(PEAK_SPAN)
        self.candidate_count: int = CANDIDATES
        self.no_candidate: float = NO_CANDIDATE
        self.register_buffer("mean", torch.tensor(float(mean)))
        self.register_buffer("std", torch.tensor(float(std)))
        self.register_buffer("offsets", crop_offsets(CROP_HALF))
        self.register_buffer("shift_bound", torch.tensor(SHIFT_BOUND))
        # The hands' regions by x column, the left and the right half: first
        # columns and widths; an odd grid's centre column is in both.
        self.half_firsts: List[int] = [0, (x_steps - 1) // 2]
        self.half_widths: List[int] = [x_steps // 2 + 1, x_steps - (x_steps - 1) // 2]
        first, second, third = channels
        self.pool = nn.MaxPool3d(first_pool(shape), ceil_mode=True)
        self.fine = conv_block(1, first)
        self.middle = nn.Sequential(nn.MaxPool3d(2, ceil_mode=True), conv_block(first, second))
        self.coarse = nn.Sequential(nn.MaxPool3d(2, ceil_mode=True), conv_block(second, third))
        self.summary = nn.Sequential(nn.AdaptiveMaxPool3d(3), nn.Flatten(), nn.Linear(third * 27, 128),
                                     nn.ReLU(), nn.Dropout(0.2))
        pooled_columns = -(-x_steps // first_pool(shape)[1])
        self.profile = nn.Sequential(nn.Linear(2 * pooled_columns, 48), nn.ReLU())
        crop_cells = 1
        for h in CROP_HALF:
            crop_cells *= -(-(2 * h + 1) // 2)
        self.crop = nn.Sequential(nn.Conv3d(1, 8, kernel_size=3, padding=1), nn.ReLU(),
                                  nn.MaxPool3d(2, ceil_mode=True),
                                  nn.Conv3d(8, 16, kernel_size=3, padding=1), nn.ReLU(), nn.Flatten())
        self.crop_summary = nn.Sequential(nn.Linear(16 * crop_cells, 32), nn.ReLU())
        # Beside the crop, where the brightest voxel is (-1 ... 1 per axis) and its echo.
        self.class_head = nn.Linear(128 + 48 + 32 + 4, 4)
        # Per candidate: its crop's features, which hand, both hands up, where
        # (-1 ... 1 per axis) and its echo; out a score and a shift per axis.
        self.candidate_head = nn.Sequential(nn.Linear(16 * crop_cells + 7, 64), nn.ReLU(), nn.Linear(64, 4))
        nn.init.zeros_(self.candidate_head[2].weight)
        nn.init.zeros_(self.candidate_head[2].bias)
        # Where in its crop the palm is: a heat map at the crop's full resolution,
        # whose softmax-weighted mean offset pulls the candidate, times a weight
        # tanh(heat_weight) of -1 to 1 (0 at first), so never out of the crop.
        self.heat = nn.Sequential(nn.Conv3d(1, 8, kernel_size=3, padding=1), nn.ReLU(),
                                  nn.Conv3d(8, 8, kernel_size=3, padding=1), nn.ReLU(),
                                  nn.Conv3d(8, 1, kernel_size=1))
        self.heat_weight = nn.Parameter(torch.tensor(0.0))
        offsets_xyz = crop_offsets(CROP_HALF)[:, [1, 2, 0]].to(torch.float32)
        self.register_buffer("offsets_xyz", offsets_xyz)
        self.echo_weight = nn.Parameter(torch.tensor(1.0))

    def standardised(self, volumes: torch.Tensor) -> torch.Tensor:
        # Two parallel passes; torch.std runs a row on one thread.
        flat = volumes.flatten(1)
        mean = flat.mean(1, keepdim=True)
        variance = (flat - mean).square().sum(1) / max(flat.shape[1] - 1, 1)
        return (volumes - mean.reshape(-1, 1, 1, 1, 1)) / (variance.sqrt().reshape(-1, 1, 1, 1, 1) + 1e-6)

    def crops(self, flat: torch.Tensor, voxels: torch.Tensor) -> torch.Tensor:
        """Crops [batch * count, 1, ...CROP] of the volumes `flat` [batch,
        voxels] around the integer voxels [batch, count, 3] (iz, ix, iy); the
        edge's voxels repeated outside the volume."""
        batch, count = voxels.shape[0], voxels.shape[1]
        limits = torch.tensor(self.shape, device=voxels.device) - 1
        where = torch.minimum(torch.clamp(voxels.unsqueeze(2) + self.offsets, min=0), limits)
        index = (where[..., 0] * self.shape[1] + where[..., 1]) * self.shape[2] + where[..., 2]
        values = torch.gather(flat, 1, index.reshape(batch, -1))
        sizes = self.crop_sizes
        return values.reshape(batch * count, 1, sizes[0], sizes[1], sizes[2])

    def refined(self, flat: torch.Tensor, voxels: torch.Tensor) -> torch.Tensor:
        """Positions [batch, count, 3] (ix, iy, iz) of the integer voxels
        [batch, count, 3] (iz, ix, iy) of `flat` [batch, voxels], each axis
        refined by the parabola through the voxel and its two neighbours."""
        strides = [self.shape[1] * self.shape[2], self.shape[2], 1]
        index = (voxels[..., 0] * strides[0] + voxels[..., 1] * strides[1] + voxels[..., 2]).flatten(1)
        peak = torch.gather(flat, 1, index)
        refined: List[torch.Tensor] = []
        for axis in range(3):
            inside = ((voxels[..., axis] > 0) & (voxels[..., axis] < self.shape[axis] - 1)).flatten(1)
            step = torch.where(inside, torch.full_like(index, strides[axis]), torch.zeros_like(index))
            before = torch.gather(flat, 1, index - step)
            after = torch.gather(flat, 1, index + step)
            offset = parabola_offsets(before, peak, after, inside).reshape(voxels.shape[0], voxels.shape[1])
            refined.append(voxels[..., axis].to(flat.dtype) + offset)
        return torch.stack([refined[1], refined[2], refined[0]], dim=2)

    def half_flat_index(self, index: torch.Tensor, first: int, width: int) -> torch.Tensor:
        """Flat indices of the volume of the flat indices `index` of its columns first ... first + width - 1."""
        y_steps = self.shape[2]
        return ((index // (width * y_steps)) * self.shape[1] + first) * y_steps + index % (width * y_steps)

    def half_brightest(self, volumes: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """Echoes [batch, 2] and flat indices [batch, 2] of the brightest voxel
        of each half of `volumes` by x (left, right); of equal echoes the
        first in the volume's order."""
        echoes, indices = [], []
        for first, width in zip(self.half_firsts, self.half_widths):
            echo, index = volumes.narrow(3, first, width).flatten(1).max(1, keepdim=True)
            echoes.append(echo)
            indices.append(self.half_flat_index(index, first, width))
        return torch.cat(echoes, dim=1), torch.cat(indices, dim=1)

    def candidates(self, volumes: torch.Tensor, both: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """Per hand the integer voxels [batch, 2, CANDIDATES, 3] (iz, ix, iy)
        of the candidates in its region (`both` [batch]: each hand its half)
        and their echoes [batch, 2, CANDIDATES] (NO_CANDIDATE for none): the
        region's brightest voxel first, then its strongest other local maxima."""
        batch = volumes.shape[0]
        x_steps, y_steps = self.shape[1], self.shape[2]
        count = self.candidate_count
        maxima = volumes.masked_fill(volumes != neighbourhood_max(volumes.detach(), self.peak_span),
                                     self.no_candidate)
        # Each half's brightest voxel and strongest local maxima (one more, in
        # case the brightest is one of them), as flat indices of the volume.
        both_echoes, both_brightest = self.half_brightest(volumes)
        brightest_echo, brightest = list(both_echoes.split(1, dim=1)), list(both_brightest.split(1, dim=1))
        maxima_echo, maxima_index = [], []
        for first, width in zip(self.half_firsts, self.half_widths):
            echo, index = maxima.narrow(3, first, width).flatten(1).topk(count, dim=1)
            maxima_echo.append(echo)
            maxima_index.append(self.half_flat_index(index, first, width))
        # The whole volume's: the brighter half's brightest voxel, and the
        # strongest of both halves' maxima, those of the columns in both halves
        # once (where they matter they are among the left half's maxima).
        shared = (maxima_index[1] // y_steps) % x_steps < self.half_widths[0]
        right_echo = maxima_echo[1].masked_fill(shared, self.no_candidate)
        # Of equal echoes the first in the volume's order, as a flat argmax takes.
        left_first = (brightest_echo[0] > brightest_echo[1]) | (
            (brightest_echo[0] == brightest_echo[1]) & (brightest[0] < brightest[1]))
        whole_echo = torch.where(left_first, brightest_echo[0], brightest_echo[1])
        whole = torch.where(left_first, brightest[0], brightest[1])
        all_echo, order = torch.cat([maxima_echo[0], right_echo], dim=1).topk(count, dim=1)
        all_index = torch.cat(maxima_index, dim=1).gather(1, order)
        choose_half = both.reshape(batch, 1)
        voxels, echoes = [], []
        for hand in range(2):
            top_echo = torch.where(choose_half, brightest_echo[hand], whole_echo)
            top = torch.where(choose_half, brightest[hand], whole)
            others_echo = torch.where(choose_half, maxima_echo[hand], all_echo)
            others = torch.where(choose_half, maxima_index[hand], all_index)
            # The strongest maxima other than the brightest voxel.
            others_echo = others_echo.masked_fill(others == top, self.no_candidate)
            others_echo, order = others_echo.topk(count - 1, dim=1)
            others = others.gather(1, order)
            index = torch.cat([top, others], dim=1)
            echo = torch.cat([top_echo, others_echo], dim=1)
            # A missing candidate stands on the brightest voxel, with no chance of being chosen.
            missing = echo <= self.no_candidate
            index = torch.where(missing, top.expand_as(index), index)
            echoes.append(torch.where(missing, torch.full_like(echo, self.no_candidate), echo))
            voxels.append(torch.stack([index // (x_steps * y_steps), (index // y_steps) % x_steps,
                                       index % y_steps], dim=2))
        return torch.stack(voxels, dim=1), torch.stack(echoes, dim=1)

    def class_logits(self, volumes: torch.Tensor) -> torch.Tensor:
        """Class logits [batch, 4] of standardised volumes."""
        flat = volumes.flatten(1)
        pooled = self.pool(volumes)
        summary = self.summary(self.coarse(self.middle(self.fine(pooled))))
        profile = torch.cat([pooled.amax(dim=(2, 4)), pooled.mean(dim=(2, 4))], dim=2).flatten(1)
        brightest = torch.argmax(flat, dim=1)
        steps = self.shape[1] * self.shape[2]
        brightest_voxel = torch.stack([brightest // steps, (brightest // self.shape[2]) % self.shape[1],
                                       brightest % self.shape[2]], dim=1).unsqueeze(1)
        brightest_crop = self.crop_summary(self.crop(self.crops(flat, brightest_voxel)))
        extent = torch.tensor(self.shape, dtype=flat.dtype, device=flat.device) - 1.0
        place = 2.0 * brightest_voxel[:, 0].to(flat.dtype) / torch.clamp(extent, min=1.0) - 1.0
        strongest = flat.gather(1, brightest.unsqueeze(1))
        return self.class_head(torch.cat([summary, self.profile(profile), brightest_crop, place, strongest], dim=1))

    def detect(self, volumes: torch.Tensor, both: Optional[torch.Tensor] = None
               ) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        """Class logits [batch, 4]; per hand the candidates' positions
        [batch, 2, CANDIDATES, 3] (ix, iy, iz), scores [batch, 2, CANDIDATES]
        and shifts [batch, 2, CANDIDATES, 3]. `both` [batch] bools: whether
        each hand keeps to its half (default: the class head's "both")."""
        volumes = self.standardised(volumes)
        batch = volumes.shape[0]
        flat = volumes.flatten(1)
        logits = self.class_logits(volumes)
        if both is None:
            # Applied, the classes of the volume and of its mirror image (the
            # hands swapped) averaged: a hand's side is told the same way on both sides.
            mirrored = self.class_logits(volumes.flip(3)).log_softmax(1)[:, [0, 2, 1, 3]]
            logits = 0.5 * (logits.log_softmax(1) + mirrored)
            both = logits.argmax(1) == 3
        voxels, echoes = self.candidates(volumes, both)
        count = self.candidate_count
        voxels = voxels.reshape(batch, 2 * count, 3)
        positions = self.refined(flat, voxels).reshape(batch, 2, count, 3)
        crops = self.crops(flat, voxels)
        features = self.crop(crops)
        heat = torch.softmax(self.heat(crops).flatten(1), dim=1)
        # Offset from the integer voxel (ix, iy, iz), less the parabolas' own.
        pulled = (heat @ self.offsets_xyz).reshape(batch, 2, count, 3)
        unrefined = voxels[:, :, [1, 2, 0]].to(pulled.dtype).reshape(batch, 2, count, 3)
        pulled = pulled - (positions - unrefined)
        sizes = torch.tensor([self.shape[1], self.shape[2], self.shape[0]], dtype=positions.dtype,
                             device=positions.device)
        hand = torch.eye(2, dtype=features.dtype, device=features.device).reshape(1, 2, 1, 2)
        context = torch.cat([hand.expand(batch, 2, count, 2),
                             both.to(features.dtype).reshape(batch, 1, 1, 1).expand(batch, 2, count, 1),
                             2.0 * positions / (sizes - 1.0) - 1.0,
                             torch.clamp(echoes, min=-10.0).unsqueeze(3)], dim=3)
        out = self.candidate_head(torch.cat([features.reshape(batch, 2, count, -1), context], dim=3))
        missing = (echoes <= self.no_candidate).to(out.dtype)
        scores = out[..., 0] + self.echo_weight * torch.clamp(echoes, min=-10.0) + self.no_candidate * missing
        shifts = torch.tanh(out[..., 1:]) * self.shift_bound + torch.tanh(self.heat_weight) * pulled
        return logits, positions, scores, shifts

    def forward(self, volumes: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        logits, positions, scores, shifts = self.detect(volumes)
        return logits, chosen_palms(positions, scores, shifts)


def chosen_palms(positions, scores, shifts):
    """Palms [batch, 2, 3]: each hand's best-scored candidate moved by its shift."""
    best = scores.argmax(2, keepdim=True).unsqueeze(3).expand(-1, -1, 1, 3)
    return (positions + shifts).gather(2, best).squeeze(2)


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


def detector_loss(logits, positions, scores, shifts, classes, true_palms, to_mm, position_weight=0.02,
                  class_weights=None):
    """Cross-entropy of the classes (weighted per class by `class_weights`);
    for each hand that is present, the cross-entropy of the candidates'
    scores against the candidate nearest its palm, plus position_weight times
    the mean distance in mm from the nearest candidate moved by its shift to
    the palm (to_mm maps grid indices to mm)."""
    loss = nn.functional.cross_entropy(logits, classes, weight=class_weights)
    present = hand_presence(classes)
    if bool(present.any()):
        target = to_mm(true_palms[present])
        candidates = positions[present]
        distances = (to_mm(candidates) - target.unsqueeze(1)).norm(dim=-1)
        distances = torch.where(scores[present] > 0.5 * NO_CANDIDATE, distances, torch.full_like(distances, 1e9))
        nearest = distances.argmin(1)
        loss = loss + nn.functional.cross_entropy(scores[present], nearest)
        rows = torch.arange(len(nearest))
        moved = candidates[rows, nearest] + shifts[present][rows, nearest]
        loss = loss + position_weight * (to_mm(moved) - target).norm(dim=-1).mean()
    return loss
