/*
 * Provides the Windows platform layer with anonymous pipes and CreateProcessW, mapping Unix paths
 * to drive Z: for Wine. Each spawn runs under one mutex, creates inheritable pipes, makes the
 * test's ends non-inheritable, and passes a UTF-16 command line and environment block. A pipe is
 * read only after PeekNamedPipe shows data, so collector threads never block, and waitChild waits
 * on the process handle and caches the exit code.
 */
#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "child_process_platform.h"

namespace sonwick::test {

// msvcrt writes "\n" to a text-mode stream as "\r\n".
std::string_view textNewline() { return "\r\n"; }

namespace detail {

// Handles are null when closed or absent; status is set once the process has been seen to end.
struct SystemChild {
    HANDLE process = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
    std::optional<int> status;
};

namespace {

void closeHandle(HANDLE& handle)
{
    if (handle != nullptr)
        CloseHandle(handle);
    handle = nullptr;
}

// The first call measures the UTF-16 length and the second fills the string.
std::wstring widened(const std::string& text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

// Under Wine the build's paths are Unix paths; Wine's drive Z: is the Unix root.
std::string windowsPathOf(const std::string& path)
{
    // /tmp/x becomes Z:\tmp\x; a path not starting with '/' is returned as given.
    if (path.empty() || path.front() != '/')
        return path;
    std::string result = "Z:" + path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

// Quotes one argument so that the runtime library's parser gives it back unchanged.
std::wstring quotedArgument(const std::wstring& argument)
{
    // Left bare only when non-empty and free of blanks and quotes. Backslashes matter only before
    // a quote: a\"b becomes "a\\\"b", the backslash doubled and the quote escaped, and a trailing
    // run is doubled so it cannot escape the closing quote.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            result.append(2 * backslashes + 1, L'\\');
        else
            result.append(backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    result.append(2 * backslashes, L'\\');
    result.push_back(L'"');
    return result;
}

std::wstring commandLineOf(const std::string& program, const std::vector<std::string>& arguments)
{
    std::wstring line = quotedArgument(widened(program));
    for (const std::string& argument : arguments)
        line += L" " + quotedArgument(widened(argument));
    return line;
}

std::wstring upper(std::wstring text)
{
    // Upper-casing lets names match without regard to case, as Windows environment names do.
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

std::vector<wchar_t> environmentBlockWith(const ChildOptions& options)
{
    std::map<std::wstring, std::wstring> variables; // keyed by the upper-case name
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        // Searching from index 1 keeps a name that starts with '=' whole instead of splitting at
        // its first character.
        const std::size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos)
            variables[upper(text.substr(0, equals))] = text;
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : options.environment)
        variables[upper(widened(name))] = widened(name) + L"=" + widened(value);
    std::vector<wchar_t> block;
    for (const auto& [key, entry] : variables) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    // Each entry ends in a null and the block ends in one more, in the map's upper-case key order.
    block.push_back(L'\0');
    return block;
}

// Only the child's ends of the pipes may be inherited.
bool makePipe(HANDLE& readEnd, HANDLE& writeEnd, bool childReads)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0))
        return false;
    // The test's end is made non-inheritable: the write end when the child reads, otherwise the
    // read end.
    SetHandleInformation(childReads ? writeEnd : readEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// CreateProcessW passes every inheritable handle, so a child holding another spawn's write end
// would keep that pipe from ever ending.
std::mutex g_spawnMutex; // inheritable handles of one spawn must not leak into another

} // namespace

void SystemChildDeleter::operator()(SystemChild* child) const
{
    closeHandle(child->input);
    closeHandle(child->output);
    closeHandle(child->error);
    closeHandle(child->process);
    delete child;
}

SystemChildPtr spawnChild(const std::string& program, const ChildOptions& options)
{
    const std::lock_guard lock(g_spawnMutex);
    HANDLE inputRead = nullptr, inputWrite = nullptr;
    HANDLE outputRead = nullptr, outputWrite = nullptr;
    HANDLE errorRead = nullptr, errorWrite = nullptr;
    if ((options.input == InputKind::pipe && !makePipe(inputRead, inputWrite, true)) ||
        !makePipe(outputRead, outputWrite, false) || !makePipe(errorRead, errorWrite, false))
        return nullptr;

    if (options.input == InputKind::file) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
        inputRead = CreateFileW(widened(windowsPathOf(options.inputFile)).c_str(), GENERIC_READ,
                                FILE_SHARE_READ, &attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (inputRead == INVALID_HANDLE_VALUE)
            return nullptr;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead; // null when the child is to have no standard input
    startup.hStdOutput = outputWrite;
    startup.hStdError = errorWrite;

    const std::string path = windowsPathOf(program);
    std::wstring commandLine = commandLineOf(path, options.arguments);
    std::vector<wchar_t> environment = environmentBlockWith(options);
    const std::wstring application = widened(path);
    PROCESS_INFORMATION information{};
    // Inheritance is on so the child gets its pipe ends, and CREATE_UNICODE_ENVIRONMENT matches
    // the wide-character block.
    const BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                                        &information);
    // Closing the child's ends here lets the read ends report the end once the child exits.
    closeHandle(inputRead);
    closeHandle(outputWrite);
    closeHandle(errorWrite);

    // Built before checking the result so that on failure the deleter closes the test's ends.
    SystemChildPtr child(new SystemChild);
    child->input = inputWrite;
    child->output = outputRead;
    child->error = errorRead;
    if (!created)
        return nullptr;
    CloseHandle(information.hThread);
    child->process = information.hProcess;
    return child;
}

bool writeChildInput(SystemChild& child, std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD written = 0;
        // Each WriteFile gets at most 1 MiB so the size fits a DWORD; a full pipe holds the call
        // until the child reads.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!WriteFile(child.input, bytes.data(), chunk, &written, nullptr))
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

void closeChildInput(SystemChild& child) { closeHandle(child.input); }

PipeRead readChildPipe(SystemChild& child, ChildPipe pipe, char* buffer, std::size_t size, std::size_t& got)
{
    const HANDLE handle = pipe == ChildPipe::output ? child.output : child.error;
    if (handle == nullptr)
        return PipeRead::ended;
    // Anonymous pipes have no timed read: look before reading so that the reader can stop.
    DWORD available = 0;
    // PeekNamedPipe fails once the write end is closed and the pipe drained, which is reported as
    // ended.
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr))
        return PipeRead::ended;
    if (available == 0) {
        Sleep(5);
        return PipeRead::idle;
    }
    DWORD count = 0;
    // Reading no more than is available keeps ReadFile from blocking.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, available));
    if (!ReadFile(handle, buffer, wanted, &count, nullptr))
        return PipeRead::ended;
    got = count;
    return count == 0 ? PipeRead::idle : PipeRead::data;
}

void closeChildPipe(SystemChild& child, ChildPipe pipe)
{
    closeHandle(pipe == ChildPipe::output ? child.output : child.error);
}

std::optional<int> waitChild(SystemChild& child, std::chrono::milliseconds timeout)
{
    if (child.status || child.process == nullptr)
        return child.status;
    // A timeout or a failed wait gives no status; a process ended by TerminateProcess reports the
    // code given there.
    if (WaitForSingleObject(child.process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    child.status = static_cast<int>(code);
    return child.status;
}

void killChild(SystemChild& child)
{
    // 137 matches what the POSIX side reports for SIGKILL, 128 + 9.
    if (child.process != nullptr && !child.status)
        TerminateProcess(child.process, 137);
}

long childPid(const SystemChild& child)
{
    return child.process == nullptr ? -1 : static_cast<long>(GetProcessId(child.process));
}

} // namespace detail
} // namespace sonwick::test
