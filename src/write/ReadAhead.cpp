#include "write/ReadAhead.h"
#include "support/Workers.h"

#include <algorithm>
#include <utility>

namespace {

bool (*g_startWorker)(unsigned) = nullptr;

} // namespace

void setReadAheadStartHookForTesting(bool (*startWorker)(unsigned)) {
    g_startWorker = startWorker;
}

ReadAhead::ReadAhead(zvector<Source> sources, unsigned workers, bool identify)
    : m_sources(std::move(sources)), m_identify(identify), m_writerFrom(m_sources.size()) {
    try {
        const std::size_t pieces = kReadAheadBytesPerWorker * workers / kReadAheadPieceSize;
        m_ring.reserve(pieces);
        for (std::size_t i = 0; i < pieces; ++i)
            m_ring.emplace_back(kReadAheadPieceSize);
    } catch (...) {
        workers = 0; // no memory for the ring: the writer reads every file
    }
    m_ringSize = std::uint64_t{kReadAheadPieceSize} * m_ring.size();
    m_filesLimit = kReadAheadFilesPerWorker * workers;
    startWorkers(m_workers, workers, g_startWorker, [this](unsigned) { work(); });
    if (m_workers.size() < workers) {
        const std::lock_guard lock(m_mutex);
        m_filesLimit = kReadAheadFilesPerWorker * m_workers.size();
        if (m_workers.empty())
            m_writerFrom = 0;
    }
}

ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_workerWakes.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

unsigned char* ReadAhead::at(std::uint64_t position) {
    return m_ring[position / kReadAheadPieceSize % m_ring.size()].data() + position % kReadAheadPieceSize;
}

// Called with the lock held: gives the slot the ring's next bytes for the
// source, false when they are still in use.
bool ReadAhead::place(const Source& source, Slot& slot) {
    if (source.size > kReadAheadFileLimit) {
        slot.taken.byWriter = true;
        slot.start = m_ringHead;
        return true;
    }
    std::uint64_t start = m_ringHead;
    // A file never runs past the end of a piece of the ring.
    if (start % kReadAheadPieceSize + source.size > kReadAheadPieceSize)
        start += kReadAheadPieceSize - start % kReadAheadPieceSize;
    if (start + source.size - m_ringTail > m_ringSize)
        return false;
    slot.start = start;
    slot.size = source.size;
    m_ringHead = start + source.size;
    return true;
}

void ReadAhead::work() {
    // Without identities, a claimed run is read in one batch where the
    // system can (what it leaves, read() reads as ever).
    BatchReader batchReader(m_identify ? 0 : kReadAheadBatchFiles);
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopping || m_claimed == m_sources.size())
            return;
        // A run of files at once: the writer wakes once for all of them.
        Slot* batch[kReadAheadBatchFiles];
        const Source* sources[kReadAheadBatchFiles];
        std::size_t count = 0;
        std::uint64_t batchBytes = 0;
        while (!m_relieving && count < kReadAheadBatchFiles && batchBytes < kReadAheadBatchBytes &&
               m_claimed < m_sources.size() && m_slots.size() < m_filesLimit) {
            const Source& source = m_sources[m_claimed];
            Slot* slot = nullptr;
            try {
                slot = &m_slots.emplace_back();
            } catch (...) {
                // No room for the bookkeeping: this file and the rest are
                // the writer's, read as they come.
                m_writerFrom = m_claimed;
                m_claimed = m_sources.size();
                m_stopping = true;
                m_workerWakes.notify_all();
                break;
            }
            if (!place(source, *slot)) {
                m_slots.pop_back();
                break;
            }
            ++m_claimed;
            sources[count] = &source;
            batch[count++] = slot;
            batchBytes += slot->size;
        }
        if (count == 0) {
            if (m_stopping) {
                m_writerWakes.notify_one();
                return;
            }
            // Until the writer gives bytes back, or the relief ends.
            ++m_waitingWorkers;
            m_workerWakes.wait(lock);
            --m_waitingWorkers;
            continue;
        }
        ++m_opened;
        lock.unlock();
        BatchReader::File files[kReadAheadBatchFiles];
        std::size_t ours[kReadAheadBatchFiles]; // which of the batch each file is
        std::size_t reading = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!batch[i]->taken.byWriter) {
                files[reading] = {sources[i]->path->c_str(), at(batch[i]->start), batch[i]->size};
                ours[reading++] = i;
            }
        }
        batchReader.read(files, reading);
        for (std::size_t k = 0; k < reading; ++k) {
            Slot& slot = *batch[ours[k]];
            if (files[k].read) {
                slot.taken.outcome = ReadOutcome::read;
                slot.taken.bytes = files[k].into;
            } else {
                read(*sources[ours[k]], slot, files[k].into);
            }
        }
        lock.lock();
        --m_opened;
        for (std::size_t i = 0; i < count; ++i)
            batch[i]->done = true;
        if (m_writerWaiting)
            m_writerWakes.notify_one();
    }
}

// Outside the lock; touches only the slot and its bytes of the ring.
void ReadAhead::read(const Source& source, Slot& slot, unsigned char* into) const {
    Taken& taken = slot.taken;
    if (!m_identify) {
        InputHandle file;
        if (!file.openUnexamined(source.path->c_str())) {
            taken.byWriter = file.mayPass();
            taken.outcome = ReadOutcome::cannotOpen;
            return;
        }
        std::size_t filled = 0;
        bool more = false;
        std::ptrdiff_t got = 0;
        do {
            got = file.readExpecting(into + filled, source.size - filled, more);
            filled += got > 0 ? static_cast<std::size_t>(got) : 0;
        } while (got > 0 && filled < source.size && !more);
        // As SourceFile tells: a file that cannot be read, or does not end
        // at its gathered size.
        taken.outcome = got < 0                             ? ReadOutcome::cannotRead
                        : filled != source.size || more     ? ReadOutcome::changedSize
                                                            : ReadOutcome::read;
        taken.bytes = into;
        return;
    }
    SourceFile file(*source.path, source.size);
    if (!file.isOpen()) {
        // For want of a descriptor the writer tries again, holding the
        // workers off if need be.
        taken.byWriter = file.openMayPass();
        taken.outcome = ReadOutcome::cannotOpen;
        return;
    }
    taken.identity = file.identity();
    std::size_t filled = 0;
    while (filled < source.size) {
        const std::ptrdiff_t got = file.read(into + filled, source.size - filled);
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    taken.outcome = file.outcome();
    taken.bytes = into;
}

ReadAhead::Taken ReadAhead::take(bool holding) {
    std::unique_lock lock(m_mutex);
    // The bytes of the files taken before are done with.
    if (!holding && m_lastTakenEnd > m_ringTail) {
        m_ringTail = m_lastTakenEnd;
        if (m_waitingWorkers != 0)
            m_workerWakes.notify_all();
    }
    const std::size_t index = m_taken++;
    if (index < m_writerFrom) {
        m_writerWaiting = true;
        m_writerWakes.wait(lock, [&] { return index >= m_writerFrom || (index < m_claimed && m_slots.front().done); });
        m_writerWaiting = false;
    }
    if (index >= m_writerFrom) {
        Taken byWriter;
        byWriter.byWriter = true;
        return byWriter;
    }
    Slot slot = std::move(m_slots.front());
    m_slots.pop_front();
    m_lastTakenEnd = slot.start + slot.size;
    slot.taken.end = m_lastTakenEnd;
    const bool holdsBytes = !slot.taken.byWriter && slot.taken.outcome == ReadOutcome::read;
    if (!holdsBytes && !holding)
        m_ringTail = m_lastTakenEnd; // while the writer reads a large file, the workers go on
    if (m_waitingWorkers != 0 && ((!holdsBytes && !holding) || m_slots.size() + 1 == m_filesLimit))
        m_workerWakes.notify_all();
    return slot.taken;
}

void ReadAhead::giveBack(std::uint64_t end) {
    const std::lock_guard lock(m_mutex);
    if (end <= m_ringTail)
        return;
    m_ringTail = end;
    if (m_waitingWorkers != 0)
        m_workerWakes.notify_all();
}

void ReadAhead::relieve() {
    std::unique_lock lock(m_mutex);
    m_relieving = true;
    m_writerWaiting = true;
    m_writerWakes.wait(lock, [&] { return m_opened == 0; });
    m_writerWaiting = false;
}

void ReadAhead::endRelief() noexcept {
    {
        const std::lock_guard lock(m_mutex);
        m_relieving = false;
    }
    m_workerWakes.notify_all();
}
