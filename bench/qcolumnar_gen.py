#!/usr/bin/env python3
"""Generates a synthetic event table for the qcolumnar benchmark.

  bench/qcolumnar_gen.py OUT.csv [--rows 5000000] [--seed 7]

Columns (with a header row), RFC 4180 quoting where needed, LF line ends:
  ts        ISO 8601 UTC timestamp with milliseconds, non-decreasing
  event_id  sorted integer id with small random gaps
  user_id   integer, skewed towards small ids
  price     decimal with two places, log-normal
  qty       small integer
  category  one of 24 names, Zipf-like frequencies
  country   two-letter code, skewed
  status    ok / error / retry / timeout
  message   free text of 3 to 9 words, sometimes with a comma (then quoted)
The output is deterministic for a given seed and row count.
"""
import argparse
import datetime
import math
import random
import sys

CATEGORIES = [
    "books", "electronics", "garden", "toys", "grocery", "beauty", "sports", "automotive",
    "music", "movies", "health", "jewelry", "shoes", "kitchen", "office", "pets",
    "baby", "tools", "outdoor", "games", "software", "crafts", "luggage", "watches",
]
COUNTRIES = ["US", "DE", "FR", "GB", "JP", "IN", "BR", "CA", "IT", "ES", "NL", "SE", "PL", "MX", "AU",
             "KR", "CH", "BE", "AT", "NO", "DK", "FI", "IE", "PT", "CZ", "GR", "HU", "RO", "TR", "ZA"]
STATUS = ["ok", "error", "retry", "timeout"]
STATUS_W = [90, 5, 4, 1]


def make_words(rng, n):
    onsets = ["b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "st", "tr", "pl", "gr"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ou", "ea"]
    codas = ["", "n", "r", "s", "t", "l", "nd", "st", "ck"]
    words = set()
    while len(words) < n:
        k = rng.choice([1, 2, 2, 3])
        words.add("".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas) for _ in range(k)))
    return sorted(words)


def zipf_weights(n, s=1.1):
    return [1.0 / (i + 1) ** s for i in range(n)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    words = make_words(rng, 3000)
    word_w = zipf_weights(len(words), 1.05)
    cat_w = zipf_weights(len(CATEGORIES), 0.9)
    cty_w = zipf_weights(len(COUNTRIES), 1.2)
    t = datetime.datetime(2024, 3, 1, 8, 0, 0, tzinfo=datetime.timezone.utc)
    ms = 0
    event_id = 1_000_000_000
    chunk = 100_000
    with open(args.out, "w", newline="") as f:
        f.write("ts,event_id,user_id,price,qty,category,country,status,message\n")
        done = 0
        while done < args.rows:
            n = min(chunk, args.rows - done)
            cats = rng.choices(CATEGORIES, cat_w, k=n)
            ctys = rng.choices(COUNTRIES, cty_w, k=n)
            sts = rng.choices(STATUS, STATUS_W, k=n)
            msg_words = rng.choices(words, word_w, k=n * 9)
            out = []
            for i in range(n):
                ms += int(rng.expovariate(1 / 6.0))
                ts = (t + datetime.timedelta(milliseconds=ms)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
                event_id += rng.randint(1, 3)
                user = int(rng.paretovariate(1.2) * 1000) % 2_000_000 + 1
                price = math.exp(rng.gauss(3.2, 1.1))
                qty = min(20, int(rng.expovariate(0.5)) + 1)
                k = rng.randint(3, 9)
                msg = " ".join(msg_words[i * 9:i * 9 + k])
                if rng.random() < 0.08:
                    msg = msg.replace(" ", ", ", 1)
                if "," in msg:
                    msg = '"' + msg + '"'
                out.append(f"{ts},{event_id},{user},{price:.2f},{qty},{cats[i]},{ctys[i]},{sts[i]},{msg}\n")
            f.write("".join(out))
            done += n
            print(f"\r{done:,} rows", end="", file=sys.stderr)
    print(file=sys.stderr)


if __name__ == "__main__":
    main()
