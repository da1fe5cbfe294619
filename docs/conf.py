"""Sphinx configuration of the soilstep documentation site.

Build it with ``python -m sphinx -W --keep-going -b html docs docs/_build/html`` after
``python -m pip install '.[docs]'``; add ``-D plot_gallery=0`` to skip running the gallery's
examples while editing pages. Nothing is fetched from the network while building: the
examples and the validation figures run on the installed package and write their figures
locally, and the pages load nothing from the network either (MathJax comes with the site).
"""

from __future__ import annotations

import logging
import re
import sys
from pathlib import Path

import soilstep

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "soilstep"
author = "the soilstep developers"
copyright = "the soilstep developers"
release = soilstep.__version__
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    # MathJax served from the site's own _static folder, and a check that no page loads a
    # script from another host: the site works offline.
    "sphinx-mathjax-offline",
    "offline_check",
    "matplotlib.sphinxext.plot_directive",
    "sphinx_gallery.gen_gallery",
    "stubdoc",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "_validation", "Thumbs.db", ".DS_Store", "examples/README.txt",
                    "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip",
                    "auto_examples/*.md5", "auto_examples/*.codeobj.json",
                    "sg_execution_times.rst", "auto_examples/sg_execution_times.rst"]
root_doc = "index"

# Markdown pages: $...$ and $$...$$ for equations, ::: fences for directives, definition lists.
myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3
myst_dmath_double_inline = True

# API reference: numpydoc sections, members in source order, no autosummary tables of members.
autodoc_default_options = {"members": True, "member-order": "bysource"}
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
# NumPy's array-like is a long union of private types; signatures show its name instead.
autodoc_type_aliases = {"npt.ArrayLike": "numpy.typing.ArrayLike"}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# Gallery: each example runs at build time; a failing example fails the build.
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "show_memory": False,
    "min_reported_time": 1,
    # The page of execution times loads its table scripts from CDNs: a page that does not
    # read offline. The times still go to the console.
    "write_computation_times": False,
}

# Figures of the validation page: scripts in _validation/, run at build time.
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 110)]
plot_rcparams = {"figure.dpi": 110}

html_theme = "furo"
html_title = f"soilstep {release}"
html_static_path: list[str] = []
html_show_sourcelink = False

# scikit-fem reports every basis and assembly at INFO; the gallery's examples make many.
logging.getLogger("skfem").setLevel(logging.WARNING)


# Within a union (``npt.ArrayLike | None``) autodoc writes an alias as
# ``TypeAliasForwardRef('numpy.typing.ArrayLike')``: the name alone reads.
_ALIAS_REPR = re.compile(r"TypeAliasForwardRef\('([^']*)'\)")


def _plain_aliases(app, what, name, obj, options, signature, return_annotation):
    return tuple(text and _ALIAS_REPR.sub(r"\1", text) for text in (signature, return_annotation))


def setup(app):
    app.connect("autodoc-process-signature", _plain_aliases)
