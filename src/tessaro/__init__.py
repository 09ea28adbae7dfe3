"""Tessaro native acceleration layer: ``tessaro._json`` and ``tessaro._plancore``."""

# The packaging metadata reads this line; keep it a plain string literal.
__version__ = "0.1.0"
