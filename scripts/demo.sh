#!/usr/bin/env bash
# Sets up, makes a small synthetic scene in runs/demo, trains the tree method on it (about half a
# minute) and applies the saved model bundle in every routing mode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p runs/demo
build/make_scene runs/demo --height 32 --width 32 --bands 16 --classes 4
build/orvane grovecmd --data runs/demo/scene.mat --gt runs/demo/scene_gt.mat --epochs 200 --forests 2 \
  --leaf_forests 2 --base_filters 16 --num_filters 4 --val_interval 10 --min_epochs 60 --lr 1e-3 \
  --ssm_epochs 60 --d_model 16 --out-dir runs/demo
build/orvane predict --data runs/demo/scene.mat --gt runs/demo/scene_gt.mat --model runs/demo/ruru_models.pkl \
  --out-dir runs/demo
