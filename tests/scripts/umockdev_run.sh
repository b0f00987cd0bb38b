#!/bin/sh
# Runs a test program of the real Linux backends in a umockdev sandbox: the
# preload library shows it the testbed's /sys and /dev. Under AddressSanitizer
# the preload library comes before the sanitizer's runtime in the library
# list, which the sanitizer accepts once told not to insist on coming first.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
