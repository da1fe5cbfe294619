"""A check of the built site: no page loads a script from another host.

The site is read offline (from a checkout, an installed wheel's documentation, a machine
without a network): a script fetched from elsewhere, MathJax from a CDN say, leaves its
equations as raw TeX there. After an HTML build every page's ``<script src=...>`` is read,
and one with a host of its own is a warning, which ``-W`` turns into a failed build.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any
from urllib.parse import urlparse

from sphinx.application import Sphinx
from sphinx.util import logging

logger = logging.getLogger(__name__)

_SCRIPT = re.compile(r"<script\b[^>]*?\bsrc\s*=\s*([\"'])(.*?)\1", re.IGNORECASE | re.DOTALL)


def remote(source: str) -> bool:
    """Whether a script's source names a host (``https://...``, ``//host/...``)."""
    parsed = urlparse(source.strip())
    return bool(parsed.netloc) or parsed.scheme not in ("", "file")


def remote_scripts(html: str) -> list[str]:
    """The sources of the scripts a page loads from another host."""
    return [match.group(2) for match in _SCRIPT.finditer(html) if remote(match.group(2))]


def check_pages(app: Sphinx, exception: BaseException | None) -> None:
    if exception is not None or app.builder.format != "html":
        return
    outdir = Path(app.outdir)
    for page in sorted(outdir.rglob("*.html")):
        for source in remote_scripts(page.read_text(encoding="utf-8", errors="replace")):
            logger.warning("%s loads a script from another host: %s (the page must work "
                           "offline: serve the script from _static)",
                           page.relative_to(outdir).as_posix(), source,
                           type="offline", subtype="script")


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("build-finished", check_pages)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
