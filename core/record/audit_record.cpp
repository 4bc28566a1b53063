/*
 * Holds the key/value entries of a run record and turns them into JSON text. The entries sit in a
 * vector behind a pointer that each constructor fills, so the accessors dereference it without a
 * check. put and find search that vector from the front, and its order is also the order of the
 * output. to_json starts at depth 0; write_record, write_list and write_value then call each other
 * as deep as the values nest, all appending to one string.
 */
#include "core/record/audit_record.h"

#include <fmt/format.h>

#include <algorithm>

namespace kd {

AuditRecord::AuditRecord() : entries_(std::make_unique<std::vector<Entry>>()) {}

// Copies the vector itself rather than the pointer, so nested records are copied too and the two
// records share no entries.
AuditRecord::AuditRecord(const AuditRecord& other)
    : timestamp_utc(other.timestamp_utc),
      start(other.start),
      entries_(std::make_unique<std::vector<Entry>>(*other.entries_)) {}

AuditRecord& AuditRecord::operator=(const AuditRecord& other) {
    // The temporary is an rvalue, so this line picks the move assignment and does not call itself.
    // If making the copy throws, this record is still unchanged.
    if (this != &other) *this = AuditRecord(other);
    return *this;
}

// A moved-from record is an empty one, never one without a list.
AuditRecord::AuditRecord(AuditRecord&& other) noexcept
    : timestamp_utc(std::move(other.timestamp_utc)),
      start(std::move(other.start)),
      entries_(std::exchange(other.entries_, std::make_unique<std::vector<Entry>>())) {}

AuditRecord& AuditRecord::operator=(AuditRecord&& other) noexcept {
    if (this != &other) {
        timestamp_utc = std::move(other.timestamp_utc);
        start = std::move(other.start);
        // Swapping leaves both sides with a list. The old entries of this record end up in other
        // and are cleared there.
        entries_.swap(other.entries_);
        other.entries_->clear();
    }
    return *this;
}

AuditRecord::~AuditRecord() = default;

const std::vector<AuditRecord::Entry>& AuditRecord::entries() const {
    return *entries_;
}

void AuditRecord::put(std::string_view key, AuditValue value) {
    auto it = std::ranges::find(*entries_, key, &Entry::first);
    if (it != entries_->end()) {
        it->second = std::move(value);
        return;
    }
    entries_->emplace_back(std::string(key), std::move(value));
}

// The pointer leads into the vector, so a later put that adds a key may reallocate and leave it
// dangling. Null means the key is absent, while a key stored without a value gives a pointer to a
// null value.
const AuditValue* AuditRecord::find(std::string_view key) const {
    auto it = std::ranges::find(*entries_, key, &Entry::first);
    return it == entries_->end() ? nullptr : &it->second;
}

AuditValue text_or_null(const std::optional<std::string>& text) {
    if (!text) return AuditValue(nullptr);
    return AuditValue(*text);
}

AuditValue text_list(const std::vector<std::string>& texts) {
    AuditList list;
    for (const std::string& t : texts)
        list.emplace_back(t);
    return list;
}

void record_put(AuditRecord& record, std::string_view key, AuditValue value) {
    record.put(key, std::move(value));
}

namespace {

void write_text(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Where char is signed, the bytes of non-ASCII UTF-8 text are negative; without
                // the cast they would pass this test and be escaped one by one.
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

void write_value(std::string& out, const AuditValue& value, int depth);

void indent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_record(std::string& out, const AuditRecord& record, int depth) {
    if (record.entries().empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : record.entries()) {
        // The comma goes before each entry but the first, so none trails the last one, which JSON
        // does not allow.
        if (!first) out += ",\n";
        first = false;
        indent(out, depth + 1);
        write_text(out, key);
        out += ": ";
        write_value(out, value, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += '}';
}

void write_list(std::string& out, const AuditList& list, int depth) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    bool first = true;
    for (const AuditValue& value : list) {
        if (!first) out += ",\n";
        first = false;
        indent(out, depth + 1);
        write_value(out, value, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += ']';
}

void write_value(std::string& out, const AuditValue& value, int depth) {
    // Containers get depth unchanged because the caller has already raised it for its items. The
    // last branch takes AuditRecord, so a type added to the variant needs a branch of its own
    // above it.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                out += "null";
            else if constexpr (std::is_same_v<T, bool>)
                out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                out += std::to_string(v);
            else if constexpr (std::is_same_v<T, std::string>)
                write_text(out, v);
            else if constexpr (std::is_same_v<T, AuditList>)
                write_list(out, v, depth);
            else
                write_record(out, v, depth);
        },
        value.v);
}

}  // namespace

std::string to_json(const AuditRecord& record) {
    std::string out;
    write_record(out, record, 0);
    return out;
}

}  // namespace kd
