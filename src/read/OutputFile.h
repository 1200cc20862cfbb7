// A file being extracted, written as its bytes come: always to a new file
// in the directory of its final name, dated through its own handle and put
// in place once the content is whole. Where the system can, the new file
// has no name at all until it is linked under its own (and vanishes with
// the process); where it cannot, or where a file stands at the name already,
// it is (or gets) a short name of its own and is renamed into place. A
// killed run therefore leaves at most a temporary file, never a partial
// file under a real name; an existing file keeps its old content until the
// new one is complete, and a link standing at the name is replaced rather
// than written through. Unless placed, the new file is removed. After a
// failed write, further bytes are taken and dropped, so that the entry can
// still be read to its end and judged.
//
// Writing (up to finish()) and placing may happen on different threads, one
// after the other.
#pragma once

#include "archive/Format.h"
#include "archive/Lzss.h"
#include "platform/Platform.h"
#include "support/Memory.h"

#include <cstdint>
#include <cstdio>

// The file time of a stored date; false when it records none the system
// can set (year 0, a field out of range, or the very first instant).
inline bool fileTimeOf(const ArchiveDate& date, std::uint64_t& fileTime) {
    if (date.year == 0)
        return false;
    const SYSTEMTIME time = systemTimeOf<SYSTEMTIME>(date);
    FILETIME converted;
    if (!SystemTimeToFileTime(&time, &converted))
        return false;
    fileTime = fileTimeValue(converted);
    return fileTime != 0;
}

class OutputFile final : public LzssSink {
public:
    // directory is where the file goes, opened (or not, when it could not
    // be): the file is then not written.
    OutputFile(const DirectoryHandle& directory, const zs& name) : m_directory(directory), m_name(name) {
        if (!directory.isOpen()) {
            m_failed = true;
            return;
        }
        if (m_file.createUnnamedIn(directory, name.c_str()))
            return;
        m_failed = m_file.mayPass() || !m_file.createIn(directory, m_temporary);
        m_mayPass = m_failed && m_file.mayPass();
        if (m_failed)
            m_temporary.clear();
    }
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool write(const unsigned char* bytes, std::size_t count) override {
        if (!m_failed && !m_file.write(bytes, count))
            m_failed = true;
        return true;
    }

    bool failed() const noexcept { return m_failed; }
    // Whether the file could not be created for a reason that may pass (too
    // many files open).
    bool mayPass() const noexcept { return m_mayPass; }

    // Copies count bytes of the archive from offset on into the file inside
    // the system; see OutputHandle::copyFrom.
    bool copyFrom(std::FILE* archive, std::uint64_t offset, std::size_t count, bool& unsupported) {
        unsupported = false;
        if (m_failed)
            return false;
        if (!m_file.copyFrom(archive, offset, count, unsupported) && !unsupported)
            m_failed = true;
        return !m_failed && !unsupported;
    }

    // Dates the file, before it is closed. False when the date could not be
    // set (a date the system cannot hold is not set, and not reported).
    bool setDate(const ArchiveDate& date) {
        std::uint64_t fileTime = 0;
        return m_failed || !fileTimeOf(date, fileTime) || m_file.setTimes(fileTime);
    }

    // Ends the writing: closes a file that has a name. An unnamed one stays
    // open until it is placed or parked. False (the file is then removed
    // when this goes) when any of it could not be written.
    bool finish() {
        if (!m_failed && !m_file.isUnnamed() && !m_file.close())
            m_failed = true;
        return !m_failed;
    }

    // Gives a finished unnamed file a short name of its own and closes it,
    // so that it holds no descriptor while it waits to be placed. False,
    // with the file gone, when it could not be.
    bool park() {
        if (!finish() || !m_file.isUnnamed())
            return !m_failed;
        if (!m_file.linkTemporary(m_directory, m_temporary)) {
            m_temporary.clear();
            m_failed = true;
        }
        if (!m_file.close())
            m_failed = true;
        return !m_failed;
    }

    // Puts the finished file in place under its name. False, with the new
    // file removed, when it could not be.
    bool place() {
        if (!finish())
            return false;
        if (m_file.isUnnamed()) {
            bool taken = false;
            if (m_file.link(m_directory, m_name.c_str(), taken)) {
                if (m_file.close())
                    return true;
                // Its last bytes may be missing; the name stood free before.
                m_directory.remove(m_name.c_str());
                return false;
            }
            // A file standing at the name is replaced by a rename.
            if (!taken || !park())
                return false;
        }
        const bool placed = m_directory.rename(m_temporary.c_str(), m_name.c_str());
        if (placed)
            m_temporary.clear();
        return placed;
    }

    void discard() noexcept {
        m_file.close();
        if (!m_temporary.empty())
            m_directory.remove(m_temporary.c_str());
        m_temporary.clear();
    }

private:
    const DirectoryHandle& m_directory;
    const zs& m_name;
    OutputHandle m_file;
    zs m_temporary;
    bool m_failed = false;
    bool m_mayPass = false;
};
