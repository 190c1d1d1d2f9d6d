#pragma once

namespace sonwick {

// Makes standard output fit for the sample stream: binary, so that no byte is translated;
// unbuffered, so that each block leaves in the fwrite that writes it; and a write to a pipe
// whose reader has gone comes back short instead of ending the process, so that the capture
// loop sees the short write and the run still ends with status 0. Call before the first write.
void prepareStandardOutput();

} // namespace sonwick
