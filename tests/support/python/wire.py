"""What the tests expect on the line and from the library, written from the
controller's and the library's documentation, never read from the sources:
a wrong table in the library then fails every suite that compares frames.

Frame byte k + 1 carries host value CHANNEL_ORDER[k] (frame byte 0 is the
start byte, 44 the end byte). The last group of five is 33, 25, 17, 9, 1,
not 33, 25, 17, 1, 9 as the rule of the groups before it would give.
"""
LIGHTS = 43
FRAME_START = 0xFD
FRAME_END = 0xFE
MAX_VALUE = 200

CHANNEL_ORDER = [
    40, 32, 24, 8, 16,   # frame bytes 1 to 5
    39, 31, 23, 7, 15,   # 6 to 10
    38, 30, 22, 6, 14,   # 11 to 15
    37, 29, 21, 5, 13,   # 16 to 20
    36, 28, 20, 4, 12,   # 21 to 25
    35, 27, 19, 3, 11,   # 26 to 30
    34, 26, 18, 2, 10,   # 31 to 35
    33, 25, 17, 9, 1,    # 36 to 40
    0, 41, 42,           # 41 to 43
]
assert sorted(CHANNEL_ORDER) == list(range(LIGHTS)), "every host value goes out once"

# The library's result codes.
OK, NOT_READY, REPLY_O, REPLY_E, REPLY_OTHER, NO_ANSWER, NO_PORT = 0, 1, 2, 3, 4, 9, 10

# The warning box: its caption, and its text with the failed call's name,
# the system's error text and the port number.
WARNING_CAPTION = "Application Error"
WARNING_FORMAT = "WARNING:  %s Failed with the following error: \n%s\nPort: %d\n"


def one_line(text):
    """A text of the library's as it writes it where standard error is no
    terminal (after the program's name and ": "): its lines joined by
    spaces, each without its trailing blanks, empty ones left out."""
    return " ".join(line.rstrip(" ") for line in text.split("\n") if line.rstrip(" "))


def warning_line(call, system_text, port):
    """A warning box as one line, without the program's name."""
    return one_line(WARNING_CAPTION + ": " + WARNING_FORMAT % (call, system_text, port))


def frame_of(values):
    """The frame of a set of host values: in channel order, capped at 200."""
    return bytes([FRAME_START] + [min(values[c], MAX_VALUE) for c in CHANNEL_ORDER] + [FRAME_END])


def values_of_frame(frame):
    """The host values that a frame carries (capped as they went out)."""
    values = [0] * LIGHTS
    for k, c in enumerate(CHANNEL_ORDER):
        values[c] = frame[k + 1]
    return values


ZERO_FRAME = frame_of([0] * LIGHTS)
