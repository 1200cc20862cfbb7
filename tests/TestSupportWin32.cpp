// The Windows side of the test helpers.
#include "TestSupport.h"

#include "platform/Platform.h" // <windows.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace {

// One word of a command line, quoted the way the C run-time splits it again.
std::string quoted(const std::string& word) {
    // A non-empty word with no space, tab or quote goes through unchanged. An empty word becomes a
    // pair of quotes.
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos)
        return word;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows. Before a quote they are doubled and one
        // more escapes the quote, so a"b becomes "a\"b".
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

// The build passes the program's path as the build machine spells it; under
// Wine a POSIX path is reached through drive Z:.
std::string programPath(const char* built = ZAS_EXECUTABLE) {
    // For example, /b/zas.exe becomes Z:\b\zas.exe; a path already in Windows form only has its
    // slashes turned.
    std::string path = built[0] == '/' ? "Z:" : "";
    path.append(built);
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

void drain(HANDLE end, std::string& into) {
    char chunk[4096];
    DWORD got = 0;
    // ReadFile fails once the child's write end is gone; that failure, or a zero count, ends the
    // loop.
    while (ReadFile(end, chunk, sizeof chunk, &got, nullptr) && got > 0)
        into.append(chunk, got);
    CloseHandle(end);
}

// Text written in text mode: every line feed arrives as CR LF.
std::string withoutCarriageReturns(const std::string& written) {
    std::string text;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (!(written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n'))
            text.push_back(written[i]);
    return text;
}

// Runs the program at application; its standard error goes to errors when
// that is not null, else where the test's goes.
ProgramRun run(const std::string& application, const std::vector<std::string>& words,
               const fs::path& workingDirectory, const std::string& invokedAs, std::string* errors) {
    // The pipes are inheritable so that CreateProcessA can hand their write ends to the child.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    HANDLE errorRead = nullptr;
    HANDLE errorWrite = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0) ||
        (errors != nullptr && !CreatePipe(&errorRead, &errorWrite, &inherit, 0)))
        throw std::runtime_error("CreatePipe failed");
    // The read ends stay with the test: the child receives only the write ends.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    if (errors != nullptr)
        SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);

    // The application path goes separately to CreateProcessA, so the command line's first word,
    // the program's argv[0], is invokedAs.
    std::string commandLine = quoted(invokedAs);
    for (const std::string& word : words)
        commandLine.append(" ").append(quoted(word));

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child shares the test's standard input. Its standard error is captured only when errors
    // is given.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = errors != nullptr ? errorWrite : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const std::string directory = workingDirectory.string();
    // Passing TRUE for handle inheritance is what lets the handles in startup reach the child.
    if (!CreateProcessA(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        directory.c_str(), &startup, &process)) {
        // On failure all pipe handles are closed before throwing, so none is left open.
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        if (errors != nullptr) {
            CloseHandle(errorRead);
            CloseHandle(errorWrite);
        }
        throw std::runtime_error("CreateProcess failed for " + application);
    }
    // The parent's copy of the write end must go, or drain would never see the pipe end.
    CloseHandle(writeEnd);
    std::thread errorReader;
    if (errors != nullptr) {
        CloseHandle(errorWrite);
        // Standard error is drained on a thread while this thread reads standard output, so
        // neither pipe can fill and stall the child.
        errorReader = std::thread(drain, errorRead, std::ref(*errors));
    }

    ProgramRun run;
    drain(readEnd, run.output);
    if (errorReader.joinable())
        errorReader.join();
    // Waiting comes after the output is drained. The exit code is then read and stored as an int.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    run.status = static_cast<int>(status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return run;
}

} // namespace

ProgramRun runZas(const std::vector<std::string>& words, const fs::path& workingDirectory,
                  const std::string& invokedAs) {
    ProgramRun result = run(programPath(), words, workingDirectory, invokedAs, nullptr);
    // Standard output is in text mode here.
    result.output = withoutCarriageReturns(result.output);
    return result;
}

ProgramRun runProgram(const std::string& executable, const std::vector<std::string>& words,
                      const fs::path& workingDirectory) {
    std::string errors;
    ProgramRun result = run(programPath(executable.c_str()), words, workingDirectory,
                            fs::path(executable).filename().string(), &errors);
    // Captured standard error gets the same CR LF treatment as standard output.
    result.errors = withoutCarriageReturns(errors);
    return result;
}

bool runningUnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // The test checks for ntdll's wine_get_version export.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void setEnvironment(const char* name, const char* value) {
    // An empty value removes the variable, so null maps to "".
    _putenv_s(name, value == nullptr ? "" : value);
}
