# The measurements of bench_encoder made with PyTorch on the reference encoder of
# tests/fixtures/gen/nets_golden.py: one pretraining batch (512 pixels x 204 bands, forward,
# cross-entropy over 16 classes, backward, AdamW step) and the fingerprint map of a random
# 145 x 145 x 200 scene in 32-row chunks; best of REPEATS, and the peak resident memory.
#   /usr/bin/python3 bench/torch_encoder.py [REPEATS]
import sys
import time

import torch
import torch.nn.functional as F

from torch_speed import nets, peak_mib  # the reference networks, imported without their records


def best_of(repeats, f):
    f()
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    enc = nets.SpectralSSMEncoder()
    head = torch.nn.Linear(64, 16)
    optimizer = torch.optim.AdamW(list(enc.parameters()) + list(head.parameters()), lr=1e-3, weight_decay=1e-4)
    xb = torch.rand(512, 204, 1, 1) * 4000
    yb = torch.randint(0, 16, (512,))
    print(f"threads {torch.get_num_threads()}")

    # The branches' second convolutions alone (16 -> 16 filters) on one batch.
    for k in (7, 15, 31):
        x, w, b = torch.randn(512, 16, 204), torch.randn(16, 16, k) * 0.05, torch.randn(16)
        up = torch.randn(512, 16, 204)
        with torch.no_grad():
            fwd = best_of(repeats, lambda: F.conv1d(x, w, b, padding=k // 2))
        xr, wr, br = (t.clone().requires_grad_(True) for t in (x, w, b))
        both = best_of(repeats, lambda: (F.conv1d(xr, wr, br, padding=k // 2) * up).sum().backward())
        print(f"BENCH conv 16 -> 16, k {k:2d}, 512 x 204: forward   {fwd:8.4f} s   forward+backward {both:8.4f} s")

    def train_step():
        loss = F.cross_entropy(head(enc(xb).squeeze(-1).squeeze(-1)), yb)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()

    enc.train()
    step = best_of(repeats, train_step)
    print(f"BENCH training batch 512 x 204 (fwd+bwd+AdamW)   {step:8.4f} s   peak RSS {peak_mib():8.1f} MiB")

    scene = torch.rand(200, 145, 145) * 4000

    def fingerprint_map():
        fp_map = torch.zeros(145, 145, 64)
        with torch.no_grad():
            for start in range(0, 145, 32):
                chunk = scene[:, start:start + 32].unsqueeze(0)
                fp_map[start:start + 32] = enc(chunk).squeeze(0).permute(1, 2, 0)
        return fp_map

    enc.eval()
    fmap = best_of(max(1, repeats // 2), fingerprint_map)
    print(f"BENCH fingerprint map 145 x 145 x 200 (32 rows)   {fmap:8.4f} s   peak RSS {peak_mib():8.1f} MiB")


if __name__ == "__main__":
    main()
