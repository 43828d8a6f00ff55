#!/usr/bin/env python3
"""Two bootvar.Clients in two threads, each on a bootvard of its own, 5,000
get_uri calls each: how many answers came from the other service (0 since the
calls take turns under the package's lock; 193 of 300 before). Run it with the
installed package on the path:

  PYTHONPATH=/opt/bootvar/lib/python3/dist-packages /usr/bin/python3 scripts/clients-threads-figure.py
"""
import threading

import bootvar

CALLS = 5000

with bootvar.Bootvard() as a, bootvar.Bootvard() as b:
    a.store_set("BOOT", 0, "flash0:/a.bin", swid="first")
    b.store_set("BOOT", 0, "flash0:/b.bin", swid="second")
    wrong = []

    def ask(service, expected):
        c = service.client()
        for _ in range(CALLS):
            got = c.get_uri("BOOT")
            if got != expected:
                wrong.append(got)

    threads = [threading.Thread(target=ask, args=(a, ("flash0:/a.bin", "first"))),
               threading.Thread(target=ask, args=(b, ("flash0:/b.bin", "second")))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%d wrong of %d" % (len(wrong), 2 * CALLS))
