#pragma once
// A real pipe for the capture loop to write its blocks into, as it writes into standard output
// when a caller reads the tool through a pipe. The test reads the other end, can close it (the
// reader goes away), or can make every later write fail at a point of its choosing.
#include <cstddef>
#include <cstdio>
#include <memory>

namespace sonwick::test {

class OutputPipe {
public:
    // Null when the system gives no pipe.
    static std::unique_ptr<OutputPipe> open();

    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // The writing end: binary and unbuffered, as the tool's standard output is.
    std::FILE* writer() const { return writer_; }

    // Blocks until some bytes arrive, at most max; 0 once every writer has gone.
    std::size_t read(char* buffer, std::size_t max);
    // Waits for up to max bytes until the end (or until max have arrived).
    std::size_t readFully(char* buffer, std::size_t max);

    // The reader goes away (every read end is closed): the writer's next write comes back short.
    void closeReader();

    // From now on every write through writer() fails at once, while what was written before
    // stays readable: the writing descriptor is made to name a read-only end. Call it only
    // while no write is in progress.
    void failLaterWrites();

    // Closes the writing end; the reader then sees the end after the bytes already written.
    void closeWriter();

    struct Ends {
        int read = -1;
        int spareRead = -1; // a second read-only descriptor, to put in the writer's place
        int write = -1;
    };

private:
    explicit OutputPipe(Ends ends, std::FILE* writer) : ends_(ends), writer_(writer) {}
    Ends ends_;
    std::FILE* writer_;
};

namespace detail {

// One source file per platform.
bool makePipe(OutputPipe::Ends& ends);
std::FILE* openWriter(int writeDescriptor);
long readDescriptor(int descriptor, char* buffer, std::size_t max);
void closeDescriptor(int descriptor);
bool replaceDescriptor(int source, int target);

} // namespace detail
} // namespace sonwick::test
