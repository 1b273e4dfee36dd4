"""A short tour of the ledger from Python."""

import orlith

print(f"orlith {orlith.__version__}; engine linked: {orlith.engine_linked()}")
