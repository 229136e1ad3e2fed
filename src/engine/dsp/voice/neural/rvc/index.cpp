/*
 * Reads a FAISS IVF-Flat index into memory and mixes its stored vectors into feature rows. load
 * takes in the whole file and hands it to parse, which walks the bytes once, in file order,
 * through a Cursor that checks lengths against what is left. The result is a flat array of
 * centroids, a flat array of vectors grouped by list, and a (first, count) pair for each list.
 * blend depends on that layout: it picks the nearest centroid, searches only its list and pulls
 * the row toward what it finds. find_index_file chooses the index that goes with a model file.
 */
#include "engine/dsp/voice/neural/rvc/index.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace bnk::engine::voice::neural::rvc {

namespace fs = std::filesystem;

namespace {

// A reader over borrowed bytes, which must outlive it. pos_ never passes the end, so left() cannot
// wrap, and a failed read leaves the position where it was.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return b_.size() - pos_; }
    Status need(std::uint64_t n, const char* what) const {
        // n comes from the file and may be huge; comparing it with left() avoids the overflow that
        // pos_ + n could have.
        if (n > left()) return fail(fmt::format("FAISS index: unexpected end of file reading {} at byte {}", what, pos_));
        return {};
    }
    template <class T>
    Result<T> read(const char* what) {
        if (auto r = need(sizeof(T), what); !r) return fail(r.error());
        T v{};
        // Fields in the file are not aligned, so the value is copied out instead of read through a
        // cast pointer. It is taken in the machine's own byte order.
        std::memcpy(&v, b_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    Result<std::string> fourcc(const char* what) {
        if (auto r = need(4, what); !r) return fail(r.error());
        std::string s(reinterpret_cast<const char*>(b_.data() + pos_), 4);
        pos_ += 4;
        return s;
    }
    Status skip(std::uint64_t n, const char* what) {
        if (auto r = need(n, what); !r) return r;
        pos_ += static_cast<std::size_t>(n);
        return {};
    }
    // n floats appended to `out`; n is checked against the bytes left first.
    Status floats(std::uint64_t n, std::vector<float>& out, const char* what) {
        // Dividing avoids an overflow in n * 4: with 10 bytes left, 2 floats pass and 3 fail.
        // need(left() + 1) cannot succeed and is called for its error message.
        if (n > left() / 4) return need(left() + 1, what);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n));
        std::memcpy(out.data() + at, b_.data() + pos_, static_cast<std::size_t>(n) * 4);
        pos_ += static_cast<std::size_t>(n) * 4;
        return {};
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// A fourcc as text, invalid UTF-8 shown as the replacement character.
std::string shown(const std::string& s) {
    std::string out;
    // Each byte from 0x80 up is replaced on its own, so a damaged fourcc still prints as four
    // characters.
    for (unsigned char c : s) {
        if (c < 0x80) out += static_cast<char>(c);
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

// Expands to several statements and declares var in the current scope, so it cannot be the body of
// an if without braces.
#define TRY(var, expr)                                     \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = *var##_r

// A single if statement, so it may follow an if without braces, as in header; an else placed after
// it would bind to the macro's own if.
#define TRY_STATUS(expr)                          \
    if (auto s_ = (expr); !s_) return fail(std::move(s_.error()))

struct Header {
    std::int32_t d = 0;
    std::int64_t ntotal = 0;
};

// Read twice by parse, for the index and for its quantizer. It takes 33 bytes, or 37 when the
// metric carries an argument.
Result<Header> header(Cursor& c) {
    TRY(d, c.read<std::int32_t>("d"));
    TRY(ntotal, c.read<std::int64_t>("ntotal"));
    TRY_STATUS(c.skip(8, "dummy"));
    TRY_STATUS(c.skip(8, "dummy"));
    TRY_STATUS(c.skip(1, "is_trained"));
    TRY(metric, c.read<std::int32_t>("metric_type"));
    if (metric > 1) TRY_STATUS(c.skip(4, "metric_arg"));
    // Besides refusing nonsense, this keeps d positive, so parse can cast it to unsigned and
    // divide by it.
    if (d < 1 || d > 8192) return fail(fmt::format("FAISS index: implausible dimension {}", d));
    return Header{d, ntotal};
}

}  // namespace

Result<RetrievalIndex> RetrievalIndex::parse(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    TRY(magic, c.fourcc("magic"));
    if (magic != "IwFl")
        return fail(fmt::format("not an IVF-Flat FAISS index (fourcc {}); RVC writes added_IVF\u2026_Flat_\u2026.index files",
                                shown(magic)));
    TRY(h, header(c));
    const std::uint64_t d = static_cast<std::uint64_t>(h.d);
    TRY(nlist, c.read<std::uint64_t>("nlist"));
    TRY_STATUS(c.skip(8, "nprobe"));
    TRY(qcc, c.fourcc("quantizer fourcc"));
    if (qcc != "IxF2" && qcc != "IxFI" && qcc != "IxFl") return fail(fmt::format("unsupported coarse quantizer {}", shown(qcc)));
    TRY(qh, header(c));
    // The quantizer holds one centroid for each list. The sign is tested before the cast, which
    // would turn -1 into a huge count.
    if (qh.d != h.d || qh.ntotal < 0 || static_cast<std::uint64_t>(qh.ntotal) != nlist)
        return fail(fmt::format("quantizer has {} vectors of dim {}, expected {} of {}", qh.ntotal, qh.d, nlist, d));
    TRY(qlen, c.read<std::uint64_t>("quantizer vector length"));
    // nlist is bounded by the file through the quantizer's own size check below.
    const bool as_codes = nlist <= UINT64_MAX / d / 4 && qlen == nlist * d * 4;
    // The length may count bytes or floats: for 100 lists of dimension 256 either 102400 or 25600
    // is accepted. The divisions come first so the products cannot wrap.
    const bool as_floats = nlist <= UINT64_MAX / d && qlen == nlist * d;
    if (!as_codes && !as_floats)
        return fail(fmt::format("quantizer vector length {} does not match {} \u00d7 {}", qlen, nlist, d));
    RetrievalIndex idx;
    idx.d = d;
    idx.nlist = nlist;
    // Both forms hold the same bytes; as_codes only changes the wording of an error.
    TRY_STATUS(c.floats(nlist * d, idx.centroids, as_codes ? "centroid codes" : "centroids"));
    TRY(dmt, c.read<std::uint8_t>("direct map type"));
    TRY(dml, c.read<std::uint64_t>("direct map length"));
    // Fails whenever the entries would run past the end, which also keeps dml * 8 on the next line
    // from wrapping.
    if (dml > c.left() / 8) TRY_STATUS(c.need(c.left() + 1, "direct map"));
    TRY_STATUS(c.skip(dml * 8, "direct map"));
    // This type is followed by a table of 16-byte entries. Like the map before it, it is stepped
    // over, since blend works without ids.
    if (dmt == 2) {
        TRY(m, c.read<std::uint64_t>("direct map hashtable length"));
        if (m > c.left() / 16) TRY_STATUS(c.need(c.left() + 1, "direct map hashtable"));
        TRY_STATUS(c.skip(m * 16, "direct map hashtable"));
    }
    TRY(ilar, c.fourcc("inverted lists fourcc"));
    if (ilar != "ilar") return fail(fmt::format("unsupported inverted list storage {}", shown(ilar)));
    TRY(inl, c.read<std::uint64_t>("invlist nlist"));
    TRY(code, c.read<std::uint64_t>("code_size"));
    // A code size of d * 4 means the codes are plain floats, which is what lets them be copied
    // straight into vectors.
    if (inl != nlist || code != d * 4)
        return fail(fmt::format("inverted lists: nlist {}, code size {} (expected {}, {})", inl, code, nlist, d * 4));
    TRY(layout, c.fourcc("list type"));
    std::vector<std::uint64_t> sizes(static_cast<std::size_t>(nlist), 0);  // nlist is bounded by the centroids read
    if (layout == "full") {
        TRY(count, c.read<std::uint64_t>("sizes length"));
        if (count != nlist) return fail(fmt::format("sizes vector has {} entries, expected {}", count, nlist));
        for (auto& s : sizes) {
            TRY(v, c.read<std::uint64_t>("list size"));
            s = v;
        }
    } else if (layout == "sprs") {
        TRY(count, c.read<std::uint64_t>("sparse sizes length"));
        // count is the number of values, not of pairs: 6 means three (list, size) pairs. Lists not
        // mentioned keep size 0, and a list named twice takes the later size.
        if (count >= 2) {
            for (std::uint64_t i = 0; i < count / 2; ++i) {
                TRY(list, c.read<std::uint64_t>("list index"));
                TRY(size, c.read<std::uint64_t>("list size"));
                if (list >= nlist) return fail(fmt::format("sparse list index {} out of range", list));
                sizes[static_cast<std::size_t>(list)] = size;
            }
        }
    } else {
        return fail(fmt::format("unsupported list layout {}", shown(layout)));
    }
    std::uint64_t sum = 0;
    bool overflow = false;
    for (std::uint64_t s : sizes) {
        // Tested before adding, because the unsigned sum would wrap silently; once set, the flag
        // stays set.
        overflow = overflow || s > UINT64_MAX - sum;
        sum += s;
    }
    if (overflow || h.ntotal < 0 || sum != static_cast<std::uint64_t>(h.ntotal))
        return fail(fmt::format("lists hold {} vectors, header says {}", sum, h.ntotal));
    // Each stored vector takes d * 4 + 8 bytes: more than the file holds is a short file.
    if (sum > c.left() / (d * 4 + 8)) {
        // A sum above the limit is above zero, so some list is not empty and the loop always
        // returns. With d = 256 a vector takes 1032 bytes. Passing this test bounds the reserve
        // and the products below by the file's size.
        for (std::uint64_t s : sizes)
            if (s) return fail(c.need(c.left() + 1, "list codes").error());
    }
    idx.ntotal = sum;
    idx.vectors.reserve(static_cast<std::size_t>(sum * d));
    std::uint64_t stored = 0;
    for (std::uint64_t s : sizes) {
        // Empty lists are recorded too, so lists[c] belongs to centroid c. Sizes 3, 0, 2 give (0,
        // 3), (3, 0), (3, 2), counted in vectors, not floats.
        idx.lists.emplace_back(stored, s);
        if (s == 0) continue;
        TRY_STATUS(c.floats(s * d, idx.vectors, "list codes"));
        // The ids follow the codes of their own list, so they are skipped here and not once at the
        // end.
        TRY_STATUS(c.skip(s * 8, "list ids"));
        stored += s;
    }
    return idx;
}

#undef TRY
#undef TRY_STATUS

// The index holds copies of what it needs, so the file's bytes can be dropped on return. Errors
// from parse get the path put in front.
Result<RetrievalIndex> RetrievalIndex::load(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(fmt::format("Could not read {}: {}", path.string(), std::strerror(errno)));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return fail(fmt::format("Could not read {}: {}", path.string(), std::strerror(errno)));
    auto r = parse(bytes);
    if (!r) return fail(fmt::format("{}: {}", path.string(), r.error()));
    return r;
}

// row and acc must each hold at least d floats. acc is scratch space whose old content is
// overwritten. A rate of 0 keeps the row, and 1 replaces it with the retrieved mean.
void RetrievalIndex::blend(std::span<float> row, float rate, std::span<float> acc) const {
    // The squared distance; without the root the order of neighbours is the same.
    auto dist = [&](const float* v) {
        float s = 0.0f;
        for (std::size_t i = 0; i < d; ++i) {
            const float x = row[i] - v[i];
            s += x * x;
        }
        return s;
    };
    if (nlist == 0) return;
    std::size_t best = 0;
    float best_d = dist(centroids.data());
    for (std::size_t c = 1; c < nlist; ++c) {
        const float dd = dist(centroids.data() + c * d);
        if (dd < best_d) {
            best_d = dd;
            best = c;
        }
    }
    const auto [first, count] = lists[best];
    // The row stays as it is when the nearest list is empty; no other list is tried.
    if (count == 0) return;
    // Up to eight neighbours as (squared distance, vector number), nearest first; only the first n
    // entries are valid.
    std::array<std::pair<float, std::uint64_t>, 8> kept{};
    std::size_t n = 0;
    for (std::uint64_t v = first; v < first + count; ++v) {
        const float dd = dist(vectors.data() + v * d);
        // Once eight are kept, a candidate must beat the farthest of them; a tie is dropped.
        if (n == 8 && !(dd < kept[7].first)) continue;
        std::size_t at = 0;
        while (at < n && !(kept[at].first > dd)) ++at;
        // Opens a gap at the insertion point. With 1, 4, 9 kept and 5 arriving, at is 2 and 9
        // moves to slot 3; when full, the last entry is overwritten.
        const std::size_t last = n < 8 ? n : 7;
        for (std::size_t k = last; k > at; --k) kept[k] = kept[k - 1];
        kept[at] = {dd, v};
        if (n < 8) ++n;
    }
    std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(d), 0.0f);
    double wsum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // The weight is one over the square of the squared distance: distances 1 and 2 weigh 1 and
        // 0.25, so they share 0.8 and 0.2. The floor keeps an exact match from dividing by zero.
        const double m = std::max<double>(kept[k].first, 1e-9);
        const double w = 1.0 / (m * m);
        wsum += w;
        const float* v = vectors.data() + kept[k].second * d;
        for (std::size_t i = 0; i < d; ++i) acc[i] += static_cast<float>(w) * v[i];
    }
    for (std::size_t i = 0; i < d; ++i) {
        const float retrieved = static_cast<float>(acc[i] / wsum);
        // A linear mix: row value 2, retrieved 4 and rate 0.25 give 2.5.
        row[i] = row[i] * (1.0f - rate) + retrieved * rate;
    }
}

// A file named like the model wins: for models/voice.pth that is models/voice.index. Otherwise the
// folder is searched. A bare file name without a folder gives no answer.
std::optional<fs::path> find_index_file(const fs::path& model) {
    if (!model.has_parent_path()) return std::nullopt;
    const fs::path folder = model.parent_path();
    std::error_code ec;
    fs::path beside = model;
    beside.replace_extension("index");
    if (fs::exists(beside, ec) && !fs::is_directory(beside, ec)) return beside;
    std::vector<fs::path> candidates;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    auto lower = [](std::string s) {
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return s;
    };
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_directory(ec)) continue;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && lower(name.substr(dot + 1)) == "index") candidates.push_back(it->path());
    }
    if (candidates.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes the choice the same on each call.
    std::sort(candidates.begin(), candidates.end());
    // The model's name may stand anywhere in the index's name, case ignored: Voice.pth matches
    // added_voice_v2.index.
    const std::string stem = lower(model.stem().string());
    for (const auto& c : candidates)
        if (lower(c.stem().string()).find(stem) != std::string::npos) return c;
    // With no name in common, the first index in sorted order is used.
    return candidates.front();
}

}  // namespace bnk::engine::voice::neural::rvc
