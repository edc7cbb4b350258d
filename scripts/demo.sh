#!/usr/bin/env bash
# Installs what is missing, builds, makes a four-source model file with random weights,
# synthesises a short stereo clip and separates it with one thread per core, as many as the
# clip allows (five for its eight seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)"

demo=build/demo
mkdir -p "$demo"
build/make_model --sources 4 --seed 1 --out "$demo/model_4s.bin"
# Eight seconds: a plucked bass line against a tremolo chord.
sox -D -n -r 44100 -c 2 -b 16 "$demo/clip.wav" \
    synth 8 pluck A2 pluck E3 tremolo 3 60 vol 0.6
build/korvel_mt "$demo/model_4s.bin" "$demo/clip.wav" "$demo/stems" "$(nproc)"

echo
echo "Stems of $demo/clip.wav written to $(pwd)/$demo/stems:"
ls -1 "$demo/stems"
echo "The model has random weights: these stems are not a musical separation."
