# Reads a CAN trace with python-can's ASC reader and prints one line per
# frame: time stamp, identifier, x for a 29-bit identifier (else -),
# direction, channel (0-based) and the data in hex.
import sys

import can

with can.ASCReader(sys.argv[1]) as reader:
    for m in reader:
        print("%.6f %X %s %s %s %s" % (m.timestamp, m.arbitration_id, "x" if m.is_extended_id else "-",
                                       "Rx" if m.is_rx else "Tx", m.channel, m.data.hex().upper() or "-"))
