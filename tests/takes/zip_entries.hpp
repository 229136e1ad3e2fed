/*
 * Walks an archive header by header and copies names, recorded sizes and data into memory, so that
 * a test can compare them after the archive is closed.
 */
#pragma once
// The entries of a ZIP archive in their order, read whole with libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bnk::takes::test {

struct ZipEntry {
    std::string name;
    std::int64_t size;
    std::string body;
};

inline std::vector<ZipEntry> zip_entries(const std::filesystem::path& p) {
    std::vector<ZipEntry> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // An archive that cannot be opened gives an empty list, just like one without entries.
    if (archive_read_open_filename(a, p.c_str(), 65536) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        // The name is copied now, because the next header replaces what e points to.
        ZipEntry en{archive_entry_pathname(e), archive_entry_size(e), {}};
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) en.body.append(buf, static_cast<std::size_t>(n));
        out.push_back(std::move(en));
    }
    archive_read_free(a);
    return out;
}

}  // namespace bnk::takes::test
