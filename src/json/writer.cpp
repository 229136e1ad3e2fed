#include "json/writer.hpp"

#include "json/record_forms.hpp"
#include "json/tree.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace bnk::json {

void append_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0.0f) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form ("-d.ddde-XX"), rearranged on the
    // stack: this runs for every float of every meter event.
    char sci[32];
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[16];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;
    const bool exp_negative = *p == '-';
    int exp_abs = 0;
    for (++p; p != sci_end; ++p) exp_abs = exp_abs * 10 + (*p - '0');
    const int exp = exp_negative ? -exp_abs : exp_abs;

    char buf[48];
    char* o = buf;
    const auto put = [&o](const char* from, int count) {
        std::memcpy(o, from, static_cast<std::size_t>(count));
        o += count;
    };
    const auto zeros = [&o](int count) {
        std::memset(o, '0', static_cast<std::size_t>(count));
        o += count;
    };
    if (negative) *o++ = '-';
    if (exp >= -6 && exp <= 12) {
        if (exp < 0) {
            put("0.", 2);
            zeros(-exp - 1);
            put(digits, n);
        } else if (exp <= n - 2) {
            put(digits, exp + 1);
            *o++ = '.';
            put(digits + exp + 1, n - exp - 1);
        } else {
            put(digits, n);
            zeros(exp - n + 1);
            put(".0", 2);
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            put(digits + 1, n - 1);
        }
        *o++ = 'e';
        *o++ = exp_negative ? '-' : '+';
        o = std::to_chars(o, buf + sizeof buf, exp_abs).ptr;
    }
    out.append(buf, static_cast<std::size_t>(o - buf));
}

std::string f32_text(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

namespace {

// The 64-bit float that a finite float's Writer text reads back as: its shortest digits.
double f32_read_back(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[32];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    double d = static_cast<double>(v);
    std::from_chars(buf, end, d);
    return d;
}

}  // namespace

void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The digits the tree's own dump gives a double, without a tree and a string per number.
    char buf[64];
    const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Most keys and texts need no escape: they go in with their quotes in one step.
    std::size_t first = 0;
    while (first < s.size()) {
        const auto c = static_cast<unsigned char>(s[first]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++first;
    }
    if (first == s.size()) {
        const std::size_t at = out.size();
        out.resize(at + s.size() + 2);
        char* p = out.data() + at;
        *p = '"';
        if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return;
    }
    out += '"';
    // Runs that need no escape go in whole.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

std::string replace_bad_utf8(std::string text) {
    if (is_valid_utf8(text)) return text;
    // The Writer leaves only the bytes of keys and strings outside ASCII, unescaped; each
    // run of them goes through nlohmann's own replacing, which ends a sequence at the
    // next ASCII byte just as it does inside one string.
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        const std::string_view run(text.data() + i, end - i);
        if (is_valid_utf8(run)) {
            out += run;
        } else {
            const std::string q =
                nlohmann::json(std::string(run)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out.append(q, 1, q.size() - 2);
        }
        i = end;
    }
    return out;
}

// ---- Writer -------------------------------------------------------------------

Writer::Writer(Layout layout, std::size_t reserve) : layout_(layout) { out_.reserve(reserve); }

Writer Writer::tree_text(std::size_t reserve) {
    Writer w(Layout::Compact, reserve);
    w.tree_ = true;
    w.stack_.reserve(16);
    w.members_.reserve(256);
    w.keys_.reserve(4096);
    w.order_.reserve(64);
    return w;
}

F32Tree Writer::tree_floats(F32Tree f) {
    const F32Tree was = tree_floats_;
    tree_floats_ = f;
    return was;
}

std::string_view Writer::key_of(std::size_t member) const {
    const Member& m = members_[member];
    return std::string_view(keys_).substr(m.key_at, m.key_size);
}

// The open object's members (from `first` in members_, their text from `start`) put in
// key order, unless they are in it already.
void Writer::order_members(std::size_t start, std::size_t first) {
    const std::size_t last = members_.size();
    bool ordered = true;
    for (std::size_t i = first + 1; i < last && ordered; ++i) ordered = key_of(i - 1) < key_of(i);
    if (ordered) return;
    order_.clear();
    for (std::size_t i = first; i < last; ++i) order_.push_back(i);
    // By key, then in the order written (a sort that needs no buffer of its own).
    std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
        const auto ka = key_of(a), kb = key_of(b);
        return ka < kb || (ka == kb && a < b);
    });
    scratch_.clear();
    scratch_.reserve(out_.size() - start);
    for (std::size_t n = 0; n < order_.size(); ++n) {
        const std::size_t i = order_[n];
        // Of a key written twice the later member stands, as in a map.
        if (n + 1 < order_.size() && key_of(order_[n + 1]) == key_of(i)) continue;
        // A member's text ends at the comma before the next one written.
        const std::size_t end = i + 1 < last ? members_[i + 1].begin - 1 : out_.size();
        if (!scratch_.empty()) scratch_ += ',';
        scratch_.append(out_, members_[i].begin, end - members_[i].begin);
    }
    out_.resize(start);
    out_ += scratch_;
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) out_ += ',';
    f.empty = false;
    if (layout_ == Layout::Pretty) newline_indent();
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({false, true, out_.size(), members_.size(), keys_.size()});
    return *this;
}

Writer& Writer::end_object() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (tree_) {
        order_members(f.start, f.members);
        members_.resize(f.members);
        keys_.resize(f.keys);
    }
    if (layout_ == Layout::Pretty && !f.empty) newline_indent();
    out_ += '}';
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({true, true});
    return *this;
}

Writer& Writer::end_array() {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (layout_ == Layout::Pretty && !empty) newline_indent();
    out_ += ']';
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    if (tree_) {
        members_.push_back({keys_.size(), k.size(), out_.size()});
        keys_.append(k);
    }
    append_quoted(out_, k);
    if (layout_ == Layout::Pretty) out_.append(": ", 2);
    else out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null", 4);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    if (b) out_.append("true", 4);
    else out_.append("false", 5);
    return *this;
}

Writer& Writer::f32(float v) {
    if (tree_) return f64(tree_floats_ == F32Tree::AsText ? f32_read_back(v) : static_cast<double>(v));
    before_value();
    append_f32(out_, v);
    return *this;
}

Writer& Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::str(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}

Writer& Writer::opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }

Writer& Writer::f32_list(const std::vector<float>& values) {
    begin_array();
    for (float v : values) f32(v);
    return end_array();
}

Writer& Writer::value(const nlohmann::json& tree) {
    if (tree_ && tree.is_structured()) {
        // A tree's objects hold their keys in order already, each once.
        tree_ = false;
        value(tree);
        tree_ = true;
        return *this;
    }
    switch (tree.type()) {
        case nlohmann::json::value_t::object:
            begin_object();
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            return end_object();
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& e : tree) value(e);
            return end_array();
        case nlohmann::json::value_t::string: return str(tree.get_ref<const std::string&>());
        case nlohmann::json::value_t::boolean: return boolean(tree.get<bool>());
        case nlohmann::json::value_t::number_integer: return i64(tree.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return u64(tree.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return f64(tree.get<double>());
        default: return null();
    }
}

Writer& Writer::raw(std::string_view compact_text) {
    before_value();
    out_.append(compact_text);
    return *this;
}

std::string dump(const nlohmann::json& tree, Layout layout) {
    // Replies of several kilobytes grow their text a few times over otherwise.
    Writer w(layout, tree.is_structured() ? 1024 : 32);
    w.value(tree);
    return w.take();
}

// ---- TreeWriter -----------------------------------------------------------------

// Containers are built in place: the stack holds the open ones, each inside its parent
// (a map node or the last element of a list, neither of which moves while it is open).
struct TreeWriter::Impl {
    nlohmann::json root;
    std::vector<nlohmann::json*> stack;
    std::optional<std::string> pending_key;
    bool done = false;
    F32Tree f32 = F32Tree::Exact;
};

TreeWriter::TreeWriter(F32Tree f32) : impl_(new Impl) { impl_->f32 = f32; }
TreeWriter::~TreeWriter() { delete impl_; }

namespace {

// Where the next value goes: the root, the end of the open list or the pending key of
// the open object (a value without a key is a misuse, as with std::optional::value).
nlohmann::json& next_slot(nlohmann::json& root, std::vector<nlohmann::json*>& stack,
                          std::optional<std::string>& pending_key) {
    if (stack.empty()) return root;
    nlohmann::json& top = *stack.back();
    if (top.is_array()) {
        auto& items = top.get_ref<nlohmann::json::array_t&>();
        items.emplace_back();
        return items.back();
    }
    if (!pending_key) throw std::bad_optional_access();
    auto& members = top.get_ref<nlohmann::json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(*pending_key));
    pending_key.reset();
    if (!inserted) it->second = nlohmann::json();
    return it->second;
}

}  // namespace

void TreeWriter::put(nlohmann::json&& v) {
    Impl& m = *impl_;
    if (m.stack.empty()) m.done = true;
    next_slot(m.root, m.stack, m.pending_key) = std::move(v);
}

TreeWriter& TreeWriter::begin_object() {
    Impl& m = *impl_;
    nlohmann::json& slot = next_slot(m.root, m.stack, m.pending_key);
    slot = nlohmann::json(nlohmann::json::value_t::object);
    m.stack.push_back(&slot);
    return *this;
}

TreeWriter& TreeWriter::end_object() {
    Impl& m = *impl_;
    m.stack.pop_back();
    if (m.stack.empty()) m.done = true;
    return *this;
}

TreeWriter& TreeWriter::begin_array() {
    Impl& m = *impl_;
    nlohmann::json& slot = next_slot(m.root, m.stack, m.pending_key);
    slot = nlohmann::json(nlohmann::json::value_t::array);
    m.stack.push_back(&slot);
    return *this;
}

TreeWriter& TreeWriter::end_array() { return end_object(); }

TreeWriter& TreeWriter::key(std::string_view k) {
    if (impl_->pending_key) impl_->pending_key->assign(k);
    else impl_->pending_key.emplace(k);
    return *this;
}

TreeWriter& TreeWriter::null() {
    put(nlohmann::json(nullptr));
    return *this;
}
TreeWriter& TreeWriter::boolean(bool b) {
    put(nlohmann::json(b));
    return *this;
}
TreeWriter& TreeWriter::f32(float v) {
    if (!std::isfinite(v)) return null();
    put(nlohmann::json(impl_->f32 == F32Tree::AsText ? f32_read_back(v) : static_cast<double>(v)));
    return *this;
}
TreeWriter& TreeWriter::f64(double v) {
    put(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr));
    return *this;
}
TreeWriter& TreeWriter::u64(std::uint64_t v) {
    put(nlohmann::json(v));
    return *this;
}
TreeWriter& TreeWriter::i64(std::int64_t v) {
    // Non-negative values are held as unsigned, as a parser would hold them.
    put(v >= 0 ? nlohmann::json(static_cast<std::uint64_t>(v)) : nlohmann::json(v));
    return *this;
}
TreeWriter& TreeWriter::str(std::string_view s) {
    put(nlohmann::json(std::string(s)));
    return *this;
}
TreeWriter& TreeWriter::opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
TreeWriter& TreeWriter::f32_list(const std::vector<float>& values) {
    begin_array();
    for (float v : values) f32(v);
    return end_array();
}
TreeWriter& TreeWriter::value(const nlohmann::json& tree) {
    put(nlohmann::json(tree));
    return *this;
}
TreeWriter& TreeWriter::value(nlohmann::json&& tree) {
    put(std::move(tree));
    return *this;
}

nlohmann::json TreeWriter::take() { return std::move(impl_->root); }

}  // namespace bnk::json
