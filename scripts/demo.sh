#!/usr/bin/env bash
# Sets up, makes a small synthetic scene in runs/demo and trains on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target orvane make_scene
mkdir -p runs/demo
build/make_scene runs/demo --height 32 --width 32 --bands 16 --classes 4
build/orvane train --data runs/demo/scene.mat --gt runs/demo/scene_gt.mat --epochs 60 --lr 1e-3 --out-dir runs/demo
