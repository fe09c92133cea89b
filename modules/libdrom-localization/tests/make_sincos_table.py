#!/usr/bin/env python3.11
"""Writes src/exact_sincos_table.hpp: the fast sin/cos path's table.

Point k is the single float nearest k/64, except that the points nearest pi/2 and pi are the
floats nearest those, so the cosine and the sine cancel against a table value no larger than
the result itself. Each sine and cosine is split in three: a 29-bit head and a 24-bit middle
(whose products with a single float are exact) and a tail for the bits after them, rounded to
single precision like the middle, which it represents exactly.

Each row also carries, for sine and cosine, how far (in ulp of the result) the rounded estimate
may stand from a rounding midpoint before the row gives it to the C library:
  acceptance = 1/2 - (library margin) - (estimate error bound)
The library margin is twice the farthest distance from a midpoint at which glibc 2.36 was seen
to round away from the correctly rounded value on the row's floats (`sincos_exhaustive --rows`,
printed to 5 decimals), and at least 2^-10. The estimate error bound is twice the largest, over
the row's floats, of the rounding error model of the correction terms (see errorModel).

Run: python3.11 make_sincos_table.py > ../src/exact_sincos_table.hpp
"""
import math
import struct
import sys

import mpmath

mpmath.mp.prec = 400
STEPS_PER_UNIT = 64
LAST = 201  # round(float(pi) * 64)
LIBRARY_MARGIN_FLOOR = 2.0**-10

# Per row: the farthest distance from a midpoint (ulp) at which the library rounded away from
# the correctly rounded value, for sine and cosine.
SEEN_SIN = [
    0.00002, 0.00015, 0.00039, 0.00095, 0.00141, 0.00149, 0.00302, 0.00497, 0.01532, 0.01529,
    0.01532, 0.01543, 0.01543, 0.01508, 0.01519, 0.01523, 0.01506, 0.00742, 0.00729, 0.00748,
    0.00748, 0.00733, 0.00746, 0.00723, 0.00722, 0.00725, 0.00739, 0.00740, 0.00699, 0.00703,
    0.00721, 0.00734, 0.00723, 0.00679, 0.00359, 0.00349, 0.00340, 0.00343, 0.00330, 0.00319,
    0.00316, 0.00349, 0.00314, 0.00317, 0.00319, 0.00325, 0.00340, 0.00332, 0.00307, 0.00323,
    0.00326, 0.00293, 0.00297, 0.00305, 0.00280, 0.00365, 0.00306, 0.00274, 0.00327, 0.00302,
    0.00273, 0.00257, 0.00307, 0.00317, 0.00262, 0.00290, 0.00276, 0.00230, 0.00217, 0.00204,
    0.00210, 0.00179, 0.00165, 0.00198, 0.00172, 0.00166, 0.00165, 0.00148, 0.00134, 0.00163,
    0.00107, 0.00133, 0.00156, 0.00125, 0.00113, 0.00091, 0.00089, 0.00100, 0.00070, 0.00076,
    0.00083, 0.00064, 0.00043, 0.00031, 0.00023, 0.00032, 0.00015, 0.00018, 0.00006, 0.00005,
    0.00003, 0.00012, 0.00003, 0.00014, 0.00017, 0.00026, 0.00024, 0.00029, 0.00024, 0.00066,
    0.00061, 0.00082, 0.00077, 0.00077, 0.00093, 0.00079, 0.00109, 0.00087, 0.00116, 0.00128,
    0.00134, 0.00136, 0.00174, 0.00159, 0.00180, 0.00168, 0.00177, 0.00192, 0.00182, 0.00159,
    0.00210, 0.00193, 0.00208, 0.00180, 0.00195, 0.00221, 0.00221, 0.00276, 0.00242, 0.00235,
    0.00218, 0.00201, 0.00311, 0.00263, 0.00336, 0.00286, 0.00259, 0.00326, 0.00286, 0.00342,
    0.00280, 0.00251, 0.00325, 0.00354, 0.00279, 0.00343, 0.00326, 0.00346, 0.00340, 0.00307,
    0.00325, 0.00291, 0.00301, 0.00299, 0.00287, 0.00314, 0.00325, 0.00264, 0.00634, 0.00661,
    0.00715, 0.00714, 0.00706, 0.00707, 0.00636, 0.00699, 0.00703, 0.00654, 0.00695, 0.00709,
    0.00708, 0.00681, 0.00734, 0.00653, 0.00746, 0.01421, 0.01440, 0.01443, 0.01465, 0.01472,
    0.01508, 0.01546, 0.01461, 0.01480, 0.00491, 0.00227, 0.00160, 0.00116, 0.00064, 0.00018,
    0.00002, 0.00000
]
SEEN_COS = [
    0.00003, 0.00008, 0.00018, 0.00023, 0.00032, 0.00035, 0.00040, 0.00043, 0.00064, 0.00070,
    0.00069, 0.00073, 0.00079, 0.00085, 0.00086, 0.00085, 0.00088, 0.00131, 0.00137, 0.00134,
    0.00138, 0.00139, 0.00150, 0.00158, 0.00149, 0.00162, 0.00169, 0.00171, 0.00174, 0.00168,
    0.00182, 0.00174, 0.00177, 0.00174, 0.00214, 0.00208, 0.00265, 0.00251, 0.00241, 0.00269,
    0.00282, 0.00300, 0.00307, 0.00278, 0.00304, 0.00310, 0.00295, 0.00314, 0.00308, 0.00267,
    0.00316, 0.00321, 0.00323, 0.00314, 0.00318, 0.00315, 0.00303, 0.00324, 0.00336, 0.00324,
    0.00343, 0.00321, 0.00336, 0.00339, 0.00330, 0.00299, 0.00341, 0.00690, 0.00678, 0.00685,
    0.00729, 0.00652, 0.00674, 0.00685, 0.00717, 0.00719, 0.00728, 0.00734, 0.00661, 0.00720,
    0.00728, 0.00729, 0.00710, 0.00693, 0.01169, 0.01471, 0.01450, 0.01534, 0.01514, 0.01468,
    0.01521, 0.01508, 0.01512, 0.00559, 0.00289, 0.00217, 0.00114, 0.00144, 0.00075, 0.00018,
    0.00000, 0.00000, 0.00021, 0.00018, 0.00113, 0.00114, 0.00273, 0.00334, 0.00592, 0.01490,
    0.01470, 0.01510, 0.01447, 0.01416, 0.01514, 0.01494, 0.01485, 0.01311, 0.00730, 0.00749,
    0.00734, 0.00725, 0.00712, 0.00714, 0.00716, 0.00725, 0.00717, 0.00719, 0.00734, 0.00703,
    0.00655, 0.00615, 0.00685, 0.00681, 0.00658, 0.00344, 0.00281, 0.00343, 0.00285, 0.00272,
    0.00332, 0.00317, 0.00330, 0.00338, 0.00323, 0.00284, 0.00314, 0.00294, 0.00270, 0.00317,
    0.00303, 0.00279, 0.00279, 0.00249, 0.00306, 0.00372, 0.00365, 0.00380, 0.00354, 0.00343,
    0.00319, 0.00313, 0.00272, 0.00325, 0.00276, 0.00232, 0.00330, 0.00249, 0.00223, 0.00224,
    0.00237, 0.00204, 0.00191, 0.00231, 0.00188, 0.00204, 0.00159, 0.00176, 0.00168, 0.00179,
    0.00157, 0.00189, 0.00121, 0.00154, 0.00143, 0.00116, 0.00072, 0.00093, 0.00070, 0.00078,
    0.00092, 0.00047, 0.00055, 0.00047, 0.00040, 0.00046, 0.00043, 0.00024, 0.00018, 0.00000,
    0.00005, 0.00000
]


def nearest_float(value):
    return struct.unpack("<f", struct.pack("<f", float(value)))[0]


def float_bits(f):
    return struct.unpack("<I", struct.pack("<f", f))[0]


def from_float_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def float_below(value):
    """The largest single float not above a positive value."""
    f = nearest_float(value)
    return from_float_bits(float_bits(f) - 1) if f > value else f


def head29(d):
    bits = struct.unpack("<Q", struct.pack("<d", d))[0] & ~((1 << 24) - 1)
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def split(value):
    hi = float(value)
    head = head29(hi)
    middle = hi - head  # exact: the low 24 bits of hi
    tail = nearest_float(value - mpmath.mpf(hi))
    assert mpmath.mpf(head) + mpmath.mpf(middle) == mpmath.mpf(hi)
    assert nearest_float(middle) == middle
    assert tail == 0.0 or abs(tail) >= 2.0**-126  # a normal single float
    return head, middle, tail


HALF_PI, PI = nearest_float(mpmath.pi / 2), nearest_float(mpmath.pi)


def point(k):
    if k == round(HALF_PI * STEPS_PER_UNIT):
        return HALF_PI
    if k == LAST:
        return PI
    return nearest_float(mpmath.mpf(k) / STEPS_PER_UNIT)


def row_floats(k):
    """Sample single floats of row k: an even grid, its ends, and the floats next to a zero."""
    lo = max(0.0, (k - 0.5) / STEPS_PER_UNIT)
    hi = PI if k == LAST else (k + 0.5) / STEPS_PER_UNIT
    samples = {nearest_float(lo + (hi - lo) * i / 4000) for i in range(4001)}
    for zero in (0.0, HALF_PI, PI):
        if lo <= zero <= hi:
            bits = float_bits(zero)
            samples.update(from_float_bits(b) for b in range(max(0, bits - 64), bits + 64))
    return [x for x in samples if 0 < x <= PI and lo <= x and (x < hi or k == LAST)]


def error_model(lead, other, h, value):
    """Rounding error of the correction terms, in units of 2^-53 |value| (at least an ulp).

    lead * (cos h - 1) carries at most 5 roundings, other * (sin h - h) at most 7, and the three
    sums that gather them with the exact parts 3 more; the single-precision tails are off by at
    most 2^-25 of themselves, that is 2^-78 of lead and of other * h; everything else is below
    2^-100.
    """
    a = abs(lead) * h * h / 2
    b = abs(other) * abs(h) ** 3 / 6
    tails = 2.0**-25 * (abs(lead) + abs(other * h))
    return (8 * a + 10 * b + tails) / abs(value)


def acceptance(k, a, s, c, function):
    estimate = 0.0
    for x in row_floats(k):
        h = x - a  # exact: single floats within a factor two
        if function == "sin":
            e = error_model(s, c, h, math.sin(x))
        else:
            e = error_model(c, s, h, math.cos(x))
        estimate = max(estimate, e)
    seen = (SEEN_SIN if function == "sin" else SEEN_COS)[k]
    library = max(2 * (seen + 1e-5), LIBRARY_MARGIN_FLOOR)
    return float_below(0.5 - library - 2 * estimate), library, 2 * estimate


def main():
    half_pi_row, pi_row = round(HALF_PI * STEPS_PER_UNIT), LAST
    out = []
    out.append("#pragma once")
    out.append("// Generated by tests/make_sincos_table.py: the sine and cosine of the fast sin/cos")
    out.append("// path's table points as head + middle + tail, and how near a rounding midpoint each")
    out.append("// row accepts an estimate. Do not edit by hand.")
    out.append("")
    out.append("namespace libdrom::localization::detail {")
    out.append("")
    out.append("struct SinCosPoint {")
    out.append("  double sin_head, cos_head;")
    out.append("  // The middles are exact in single precision (at most 24 bits); the tails are rounded")
    out.append("  // to it, which costs under 2^-77 of the value.")
    out.append("  float sin_middle, cos_middle;")
    out.append("  float sin_tail, cos_tail;")
    out.append("  // Largest |residual| / ulp accepted; a rounding midpoint is at 1/2.")
    out.append("  float sin_acceptance, cos_acceptance;")
    out.append("  // The row's point less k / kSinCosStepsPerUnit: nonzero on the two rows whose points")
    out.append("  // are the single floats nearest pi/2 and pi.")
    out.append("  float point_shift;")
    out.append("};")
    out.append("")
    out.append(f"inline constexpr int kSinCosStepsPerUnit = {STEPS_PER_UNIT};")
    out.append(f"alignas(64) inline constexpr SinCosPoint kSinCosTable[{LAST + 1}] = {{")
    worst = {"sin": (1.0, 0), "cos": (1.0, 0)}
    for k in range(LAST + 1):
        a = point(k)
        assert a == k / STEPS_PER_UNIT or k in (half_pi_row, pi_row)
        sin_a, cos_a = mpmath.sin(mpmath.mpf(a)), mpmath.cos(mpmath.mpf(a))
        s, c = split(sin_a), split(cos_a)
        accept = {}
        for function in ("sin", "cos"):
            accept[function], library, estimate = acceptance(k, a, float(sin_a), float(cos_a),
                                                             function)
            worst[function] = min(worst[function], (accept[function], k))
        fields = [float.hex(s[0]), float.hex(c[0])]
        fields += [float.hex(v) + "f" for v in (s[1], c[1], s[2], c[2])]
        fields += [float.hex(accept["sin"]) + "f", float.hex(accept["cos"]) + "f"]
        shift = a - k / STEPS_PER_UNIT
        assert nearest_float(shift) == shift  # Sterbenz: two single floats within a factor two
        fields += [float.hex(shift) + "f"]
        out.append("    {" + ", ".join(fields) + "},")
    out.append("};")
    out.append("")
    out.append("}  // namespace libdrom::localization::detail")
    print("\n".join(out))
    print(f"smallest acceptance: sin {worst['sin']}, cos {worst['cos']}", file=sys.stderr)


if __name__ == "__main__":
    main()
