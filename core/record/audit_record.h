// The record of one clone run: an ordered key/value list that every stage adds to, written at
// the end as one JSON object in the clone log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kd {

class AuditRecord;
struct AuditValue;

using AuditList = std::vector<AuditValue>;

// When the run started: the local stamp shown to the operator and the monotonic instant the
// elapsed time counts from.
struct RunStart {
    std::string local_stamp;
    std::chrono::steady_clock::time_point instant;
};

// An ordered list of unique keys with their values; a key keeps the position it was first added
// at.
class AuditRecord {
  public:
    using Entry = std::pair<std::string, AuditValue>;

    // Defined where the entry type is complete (a value may itself hold a record).
    AuditRecord();
    AuditRecord(const AuditRecord& other);
    AuditRecord& operator=(const AuditRecord& other);
    AuditRecord(AuditRecord&& other) noexcept;
    AuditRecord& operator=(AuditRecord&& other) noexcept;
    ~AuditRecord();

    // Adds the entry, or replaces the value of an existing key where it stands.
    void put(std::string_view key, AuditValue value);
    const AuditValue* find(std::string_view key) const;
    const std::vector<Entry>& entries() const;

    // The UTC start text (the value of `timestamp_utc`), which names the log file.
    std::string timestamp_utc;
    // Absent until the run's start was recorded.
    std::optional<RunStart> start;

  private:
    std::unique_ptr<std::vector<Entry>> entries_;  // never null
};

// One value: none (null), boolean, unsigned number, text, list, or nested record.
struct AuditValue {
    std::variant<std::monostate, bool, std::uint64_t, std::string, AuditList, AuditRecord> v;

    AuditValue() = default;
    AuditValue(std::nullptr_t) {}
    AuditValue(bool b) : v(b) {}
    template <class N>
    requires(std::is_integral_v<N> && !std::is_same_v<N, bool>) AuditValue(N n)
        : v(static_cast<std::uint64_t>(n)) {}
    AuditValue(std::string s) : v(std::move(s)) {}
    AuditValue(std::string_view s) : v(std::string(s)) {}
    AuditValue(const char* s) : v(std::string(s)) {}
    AuditValue(AuditList l) : v(std::move(l)) {}
    AuditValue(AuditRecord r) : v(std::move(r)) {}
};

// A text value, or null when there is none.
AuditValue text_or_null(const std::optional<std::string>& text);
// A list of texts.
AuditValue text_list(const std::vector<std::string>& texts);

void record_put(AuditRecord& record, std::string_view key, AuditValue value);

// The record as a pretty-printed JSON object (two spaces per level), without a final line break.
std::string to_json(const AuditRecord& record);

}  // namespace kd
