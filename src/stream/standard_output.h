#pragma once

namespace sonwick {

// Makes standard output fit for the sample stream: binary, so that no byte is translated;
// unbuffered, so that each block leaves in the fwrite that writes it; and a write to a pipe
// whose reader has gone comes back short instead of ending the process, so that the capture
// loop sees the short write and the run still ends with status 0. Where the platform allows,
// a pipe is made to hold 2 s of output, so that a reader that pauses that long loses nothing.
// Call before the first write.
void prepareStandardOutput();

} // namespace sonwick
