# The same measurements as bench_speed, made with PyTorch on the
# reference networks of tests/fixtures/gen/nets_golden.py. bench_speed runs it with /usr/bin/python3:
#
#   python3 bench/torch_speed.py step HEIGHT WIDTH BANDS CLASSES REPEATS
#       one training step (forward, loss, backward, AdamW step) of HyperspectralNet on a random
#       scene, and one evaluation forward; prints "step S eval S peak MIB threads N"
#   python3 bench/torch_speed.py train DATA.mat GT.mat EPOCHS OUT_DIR
#       the flat training command for EPOCHS epochs (reference in flat_train_golden.py) with the
#       command's default network and learning rate; prints "peak MIB threads N"
import os
import resource
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures", "gen"))
saved_argv = sys.argv
sys.argv = [saved_argv[0], os.devnull]  # nets_golden writes its own records on import
import nets_golden as nets  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402

sys.argv = saved_argv


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def step(h, w, bands, classes, repeats):
    torch.manual_seed(0)
    net = nets.HyperspectralNet(num_bands=bands, num_classes=classes)
    optimiser = torch.optim.AdamW(net.parameters(), lr=1e-4, weight_decay=1e-4)
    criterion = nn.CrossEntropyLoss(ignore_index=0)
    x = torch.rand(1, bands, h, w)
    labels = torch.randint(0, classes, (1, h, w))

    def train_step():
        optimiser.zero_grad()
        loss = criterion(net(x), labels)
        loss.backward()
        optimiser.step()
        loss.item()

    def eval_forward():
        with torch.no_grad():
            net(x).sum().item()

    def median_time(f):
        f()
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    net.train()
    s = median_time(train_step)
    net.eval()
    e = median_time(eval_forward)
    print(f"step {s:.4f} eval {e:.4f} peak {peak_mib():.1f} threads {torch.get_num_threads()}", flush=True)


def train(data, gt, epochs, out_dir):
    import flat_train_golden as flat
    with tempfile.TemporaryDirectory() as scene:
        os.symlink(os.path.abspath(data), os.path.join(scene, "scene.mat"))
        os.symlink(os.path.abspath(gt), os.path.join(scene, "scene_gt.mat"))
        flat.run(scene, out_dir, epochs, lr=1e-4, net=dict(num_filters=8, num_blocks=3, base_filters=32))
    print(f"peak {peak_mib():.1f} threads {torch.get_num_threads()}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "step":
        step(*(int(a) for a in sys.argv[2:7]))
    else:
        train(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
