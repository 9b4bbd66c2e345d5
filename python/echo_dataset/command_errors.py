"""How the command-line tools end on bad input: one line naming the problem
on the error stream and exit status 1, no traceback."""

import os
import sys

from .grid_geometry import GridFileError
from .model_file import ModelFileError
from .training_set import DatasetError

INPUT_ERRORS = (DatasetError, GridFileError, ModelFileError)


def run_command(program, main, arguments=None):
    try:
        main(arguments)
    except INPUT_ERRORS as error:
        print(f"{program}: {error}", file=sys.stderr)
        sys.exit(1)
    except BrokenPipeError:
        # The reader of standard output went away (e.g. head): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        sys.exit(130)
