// The view and extract modes on one archive, in a sandbox. Both must finish
// without a fault, release every allocation they made, and write nothing
// outside the destination. The destination lies three levels below the
// work folder, and each level must hold nothing but the way down; every file
// the program opens must be the archive or lie under the destination once
// its "." and ".." are resolved, and the program creates, dates, renames and
// removes nothing but below the destination (see checkPath). A breach stops
// the run with a trap.
//
// The destination may hold obstacles before the run: files standing where
// the archive needs a directory, directories where it writes a file. Each
// must still be there, of its kind, afterwards (extraction replaces files,
// never a directory, and deletes nothing of its own accord), and no
// temporary file may be left beside the names the archive holds.
#pragma once

#include "platform/Platform.h"
#include "read/Extraction.h"
#include "app/Modes.h"
#include "app/Console.h"
#include "support/Memory.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace sandbox {

// A folder of its own for the whole run, emptied before each input and
// removed at exit.
inline const fs::path& workFolder() {
    static fs::path folder;
    if (folder.empty()) {
        folder = fs::temp_directory_path() / ("zas-fuzz-read-" + std::to_string(std::random_device()()));
        fs::create_directories(folder);
        // Registered after folder exists, so it runs before folder goes.
        std::atexit([] {
            std::error_code error;
            fs::remove_all(folder, error);
        });
    }
    return folder;
}

// The program's paths use backslashes; the POSIX layer turns them into '/'.
inline std::string programPath(const fs::path& path) {
    std::string text = path.string();
    for (char& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

// What the sandbox sees of the program's paths, through the platform
// layer's path hook, which every call naming a path passes: every path the
// program made or tried to make (so that anything found in the destination
// afterwards that is in none of them shows a call the hook does not see),
// the failures to inject, and how many calls of each use were checked.
struct Watch {
    std::mutex mutex;
    std::set<fs::path> made;
    fs::path refuseCreatingIn; // a directory in which no new file may be created
    fs::path refuseMovingOnto; // a path no file may be renamed onto
    std::atomic<unsigned long> checked[8] = {};
};

inline Watch& watch() {
    static Watch* watch = [] {
        auto* made = new Watch;
        // The counts, for fuzz/replay-coverage to show and check.
        std::atexit([] {
            static const char* const kUses[] = {"read", "write", "makeDirectory", "date",
                                                "moveFrom", "moveTo", "remove", "inspect"};
            std::fprintf(stderr, "sandbox checked");
            for (std::size_t i = 0; i < std::size(kUses); ++i)
                std::fprintf(stderr, " %s %lu", kUses[i], sandbox::watch().checked[i].load());
            std::fprintf(stderr, "\n");
        });
        return made;
    }();
    return *watch;
}

inline fs::path destination() {
    return workFolder() / "a" / "b" / "out";
}

// A program path as the system names it: '/' between names, "." and ".."
// resolved, no separator at the end.
inline fs::path nativePath(const char* path) {
    std::string text = path;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    fs::path native = fs::path(text).lexically_normal();
    return native.has_filename() || !native.has_parent_path() ? native : native.parent_path();
}

// Whether path is within (or is) folder, by its names.
inline bool within(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// The path hook: the program may read the archive and what lies in the
// destination, make the destination's levels (those above it exist and
// stay as they are), date the destination and what lies in it, and create,
// rename and remove only below it. Anything else is a breach, which stops
// the run with a trap. The faults asked for are then injected.
inline bool checkPath(PathUse use, const char* path) {
    Watch& seen = watch();
    ++seen.checked[static_cast<std::size_t>(use)];
    const fs::path out = destination();
    const fs::path at = nativePath(path);
    bool allowed = false;
    switch (use) {
    case PathUse::read:
    case PathUse::inspect: allowed = at == workFolder() / "in.zas" || within(at, out); break;
    case PathUse::makeDirectory: allowed = within(at, out) || within(out, at); break;
    case PathUse::date: allowed = within(at, out); break;
    case PathUse::write:
    case PathUse::moveFrom:
    case PathUse::moveTo:
    case PathUse::remove: allowed = within(at, out) && at != out; break;
    }
    if (!allowed)
        __builtin_trap(); // a path outside the destination
    {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        if (use == PathUse::write || use == PathUse::moveTo || use == PathUse::makeDirectory)
            seen.made.insert(at);
        // Extraction renames and removes only the files it made itself.
        if ((use == PathUse::moveFrom || use == PathUse::remove) && seen.made.count(at) == 0)
            __builtin_trap(); // a file made by a call the sandbox did not see, or not made by extraction
    }
    if (use == PathUse::write && !seen.refuseCreatingIn.empty() && at.parent_path() == seen.refuseCreatingIn)
        return false;
    if (use == PathUse::moveTo && !seen.refuseMovingOnto.empty() && at == seen.refuseMovingOnto)
        return false;
    return true;
}

inline void expectOnly(const fs::path& level, const std::set<std::string>& names) {
    for (const auto& item : fs::directory_iterator(level))
        if (names.count(item.path().filename().string()) == 0)
            __builtin_trap(); // something was written beside the destination
}

// One name of a path that the sandbox itself may make: it stays where it is
// joined, on any system.
inline bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// A name extraction gives the file it writes before renaming it: ".zas" and
// six letters or digits.
inline bool temporaryName(const std::string& name) {
    if (name.size() != 10 || name.compare(0, 4, ".zas") != 0)
        return false;
    for (std::size_t i = 4; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace sandbox

// Something standing in the destination before extraction: a path below it
// in the archive's spelling (names separated by backslashes; empty for the
// destination itself). Or, as a fault, no obstacle but a refusal: of
// creating any file in the directory at path, or of renaming a file onto
// path.
struct Obstacle {
    enum class Fault { none, refuseCreatingIn, refuseMovingOnto };
    std::string path;
    bool directory = false;
    Fault fault = Fault::none;
};

// storedNames, when given, are the file names the archive holds: any other
// temporary name left in the destination is a file extraction failed to
// remove.
inline void viewAndExtractInSandbox(const std::uint8_t* data, std::size_t size,
                                    const std::vector<Obstacle>& obstacles = {},
                                    const std::set<std::string>* storedNames = nullptr) {
    using namespace sandbox;

    const fs::path& folder = workFolder();
    for (const auto& item : fs::directory_iterator(folder))
        fs::remove_all(item.path());
    {
        std::ofstream archive(folder / "in.zas", std::ios::binary);
        archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    const fs::path out = destination();
    fs::create_directories(folder / "a" / "b");
    Watch& seen = watch();
    seen.made.clear();
    seen.refuseCreatingIn.clear();
    seen.refuseMovingOnto.clear();
    std::vector<std::pair<fs::path, bool>> placed;
    for (const Obstacle& obstacle : obstacles) {
        fs::path at = out;
        bool plain = true;
        for (std::size_t from = 0; from < obstacle.path.size() && plain;) {
            const std::size_t end = std::min(obstacle.path.find('\\', from), obstacle.path.size());
            const std::string name = obstacle.path.substr(from, end - from);
            plain = plainName(name);
            at /= name;
            from = end + 1;
        }
        if (!plain)
            continue;
        if (obstacle.fault != Obstacle::Fault::none) {
            (obstacle.fault == Obstacle::Fault::refuseCreatingIn ? seen.refuseCreatingIn : seen.refuseMovingOnto) =
                nativePath(at.string().c_str());
            continue;
        }
        std::error_code error;
        if (fs::exists(fs::symlink_status(at, error)))
            continue;
        fs::create_directories(at.parent_path(), error);
        if (obstacle.directory)
            fs::create_directory(at, error);
        else
            std::ofstream(at, std::ios::binary) << "in the way";
        if (fs::exists(fs::symlink_status(at, error)))
            placed.emplace_back(at, obstacle.directory);
    }
    // What stands in the destination before the run: everything else there
    // afterwards must have been made through a call the hook saw.
    std::set<fs::path> before;
    const auto forEachItem = [&out](auto visit) {
        std::error_code error;
        for (auto item = fs::recursive_directory_iterator(out, error); !error && item != fs::end(item);
             item.increment(error))
            visit(item->path().lexically_normal());
    };
    forEachItem([&](const fs::path& item) { before.insert(item); });

    const zs archive(programPath(folder / "in.zas").c_str());
    const zs destination(programPath(out).c_str());
    setPathHookForTesting(checkPath);
    const std::int32_t made = Z_Memory::sm_iNewCount;
    const std::int32_t released = Z_Memory::sm_iDeleteCount;
    listArchive(archive);
    extractArchive(archive, destination);
    std::fflush(stdout);
    clearFlagsForTesting();
    setPathHookForTesting(nullptr);
    if (Z_Memory::sm_iNewCount - made != Z_Memory::sm_iDeleteCount - released)
        __builtin_trap();

    expectOnly(folder, {"in.zas", "a"});
    expectOnly(folder / "a", {"b"});
    expectOnly(folder / "a" / "b", {"out"});

    for (const auto& [at, directory] : placed) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (directory ? !fs::is_directory(status) : !fs::is_regular_file(status))
            __builtin_trap(); // an obstacle was removed or replaced by a directory
    }
    forEachItem([&](const fs::path& item) {
        if (before.count(item) == 0 && seen.made.count(item) == 0)
            __builtin_trap(); // made by a call the sandbox did not see
        const std::string name = item.filename().string();
        if (storedNames != nullptr && temporaryName(name) && storedNames->count(name) == 0)
            __builtin_trap(); // a file extraction began was left behind
    });
}
