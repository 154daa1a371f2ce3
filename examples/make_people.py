#!/usr/bin/env python3
"""Writes people.csv, the example data of the README walk: a few thousand
made-up people, the same on every run (a fixed linear congruential sequence),
with commas, quotes and line ends inside some notes to show CSV quoting."""
import sys

FIRST = ["Ada", "Bruno", "Chiara", "Dmitri", "Elif", "Farid", "Greta", "Hugo", "Ines", "Jonas",
         "Keiko", "Lars", "Mira", "Nils", "Olga", "Pablo", "Quinn", "Rosa", "Sven", "Tariq",
         "Ursula", "Viktor", "Wanda", "Xavier", "Yara", "Zeno"]
LAST = ["Abbott", "Berg", "Costa", "Dahl", "Eriksen", "Fischer", "Garcia", "Horvat", "Ivanova",
        "Jensen", "Kowalski", "Lindqvist", "Moreau", "Novak", "Olsen", "Petrov", "Quist", "Rossi",
        "Schmidt", "Tanaka", "Ulrich", "Varga", "Weber", "Yilmaz", "Zimmer"]
CITIES = ["Oslo", "Lisbon", "Tallinn", "Porto", "Graz", "Turku", "Ghent", "Brno", "Bergen", "Cork",
          "Split", "Lyon", ""]
NOTES = ["", "", "", "prefers email", "called twice, left a message",
         "moved from \"the old office\", new address pending", "allergic to nuts, peanuts, almonds",
         "first line\nsecond line"]


def main(path, count=3000):
    state = 20261222

    def pick(items):
        nonlocal state
        state = (state * 1103515245 + 12345) % 2147483648
        return items[(state >> 8) % len(items)]

    def quote(text):
        if any(c in text for c in ',"\r\n'):
            return '"' + text.replace('"', '""') + '"'
        return text

    with open(path, "w", newline="") as out:
        out.write("ID,FIRST,LAST,CITY,EMAIL,BORN,SCORE,NOTES\n")
        for number in range(1, count + 1):
            first, last = pick(FIRST), pick(LAST)
            email = f"{first}.{last}{number}@example.org".lower()
            born = 1940 + pick(range(66))
            score = pick(range(1000)) / 8
            row = [str(number), first, last, pick(CITIES), email, str(born), "%.17g" % score, pick(NOTES)]
            out.write(",".join(quote(field) for field in row) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "people.csv")
