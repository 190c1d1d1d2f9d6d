#!/usr/bin/env python3
"""Records what one process tree plays into a WAV file, as a recorder calls brivane-sonwick.

    record_process.py [--tool PATH] [--exclude] [--seconds N] PID OUTPUT.wav

The tool runs as a child process with three pipes. A reader thread takes its output as it
comes, in whole 10 ms blocks, and writes them to the WAV file (16-bit, stereo, 48 kHz) as they
arrive; another gathers what it says on standard error. Once N seconds of sound have arrived
(or the tool ends by itself), the recorder closes the tool's standard input, which is how it is
told to stop, reads its output to the end and waits for it. The exit status is turned into what
it means for the user.

Python 3.8 or later, standard library only.
"""

import argparse
import array
import subprocess
import sys
import threading
import wave

RATE = 48000
CHANNELS = 2
BLOCK_BYTES = 480 * CHANNELS * 4  # 10 ms of 32-bit float stereo
BLOCKS_PER_SECOND = 100

# What brivane-sonwick's exit statuses mean, and the codes on its status-2 line that a user can
# act on (the README's "Exit statuses" and "Messages").
STATUS_MEANINGS = {
    0: "the capture ran and ended normally",
    1: "the command line was refused (a bug in this recorder)",
    2: "the system refused the capture",
    3: "the process to record is not running (or its window is gone)",
}
CODE_MEANINGS = {
    "88890010": "no PipeWire here: its library is missing, or no daemon answered "
                "(run as the user whose session plays the sound)",
    "80070490": "PipeWire has no audio here: PulseAudio plays the sound, "
                "or the session is still starting (try again in a moment)",
}


def to_pcm16(block):
    """The block's float samples as 16-bit integers, clipped to full scale."""
    samples = array.array("f")
    samples.frombytes(block)
    if sys.byteorder != "little":
        samples.byteswap()  # the tool writes little-endian floats
    pcm = array.array("h", (int(max(-1.0, min(1.0, s)) * 32767) for s in samples))
    if sys.byteorder != "little":
        pcm.byteswap()
    return pcm.tobytes()


class Recording:
    """Takes the tool's output in whole blocks into a WAV file, on a thread of its own."""

    def __init__(self, stream, wav, wanted_blocks):
        self.stream = stream
        self.wav = wav
        self.wanted_blocks = wanted_blocks
        self.blocks = 0
        self.enough = threading.Event()  # set once the wanted sound has arrived, or the output ended
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.stream.read1(65536)  # whatever has arrived: a pipe read may end mid-block
            if not chunk:
                break
            pending += chunk
            whole = len(pending) - len(pending) % BLOCK_BYTES
            for start in range(0, whole, BLOCK_BYTES):
                self.wav.writeframes(to_pcm16(pending[start:start + BLOCK_BYTES]))
                self.blocks += 1
            pending = pending[whole:]
            if self.blocks >= self.wanted_blocks:
                self.enough.set()
        self.enough.set()


def describe(status, errors):
    if status < 0:
        return f"the tool was killed by signal {-status}"
    meaning = STATUS_MEANINGS.get(status, f"the tool ended with unexpected status {status}")
    if status == 2:
        code = errors.rsplit("hr=0x", 1)[-1].rstrip(")\n") if "hr=0x" in errors else ""
        meaning += f": {CODE_MEANINGS.get(code, errors.strip())}"
    return meaning


def record(tool, option, pid, seconds, path):
    """Records into path; returns the tool's exit status and what it said on standard error."""
    with wave.open(path, "wb") as wav:
        wav.setnchannels(CHANNELS)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        # Standard input must be a pipe that stays open: the tool stops when it ends.
        tool_process = subprocess.Popen([tool, option, str(pid)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        errors = []
        error_reader = threading.Thread(target=lambda: errors.append(tool_process.stderr.read()),
                                        daemon=True)
        error_reader.start()
        recording = Recording(tool_process.stdout, wav, seconds * BLOCKS_PER_SECOND)
        try:
            recording.enough.wait()
        finally:
            # Stop in this order: close its input, take its output to the end, then wait.
            tool_process.stdin.close()
            recording.thread.join()
            error_reader.join()
            status = tool_process.wait()
    return status, b"".join(errors).decode(errors="replace"), recording.blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pid", type=int, help="the process whose tree is recorded")
    parser.add_argument("output", help="the WAV file to write")
    parser.add_argument("--tool", default="brivane-sonwick", help="the program's path")
    parser.add_argument("--exclude", action="store_true",
                        help="record everything but that process tree")
    parser.add_argument("--seconds", type=int, default=5, help="how long to record")
    arguments = parser.parse_args()

    option = "--exclude-pid" if arguments.exclude else "--include-pid"
    try:
        status, errors, blocks = record(arguments.tool, option, arguments.pid, arguments.seconds,
                                        arguments.output)
    except OSError as error:
        print(f"record_process: could not run {arguments.tool}: {error}", file=sys.stderr)
        return 127
    print(f"record_process: {blocks / BLOCKS_PER_SECOND:.2f} s recorded into {arguments.output}; "
          f"status {status}: {describe(status, errors)}")
    # The recorder ends as the tool did, so that a script around it can tell the cases apart too.
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
