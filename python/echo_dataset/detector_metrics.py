"""Validation figures of a hand detector: the confusion matrix, per-class
precision and recall, and the palm position error in mm per hand side."""

import numpy as np


def confusion_matrix(true_classes, predicted_classes, class_count):
    """Rows the labelled class, columns the predicted one."""
    matrix = np.zeros((class_count, class_count), dtype=np.int64)
    np.add.at(matrix, (np.asarray(true_classes), np.asarray(predicted_classes)), 1)
    return matrix


def ratio(numerator, denominator):
    return float(numerator / denominator) if denominator else None


def class_figures(matrix, class_names):
    """Per class: precision, recall and the number of labelled samples
    (precision or recall None when nothing was predicted or labelled)."""
    figures = {}
    for k, name in enumerate(class_names):
        figures[name] = {"precision": ratio(matrix[k, k], matrix[:, k].sum()),
                         "recall": ratio(matrix[k, k], matrix[k, :].sum()),
                         "samples": int(matrix[k, :].sum())}
    return figures


def palm_errors_mm(grid, true_classes, true_palms, predicted_palms):
    """Per hand side, the median and 90th percentile of the distance in mm
    between predicted and labelled palm, over the samples where that hand is
    present; palms [n, 2, 3] in grid indices (left, right)."""
    classes = np.asarray(true_classes)
    present = np.stack([(classes & 1) != 0, (classes & 2) != 0], axis=1)
    distances = np.linalg.norm(grid.positions_mm(predicted_palms) - grid.positions_mm(true_palms), axis=-1)
    errors = {}
    for side, name in enumerate(("left", "right")):
        values = distances[present[:, side], side]
        errors[name] = {"hands": int(values.size),
                        "median_mm": float(np.median(values)) if values.size else None,
                        "p90_mm": float(np.percentile(values, 90)) if values.size else None}
    return errors
