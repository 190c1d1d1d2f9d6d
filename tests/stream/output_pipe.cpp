/*
 * Wraps one pipe: the loop writes its end through a FILE, and the test holds two read ends, one of
 * which can later take the writer's place. closeReader marks the read ends as -1, so reads after
 * it return 0.
 */
#include "output_pipe.h"

namespace sonwick::test {

std::unique_ptr<OutputPipe> OutputPipe::open()
{
    Ends ends;
    if (!detail::makePipe(ends))
        return nullptr;
    std::FILE* writer = detail::openWriter(ends.write);
    // On failure fdopen has not taken the write descriptor, so all three ends are closed here.
    if (writer == nullptr) {
        detail::closeDescriptor(ends.read);
        detail::closeDescriptor(ends.spareRead);
        detail::closeDescriptor(ends.write);
        return nullptr;
    }
    // Unbuffered, so each write reaches the pipe at once and a failure shows in the very write
    // that made it.
    std::setvbuf(writer, nullptr, _IONBF, 0);
    return std::unique_ptr<OutputPipe>(new OutputPipe(ends, writer));
}

OutputPipe::~OutputPipe()
{
    closeWriter();
    closeReader();
}

std::size_t OutputPipe::read(char* buffer, std::size_t max)
{
    if (ends_.read < 0)
        return 0;
    const long count = detail::readDescriptor(ends_.read, buffer, max);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t OutputPipe::readFully(char* buffer, std::size_t max)
{
    std::size_t total = 0;
    while (total < max) {
        const std::size_t count = read(buffer + total, max - total);
        if (count == 0)
            break;
        total += count;
    }
    return total;
}

// The spare end goes too: while any read end is open the pipe still has a reader.
void OutputPipe::closeReader()
{
    detail::closeDescriptor(ends_.read);
    detail::closeDescriptor(ends_.spareRead);
    ends_.read = -1;
    ends_.spareRead = -1;
}

void OutputPipe::failLaterWrites()
{
    // dup2 closes the real write end and puts the spare read end under its number. The reader then
    // sees the end after what was already written, while the FILE's later writes fail.
    if (writer_ != nullptr && ends_.spareRead >= 0)
        detail::replaceDescriptor(ends_.spareRead, ends_.write);
}

void OutputPipe::closeWriter()
{
    if (writer_ != nullptr)
        std::fclose(writer_);
    writer_ = nullptr;
}

} // namespace sonwick::test
