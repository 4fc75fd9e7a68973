#!/usr/bin/env python3
"""Writes the seed corpus of config_fuzz: configuration descriptor sets, well
formed and malformed, one small binary file each, into fuzz/corpus/config_fuzz/;
and the seeds of driver_fuzz's waits and background streams, whose heads the
fuzzer would seldom hit on its own, into fuzz/corpus/driver_fuzz/."""

import pathlib
import struct


def interface(number, alternate, endpoints, cls=0xFF):
    return bytes([9, 4, number, alternate, endpoints, cls, 0, 0, 0])


def endpoint(address, attributes, size=64, interval=0):
    return bytes([7, 5, address, attributes]) + struct.pack("<H", size) + bytes([interval])


def hid():
    return bytes([9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x40, 0x00])


def class_specific(length=5):
    return bytes([length, 0x24]) + bytes(length - 2)


def configuration(*parts, interfaces=1, total=None):
    body = b"".join(parts)
    length = 9 + len(body) if total is None else total
    return bytes([9, 2]) + struct.pack("<H", length) + bytes([interfaces, 1, 0, 0x80, 50]) + body


def endpoints(first, count, attributes):
    return b"".join(endpoint(first + i, attributes) for i in range(count))


BULK_PAIR = interface(0, 0, 2) + endpoint(0x01, 2) + endpoint(0x81, 2)

SEEDS = {
    # Well formed.
    "bulk_pair": configuration(BULK_PAIR),
    "hid_between": configuration(interface(0, 0, 2), hid(), endpoint(0x01, 2), endpoint(0x81, 2)),
    "alternates": configuration(interface(0, 0, 0), interface(0, 1, 2), endpoint(0x01, 2),
                                endpoint(0x81, 2)),
    "two_interfaces": configuration(interface(0, 0, 1), endpoint(0x01, 2), interface(1, 0, 1),
                                    endpoint(0x82, 2), interfaces=2),
    "nine_interfaces": configuration(*(interface(i, 0, 0) for i in range(9)), interfaces=9),
    "isochronous": configuration(interface(0, 0, 0), interface(0, 1, 3), endpoint(0x81, 0x05),
                                 endpoint(0x02, 1, 1023, 1), endpoint(0x83, 1, 0x1400, 1)),
    "interrupt": configuration(interface(0, 0, 3), endpoint(0x81, 3, 8, 10),
                               endpoint(0x02, 3, 8, 10), endpoint(0x03, 0)),
    "twenty_endpoints": configuration(interface(0, 0, 20), endpoints(0x01, 20, 2)),
    "eleven_class_specific": configuration(interface(0, 0, 1),
                                           *(class_specific() for _ in range(11)),
                                           endpoint(0x81, 2)),
    "twelve_class_specific": configuration(interface(0, 0, 3),
                                           *(class_specific() for _ in range(12)),
                                           endpoints(0x81, 3, 2), interface(1, 0, 1),
                                           endpoint(0x02, 2), interfaces=2),
    "no_interface_count": configuration(BULK_PAIR, interfaces=0),
    "header_only": configuration(),
    # Malformed.
    "empty": b"",
    "short_header": configuration(BULK_PAIR)[:5],
    "header_length_zero": bytes([0]) + configuration(BULK_PAIR)[1:],
    "header_length_four": bytes([4]) + configuration(BULK_PAIR)[1:],
    "zero_length_descriptor": configuration(interface(0, 0, 2), endpoint(0x01, 2),
                                            bytes([0, 5, 0x81, 2, 64, 0, 0]), interface(1, 0, 0)),
    "one_byte_descriptor": configuration(interface(0, 0, 0), bytes([1, 0x24]), interface(1, 0, 0)),
    "truncated_endpoint": configuration(interface(0, 0, 2), endpoint(0x01, 2), bytes([7, 5, 0x81, 2])),
    "endpoint_runs_past_end": configuration(interface(0, 0, 1), bytes([0xFF, 5, 0x81, 2, 64, 0, 0])),
    "total_past_file": configuration(BULK_PAIR, total=0x1000),
    "total_below_header": configuration(BULK_PAIR, total=4),
    "bytes_past_total": configuration(interface(0, 0, 1), endpoint(0x01, 2))
    + interface(1, 0, 1) + endpoint(0x81, 2),
    "short_interface": configuration(bytes([5, 4, 0, 0, 1]), endpoint(0x01, 2), interface(1, 0, 1),
                                     endpoint(0x82, 2)),
    "short_endpoint": configuration(interface(0, 0, 2), bytes([4, 5, 0x01, 2]), endpoint(0x82, 2)),
    "more_declared_than_follow": configuration(interface(0, 0, 3), endpoint(0x01, 2),
                                               interface(1, 0, 2), endpoint(0x82, 2),
                                               endpoint(0x83, 2), interfaces=2),
    "endpoints_255": configuration(interface(0, 0, 255), endpoints(0x01, 30, 2)),
    "interface_at_end": configuration(BULK_PAIR, interface(1, 0, 4)),
}


# driver_fuzz: a head (command, then three bytes), then the driver's choices;
# past the input's end every choice is the well-behaved one. A listing asks
# for the interfaces four times (two choices each) before its open.
BOARDS_WAIT = bytes([0xC3, 0x0C])
# configure of the 130-byte file in the background: the low bits of the
# second byte pick the progress command, the next two waited for, cancelled
# (at the progress command's call the third byte picks, else at once),
# polled, or both.
def background(progress, how, call=0):
    return bytes([0xC4, 0x0C | how << 4 | progress, call, 5])

ENUMERATIONS = bytes(8)
ACCESS_DENIED = 7

DRIVER_SEEDS = {
    "wait_found": BOARDS_WAIT + bytes([3, 0]),
    "wait_refused_then_found": BOARDS_WAIT + bytes([3, 0]) + ENUMERATIONS + bytes([ACCESS_DENIED]),
    "wait_none_within_0": BOARDS_WAIT + bytes([0, 0, 1]),
    "background_waited": background(1, 0),
    "background_cancelled_at_once": background(0, 1),
    "background_cancelled_by_progress": background(1, 1, 1),
    "background_polled": background(1, 2),
    "background_cancelled_polled": background(1, 3),
    "background_progress_breaks": background(2, 0, 1),
    "background_progress_fails": background(3, 0),
    # The third frame's OUT transfer fails with the driver's error (the
    # choices of the listing, the open's requests and two frames before it).
    "background_frame_fails": background(1, 0) + bytes(48) + bytes([0x40, 0]),
}


def main():
    root = pathlib.Path(__file__).resolve().parent / "corpus"
    for target, seeds in (("config_fuzz", SEEDS), ("driver_fuzz", DRIVER_SEEDS)):
        folder = root / target
        folder.mkdir(exist_ok=True)
        for name, data in seeds.items():
            (folder / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
