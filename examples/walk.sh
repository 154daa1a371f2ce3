#!/bin/sh
# The walk of the README: builds the native driver and pwk, then creates a table
# from the bundled schema, imports the bundled CSV, lists the tables, describes
# the table, exports it in the order of a key, reads one record by key and
# checks the file. The file is build/native/walk/people.pwk, made anew each run.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh native
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target pwk HVPWKX
pwk=build/native/bin/pwk
mkdir -p build/native/walk
table='build/native/walk/people.pwk\!PEOPLE'
rm -f build/native/walk/people.pwk
step() {
  printf '\n$ pwk %s\n' "$*"
  "$pwk" "$@"
}
step create "$table" --schema examples/people.schema.json
step import "$table" examples/people.csv
step tables build/native/walk/people.pwk
step describe "$table"
printf '\n$ pwk export %s --key BY_NAME | head -5\n' "$table"
"$pwk" export "$table" --key BY_NAME | head -5
step count "$table" --key BY_CITY
step get "$table" --key BY_ID 42
step export "$table" --output build/native/walk/people.csv
if cmp -s build/native/walk/people.csv examples/people.csv; then
  echo "the export gives back examples/people.csv byte for byte"
else
  echo "the export differs from examples/people.csv" >&2
  exit 1
fi
step check build/native/walk/people.pwk
