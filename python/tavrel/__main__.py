"""`python -m tavrel`: the `tavrel` command."""

from tavrel.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
