"""PNGs of a training run: the learning curves and the confusion matrix."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the headless back end)


def plot_learning_curves(history, path):
    epochs = [entry["epoch"] for entry in history]
    figure, (losses, accuracy) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
    losses.plot(epochs, [entry["loss"] for entry in history], "o-", label="training")
    losses.plot(epochs, [entry["val_loss"] for entry in history], "s-", label="validation")
    losses.set(title="Loss per epoch", xlabel="epoch", ylabel="loss (cross-entropy + palm term)")
    losses.legend()
    accuracy.plot(epochs, [100 * entry["val_accuracy"] for entry in history], "s-", color="C1")
    accuracy.set(title="Validation accuracy (held-out recordings)", xlabel="epoch",
                 ylabel="accuracy (%)", ylim=(0, 100))
    for axes in (losses, accuracy):
        axes.grid(alpha=0.3)
        axes.xaxis.get_major_locator().set_params(integer=True)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def plot_confusion_matrix(matrix, class_names, path):
    figure, axes = plt.subplots(figsize=(5.5, 4.5), layout="constrained")
    image = axes.imshow(matrix, cmap="Blues")
    figure.colorbar(image, ax=axes, label="frames")
    ticks = range(len(class_names))
    axes.set_xticks(ticks, class_names)
    axes.set_yticks(ticks, class_names)
    axes.set(title="Confusion matrix, validation frames", xlabel="predicted class",
             ylabel="labelled class")
    for row in ticks:
        for column in ticks:
            value = matrix[row][column]
            axes.text(column, row, str(value), ha="center", va="center",
                      color="white" if value > 0.5 * matrix.max() else "black")
    figure.savefig(path, dpi=100)
    plt.close(figure)
