// Files of an extraction written on worker threads ahead of the thread that
// extracts. That thread walks the table in order, decodes each compressed
// entry into memory (a stored one a worker copies from the archive) and
// queues it; the workers, and that thread while it waits for the first job,
// create, fill and date the files, unnamed or under temporary names (see
// OutputFile); the extracting thread takes them back in table order, puts
// each in place under its name and reports it. Every
// event therefore comes in the order one thread gives, and a file appears
// under its name only at its turn: a cancelled pass leaves no file it has
// not reported, and of two entries with one name the later one wins.
#pragma once

#include "archive/Format.h"
#include "platform/Platform.h"
#include "read/OutputFile.h"
#include "read/Reader.h"
#include "support/Memory.h"
#include "support/Reporter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class WriteAhead {
public:
    enum class Outcome : unsigned char {
        pending,
        written,    // whole and dated, unnamed (held open) or closed under its temporary name
        notWritten, // could not be created or written
        damaged,    // its stored bytes could not be read
        retry,      // could not be created for want of descriptors: to be written by the extracting thread
    };

    struct Job {
        std::size_t index = 0; // in the file table
        const FileEntry* file = nullptr;
        const DirEntry* directory = nullptr;
        // A job without work only waits for its turn to be reported; event
        // and reason say what.
        bool work = false;
        int event = 0;
        int reason = 0;

        // Where the file goes, and its content: in memory, or stored in the
        // archive from archiveOffset on.
        std::shared_ptr<DirectoryHandle> target;
        ByteBuffer bytes;
        std::uint64_t archiveOffset = 0;
        bool fromArchive = false;

        // What the writing did: set before outcome leaves pending.
        Outcome outcome = Outcome::pending;
        bool dated = true;
        std::optional<OutputFile> output;
    };

    // Starts up to threads workers (the pass goes on with what the system
    // gives; with none, the caller writes on its own).
    WriteAhead(const ArchiveReader& archive, unsigned threads);
    // Stops the workers and removes every file not yet put in place.
    ~WriteAhead();
    WriteAhead(const WriteAhead&) = delete;
    WriteAhead& operator=(const WriteAhead&) = delete;

    unsigned workers() const noexcept { return static_cast<unsigned>(m_workers.size()); }

    // A new job at the end of the queue, for the caller to fill in; the
    // workers see it once queue() hands it over.
    Job& add();
    void queue();

    bool empty() const noexcept { return m_jobs.empty(); }
    // Whether the queue holds as many jobs, bytes in memory or bytes to copy
    // as it may: the caller takes jobs before it adds more, until
    // hasRoom(), a quarter of each limit free. Jobs are then handed over in
    // runs, not one for one taken back, and a worker that ran out of jobs
    // is woken once for a run (each wake-up costs the waker and the woken
    // a system call and a switch).
    bool full() const noexcept;
    bool hasRoom() const noexcept;
    // How many directories the queued jobs hold open.
    std::size_t targetsHeld() const noexcept;

    // The first job, once it is done. Until then the calling thread writes
    // the jobs no worker has taken yet instead of sleeping, and counts the
    // bytes it and the workers write towards reporter's heartbeat (which may
    // cancel).
    Job& front(Reporter& reporter);
    void pop();

    // Whether a file could not be created ahead of its turn for want of
    // descriptors.
    bool shortOfDescriptors() const noexcept { return m_short; }

    // Writes the first job on the calling thread: one a worker gave back
    // with Outcome::retry. The workers rest meanwhile, their files closed;
    // if descriptors are still short, the directories the later jobs hold
    // are closed for the moment too. So it fails only where one thread
    // alone would.
    void writeHere(Job& job);

private:
    void work(ByteBuffer& buffer);
    // The next job with work that no thread has taken, taken for the caller
    // (who holds m_mutex); null when there is none or the workers rest.
    Job* claim();
    // counter, when given, is the extracting thread's: a large copy counts
    // towards its heartbeat directly (which may cancel, leaving the job
    // pending); without, through progress().
    Outcome write(Job& job, ByteBuffer& buffer, Reporter* counter = nullptr);
    Outcome copyFromArchive(Job& job, OutputFile& output, ByteBuffer& buffer, Reporter* counter);
    bool archiveReadable(const Job& job, ByteBuffer& buffer) const;
    void progress(std::uint64_t bytes);
    static bool isLargeCopy(const Job& job) noexcept;
    ByteBuffer& hereBuffer();
    Job& jobAt(std::uint64_t sequence) { return m_jobs[static_cast<std::size_t>(sequence - m_popped)]; }

    const ArchiveReader& m_archive;
    std::deque<Job> m_jobs; // changed only by the extracting thread, under m_mutex
    std::uint64_t m_popped = 0;    // jobs taken off the front so far
    std::uint64_t m_published = 0; // jobs handed over so far
    std::uint64_t m_claimed = 0;   // jobs a worker took (or passed over) so far
    std::uint64_t m_heldBytes = 0;  // content held in memory by queued jobs
    std::uint64_t m_aheadBytes = 0; // content queued to be copied from the archive
    std::uint64_t m_progress = 0;   // bytes written and not yet counted
    unsigned m_busy = 0;   // workers writing a job
    bool m_resting = false; // workers take no job
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_short{false};
    std::atomic<bool> m_directCopy{true};
    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_jobDone;
    zvector<ByteBuffer> m_buffers; // one per worker
    std::vector<std::thread> m_workers;
    ByteBuffer m_hereBuffer;
};
