#!/bin/sh
# Runs one Windows test program under wine with the settings the tests expect.
export WINEDEBUG=-all
export LANG=${LANG:-en_US.UTF-8}
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-pinewick}
exec wine "$@"
