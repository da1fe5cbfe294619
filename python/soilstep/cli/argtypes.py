"""Value types of the command line's options: each reads one option's text and says in one
line what it accepts when the text will not do."""

from __future__ import annotations

import argparse
import math

__all__ = ["positive_int", "positive_float", "number", "number_list", "strain_fraction",
           "ratio_at_least_one", "FRACTION_HINT"]

# Strains are fractions everywhere in soilstep; a strain above 1 is nearly always a percentage.
FRACTION_HINT = "(a fraction: 0.15 is 15 %)"


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def number_list(text: str) -> list[float]:
    try:
        values = [float(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers") \
            from None
    if not values or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers")
    return values


def strain_fraction(text: str) -> float:
    """A strain as a fraction, above 0 and at most 1."""
    value = positive_float(text)
    if value > 1.0:
        raise argparse.ArgumentTypeError(f"{text} is more than 1 {FRACTION_HINT}")
    return value


def ratio_at_least_one(text: str) -> float:
    """A ratio of at least 1 (an overconsolidation ratio)."""
    value = positive_float(text)
    if value < 1.0:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return value
