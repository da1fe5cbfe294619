"""What lab files and path files share: unit lines, header case, text encodings, line ends,
line numbers in long files and the memory a read takes."""

import tracemalloc

import numpy as np
import pytest

from soilstep import element_tests
from soilstep.lab import LabData

# Each reader: its header, the strain column, and the total strains it read, by column.
LAB = ("eps_a,q", "eps_a")
PATH = ("eps_11,sigma_22,sigma_33", "eps_11")


def read_lab(path):
    data = LabData.from_csv(path)
    return {name: data[name] for name in data}


def read_path(path):
    steps = element_tests.read_path(path)
    strain = np.cumsum([s.strain_increment for s in steps], axis=0)
    return {"eps_11": strain[:, 0], "n": np.array([s.n_increments for s in steps])}


READERS = [pytest.param(read_lab, LAB, id="lab"), pytest.param(read_path, PATH, id="path")]


def table(header, strains, comments=""):
    """A table of the reader's columns: the strains, and the other columns constant."""
    extra = "," + ",".join(["100"] * header.count(","))
    return comments + header + "\n" + "".join(f"{e}{extra}\n" for e in strains)


def write(tmp_path, content, name="t.csv"):
    path = tmp_path / name
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    return path


@pytest.mark.parametrize("read, columns", READERS)
@pytest.mark.parametrize("comments, expected", [
    ("# strain: %\n", [0.0, 0.05, 0.15]),
    ("# Units: %\n", [0.0, 0.05, 0.15]),
    ("# strain_unit = pct\n", [0.0, 0.05, 0.15]),
    ("# strain: fraction\n", [0.0, 5.0, 15.0]),  # said, so taken as written
    ("# stress: kPa\n# strain: %\n", [0.0, 0.05, 0.15]),
    # Free comments that are no unit lines.
    ("# date: 2024-05-01\n# strain rate: 0.1 %/min\n# cell pressure: 200 kPa\n# strain: %\n",
     [0.0, 0.05, 0.15]),
])
def test_unit_lines(tmp_path, read, columns, comments, expected):
    header, strain = columns
    values = read(write(tmp_path, table(header, [0, 5, 15], comments)))
    np.testing.assert_allclose(values[strain], expected, rtol=1e-15)


@pytest.mark.parametrize("read, columns", READERS)
@pytest.mark.parametrize("comments, message", [
    ("", r"t\.csv: column '{strain}' holds strains up to 15, more than 1 as fractions; if they "
         r"are in percent, add the line '# strain: %' above the header"),
    ("# units: mm\n", r"t\.csv:1: strain unit ' mm' is neither '%' nor 'fraction'"),
    ("# stress: MPa\n", r"t\.csv:1: stress unit 'MPa': stresses are read in kPa"),
    ("# {strain}: %\n", r"t\.csv:1: unit line '{strain}: %' is not understood; write "
                        r"'# strain: %' or '# strain: fraction'"),
    ("# unit of time: s\n", r"t\.csv:1: unit line 'unit of time: s' is not understood"),
    ("# strain: %\n# strain: fraction\n", r"t\.csv:2: strains in fraction, but line 1 says %"),
])
def test_percent_strains_without_a_unit_line_and_unknown_unit_lines_are_refused(
        tmp_path, read, columns, comments, message):
    header, strain = columns
    path = write(tmp_path, table(header, [0, 5, 15], comments.format(strain=strain)))
    with pytest.raises(ValueError, match=message.format(strain=strain)) as caught:
        read(path)
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize("read, columns", READERS)
def test_a_header_in_another_case_is_matched_and_a_name_in_two_cases_refused(
        tmp_path, read, columns):
    header, strain = columns
    values = read(write(tmp_path, "# strain: %\n" + table(header.upper(), [0, 2])))
    np.testing.assert_allclose(values[strain], [0.0, 0.02])
    twice = header + "," + strain.upper()
    with pytest.raises(ValueError, match=rf"t\.csv:1: columns '{strain}' and "
                                         rf"'{strain.upper()}' differ only in case"):
        read(write(tmp_path, table(twice, [0, 0.01])))


def test_a_path_reads_its_increments_column_in_any_case(tmp_path):
    path = write(tmp_path, "Eps_11,SIGMA_22,Sigma_33,Increments\n0.01,0,0,3\n0.02,0,0,2\n")
    assert read_path(path)["n"].tolist() == [3, 2]


@pytest.mark.parametrize("read, columns", READERS)
@pytest.mark.parametrize("content", [
    b"\xef\xbb\xbf# strain: %\r\n{header}\r\n0,1,1\r\n\r\n2,1,1\r\n",  # BOM, CRLF, blank line
    b"# strain: %\r{header}\r0,1,1\r2,1,1\r",  # bare carriage returns (an old Mac format)
    b"# cell at 20 \xb0C (Latin-1)\n# strain: %\n{header}\n0,1,1\n# \xb5m\n2,1,1",
])
def test_line_ends_byte_order_marks_and_latin_1_comments(tmp_path, read, columns, content):
    header, strain = columns
    fields = header.count(",") + 1
    content = content.replace(b"{header}", header.encode())
    content = content.replace(b",1,1", b",1" * (fields - 1))
    np.testing.assert_allclose(read(write(tmp_path, content))[strain], [0.0, 0.02])


@pytest.mark.parametrize("read, columns", READERS)
@pytest.mark.parametrize("content, message", [
    (b"{header}\n0,1,1\n0.01,\xb0,1\n", r"t\.csv:3: not UTF-8 text \(0xb0, byte 6 of the "
                                        r"line\); save the file as UTF-8"),
    (b"{header},T \xb0C\n0,1,1,20\n", r"t\.csv:1: not UTF-8 text"),
    ("{header}\n0,1,1\n".encode("utf-16"), r"t\.csv: the file is UTF-16 text; save it as UTF-8"),
])
def test_a_file_that_is_not_utf8_is_named_with_its_encoding(tmp_path, read, columns, content,
                                                             message):
    header = columns[0]
    fields = header.count(",") + 1
    content = content.replace(b"{header}", header.encode())
    content = content.replace(b",1,1", b",1" * (fields - 1))
    if b"\x00" in content:  # the UTF-16 one, encoded after the replacements
        text = "{header}\n0" + ",1" * (fields - 1) + "\n"
        content = text.replace("{header}", header).encode("utf-16")
    with pytest.raises(ValueError, match=message):
        read(write(tmp_path, content))


@pytest.mark.parametrize("read, columns", READERS)
def test_long_files_name_the_right_line(tmp_path, read, columns):
    # Blocks of rows are read at once; a blank line and a comment deep in the file, and a bad
    # value after them, must still be counted and named by their own line.
    header, strain = columns
    rows = [f"{k * 1e-5:.5f}" + ",1" * header.count(",") for k in range(40_000)]
    rows[20_000] = ""
    rows[25_000] = "# a note"
    values = read(write(tmp_path, "\n".join([header] + rows) + "\n"))
    assert values[strain].size == 40_000 - 2
    assert values[strain][-1] == pytest.approx(0.39999)
    rows[30_000] = rows[30_000].replace(",1", ",abc", 1)
    with pytest.raises(ValueError, match=r"t\.csv:30002: column '\w+' is not (numeric|a number)"):
        read(write(tmp_path, "\n".join([header] + rows) + "\n"))


@pytest.mark.parametrize("read, header", [(LabData.from_csv, LAB[0]),
                                          (element_tests.read_path, PATH[0])])
def test_a_large_file_is_read_in_less_than_twice_its_size(tmp_path, read, header):
    # A table of realistic rows: values of seven digits, about 30 characters a row.
    n = 100_000
    rng = np.random.default_rng(3)
    data = np.column_stack([np.linspace(0.0, 0.15, n)]
                           + [100.0 + rng.random(n) for _ in range(header.count(","))])
    path = tmp_path / "large.csv"
    with open(path, "w") as out:
        out.write(header + ",time\n")
        np.savetxt(out, np.column_stack([data, np.arange(n)]), fmt="%.7g", delimiter=",")
    size = path.stat().st_size
    tracemalloc.start()
    try:
        read(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2 * size, f"{peak / size:.2f} times the file's size"
