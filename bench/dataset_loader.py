#!/usr/bin/python3
"""Reads a training set through VolumeDataset and a DataLoader with 0, 2 and
4 workers and reports samples per second and each worker's resident memory
(all of it, and the part of its own: anonymous pages). The volumes are read
once before timing, so the figures are those of a warm page cache. --threads:
torch's threads (1 by default), which also read a batch's samples at once
when there are no workers.
Usage: bench/dataset_loader.py INDEX_OR_DATASET... [--log both] [--batch-size 16] [--threads 1]"""

import argparse
import os
import sys
import time

import torch
from torch.utils.data import DataLoader

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from echo_dataset import VolumeDataset  # noqa: E402


def memory_mib(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["RssAnon"][0]) / 1024


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return [int(child) for child in file.read().split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("inputs", nargs="+")
    parser.add_argument("--log", default="true", choices=["false", "true", "both"])
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--threads", type=int, default=1)
    options = parser.parse_args()
    log = {"false": False, "true": True, "both": "both"}[options.log]
    dataset = VolumeDataset(options.inputs if len(options.inputs) > 1 else options.inputs[0], log=log)
    dataset.validate()
    torch.set_num_threads(options.threads)
    for _ in DataLoader(dataset, batch_size=options.batch_size):
        pass
    print(f"{len(dataset)} samples of {dataset[0][0].numel() * 4 / 1e6:.2f} MB, batches of {options.batch_size}, "
          f"{options.threads} torch threads")
    print("| workers | samples/s | RSS per worker (own) | RSS of the main process |")
    print("|---|---|---|---|")
    for workers in (0, 2, 4):
        loader = DataLoader(dataset, batch_size=options.batch_size, shuffle=True, num_workers=workers,
                            generator=torch.Generator().manual_seed(0))
        start, worker_memory = time.perf_counter(), []
        for batch, _ in enumerate(loader):
            if batch == len(loader) // 2:
                worker_memory = [memory_mib(pid) for pid in children(os.getpid())]
        rate = len(dataset) / (time.perf_counter() - start)
        main_rss, _ = memory_mib(os.getpid())
        per_worker = ("-" if not worker_memory else
                      f"{max(m[0] for m in worker_memory):.0f} MiB ({max(m[1] for m in worker_memory):.0f} MiB)")
        print(f"| {workers} | {rate:.0f} | {per_worker} | {main_rss:.0f} MiB |")


if __name__ == "__main__":
    main()
