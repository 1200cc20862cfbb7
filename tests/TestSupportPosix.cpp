// The POSIX side of the test helpers.
#include "TestSupport.h"

#include <cstdlib>
#include <stdexcept>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Everything that arrives on the pipe's read end until it closes.
void drain(int end, std::string& into) {
    char chunk[4096];
    for (;;) {
        // read returns 0 once every write end is closed, or a negative value on error; both end
        // the loop.
        const ssize_t got = read(end, chunk, sizeof chunk);
        if (got <= 0)
            break;
        into.append(chunk, static_cast<std::size_t>(got));
    }
    close(end);
}

// Runs executable; its standard error goes to errors when that is not null,
// else where the test's goes.
ProgramRun run(const char* executable, const std::vector<std::string>& words, const fs::path& workingDirectory,
               const std::string& invokedAs, void (*setup)(), std::string* errors) {
    int pipeEnds[2];
    // The error pipe is created only when the caller wants standard error captured.
    int errorEnds[2] = {-1, -1};
    if (pipe(pipeEnds) != 0 || (errors != nullptr && pipe(errorEnds) != 0))
        throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        close(pipeEnds[0]);
        // After dup2, the original write ends are closed, so the child's standard streams hold the
        // only child copies.
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[1]);
        if (errors != nullptr) {
            close(errorEnds[0]);
            dup2(errorEnds[1], STDERR_FILENO);
            close(errorEnds[1]);
        }
        // A failed chdir exits with 127, the same status as a failed execv. _exit skips the stdio
        // flushes and exit handlers copied from the test process.
        if (chdir(workingDirectory.c_str()) != 0)
            _exit(127);
        // setup runs in the working directory, just before the image is replaced.
        if (setup != nullptr)
            setup();
        std::vector<char*> argv;
        // argv[0] is invokedAs, not the executable's path.
        argv.push_back(const_cast<char*>(invokedAs.c_str()));
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(executable, argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never see the end of the pipe.
    close(pipeEnds[1]);
    ProgramRun result;
    std::thread errorReader;
    if (errors != nullptr) {
        close(errorEnds[1]);
        // Standard error is drained on its own thread, so a child that fills that pipe cannot
        // block while the parent reads standard output.
        errorReader = std::thread(drain, errorEnds[0], std::ref(*errors));
    }
    drain(pipeEnds[0], result.output);
    if (errorReader.joinable())
        errorReader.join();
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace

ProgramRun runZas(const std::vector<std::string>& words, const fs::path& workingDirectory,
                  const std::string& invokedAs) {
    return run(ZAS_EXECUTABLE, words, workingDirectory, invokedAs, nullptr, nullptr);
}

ProgramRun runZasWith(const std::vector<std::string>& words, const fs::path& workingDirectory, void (*setup)()) {
    return run(ZAS_EXECUTABLE, words, workingDirectory, "zas", setup, nullptr);
}

ProgramRun runProgram(const std::string& executable, const std::vector<std::string>& words,
                      const fs::path& workingDirectory) {
    std::string errors;
    ProgramRun result = run(executable.c_str(), words, workingDirectory,
                            fs::path(executable).filename().string(), nullptr, &errors);
    result.errors = std::move(errors);
    return result;
}

bool runningUnderWine() {
    return false;
}

void setEnvironment(const char* name, const char* value) {
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}
