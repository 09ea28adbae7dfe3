"""Tessaro native acceleration layer: ``tessaro._json`` and ``tessaro._plancore``."""
