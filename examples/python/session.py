#!/usr/bin/env python3
"""One short session through the etabul package (pip install ./python).

    python3 examples/python/session.py

The library is found as the package says: ETABUL_LIBRARY, else the system's
search (libETabul.so.1 on the loader's path, ETabul.dll on Windows).
"""

import datetime
import sys
import uuid

import etabul

PLAN_STUDIO = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")


def main() -> int:
    print("ETabul library %d.%d.%d" % etabul.library_version())
    with etabul.Session(number=31, code="PYDEMO", version=(2, 1, 0, 7), application=PLAN_STUDIO,
                        database_name="invoices") as session:
        session.log(100, "opened the invoices")
        session.log(101, {"format": "PDF", "pages": 3})
        session.log(102, "a long edit", usage=datetime.timedelta(seconds=90),
                    load=datetime.timedelta(seconds=4), save=datetime.timedelta(hours=2))
        for _ in range(3):
            session.inc_counter(103, text="printed")
        session.assert_(False, 104, "total does not match", data=b"\x01\x02")
        with session.snapshot(force=True) as snapshot:
            snapshot.set("open documents", 4)
        flushed = session.flush()
    print("flushed" if flushed else "flush failed")
    return 0 if flushed else 1


if __name__ == "__main__":
    sys.exit(main())
