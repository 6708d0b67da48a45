#!/usr/bin/env bash
# The devices of the Desktop demo (scripts/try.sh desktop), loaded into a
# private PulseAudio server that server.sh has started in DIR: two inputs,
# "Tone 440" and "Tone 660", each a steady sine tone. A tone is played by
# the server into a null sink of its own ("Tone 440 feed"), whose monitor is
# remapped as the input: such a source delivers its audio in short blocks
# as the recording asks, where the server's sine source hands over about
# two seconds at once. The default output stays "Idle".
#
#   demo.sh DIR
#
# pactl runs with its cookie in DIR, so nothing is written into HOME.
set -euo pipefail
dir=$(cd "${1:?directory}" && pwd)
export PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie"

for tone in 440 660; do
  pactl load-module module-null-sink sink_name="tone_${tone}_feed" rate=48000 \
    sink_properties="\"device.description='Tone $tone feed'\"" >/dev/null
  pactl load-module module-sine sink="tone_${tone}_feed" frequency="$tone" >/dev/null
  pactl load-module module-remap-source master="tone_${tone}_feed.monitor" source_name="tone_$tone" \
    source_properties="\"device.description='Tone $tone'\"" >/dev/null
done
pactl set-default-sink zoduraz_idle
