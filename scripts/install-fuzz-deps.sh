#!/usr/bin/env bash
# What `make fuzz` needs beyond the normal build: clang with its libFuzzer
# runtime. Kept apart from the normal set so that ordinary builds and CI do
# not install a second compiler.
exec bash "$(dirname "$0")/install-deps.sh" --fuzz
