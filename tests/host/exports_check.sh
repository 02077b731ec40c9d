#!/bin/sh
# The plugin library exports REALPluginMain and nothing else.
set -eu
exports=$(nm -D --defined-only "$1" | awk '{print $3}' | sort -u)
if [ "$exports" != "REALPluginMain" ]; then
    echo "expected only REALPluginMain to be exported, got:"
    echo "$exports"
    exit 1
fi
