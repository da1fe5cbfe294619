"""Numeric CSV tables with ``#`` comment lines and unit lines, read into arrays.

The lab files and the path files are both read here. The comment lines and the header are
read line by line; the rows below are read in blocks by NumPy, which holds the values in
one preallocated array. A block NumPy cannot take as it is (a blank or comment line, a
quoted value, a bad value) is read again line by line with the csv module, which either
reads it or says which line and column are wrong.

Text is UTF-8 (with or without a byte-order mark). A comment line that is not UTF-8 is read
as Latin-1, so that a degree sign or a µ written by an older program does no harm; the
header and the rows must be UTF-8, and a file in UTF-16 is named as such.

Unit lines (``# key: value`` or ``# key = value``, any case):

- ``strain``, ``strains``, ``strain unit(s)``, ``unit(s)``: ``%`` (``percent``, ``pct``) or
  ``fraction`` (``fractions``, ``-``, ``1``, ``none``): the unit of every strain column;
- ``stress``, ``stresses``, ``stress unit(s)``: ``kPa``, the only unit of stresses.

Any other comment whose key has the word unit in it, or whose key is one of the table's
columns and whose value is a unit (``# eps_a: %``), is refused rather than ignored.
"""

from __future__ import annotations

import csv
import io
import math
import re
from collections.abc import Callable, Collection, Iterator, Sequence
from dataclasses import dataclass
from typing import BinaryIO

import numpy as np

PERCENT = {"%", "percent", "pct"}
FRACTION = {"fraction", "fractions", "-", "1", "none"}
STRESS_UNITS = {"kpa"}
_OTHER_UNITS = {"mpa", "pa", "gpa", "psi", "psf", "ksf", "kn/m2", "kn/m^2", "bar", "mm/mm",
                "m/m", "‰"}

_STRAIN_KEYS = {"strain", "strains", "strain unit", "strain units"}
_STRESS_KEYS = {"stress", "stresses", "stress unit", "stress units"}
_GENERIC_KEYS = {"unit", "units"}

ACCEPTED = "'# strain: %' or '# strain: fraction' for every strain column (stresses in kPa)"

_BLOCK = 1 << 16  # bytes of rows read at a time: big enough for NumPy, small beside the table


def strain_factor(unit: str | None, where: str, error: type[Exception]) -> float | None:
    """0.01 for percent, 1 for fractions, None for no unit; ``error`` for another word."""
    if unit is None:
        return None
    text = str(unit).strip().lower()
    if text in PERCENT:
        return 0.01
    if text in FRACTION:
        return 1.0
    raise error(f"{where}: strain unit {unit!r} is neither '%' nor 'fraction'; write "
                f"{ACCEPTED}")


@dataclass
class Table:
    """What :func:`read_table` read: ``values[j]`` holds column ``names[j]`` of every row
    (only the columns asked for); ``lines`` the line number of each row when asked for."""

    source: str
    header: list[str]
    header_line: int
    names: list[str]
    values: np.ndarray
    lines: np.ndarray | None
    strain_factor: float | None


class _Reader:
    def __init__(self, source: str, error: type[Exception], strain_unit: str | None,
                 wording: tuple[str, str]) -> None:
        self.source = source
        self.not_numeric, self.not_finite = wording
        self.error = error
        self.argument = strain_unit
        self.factor = strain_factor(strain_unit, source, error)
        self.said: tuple[int, str] | None = None  # the unit line: its number and its unit
        self.columns: set[str] = set()

    # -- text

    def decode(self, raw: bytes, number: int) -> str:
        raw = raw.rstrip(b"\r\n")
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as failure:
            if raw.lstrip().startswith(b"#"):
                return raw.decode("latin-1")  # a comment: any single-byte text will do
            byte = raw[failure.start]
            raise self.error(
                f"{self.source}:{number}: not UTF-8 text (0x{byte:02x}, byte "
                f"{failure.start + 1} of the line); save the file as UTF-8") from None

    def check_first_line(self, raw: bytes) -> bytes:
        if raw.startswith((b"\xff\xfe", b"\xfe\xff")):
            raise self.error(f"{self.source}: the file is UTF-16 text; save it as UTF-8")
        if b"\x00" in raw:
            raise self.error(f"{self.source}: the file holds NUL bytes, so it is UTF-16 text or "
                             "no text at all (a spreadsheet?); save it as CSV in UTF-8")
        return raw[3:] if raw.startswith(b"\xef\xbb\xbf") else raw

    # -- comment lines

    def comment(self, text: str, number: int) -> None:
        body = text.strip()[1:]
        key, sep, value = body.partition(":")
        if not sep:
            key, sep, value = body.partition("=")
        if not sep:
            return
        words = " ".join(re.split(r"[\s_]+", key.strip().lower()))
        unit = value.strip().lower()
        where = f"{self.source}:{number}"
        if words in _STRAIN_KEYS or (words in _GENERIC_KEYS and unit not in STRESS_UNITS):
            said = strain_factor(value, where, self.error)
            if self.factor is not None and said != self.factor:
                if self.said is not None:
                    raise self.error(f"{where}: strains in {value.strip()}, but line "
                                     f"{self.said[0]} says {self.said[1]}")
                raise self.error(f"{where}: the file says strains are in {value.strip()}, "
                                 f"the argument says {self.argument}")
            self.factor = said
            self.said = (number, value.strip())
        elif words in _STRESS_KEYS or words in _GENERIC_KEYS:
            if unit not in STRESS_UNITS:
                raise self.error(f"{where}: stress unit {value.strip()!r}: stresses are read "
                                 "in kPa; convert them, and write '# stress: kPa' or nothing")
        elif ("unit" in words.split() or "units" in words.split()
              or (key.strip().lower() in self.columns
                  and (unit in PERCENT or unit in FRACTION or unit in STRESS_UNITS
                       or unit in _OTHER_UNITS))):
            raise self.error(f"{where}: unit line {body.strip()!r} is not understood; write "
                             f"{ACCEPTED}")

    # -- rows

    def parse_line(self, text: str, number: int, header: list[str],
                   use: Sequence[int]) -> list[float] | None:
        """Values of one line's used columns; None for a blank or comment line."""
        stripped = text.strip()
        if not stripped:
            return None
        if stripped.startswith("#"):
            self.comment(text, number)
            return None
        fields = next(csv.reader([text]))
        if len(fields) != len(header):
            raise self.error(f"{self.source}:{number}: {len(fields)} values, but the header "
                             f"names {len(header)} columns")
        out = []
        for j in use:
            column, field = header[j], fields[j].strip()
            if not field:
                raise self.error(f"{self.source}:{number}: column {column!r} has no value")
            try:
                value = float(field)
            except ValueError:
                raise self.error(f"{self.source}:{number}: column {column!r} "
                                 f"{self.not_numeric}: {field!r}") from None
            if not math.isfinite(value):
                raise self.error(f"{self.source}:{number}: column {column!r} "
                                 f"{self.not_finite}: {field!r}")
            out.append(value)
        return out


def _fast_block(blob: bytes, count: int, width: int, use: Sequence[int]) -> np.ndarray | None:
    """The used columns of ``count`` whole rows as (count, len(use)), or None where any line
    is not a plain row of finite numbers (left to the line-by-line reading)."""
    try:
        text = blob.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if len(use) < width:
        # NumPy does not count the columns it skips: every row must have the header's.
        codes = np.frombuffer(blob, dtype=np.uint8)
        ends = np.flatnonzero(codes == 10)
        if ends.size < count:
            ends = np.append(ends, codes.size)
        commas = np.cumsum(codes == 44, dtype=np.int64)[ends]
        if np.any(np.diff(commas, prepend=0) != width - 1):
            return None
    try:
        block = np.loadtxt(io.StringIO(text), delimiter=",", comments=None, dtype=float,
                           ndmin=2, usecols=None if len(use) == width else tuple(use))
    except ValueError:
        return None
    if block.shape != (count, len(use)) or not np.isfinite(block).all():
        return None  # a blank line NumPy skipped, or a value to be named
    return block


def _blocks(handle: BinaryIO) -> Iterator[tuple[bytes, int]]:
    """The rest of the file in blocks of whole lines, with their number of lines."""
    carry = b""
    while True:
        chunk = handle.read(_BLOCK)
        data = carry + chunk
        if not chunk:
            if data:
                yield data, data.count(b"\n") + (not data.endswith(b"\n"))
            return
        cut = data.rfind(b"\n") + 1
        carry = data[cut:]
        if cut:
            yield data[:cut], data.count(b"\n", 0, cut)


def _count_lines(path: str) -> int:
    count = 1
    with open(path, "rb") as handle:
        while chunk := handle.read(1 << 20):
            count += chunk.count(b"\n")
    return count


def _open(path: str) -> tuple[BinaryIO, int]:
    """The file as a binary stream of lines ending in newline, and an upper bound of its
    number of lines. A file whose lines end in a bare carriage return (an old Mac format) is
    translated in memory."""
    handle = open(path, "rb")
    first = handle.readline()
    if b"\r" not in first.rstrip(b"\r\n"):
        handle.seek(0)
        return handle, _count_lines(path)
    with handle:
        data = handle.read()
    data = (first + data).replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return io.BytesIO(data), data.count(b"\n") + 1


def read_table(path: str, *, error: type[Exception],
               columns: Callable[[list[str], str], tuple[list[str], list[int]]],
               strain_columns: Callable[[str], bool], known: Collection[str] = (),
               strain_unit: str | None = None, keep_lines: bool = False,
               wording: tuple[str, str] = ("is not numeric", "is not a finite number")) -> Table:
    """Read a numeric CSV table.

    ``columns(header, where)`` checks the header line and returns the names to give the
    header's fields and the indices of the columns to read. The columns for which
    ``strain_columns(name)`` is true are strains: scaled to fractions by the unit line (or
    ``strain_unit``), and refused when none says a unit and they exceed 1 in magnitude.
    ``known`` names the columns a unit line might name before the header; ``wording`` says
    that a value is not a number and not finite. Raises ``error`` naming the file and line;
    OSError when the file cannot be read.
    """
    reader = _Reader(path, error, strain_unit, wording)
    reader.columns = {name.lower() for name in known}
    stream, upper = _open(path)
    with stream as handle:
        header: list[str] | None = None
        number = 0
        for raw in handle:
            number += 1
            if number == 1:
                raw = reader.check_first_line(raw)
            text = reader.decode(raw, number)
            stripped = text.strip()
            if not stripped:
                continue
            if stripped.startswith("#"):
                reader.comment(text, number)
                continue
            fields = [f.strip() for f in next(csv.reader([text]))]
            names, use = columns(fields, f"{path}:{number}")
            header, header_line = names, number
            reader.columns |= {n.lower() for n in names}
            break
        if header is None:
            raise error(f"{path}: no header line of column names")
        values = np.empty((len(use), max(upper - number, 0)))
        lines = (np.empty(values.shape[1], dtype=np.int32 if upper < 2**31 else np.int64)
                 if keep_lines else None)
        row = 0
        for blob, count in _blocks(handle):
            fast = _fast_block(blob, count, len(header), use)
            if fast is not None:
                values[:, row:row + count] = fast.T
                if lines is not None:
                    lines[row:row + count] = np.arange(number + 1, number + 1 + count)
                row += count
                number += count
                continue
            for raw in blob.split(b"\n")[:count]:
                number += 1
                parsed = reader.parse_line(reader.decode(raw, number), number, header, use)
                if parsed is None:
                    continue
                values[:, row] = parsed
                if lines is not None:
                    lines[row] = number
                row += 1
    values = values[:, :row]
    if lines is not None:
        lines = lines[:row]
    strains = [j for j, i in enumerate(use) if strain_columns(header[i])]
    if reader.factor is None:
        for j in strains:
            largest = float(np.abs(values[j]).max()) if row else 0.0
            if largest > 1.0:
                raise error(
                    f"{path}: column {header[use[j]]!r} holds strains up to {largest:g}, more "
                    "than 1 as fractions; if they are in percent, add the line '# strain: %' "
                    "above the header (or '# strain: fraction' if they are fractions)")
    elif reader.factor != 1.0:
        for j in strains:
            values[j] *= reader.factor
    return Table(path, header, header_line, [header[i] for i in use], values, lines,
                 reader.factor)


def canonical_names(fields: list[str], known: Sequence[str], where: str,
                    error: type[Exception]) -> list[str]:
    """Header fields with a known name written in another case given the known spelling;
    ``error`` for an empty name, a name given twice or two names that differ only in case."""
    lower = {name.lower(): name for name in known}
    names = []
    for i, field in enumerate(fields):
        if not field:
            raise error(f"{where}: column {i + 1} has no name")
        name = lower.get(field.lower(), field)
        for j, earlier in enumerate(names):
            if earlier == name and fields[j] == field:
                raise error(f"{where}: column {field!r} appears twice")
            if earlier.lower() == name.lower():
                raise error(f"{where}: columns {fields[j]!r} and {field!r} differ only in "
                            "case; keep one")
        names.append(name)
    return names
