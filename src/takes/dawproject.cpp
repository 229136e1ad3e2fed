/*
 * Packs a take's tracks and markers into one ZIP archive that describes them as a DAW project.
 * export_dawproject drives it all: it picks the output name, writes project.xml and metadata.xml
 * first, copies each track file in unchanged, then closes, syncs and moves the finished archive
 * into place. Work happens on a partial file, so the final name appears only after the last step
 * succeeded. The project XML and the copy loop each compute the entry names from the same track
 * list, and those names must agree for the audio to be found.
 */
#include "takes/dawproject.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>

#include "audiofile/wav.hpp"
#include "json/reader.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

// Fixed six decimals, such as 0.5 to "0.500000". fmt ignores the locale here, so the decimal sign
// stays a dot as the XML needs.
std::string f6(double v) { return fmt::format("{:.6f}", v); }

// libarchive may have no message set, and building a std::string from null is undefined, hence the
// fallback text.
std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? std::string(s) : std::string("the archive could not be written");
}

// Owns the libarchive handle and the descriptor below it on every early return. The archive is
// freed first, because freeing an unfinished one may still write through fd. A value of -1 means
// there is nothing left to close.
struct Writer {
    archive* a = archive_write_new();
    int fd = -1;
    ~Writer() {
        archive_write_free(a);
        if (fd >= 0) ::close(fd);
    }
};

// The ZIP writer's default time: 1 January 1980, 00:00 (DOS time is local time).
std::time_t zip_epoch() {
    // Month and hour stay zero, which is January at midnight; tm_isdst of -1 lets mktime work out
    // daylight saving for the local zone. With a constant time, entries carry no trace of when the
    // export ran.
    std::tm t{};
    t.tm_year = 80;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The caller owns the returned entry and must free it. The size goes into the header before any
// data, so exactly that many bytes have to follow.
archive_entry* new_entry(const std::string& name, std::uint64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, zip_epoch(), 0);
    return e;
}

// Writes one small deflated entry. The compression setting stays on the archive for later entries,
// so the audio loop has to switch it back. The three writes stop at the first failure, and a short
// write counts as one; the entry is freed on either outcome.
Status add_text(archive* a, const std::string& name, const std::string& text) {
    if (archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK) return fail(archive_text(a));
    archive_entry* e = new_entry(name, text.size());
    Status st;
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()) ||
        archive_write_finish_entry(a) != ARCHIVE_OK)
        st = fail(archive_text(a));
    archive_entry_free(e);
    return st;
}

}  // namespace

// Makes text fit for both element content and quoted attributes, so "A & B" becomes "A &amp; B".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 cannot hold these control characters even as references, so the break
                // drops them. The unsigned cast matters: where char is signed, the bytes of a
                // UTF-8 letter such as é are negative and would be dropped too.
                if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

// Builds the document line by line, handing out ids in the order they are written: the tempo gets
// id0, the time signature id1, the master channel id2 and the first track id3. No format call asks
// for more than one id, because C++ leaves the evaluation order of arguments open and the
// numbering could otherwise vary.
std::string write_project_xml(const DawprojectJob& job) {
    unsigned next = 0;
    auto id = [&] { return fmt::format("id{}", next++); };
    const double tempo = job.tempo;
    const auto names = archive_audio_names(job.stems);
    std::string x;
    auto line = [&](std::string_view s) {
        x += s;
        x += '\n';
    };
    // Takes three ids per channel, for an unmuted strip with centred pan (0.5 of 0 to 1) and unity
    // gain (1.0 linear).
    auto fader_lines = [&](std::string_view indent) {
        line(fmt::format("{}<Mute value=\"false\" id=\"{}\" name=\"Mute\"/>", indent, id()));
        line(fmt::format("{}<Pan max=\"1.000000\" min=\"0.000000\" unit=\"normalized\" value=\"0.500000\" id=\"{}\" name=\"Pan\"/>",
                         indent, id()));
        line(fmt::format("{}<Volume max=\"2.000000\" min=\"0.000000\" unit=\"linear\" value=\"1.000000\" id=\"{}\" name=\"Volume\"/>",
                         indent, id()));
    };
    line("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
    line("<Project version=\"1.0\">");
    line("  <Application name=\"Brannock\" version=\"0.9.0\"/>");
    line("  <Transport>");
    line(fmt::format("    <Tempo max=\"666.000000\" min=\"20.000000\" unit=\"bpm\" value=\"{}\" id=\"{}\" name=\"Tempo\"/>",
                     f6(tempo), id()));
    line(fmt::format("    <TimeSignature denominator=\"4\" numerator=\"4\" id=\"{}\"/>", id()));
    line("  </Transport>");
    line("  <Structure>");
    // Reserved before the master track is written, since every stem's channel above it names this
    // id as its destination.
    const std::string master_channel = id();
    // Filled in stem order, so that track_ids[i], names[i] and job.stems[i] describe the same
    // track in the arrangement below.
    std::vector<std::string> track_ids;
    for (const auto& s : job.stems) {
        const std::string name = xml_escape(s.name);
        track_ids.push_back(id());
        line(fmt::format("    <Track contentType=\"audio\" loaded=\"true\" id=\"{}\" name=\"{}\">", track_ids.back(), name));
        line(fmt::format("      <Channel audioChannels=\"{}\" destination=\"{}\" role=\"regular\" solo=\"false\" id=\"{}\">",
                         s.channels, master_channel, id()));
        fader_lines("        ");
        line("      </Channel>");
        line("    </Track>");
    }
    line(fmt::format("    <Track contentType=\"audio tracks\" loaded=\"true\" id=\"{}\" name=\"Master\">", id()));
    line(fmt::format("      <Channel audioChannels=\"2\" role=\"master\" solo=\"false\" id=\"{}\">", master_channel));
    fader_lines("        ");
    line("      </Channel>");
    line("    </Track>");
    line("  </Structure>");
    line(fmt::format("  <Arrangement id=\"{}\">", id()));
    line(fmt::format("    <Lanes timeUnit=\"beats\" id=\"{}\">", id()));
    for (std::size_t i = 0; i < job.stems.size(); ++i) {
        const auto& s = job.stems[i];
        const std::string name = xml_escape(s.name);
        // The timeline counts in beats while the audio counts in seconds: 30 s at 120 bpm is 30 *
        // 120 / 60 = 60 beats.
        const std::string beats = f6(s.durationS * tempo / 60.0);
        const std::string seconds = f6(s.durationS);
        line(fmt::format("      <Lanes track=\"{}\" id=\"{}\">", track_ids[i], id()));
        line(fmt::format("        <Clips id=\"{}\">", id()));
        line(fmt::format("          <Clip time=\"0.000000\" duration=\"{}\" playStart=\"0.000000\" name=\"{}\">", beats, name));
        line(fmt::format("            <Warps contentTimeUnit=\"seconds\" timeUnit=\"beats\" id=\"{}\">", id()));
        line(fmt::format("              <Audio algorithm=\"stretch\" channels=\"{}\" duration=\"{}\" sampleRate=\"48000\" id=\"{}\">",
                         s.channels, seconds, id()));
        line(fmt::format("                <File path=\"{}\"/>", xml_escape(names[i])));
        line("              </Audio>");
        line("              <Warp time=\"0.000000\" contentTime=\"0.000000\"/>");
        // With the warp at zero, this second point ties the clip's end in beats to the audio's end
        // in seconds. The straight line between them plays the audio at its recorded speed at the
        // project tempo.
        line(fmt::format("              <Warp time=\"{}\" contentTime=\"{}\"/>", beats, seconds));
        line("            </Warps>");
        line("          </Clip>");
        line("        </Clips>");
        line("      </Lanes>");
    }
    line("    </Lanes>");
    // Marker times are converted from seconds like the clips, so 90 s at 120 bpm lands on beat
    // 180. Without markers the element is left out and no id is used.
    if (!job.markers.empty()) {
        line(fmt::format("    <Markers id=\"{}\">", id()));
        for (const auto& m : job.markers)
            line(fmt::format("      <Marker time=\"{}\" name=\"{}\"/>", f6(m.t * tempo / 60.0), xml_escape(m.title)));
        line("    </Markers>");
    }
    line("  </Arrangement>");
    line("</Project>");
    return x;
}

std::string write_metadata_xml(std::string_view title, std::string_view comment) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<MetaData>\n  <Title>{}</Title>\n"
        "  <Comment>{}</Comment>\n</MetaData>\n",
        xml_escape(title), xml_escape(comment));
}

std::vector<std::string> archive_audio_names(const std::vector<DawprojectStem>& stems) {
    std::vector<std::string> names, lowered;
    for (const auto& s : stems) {
        const std::string base = s.file.has_filename() ? settings::path_text(s.file.filename()) : std::string("track.wav");
        std::string candidate = "audio/" + base;
        for (unsigned n = 2; std::find(lowered.begin(), lowered.end(), ascii_lower(candidate)) != lowered.end(); ++n)
            candidate = fmt::format("audio/{} {}", n, base);
        lowered.push_back(ascii_lower(candidate));
        names.push_back(std::move(candidate));
    }
    return names;
}

// Used only as the base for progress. A file whose size cannot be read adds nothing here; the copy
// loop is what refuses it.
std::uint64_t total_track_bytes(const std::vector<DawprojectStem>& stems) {
    std::uint64_t total = 0;
    for (const auto& s : stems) {
        std::error_code ec;
        const auto n = fs::file_size(s.file, ec);
        if (!ec) total += n;
    }
    return total;
}

// Accepts a .wav in any letter case, but not a bare ".wav", whose only dot comes first. Paths are
// compared as text after normalising, so "a/../b.wav" matches "b.wav", while links are not
// followed and letter case in the path counts.
bool is_extra_stem_file(const fs::path& file, const std::vector<std::string>& outputs) {
    const std::string name = file.filename().string();
    if (name == "..") return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "wav") return false;
    for (const auto& o : outputs)
        if (fs::path(o).lexically_normal() == file.lexically_normal()) return false;
    return true;
}

// Chapters come first and suggestions after them, with no sorting by time. The suffix depends on a
// non-empty why rather than on the list, so a chapter that carries a reason is marked
// "(suggested)" as well.
std::vector<DawprojectMarker> chapters_to_markers(const std::vector<Chapter>& chapters,
                                                  const std::vector<Chapter>& suggestions) {
    std::vector<DawprojectMarker> out;
    for (const auto* list : {&chapters, &suggestions})
        for (const auto& c : *list)
            out.push_back({c.t, c.why.empty() ? c.title : c.title + " (suggested)"});
    return out;
}

Result<nlohmann::json> export_dawproject(const DawprojectJob& job, const JobContext& ctx) {
    std::error_code ec;
    fs::create_directories(job.output_folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(job.output_folder), ec.message()));
    auto output = job_output_path(job.output_folder, job.take_name, "", "dawproject");
    if (!output) return fail(output.error());
    if (job.stems.empty()) return fail("The session has no tracks to export");
    const fs::path part = partial_output_path(*output);
    // Declared before the Writer, so on an early return it is destroyed after it, once the archive
    // is freed and the descriptor closed.
    RemoveOnExit guard{part};

    Writer w;
    // O_TRUNC clears what an earlier partial file held, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link.
    w.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (w.fd < 0) return fail(fmt::format("Could not create {}: {}", settings::path_text(part), std::strerror(errno)));
    // The format and its options must be set before the archive is opened, since opening starts
    // the output.
    archive_write_set_format_zip(w.a);
    // Audio entries may pass 4 GiB: every entry carries 64-bit sizes.
    if (archive_write_set_options(w.a, "zip:zip64") != ARCHIVE_OK) return fail(archive_text(w.a));
    if (archive_write_open_fd(w.a, w.fd) != ARCHIVE_OK) return fail(archive_text(w.a));
    if (auto s = add_text(w.a, "project.xml", write_project_xml(job)); !s) return fail(s.error());
    if (auto s = add_text(w.a, "metadata.xml", write_metadata_xml(job.title, job.note)); !s) return fail(s.error());

    const std::uint64_t total = total_track_bytes(job.stems);
    const auto names = archive_audio_names(job.stems);
    std::vector<char> buffer(kPackChunk);
    std::uint64_t copied = 0;
    // Replaces the deflate setting left by add_text: from here on the audio bytes are stored
    // uncompressed.
    if (archive_write_zip_set_compression_store(w.a) != ARCHIVE_OK) return fail(archive_text(w.a));
    for (std::size_t i = 0; i < job.stems.size(); ++i) {
        const auto& s = job.stems[i];
        if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
        // The file goes in as it is, so it must hold every sample its header promises.
        if (auto whole = audiofile::wav_open_whole(s.file); !whole) return fail(whole.error());
        std::ifstream in(s.file, std::ios::binary);
        std::error_code size_ec;
        const auto size = fs::file_size(s.file, size_ec);
        if (!in || size_ec)
            return fail(fmt::format("Could not read {}: {}", settings::path_text(s.file),
                                    size_ec ? size_ec.message() : std::strerror(errno)));
        archive_entry* e = new_entry(names[i], size);
        const int header = archive_write_header(w.a, e);
        // Freed before the result is looked at, so the failure return does not leak it.
        archive_entry_free(e);
        if (header != ARCHIVE_OK) return fail(archive_text(w.a));
        const std::string step = fmt::format("Packing {}…", s.name);
        // Counts down from the size already given in the header. A file that shrinks meanwhile
        // ends the export with an error; bytes appended to it are not copied.
        std::uint64_t left = size;
        while (left > 0) {
            if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
            const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, kPackChunk));
            in.read(buffer.data(), want);
            if (in.gcount() != want) return fail(fmt::format("Could not read {}: the file got shorter", settings::path_text(s.file)));
            if (archive_write_data(w.a, buffer.data(), static_cast<std::size_t>(want)) != want) return fail(archive_text(w.a));
            left -= static_cast<std::uint64_t>(want);
            copied += static_cast<std::uint64_t>(want);
            // Progress runs over all tracks together: 100 MB copied of 400 MB reports 0.25. The
            // divisor of 1 avoids dividing by zero when no size could be read beforehand.
            ctx.report(static_cast<float>(static_cast<double>(copied) / static_cast<double>(total == 0 ? 1 : total)), step);
        }
        if (archive_write_finish_entry(w.a) != ARCHIVE_OK) return fail(archive_text(w.a));
    }
    // Closing writes the ZIP's central directory, without which readers cannot list the entries,
    // so it has to come before the sync. It leaves the descriptor open, as archive_write_open_fd
    // does not take ownership.
    if (archive_write_close(w.a) != ARCHIVE_OK) return fail(archive_text(w.a));
    if (::fsync(w.fd) != 0 || ::close(w.fd) != 0) {
        w.fd = -1;
        return fail(fmt::format("Could not finish {}: {}", settings::path_text(part), std::strerror(errno)));
    }
    // Already closed above; this keeps the Writer's destructor from closing the same number again.
    w.fd = -1;
    if (auto m = move_output_into_place(part, *output); !m) return fail(m.error());
    // Set only after the move succeeded, so every earlier return leaves the guard active.
    guard.keep = true;
    std::error_code size_ec;
    const auto bytes = fs::file_size(*output, size_ec);
    nlohmann::json result;
    result["output"] = settings::path_text(*output);
    result["tracks"] = job.stems.size();
    result["markers"] = job.markers.size();
    result["tempo"] = bnk::json::f32_number(job.tempo);
    // The archive is already in place by now, so an unreadable size is reported as 0 instead of
    // failing the export.
    result["bytes"] = size_ec ? 0 : bytes;
    return result;
}

}  // namespace bnk::takes
