#!/usr/bin/env python3
"""Writes an orders table's schema and CSV for trying pwk by hand on a big,
rich table: dates, times, decimals with places, reals of both widths, an
array, five keys, two memos and a BLOB; accented text, zero bytes inside
strings and memos, and empty values.

    tests/pwk/make_orders.py DIR [ROWS]

writes DIR/orders.schema.json and DIR/orders.csv (ROWS rows, 60000 unless
given). The values are made from the row number alone, so two runs give the
same files.
"""
import base64
import json
import os
import sys

SCHEMA = {
    "fields": [
        {"name": "ID", "type": "int32"},
        {"name": "CUSTOMER", "type": "int32"},
        {"name": "DAY", "type": "date"},
        {"name": "AT", "type": "time"},
        {"name": "PRICE", "type": "decimal", "digits": 9, "places": 2},
        {"name": "RATE", "type": "decimal", "digits": 7, "places": 4},
        {"name": "QTY", "type": "int16"},
        {"name": "WEIGHT", "type": "real32"},
        {"name": "SCORE", "type": "real64"},
        {"name": "FLAGS", "type": "byte"},
        {"name": "PARTS", "type": "uint16", "dimensions": [3]},
        {"name": "CITY", "type": "string", "size": 20},
        {"name": "CODE", "type": "cstring", "size": 12},
        {"name": "TAG", "type": "pstring", "size": 10},
    ],
    "keys": [
        {"name": "BY_ID", "components": ["ID"], "unique": True},
        {"name": "BY_CUSTOMER", "components": ["CUSTOMER", "DAY", "ID"]},
        {"name": "BY_CITY", "components": ["CITY", "-ID"], "nocase": True, "exclude_null": True},
        {"name": "BY_DAY", "components": ["-DAY", "AT"]},
        {"name": "BY_PRICE", "components": ["PRICE", "ID"], "index": True},
    ],
    "memos": [{"name": "NOTES", "size": 2000}, {"name": "RAWNOTE", "size": 300, "raw": True}],
    "blobs": [{"name": "PHOTO"}],
}

CITIES = ["Orléans", "Zürich", "São Paulo", "Tallinn", "Cork", "Málaga", "Kraków", "Ærø", ""]
WORDS = ["café", "naïve", "façade", "crème brûlée", "smörgåsbord", "€ 12", "quote \"x\"", "a,b", "line\nbreak"]


def quote(value):
    """CSV quoting: every value in quotes when it holds a comma, quote, line end or zero byte."""
    if any(c in value for c in ",\"\n\r\0") or value != value.strip():
        return '"' + value.replace('"', '""') + '"'
    return value


def shortest(x):
    """A real as export writes it: the shortest form that reads back, no ".0" on whole numbers."""
    text = repr(x)
    return text[:-2] if text.endswith(".0") else text


def day_iso(n):
    """2020-01-01 plus n % 2000 days."""
    import datetime
    return (datetime.date(2020, 1, 1) + datetime.timedelta(days=n % 2000)).isoformat()


def row(i):
    customer = 9000 + i % 997
    empty = i % 13 == 0
    price = f"{(i * 7919) % 10000000 / 100:.2f}"
    if i % 5 == 0:
        price = "-" + price
    rate = f"{(i * 31) % 1000000 / 10000:.4f}"
    weight = shortest((i % 1000) / 8)  # exact in single precision
    score = shortest((i * 0.001) + 52.493)
    at = f"{i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 100:02d}"
    city = CITIES[i % len(CITIES)]
    code = f"C{i % 100000:05d}"
    tag = f"t\0{i % 10}" if i % 11 == 0 else f"T{i % 1000}"
    notes = "" if empty else f"{WORDS[i % len(WORDS)]} #{i}" + ("\0tail" if i % 7 == 0 else "")
    rawnote = "" if i % 3 else f"raw {i}"
    photo = "" if i % 4 else base64.b64encode(bytes((i + k) % 256 for k in range(i % 50 + 1))).decode()
    fields = [
        str(i), str(customer), "" if empty else day_iso(i), at, price, rate, str(i % 30000 - 15000),
        weight, score, str(i % 256), str(i % 65536), str((i * 3) % 65536), "0" if empty else "7",
        city, code, tag, notes, rawnote, photo,
    ]
    return ",".join(quote(f) for f in fields)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    folder = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) == 3 else 60000
    with open(os.path.join(folder, "orders.schema.json"), "w", encoding="utf-8") as out:
        json.dump(SCHEMA, out, ensure_ascii=False, indent=1)
    header = ["ID", "CUSTOMER", "DAY", "AT", "PRICE", "RATE", "QTY", "WEIGHT", "SCORE", "FLAGS",
              "PARTS[1]", "PARTS[2]", "PARTS[3]", "CITY", "CODE", "TAG", "NOTES", "RAWNOTE", "PHOTO"]
    with open(os.path.join(folder, "orders.csv"), "w", encoding="utf-8", newline="") as out:
        out.write(",".join(header) + "\n")
        for i in range(1, rows + 1):
            out.write(row(i) + "\n")


if __name__ == "__main__":
    main()
