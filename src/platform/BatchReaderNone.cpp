// BatchReader where the system has no queue of file operations to build
// with (Windows; Linux without liburing): every file is the caller's to read.
#include "platform/Platform.h"

struct BatchReader::Queue {};

BatchReader::BatchReader(std::size_t) {}

BatchReader::~BatchReader() = default;

void BatchReader::read(File* files, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        files[i].read = false;
}

void setBatchReadingForTesting(bool) {}
