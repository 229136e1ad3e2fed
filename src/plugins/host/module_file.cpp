/*
 * Detects a truncated 64-bit little-endian ELF file by comparing its size with the furthest byte
 * its own headers refer to. The check goes from the identification bytes to the file header, the
 * program headers and then the section headers, and each table is shown to fit before it is read.
 * Success means only that no cut was found: files that are unreadable, of another format or with
 * unexpected entry sizes also pass.
 */
#include "plugins/host/module_file.hpp"

#include "json/tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bnk::plugins::host {

namespace {

// Closes the descriptor on every return path of the check; -1 means there is none.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Succeeds only when all size bytes were read. Short reads are continued and interrupted ones
// retried, while the end of the file or another error gives false.
bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// a + b, or the largest value when it would not fit.
std::uint64_t end_of(std::uint64_t a, std::uint64_t b) {
    // Saturating matters because offsets come from the file: a wrapped sum could look small and
    // pass, while the largest value exceeds any real size and is reported.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Status check_module_file(const std::string& file) {
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    // What cannot be opened or measured is left to the loader's own message.
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT] = {};
    if (size < SELFMAG || !read_at(f.fd, ident, std::min<std::uint64_t>(size, EI_NIDENT), 0)) return {};
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
    auto damaged = [&](std::uint64_t needed) -> Status {
        return fail(fmt::format("{} is damaged: the file is cut short ({} of {} bytes); install the plugin again",
                                bnk::json::to_valid_utf8(file), size, needed));
    };
    // The magic matched but the identification is incomplete, so a 10-byte file is reported as "10
    // of 64 bytes".
    if (size < EI_NIDENT) return damaged(sizeof(Elf64_Ehdr));
    if (ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB) return {};
    if (size < sizeof(Elf64_Ehdr)) return damaged(sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh{};
    if (!read_at(f.fd, &eh, sizeof eh, 0)) return {};
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) return {};
    // With the table at offset 64 and 13 entries of 56 bytes, the file must have at least 64 + 728
    // = 792 bytes.
    const std::uint64_t table_end = end_of(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr));
    if (table_end > size) return damaged(table_end);
    std::vector<Elf64_Phdr> headers(eh.e_phnum);
    if (!headers.empty() && !read_at(f.fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), eh.e_phoff)) return {};
    std::uint64_t needed = 0;
    for (const auto& h : headers) {
        // Only loadable segments count, by their size in the file; p_memsz may be larger, as the
        // loader fills the rest with zeros.
        if (h.p_type == PT_LOAD) needed = std::max(needed, end_of(h.p_offset, h.p_filesz));
    }
    if (needed > size) return damaged(needed);
    // The tail past the segments holds the section table, which the loader leaves alone
    // but which a whole file has: a tail cut there is as much a broken copy.
    if (eh.e_shoff == 0) return {};
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) return {};
    const std::uint64_t sections_end = end_of(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr));
    if (sections_end > size) return damaged(sections_end);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!sections.empty() && !read_at(f.fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff))
        return {};
    for (const auto& sh : sections) {
        // SHT_NOBITS sections such as .bss state a size but occupy no bytes in the file, so
        // counting them would report whole files as cut. needed still holds the segments' end and
        // can only grow here.
        if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL)
            needed = std::max(needed, end_of(sh.sh_offset, sh.sh_size));
    }
    if (needed > size) return damaged(needed);
    return {};
}

}  // namespace bnk::plugins::host
