// An archive opened through the C API for a test's scope.
#pragma once

#include <zas.h>

#include <filesystem>

struct Archive {
    Archive() = default;
    explicit Archive(const std::filesystem::path& path) { status = zas_open(path.string().c_str(), 0, &handle); }
    ~Archive() { zas_close(handle); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    zas_archive* handle = nullptr;
    int status = -1; // of zas_open
};
