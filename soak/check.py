"""The soak's own check: a short soak with each fault that the application
can be told to make must fail, for that reason and no other.

- SOAK_CORRUPT: one answer of the plan altered in each worker, so W is at
  least 1 and at most the number of workers;
- SOAK_RAISE: one request of each worker fails in the handler (a 500), so E
  is at least 1 while W is 0;
- SOAK_LEAK: 2 KiB kept per request, so the RSS keeps growing after warm-up
  while W and E are 0.

    python soak/check.py [--seconds S]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKERS = 2
FAULTS = {
    "SOAK_CORRUPT": lambda r: 1 <= r["wrong"] <= WORKERS and r["server_errors"] == 0,
    "SOAK_RAISE": lambda r: r["wrong"] == 0 and 1 <= r["server_errors"] <= WORKERS,
    "SOAK_LEAK": lambda r: r["wrong"] == 0 and r["server_errors"] == 0
    and any("RSS still grows" in f for f in r["failures"]),
}
VALUES = {"SOAK_CORRUPT": "100", "SOAK_RAISE": "100", "SOAK_LEAK": "2048"}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=int, default=12)
    args = p.parse_args()
    bad = []
    for fault, expected in FAULTS.items():
        with tempfile.TemporaryDirectory(prefix="soak-check-") as tmp:
            result_file = Path(tmp, "result.json")
            env = dict(os.environ, **{fault: VALUES[fault]})
            proc = subprocess.run([sys.executable, str(HERE / "run.py"), "--seconds", str(args.seconds),
                                   "--workers", str(WORKERS), "--result", str(result_file)],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=args.seconds * 4 + 120)
            last = proc.stdout.strip().splitlines()[-1:] or ["(no output)"]
            result = json.loads(result_file.read_text()) if result_file.exists() else None
            found = proc.returncode == 1 and result is not None and expected(result)
            print(f"soak-check: {fault}={VALUES[fault]}: {'found' if found else 'NOT FOUND'}: {last[0]}")
            if not found:
                bad.append(fault)
                print(proc.stdout[-4000:])
    if bad:
        print(f"soak-check: FAILED: the soak did not fail as it should with {', '.join(bad)}")
        return 1
    print(f"soak-check: {len(FAULTS)} of {len(FAULTS)} faults found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
