"""python -m soilstep: the soilstep command."""

import sys

from .cli import main

sys.exit(main())
