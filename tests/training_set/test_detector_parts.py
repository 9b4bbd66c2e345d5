"""The parts of the hand detector's training and evaluation on small made-up
volumes: the strongest-echo rule, the left-right flip and level augmentation,
the grid-to-mm map of the loss, and the position head that starts from the
strongest echoes."""

import numpy as np
import pytest
import torch

from echo_dataset.grid_geometry import GridGeometry
from echo_dataset.hand_detector import (CROP_HALF, NO_CANDIDATE, SHIFT_BOUND, GridMillimetres, HandDetector,
                                        detector_loss)
from echo_dataset.strongest_echo import hand_echo_margins, strongest_echo_palms, strongest_echo_sides
from echo_dataset.train import augmented

SHAPE = (15, 21, 40)  # iz, ix, iy


def bowl(centre, height=1.0, shape=SHAPE):
    """A volume [iz, ix, iy] that is a downward paraboloid with its vertex at
    `centre` (ix, iy, iz, fractional): the parabola refinement is exact there."""
    iz, ix, iy = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    x, y, z = centre
    return height - 0.2 * ((ix - x) ** 2 + (iy - y) ** 2 + (iz - z) ** 2)


def two_bowls(left, right, left_height, right_height):
    return np.maximum(bowl(left, left_height), bowl(right, right_height)).astype(np.float32)


LEFT, RIGHT = (4.3, 12.6, 7.2), (15.8, 25.4, 5.7)


@pytest.mark.parametrize("label_class, heights, expected", [
    (1, (1.0, 0.5), [LEFT, None]),
    (2, (1.0, 2.0), [None, RIGHT]),
    # A single right hand goes to the strongest echo, wherever it is.
    (2, (2.0, 1.0), [None, LEFT]),
    # Both hands: each the strongest echo of its half, the weaker one too.
    (3, (2.0, 1.0), [LEFT, RIGHT]),
    (3, (1.0, 2.0), [LEFT, RIGHT]),
    (0, (1.0, 1.0), [None, None]),
], ids=["left", "right", "right at the stronger left echo", "both, left stronger", "both, right stronger",
        "none"])
def test_the_rule_finds_the_vertex_of_the_strongest_echo(label_class, heights, expected):
    volume = two_bowls(LEFT, RIGHT, *heights)
    palms = strongest_echo_palms(volume[None], [label_class])[0]
    for side in range(2):
        if expected[side] is None:
            assert np.isnan(palms[side]).all()
        else:
            assert palms[side] == pytest.approx(expected[side], abs=0.02)


def test_the_rule_does_not_refine_past_the_volume_edge():
    volume = bowl((-3.0, 50.0, 7.0)).astype(np.float32)  # strongest at ix 0, iy 39
    palms = strongest_echo_palms(volume[None, None], [1])
    assert palms[0, 0] == pytest.approx((0.0, 39.0, 7.0), abs=1e-6)


def test_the_side_of_the_strongest_echo_names_a_single_hand_left_at_minus_x():
    # 21 columns: 0 ... 9 left of the centre column 10, which counts as right.
    volumes = np.stack([bowl((x, 20.0, 7.0)) for x in (0.0, 9.0, 10.0, 20.0)]).astype(np.float32)
    assert strongest_echo_sides(volumes).tolist() == [1, 1, 2, 2]
    # Both hands up: the stronger echo's side.
    assert strongest_echo_sides(np.stack([two_bowls(LEFT, RIGHT, 1.0, 2.0), two_bowls(LEFT, RIGHT, 2.0, 1.0)])
                                [:, None]).tolist() == [2, 1]


def test_a_hand_is_hidden_when_the_noise_away_from_the_hands_is_as_strong():
    # The default grid's first 21 columns, rows and 76 depth steps.
    grid = GridGeometry()
    volume = np.zeros((1, 21, 21, 76), dtype=np.float32)
    left, right = (5.0, 10.0, 10.0), (15.0, 10.0, 10.0)  # ix, iy, iz: 70 mm apart, 140 mm deep
    volume[0, 10, 5, 11] = 8.0  # the left hand's echo, one step behind its palm
    volume[0, 10, 15, 10] = 6.0  # the right hand's
    volume[0, 10, 10, 60] = 7.0  # an echo 200 mm behind both
    palms = np.array([[left, right]] * 4)
    margins = hand_echo_margins(np.repeat(volume, 4, axis=0), [1, 2, 3, 0], palms, grid)
    # A hand's echo within 30 mm of its palm; each of the other hand's voxels
    # is nearer than 150 mm, so only the far echo counts against it.
    assert margins[:3] == pytest.approx([1.0, -1.0, -1.0])
    assert margins[3] == np.inf


def test_the_flip_mirrors_volume_and_labels_together_and_undoes_itself():
    generator = torch.Generator().manual_seed(3)
    volumes = torch.from_numpy(np.stack([two_bowls(LEFT, RIGHT, 2.0, 1.0), bowl(LEFT).astype(np.float32)]))
    volumes = volumes[:, None]
    classes = torch.tensor([3, 1])
    positions = torch.zeros(2, 4, 3)
    positions[0, 0], positions[0, 2], positions[1, 0] = torch.tensor(LEFT), torch.tensor(RIGHT), torch.tensor(LEFT)
    positions[:, 1] = positions[:, 0] + 1  # wrists beside the palms
    positions[0, 3] = positions[0, 2] + 1
    x_steps = SHAPE[1]
    flipped, flipped_classes, flipped_positions = augmented(volumes, classes, positions, x_steps, 1.0, 1.0,
                                                           generator)
    assert flipped_classes.tolist() == [3, 2]
    # The rule, an independent reader of the volume, finds the palms where the flipped labels say.
    rule = strongest_echo_palms(flipped.numpy(), flipped_classes.numpy())
    assert rule[0, 0] == pytest.approx(flipped_positions[0, 0].numpy(), abs=0.02)
    assert rule[0, 1] == pytest.approx(flipped_positions[0, 2].numpy(), abs=0.02)
    assert rule[1, 1] == pytest.approx(flipped_positions[1, 2].numpy(), abs=0.02)
    assert flipped_positions[1, 2].tolist() == pytest.approx([x_steps - 1 - LEFT[0], LEFT[1], LEFT[2]])
    assert flipped_positions[1, 3].tolist() == pytest.approx([x_steps - 2 - LEFT[0], LEFT[1] + 1, LEFT[2] + 1])
    back = augmented(flipped, flipped_classes, flipped_positions, x_steps, 1.0, 1.0, generator)
    assert torch.equal(back[0], volumes) and torch.equal(back[1], classes)
    assert torch.allclose(back[2], positions)
    # The caller's batch is left as it was.
    assert classes.tolist() == [3, 1]


def test_the_level_augmentation_scales_each_linear_volume_by_one_factor_in_range():
    generator = torch.Generator().manual_seed(5)
    linear = torch.rand(6, 1, 3, 4, 5, generator=generator) + 0.1
    log_volumes = 20 * torch.log1p(linear)
    classes, positions = torch.zeros(6, dtype=torch.int64), torch.zeros(6, 4, 3)
    same = augmented(log_volumes, classes, positions, 4, 0.0, 1.0, generator)[0]
    assert torch.equal(same, log_volumes)
    changed = augmented(log_volumes, classes, positions, 4, 0.0, 2.0, generator)[0]
    ratios = (torch.expm1(changed / 20) / linear).flatten(1)
    assert torch.allclose(ratios, ratios[:, :1].expand_as(ratios), rtol=1e-4)
    assert ((ratios[:, 0] >= 0.5 - 1e-4) & (ratios[:, 0] <= 2 + 1e-4)).all()
    assert ratios[:, 0].std() > 0.05


@pytest.mark.parametrize("grid", [GridGeometry(), GridGeometry(-60, -40, -80, 300, 10, 6)],
                         ids=["default grid", "another grid"])
def test_the_loss_measures_in_the_grids_millimetres(grid):
    indices = np.random.default_rng(2).uniform(-2, 60, size=(7, 2, 3))
    expected = grid.positions_mm(indices)
    got = GridMillimetres(grid)(torch.from_numpy(indices).float()).numpy()
    assert got == pytest.approx(expected, rel=1e-5, abs=1e-3)


@pytest.mark.parametrize("believed", [3, 2, 1], ids=["both hands", "the right hand", "the left hand"])
def test_an_untrained_detector_puts_the_palms_where_the_rule_does(believed):
    model = HandDetector(SHAPE).eval()
    # Two echoes on a flat floor, the right one the stronger; what the class head believes decides the regions.
    volume = np.exp(two_bowls(LEFT, RIGHT, 1.0, 2.0))
    with torch.no_grad():
        model.class_head.weight.zero_()
        model.class_head.bias.copy_(torch.tensor([0.0, 0.0, 0.0, 0.0]))
        model.class_head.bias[believed] = 50.0
        logits, palms = model(torch.from_numpy(volume)[None, None])
    # A head biased to one side is averaged with its mirror image's (the other side):
    # the two single hands tie, and a single hand is what is believed.
    assert int(logits.argmax(1)) == (believed if believed in (0, 3) else 1)
    rule = strongest_echo_palms(volume[None], [3 if believed == 3 else 1])[0]
    # Both hands: each on its side's echo; a single hand, whichever, on the strongest.
    assert palms[0, 0].tolist() == pytest.approx(LEFT if believed == 3 else RIGHT, abs=0.02)
    assert palms[0, 1].tolist() == pytest.approx(RIGHT, abs=0.02)
    assert palms[0, 0].numpy() == pytest.approx(rule[0], abs=1e-4)


def test_applied_the_classes_of_a_mirrored_volume_are_the_volume_s_with_the_hands_swapped():
    torch.manual_seed(4)
    model = HandDetector(SHAPE).eval()
    with torch.no_grad():
        model.class_head.weight.normal_(0.0, 0.5)
        volume = torch.from_numpy(np.exp(two_bowls(LEFT, RIGHT, 1.0, 2.0)))[None, None]
        logits, _ = model(volume)
        mirrored, _ = model(volume.flip(3))
        # Trained as it is, with the labels' regions: one pass, not symmetric.
        one_pass, _, _, _ = model.detect(volume, torch.tensor([False]))
    assert mirrored[0, [0, 2, 1, 3]].tolist() == pytest.approx(logits[0].tolist(), abs=1e-5)
    # The volume itself is not symmetric: its two sides' classes differ.
    assert abs(float(logits[0, 1] - logits[0, 2])) > 1e-2
    assert one_pass[0].tolist() != pytest.approx(logits[0].tolist(), abs=1e-3)


def test_the_candidates_are_the_region_s_strongest_echoes_each_refined():
    model = HandDetector(SHAPE).eval()
    third = (16.2, 10.3, 10.6)  # a weak echo on the right
    volume = np.maximum(two_bowls(LEFT, RIGHT, 1.0, 2.0), bowl(third, 0.5).astype(np.float32))
    volumes = model.standardised(torch.from_numpy(volume)[None, None])
    for both, expected in ((False, [RIGHT, LEFT, third]), (True, [LEFT])):
        voxels, echoes = model.candidates(volumes, torch.tensor([both]))
        positions = model.refined(volumes.flatten(1), voxels.reshape(1, -1, 3)).reshape(2, -1, 3).numpy()
        found = echoes[0] > NO_CANDIDATE
        # The left hand's candidates, strongest first; with both hands up only the left half's.
        assert positions[0][found[0].numpy()][: len(expected)] == pytest.approx(np.array(expected), abs=0.02)
        if both:
            assert (positions[0][found[0].numpy()][:, 0] <= SHAPE[1] // 2).all()
            assert positions[1][0] == pytest.approx(RIGHT, abs=0.02)


def test_the_shift_is_bounded_and_the_loss_follows_the_candidate_nearest_the_palm():
    model = HandDetector(SHAPE).eval()
    with torch.no_grad():
        model.candidate_head[2].bias.copy_(torch.tensor([0.0, 1e3, -1e3, 1e3]))
        logits, positions, scores, shifts = model.detect(torch.from_numpy(two_bowls(LEFT, RIGHT, 1.0, 2.0))[None, None])
    assert shifts[0, 0, 0].tolist() == pytest.approx(list(SHIFT_BOUND[:1]) + [-SHIFT_BOUND[1], SHIFT_BOUND[2]])
    # The heat map's pull at full weight and sharp: still within the crop.
    torch.manual_seed(2)
    with torch.no_grad():
        model.heat_weight.fill_(1e3)
        for layer in model.heat:
            if isinstance(layer, torch.nn.Conv3d):
                layer.weight.normal_(0.0, 30.0)
        _, _, _, shifts = model.detect(torch.from_numpy(two_bowls(LEFT, RIGHT, 1.0, 2.0))[None, None])
    limit = torch.tensor(SHIFT_BOUND) + torch.tensor([CROP_HALF[1], CROP_HALF[2], CROP_HALF[0]]) + 0.5
    assert bool((shifts.abs() <= limit + 1e-4).all())
    assert bool((shifts.abs() > torch.tensor(SHIFT_BOUND) + 0.1).any())

    to_mm = GridMillimetres(GridGeometry())
    positions = torch.tensor([[[0.0, 5.0, 5.0], [10.0, 20.0, 8.0], [30.0, 40.0, 12.0]]]).expand(1, 2, 3, 3)
    shifts = torch.zeros(1, 2, 3, 3)
    shifts[0, 0, 1] = torch.tensor([0.5, -1.0, 0.25])
    palm = positions[0, 0, 1] + shifts[0, 0, 1]
    classes, logits = torch.tensor([1]), torch.tensor([[-20.0, 20.0, -20.0, -20.0]])
    true_palms = torch.stack([palm, palm])[None]
    right = torch.tensor([[[-20.0, 20.0, -20.0]] * 2])
    wrong = torch.tensor([[[20.0, -20.0, -20.0]] * 2])
    # Scored for the nearest candidate, whose shift is on the palm: nothing to learn.
    assert float(detector_loss(logits, positions, right, shifts, classes, true_palms, to_mm)) < 1e-6
    # Scored for another: its cross-entropy; a shift off the palm: position_weight per mm.
    assert float(detector_loss(logits, positions, wrong, shifts, classes, true_palms, to_mm)) == pytest.approx(40.0)
    off = true_palms.clone()
    off[0, 0, 0] += 1.0
    distance = float((to_mm(off[0, 0]) - to_mm(palm)).norm())
    assert float(detector_loss(logits, positions, right, shifts, classes, off, to_mm, 0.01)) == pytest.approx(
        0.01 * distance, rel=1e-3)
