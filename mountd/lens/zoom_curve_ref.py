#!/usr/bin/env python3
"""Reference of the zoom curves in double precision, written apart from the C++ code.

Prints, for each lens with a table, one line per position 0..last step:
    C <steps> <position> <z float32 bits hex> <k float32 bits hex>
and one line per wanted factor i/10 (rounded to float32, as the shared record holds it):
    S <steps> <i> <position found, -3 when none>
"""
import struct

TABLES = {
    1824: [0, 0, 596, 970, 1166, 1335, 1456, 1571, 1664, 1747, 1824, 1824],
    2432: [0, 0, 753, 1062, 1304, 1503, 1630, 1773, 1882, 1971, 2049, 2118, 2177, 2228, 2271, 2307,
           2339, 2366, 2391, 2412, 2432, 2432],
    2976: [0, 0, 860, 1275, 1560, 1756, 1903, 2025, 2124, 2210, 2285, 2354, 2423, 2480, 2529, 2572,
           2619, 2661, 2702, 2743, 2778, 2810, 2838, 2862, 2884, 2903, 2921, 2935, 2951, 2964, 2976, 2976],
}


def curve(steps, d):
    d = float(d)
    if steps == 1824:
        z = 1.6631e-9 * d ** 3 - 1.3293411e-6 * d ** 2 + 0.001811 * d + 1.026
        k = 1.22388e-9 * d ** 3 - 9.78259876e-7 * d ** 2 + 0.0013328272 * d + 1
    elif steps == 2432:
        if d > 1517:
            z = (8.0949187e-14 * d ** 5 - 7.65233e-10 * d ** 4 + 2.89058e-6 * d ** 3
                 - 0.005443622 * d ** 2 + 5.1116696 * d - 1910.7841)
            k = (6.06293889e-11 * d ** 4 - 4.79723657e-7 * d ** 3 + 0.00142807256 * d ** 2
                 - 1.88709768 * d + 936.22)
        else:
            z = 1.77148219e-6 * d ** 2 + 2.83359957e-6 * d + 1
            k = 1.19365988e-6 * d ** 2 + 1.90933567e-6 * d + 1
    else:
        if d > 2389:
            z = (2.9201317e-10 * d ** 4 - 3.0458717e-6 * d ** 3 + 0.011916839 * d ** 2
                 - 20.704211 * d + 13478.664)
            k = (1.270625e-12 * d ** 5 - 1.7250138e-8 * d ** 4 + 9.3682655e-5 * d ** 3
                 - 0.25438511 * d ** 2 + 345.36252 * d - 187533.26)
        else:
            z = (7.6432333e-13 * d ** 4 - 2.4359488e-9 * d ** 3 + 3.5510497e-6 * d ** 2
                 - 0.00057487854 * d + 1)
            k = (4.7966609e-13 * d ** 4 - 1.5287275e-9 * d ** 3 + 2.2285309e-6 * d ** 2
                 - 0.00036077631 * d + 1)
    return z, k


def float_bits(v):
    v = 1.0 if v <= 1 else v
    return struct.unpack('<I', struct.pack('<f', v))[0]


def as_float32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def search(steps, index, wanted):
    table = TABLES[steps]
    if index < 0 or index + 1 >= len(table):
        return -3
    for pos in range(table[index], table[index + 1] + 1):
        if abs(curve(steps, pos)[0] - wanted) < 0.04:
            return pos
    return -3


out = []
for steps in sorted(TABLES):
    for pos in range(steps + 1):
        z, k = curve(steps, pos)
        out.append('C %d %d %08x %08x' % (steps, pos, float_bits(z), float_bits(k)))
    for i in range(0, 10 * len(TABLES[steps]) + 1):
        wanted = as_float32(i / 10)
        out.append('S %d %d %d' % (steps, i, search(steps, int(wanted), wanted)))
print('\n'.join(out))
